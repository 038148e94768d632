/*
 * Finds which user owns the other end of a TCP connection when that end is a socket on this
 * computer. tcp_peer_owner reads both ends of our descriptor, asks the kernel over netlink, and
 * turns to the /proc/net tables if that fails. Both lookups search for the connection with its
 * ends swapped, because the peer's local end is our remote one. Addresses from all sources pass
 * through tcp_end, which gives them one form so that plain equality can match them. An answer
 * counts only if the descriptor still has the same two ends afterwards.
 */
#include "vexmora/platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "socket_owner_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

namespace {

// Both lookups use this same text, and tcp_peer_owner compares their errors, so a socket that
// neither finds is reported once and not twice.
constexpr const char* kNoSuchSocket = "no open socket on this computer holds its other end";

constexpr unsigned kListening = TCP_LISTEN;

// The blanks between the columns of the kernel's /proc/net tables.
constexpr std::string_view kColumnBlanks = " \t";

// Only the port is turned into host order; the address bytes stay in network order, as tcp_end
// expects them.
Result<TcpEnd> end_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return tcp_end(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return tcp_end(in6.sin6_addr.s6_addr, 16, ntohs(in6.sin6_port));
  }
  return fail("the connection is not over IPv4 or IPv6");
}

std::size_t address_length(const TcpEnd& end) {
  return end.ipv6 ? 16 : 4;
}

// The whole text must be hex digits: "1F90" gives 8080, while "1F9G" and an empty text fail. After
// a failure out may already hold the digits read so far.
bool hex_word(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" as the kernel prints it: the address as 32-bit words in this machine's byte
// order (so their bytes in memory are the address in network order), the port as a number.
bool parse_proc_end(std::string_view text, bool ipv6, TcpEnd& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon);
  std::size_t words = ipv6 ? 4 : 1;
  // Exactly 8 digits for IPv4 or 32 for IPv6, which also keeps the substr calls and the 16-byte
  // buffer within bounds.
  if (address.size() != words * 8) return false;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!hex_word(address.substr(i * 8, 8), word)) return false;
    // On a little-endian machine "0100007F" becomes the word 0x0100007F, stored as the bytes 7F 00
    // 00 01, which is 127.0.0.1.
    std::memcpy(bytes + i * 4, &word, 4);
  }
  std::uint32_t port = 0;
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() != 4 || !hex_word(port_text, port)) return false;
  out = tcp_end(bytes, words * 4, static_cast<std::uint16_t>(port));
  return true;
}

// A run of blanks counts as one separator, so no field is empty. The fields are views into line
// and must not outlive its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    line = trim_start(line, kColumnBlanks);
    if (line.empty()) break;
    auto stop = line.find_first_of(kColumnBlanks);
    fields.push_back(line.substr(0, stop));
    line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
  }
  return fields;
}

}  // namespace

TcpEnd tcp_end(const std::uint8_t* address, std::size_t length, std::uint16_t port) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  TcpEnd end{.port = port};
  if (length == 16 && std::memcmp(address, kMapped, sizeof kMapped) == 0) {
    std::memcpy(end.address.data(), address + 12, 4);
  } else if (length == 16) {
    end.ipv6 = true;
    std::memcpy(end.address.data(), address, 16);
  } else {
    std::memcpy(end.address.data(), address, 4);
  }
  return end;
}

Result<TcpConnection> tcp_connection_of(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  // getpeername fails on a socket that is no longer connected; the second call from tcp_peer_owner
  // notices an ended connection this way.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return fail(last_os_error());
  auto ours = end_of(local);
  if (!ours) return fail(ours.error());
  auto theirs = end_of(remote);
  if (!theirs) return fail(theirs.error());
  return TcpConnection{*ours, *theirs};
}

Result<uid_t> peer_owner_by_sock_diag(const TcpConnection& connection) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return fail(fmt::format("sock_diag: {}", last_os_error()));
  // Without a limit a missing reply would block for good. After two seconds recvfrom fails
  // instead, and the caller can go on to the /proc tables.
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The socket we look for sees our ends the other way round.
  const TcpEnd& theirs = connection.remote;
  const TcpEnd& ours = connection.local;
  // The request has one family field for both addresses, so a mixed pair cannot be asked for.
  if (theirs.ipv6 != ours.ipv6) return fail("the two ends of the connection differ in family");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The kernel expects the request straight after the header, so padding between or behind the two
  // would spoil the message.
  static_assert(sizeof message == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
  constexpr std::uint32_t kSequence = 1;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = kSequence;
  auto& request = message.request;
  request.sdiag_family = theirs.ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request excludes no state; unsuitable sockets are turned down
  // when the reply is checked.
  request.idiag_states = ~0u;
  // With our end on port 8080 and the peer on 50000, the source port asked for is 50000 and the
  // destination port 8080.
  request.id.idiag_sport = htons(theirs.port);
  request.id.idiag_dport = htons(ours.port);
  std::memcpy(request.id.idiag_src, theirs.address.data(), address_length(theirs));
  std::memcpy(request.id.idiag_dst, ours.address.data(), address_length(ours));
  // A cookie would name one known socket; this lookup has only the addresses, so it says that it
  // has none.
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(fmt::format("sock_diag: {}", last_os_error()));

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    auto got = ::recvfrom(nl.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                          &from_len);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("sock_diag: {}", last_os_error()));
    if (from.nl_pid != 0) continue;  // only the kernel answers this
    auto left = static_cast<int>(got);
// NLMSG_OK compares the header's unsigned length with the int it counts down.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return fail(kNoSuchSocket);
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("sock_diag: a short error");
        // Netlink carries error numbers negated, so -ENOENT turns back into ENOENT, which here
        // means no match and not a broken lookup.
        int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (code == ENOENT) return fail(kNoSuchSocket);
        return fail(fmt::format("sock_diag: {}", os_error_text(code)));
      }
      // The length is checked before the payload is read as inet_diag_msg, whose fields could
      // otherwise lie beyond the message.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel's lookup may fall back to a listener on that port: the socket must be the
      // very end of this connection. One that no process holds any more (closed, or waiting out
      // TIME_WAIT) has inode 0, and a time-wait entry says uid 0: neither names an owner.
      auto length = found->idiag_family == AF_INET6 ? 16u : 4u;
      TcpEnd found_local = tcp_end(reinterpret_cast<const std::uint8_t*>(found->id.idiag_src),
                                   length, ntohs(found->id.idiag_sport));
      TcpEnd found_remote = tcp_end(reinterpret_cast<const std::uint8_t*>(found->id.idiag_dst),
                                    length, ntohs(found->id.idiag_dport));
      if (found_local != theirs || found_remote != ours || found->idiag_state == kListening ||
          found->idiag_inode == 0)
        return fail(kNoSuchSocket);
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

Result<uid_t> peer_owner_in_proc_table(std::string_view table, bool ipv6,
                                       const TcpConnection& connection) {
  bool first = true;
  for (auto line : split_lines(table)) {
    if (std::exchange(first, false)) continue;  // the column names
    auto fields = fields_of(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10) continue;
    TcpEnd local, remote;
    if (!parse_proc_end(fields[1], ipv6, local) || !parse_proc_end(fields[2], ipv6, remote))
      continue;
    // The line is written from the peer's side, hence the crossed comparison.
    if (local != connection.remote || remote != connection.local) continue;
    std::uint32_t state = 0;
    if (!hex_word(fields[3], state) || state == kListening) continue;
    auto uid = parse_decimal(fields[7], LeadingPlus::refused);
    auto inode = parse_decimal(fields[9], LeadingPlus::refused);
    // Inode 0 means that no process holds the socket. The upper bound keeps the cast from
    // wrapping: 4294967296 would turn into uid 0.
    if (!uid || !inode || *inode == 0 || *uid > UINT32_MAX) continue;
    return static_cast<uid_t>(*uid);
  }
  return fail(kNoSuchSocket);
}

// Both tables are searched whatever the connection's family, since a dual-stack socket with IPv4
// ends is listed in tcp6. An unreadable table does not stop the search; its error is reported only
// if the other table gives no owner.
Result<uid_t> peer_owner_by_proc(const TcpConnection& connection) {
  std::string first_error;
  for (bool ipv6 : {false, true}) {
    auto bytes = read_file_bytes(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!bytes) {
      if (first_error.empty())
        first_error =
            fmt::format("{}: {}", ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", bytes.error());
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto owner = peer_owner_in_proc_table(text, ipv6, connection)) return owner;
  }
  return fail(first_error.empty() ? std::string(kNoSuchSocket) : first_error);
}

Result<uid_t> tcp_peer_owner(int fd) {
  auto connection = tcp_connection_of(fd);
  if (!connection) return fail(connection.error());
  auto owner = peer_owner_by_sock_diag(*connection);
  if (!owner) {
    // Any netlink failure leads here, "no such socket" included. If both ways fail with different
    // texts, the error joins them.
    auto listed = peer_owner_by_proc(*connection);
    if (!listed)
      return fail(listed.error() == owner.error()
                      ? owner.error()
                      : fmt::format("{}; {}", owner.error(), listed.error()));
    owner = listed;
  }
  // Our end must still be that connection: had it ended meanwhile, another socket could hold
  // the same pair of addresses by now.
  auto again = tcp_connection_of(fd);
  if (!again || again->local != connection->local || again->remote != connection->remote)
    return fail("the connection ended while its owner was looked up");
  return owner;
}

}  // namespace vexmora
