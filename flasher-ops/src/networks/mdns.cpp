/*
 * Looks up the IPv4 addresses behind a name by asking over multicast DNS on several interfaces at
 * once. mdns_lookup encodes the question once, opens and sends on one socket per usable adapter
 * address, then polls the open sockets together in the calling thread. The first datagram on a
 * socket goes through parse_mdns_answers, and the results are joined in adapter order, not in
 * order of arrival. Failures shrink the result instead of being reported: a bad name, a dead
 * interface and plain silence all look like fewer or no addresses.
 */
#include "networks/mdns_internal.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vexmora/base/bytes.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::devices {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kMaxLabel = 63;
// Counts the encoded form: a length byte before each label and the closing zero byte.
constexpr std::size_t kMaxName = 255;

// A reader of RFC 1035 messages that refuses anything out of bounds.
class MessageReader {
 public:
  // The bytes are borrowed, not copied, so the message must outlive the reader.
  explicit MessageReader(std::span<const std::uint8_t> message) : m_(message) {}

  std::optional<std::uint16_t> u16() {
    if (pos_ + 2 > m_.size()) return std::nullopt;
    std::uint16_t v = be16(&m_[pos_]);
    pos_ += 2;
    return v;
  }
  bool skip(std::size_t n) {
    if (pos_ + n > m_.size()) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  // Does no bounds check of its own: call it only for a range that skip() has already accepted.
  std::span<const std::uint8_t> bytes(std::size_t at, std::size_t n) const {
    return m_.subspan(at, n);
  }

  // A name, its labels joined with "." and no final dot; compression pointers followed.
  std::optional<std::string> name() {
    std::string out;
    // encoded starts at 1 for the closing zero byte. at walks the labels, while pos_ moves only
    // once, to where the record continues after the name.
    std::size_t at = pos_, encoded = 1, jumps = 0;
    bool jumped = false;
    while (true) {
      if (at >= m_.size()) return std::nullopt;
      std::uint8_t len = m_[at];
      if ((len & 0xC0) == 0xC0) {
        // A pointer may lead to itself or to another pointer without adding to encoded, so only
        // the jump count ends such a loop.
        if (at + 1 >= m_.size() || ++jumps > 64) return std::nullopt;
        // The offset is 14 bits, counted from the start of the message: bytes C0 0C give 12, the
        // first byte after the header.
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | m_[at + 1];
        // The first pointer ends the name as it stands in the record, so reading resumes after its
        // two bytes, wherever later jumps lead.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len & 0xC0) return std::nullopt;  // the reserved label types
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      // For "pi.local" this runs 1, then 4, then 10. Labels reached through pointers count too,
      // which bounds the text built here.
      encoded += len + 1;
      if (encoded > kMaxName || at + 1 + len > m_.size()) return std::nullopt;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(m_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> m_;
  std::size_t pos_ = 0;
};

Ipv4Address from_in_addr(in_addr a) {
  Ipv4Address out;
  // s_addr is kept in network order, so a plain copy puts the first octet in out[0] on any host;
  // ntohl here would reverse it on little-endian machines.
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

in_addr to_in_addr(const Ipv4Address& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

bool send_query(int fd, std::span<const std::uint8_t> query) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  ssize_t sent = ::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(query.size());
}

}  // namespace

std::string ipv4_text(const Ipv4Address& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// "pi.local" becomes 26 bytes: 12 of header, 02 "pi", 05 "local", a zero byte, then type and class
// of two bytes each.
std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view name) {
  std::vector<std::uint8_t> out;
  append_be16(out, 0);  // id
  append_be16(out, 0);  // flags: a standard query, no recursion desired
  append_be16(out, 1);  // one question
  append_be16(out, 0);
  append_be16(out, 0);
  append_be16(out, 0);
  std::string_view rest = name;
  // Only one dot is dropped: "pi.local." passes, while "pi.local.." still ends in a dot and is
  // refused in the loop.
  if (rest.ends_with('.')) rest.remove_suffix(1);  // a fully qualified name names the same
  std::size_t encoded = 1;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    encoded += label.size() + 1;
    if (encoded > kMaxName) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return std::nullopt;  // an empty label before a final dot
  }
  out.push_back(0);
  append_be16(out, kTypeA);
  append_be16(out, kClassIn);
  return out;
}

std::vector<Ipv4Address> parse_mdns_answers(std::span<const std::uint8_t> message,
                                            std::string_view name) {
  MessageReader r(message);
  std::uint16_t counts[4] = {};
  if (!r.skip(4)) return {};
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return {};
    c = *v;
  }
  // Questions are not compared with name, but they must be decoded to find where the records
  // begin, since a name has no fixed length.
  for (int i = 0; i < counts[0]; ++i)
    if (!r.name() || !r.skip(4)) return {};

  // Sections 1, 2 and 3 are answer, authority and additional, in the order of the header's counts.
  std::vector<Ipv4Address> found;
  // The whole message must decode before any of it counts.
  for (int section = 1; section < 4; ++section) {
    for (int i = 0; i < counts[section]; ++i) {
      auto owner = r.name();
      auto type = r.u16();
      // The class and the time-to-live play no part.
      if (!owner || !type || !r.skip(2 + 4)) return {};
      auto rdlength = r.u16();
      // Noted before skip() moves past the data; it is used only once both checks below have
      // passed.
      std::size_t data_at = r.pos();
      if (!rdlength || !r.skip(*rdlength)) return {};
      // Applies in every section and to any owner, so one malformed A record discards the
      // addresses already found.
      if (*type == kTypeA && *rdlength != 4) return {};
      // The authority section does not name the answer.
      if (section != 2 && *type == kTypeA && equals_ascii_ci(*owner, name)) {
        auto data = r.bytes(data_at, 4);
        found.push_back({data[0], data[1], data[2], data[3]});
      }
    }
  }
  return found;
}

Result<std::vector<Ipv4Address>> adapter_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(last_os_error());
  std::vector<Ipv4Address> out;
  // ifa_addr is null for an interface without an address. An adapter with several IPv4 addresses
  // gives one entry for each.
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      out.push_back(from_in_addr(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
  ::freeifaddrs(list);
  return out;
}

std::vector<Ipv4Address> keep_lan_ipv4(std::span<const Ipv4Address> addresses) {
  std::vector<Ipv4Address> out;
  for (const auto& a : addresses)
    if (a[0] != 127 && !(a[0] == 169 && a[1] == 254)) out.push_back(a);
  return out;
}

Result<int> open_mdns_socket(const Ipv4Address& interface_address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_os_error());
  // Closes the descriptor on the error returns below; release() then passes ownership to the
  // caller, who must close it.
  UniqueFd guard(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // A query from a port other than 5353 is a one-shot query in multicast DNS: responders reply
  // straight to this address and port, so the socket need not join the group.
  local.sin_port = 0;
  local.sin_addr = to_in_addr(interface_address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(last_os_error());
  // Binding fixes the source address only; the interface that multicast leaves by is a separate
  // setting.
  in_addr out = local.sin_addr;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    return fail(last_os_error());
  return guard.release();
}

std::vector<Ipv4Address> mdns_query_on_interface(std::span<const std::uint8_t> query,
                                                 std::string_view name,
                                                 const Ipv4Address& interface_address) {
  auto opened = open_mdns_socket(interface_address);
  if (!opened) return {};
  UniqueFd socket(*opened);
  if (!send_query(socket.get(), query)) return {};
  std::vector<std::uint8_t> buffer(kMdnsReceiveBuffer, 0);
  auto deadline = Clock::now() + kMdnsReceiveWindow;
  while (true) {
    // The socket does not block, so this returns at once and the wait happens in poll below.
    ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return parse_mdns_answers({buffer.data(), static_cast<std::size_t>(n)}, name);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {};
    // Rounded up so that a remainder such as 0.4 ms waits 1 ms instead of becoming 0 and ending
    // the window early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p{.fd = socket.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return {};
  }
}

std::vector<Ipv4Address> mdns_lookup(std::string_view name) {
  auto query = build_mdns_query(name);
  if (!query) return {};
  auto adapters = adapter_ipv4_addresses();
  auto interfaces = adapters ? keep_lan_ipv4(*adapters) : std::vector<Ipv4Address>{};

  // Every interface at once, in this one thread: each socket gets its send, then one datagram
  // or the end of its window.
  struct Asked {
    // Empty when the interface could not be asked, has answered or has run out of time; the loop
    // below ends once all are empty.
    std::optional<UniqueFd> socket;
    Clock::time_point deadline;
    std::vector<Ipv4Address> found;
  };
  std::vector<Asked> asked(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    auto opened = open_mdns_socket(interfaces[i]);
    if (!opened) continue;
    UniqueFd socket(*opened);
    if (!send_query(socket.get(), *query)) continue;
    asked[i].socket.emplace(std::move(socket));
    asked[i].deadline = Clock::now() + kMdnsReceiveWindow;
  }
  // One buffer serves all sockets, because each datagram is parsed into addresses before the next
  // is received.
  std::vector<std::uint8_t> buffer(kMdnsReceiveBuffer);
  while (true) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (!asked[i].socket) continue;
      // Expired sockets leave before the wait is computed, so next lies after now and poll gets at
      // least 1 ms.
      if (asked[i].deadline <= now) {
        asked[i].socket.reset();
        continue;
      }
      waiting.push_back({.fd = asked[i].socket->get(), .events = POLLIN, .revents = 0});
      // Maps a poll entry back to its interface: once interface 0 is done, waiting[0] may belong
      // to asked[1].
      which.push_back(i);
      next = std::min(next, asked[i].deadline);
    }
    if (waiting.empty()) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 &&
        errno != EINTR)
      break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (!waiting[k].revents) continue;
      auto& a = asked[which[k]];
      std::fill(buffer.begin(), buffer.end(), 0);
      ssize_t n = ::recv(a.socket->get(), buffer.data(), buffer.size(), 0);
      // A wake-up without a datagram keeps the socket waiting until its own deadline; any other
      // error drops it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n >= 0) a.found = parse_mdns_answers({buffer.data(), static_cast<std::size_t>(n)}, name);
      a.socket.reset();  // only the first datagram is read
    }
  }
  std::vector<Ipv4Address> out;
  // Duplicates stay: a host that answers on two interfaces with the same address is listed twice.
  for (auto& a : asked) out.insert(out.end(), a.found.begin(), a.found.end());
  return out;
}

}  // namespace vexmora::devices
