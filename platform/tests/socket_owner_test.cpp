/*
 * Checks that the user at the other end of a local TCP connection is identified correctly. Real
 * connections are made to a loopback listener, and the accepted socket is put to both lookup
 * methods and to the combined call, which must all agree. A second user's process then shows that
 * the answer follows the owner of the other end and that a closed end has none. The last test
 * feeds made-up table text to the parser, so it needs no sockets.
 */
#include "vexmora/platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "socket_owner_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/as_user.hpp"
#include "vexmora_test/raw_http.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/test_user.hpp"

namespace vexmora {
namespace {

// A listener on 127.0.0.1 and the server's end of each connection made to it.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. If any
  // step fails, port() stays 0, which the tests check before connecting.
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // Blocks until a connection is waiting; the caller owns the returned socket.
  UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Each way of asking agrees with the others on the server's end of a connection.
void expect_owner(int served, uid_t uid, const char* what) {
  auto connection = tcp_connection_of(served);
  ASSERT_TRUE(connection) << what << ": " << connection.error();
  auto by_diag = peer_owner_by_sock_diag(*connection);
  auto by_proc = peer_owner_by_proc(*connection);
  auto owner = tcp_peer_owner(served);
  ASSERT_TRUE(by_diag) << what << ": " << by_diag.error();
  ASSERT_TRUE(by_proc) << what << ": " << by_proc.error();
  ASSERT_TRUE(owner) << what << ": " << owner.error();
  EXPECT_EQ(*by_diag, uid) << what;
  EXPECT_EQ(*by_proc, uid) << what;
  EXPECT_EQ(*owner, uid) << what;
}

TEST(TcpPeerOwner, OurOwnConnectionIsOursWhicheverFamilyTheClientUses) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  UniqueFd client(test::loopback::connect_loopback(listener.port()));
  ASSERT_TRUE(client.valid());
  UniqueFd served = listener.accept();
  expect_owner(served.get(), ::geteuid(), "IPv4 client");
  // Asked from the client, the far end is the accepted socket, which this process also holds.
  expect_owner(client.get(), ::geteuid(), "the client's side");
  client.reset();
  served.reset();

  // A dual-stack client reaches an IPv4 server through an IPv4 address mapped into IPv6.
  UniqueFd dual(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!dual.valid()) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(listener.port());
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(dual.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  served = listener.accept();
  expect_owner(served.get(), ::geteuid(), "dual-stack client");
  dual.reset();
  served.reset();
}

// The other end held by a second real user is that user's; once that user's process has closed
// it, no owner is named, although the kernel still lists that end for a while (with the uid it
// had, or as a time-wait entry with uid 0, which would pass for root).
TEST(TcpPeerOwner, AnotherUsersEndIsTheirsAndAClosedEndIsNobodys) {
  VEXMORA_NEEDS_ROOT("a second user (useradd) to run as");
  test::files::TestUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  // Two pipes keep the processes in step: the child reports on one that it has connected, and
  // waits on the other before it closes its end.
  int go[2], connected[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  UniqueFd go_read(go[0]), go_write(go[1]);
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  UniqueFd connected_read(connected[0]), connected_write(connected[1]);
  std::uint16_t port = listener.port();
  pid_t child = test::files::start_as_user(user.uid(), user.gid(), [&] {
    // The child must drop its own copy of this write end, or its read below would never see the
    // pipe close.
    go_write.reset();
    connected_read.reset();
    UniqueFd connection = test::loopback::connect_loopback(port);
    if (!connection.valid()) return 1;
    char byte = 1;
    if (::write(connected_write.get(), &byte, 1) != 1) return 2;
    (void)!::read(go_read.get(), &byte, 1);  // holds the connection until told
    return 0;
  });
  ASSERT_GT(child, 0);
  // With the parent's copy closed, a child that fails early makes the read below return 0 instead
  // of blocking for good.
  connected_write.reset();
  go_read.reset();
  char byte = 0;
  ASSERT_EQ(::read(connected_read.get(), &byte, 1), 1) << "the child did not connect";
  UniqueFd served = listener.accept();
  ASSERT_TRUE(served.valid());
  expect_owner(served.get(), user.uid(), "the other user's client");

  // Closing the pipe is the signal: the child's read returns 0 and the child ends, which closes
  // its connection.
  go_write.reset();
  EXPECT_EQ(test::files::wait_for_child(child), 0);
  // The child's end is closed once its FIN has come.
  EXPECT_EQ(test::loopback::read_to_close(served.get()), "");
  // The served socket is still open on this side, so both addresses can be read although the other
  // end is gone.
  auto connection = tcp_connection_of(served.get());
  ASSERT_TRUE(connection) << connection.error();
  for (auto owner : {peer_owner_by_sock_diag(*connection), peer_owner_by_proc(*connection),
                     tcp_peer_owner(served.get())}) {
    ASSERT_FALSE(owner) << "owner " << *owner;
    EXPECT_EQ(owner.error(), "no open socket on this computer holds its other end");
  }
}

TEST(TcpPeerOwner, TheProcTableIsMatchedOnBothEndsOfALiveSocket) {
  // Our server's end is 127.0.0.1:8080 and the client's 127.0.0.1:40000 (0x9C40).
  std::uint8_t loopback[4] = {127, 0, 0, 1};
  // Our own end comes first and the peer's second. The table is searched for the peer's socket, so
  // a matching row has them the other way round: local 40000, remote 8080.
  TcpConnection ours{tcp_end(loopback, 4, 8080), tcp_end(loopback, 4, 40000)};
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto line = [](const char* local, const char* remote, const char* state, const char* uid,
                 const char* inode) {
    return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5} 0 {} 1 0\n",
                       local, remote, state, uid, inode);
  };
  // State 0A is a listener; it shares the client's local address and port but has no remote end,
  // so matching the local end alone would name user 1001.
  const std::string listener = line("0100007F:9C40", "00000000:0000", "0A", "1001", "55");
  // State 06 is time-wait: both ends match, but uid 0 and inode 0 belong to no open socket, and
  // accepting the row would name root.
  const std::string closed = line("0100007F:9C40", "0100007F:1F90", "06", "0", "0");
  // Differs from the live row in the local port only, 9C41 being 40001.
  const std::string other = line("0100007F:9C41", "0100007F:1F90", "01", "1002", "57");
  const std::string live = line("0100007F:9C40", "0100007F:1F90", "01", "1003", "58");
  struct Case {
    const char* what;
    std::string table;
    bool ipv6;
    // Empty when no row may match.
    std::optional<uid_t> owner;
  } cases[] = {
      {"the live socket among others", head + listener + closed + other + live, false, 1003},
      {"a listener on the client's port, a closed end, another port",
       head + listener + closed + other, false, std::nullopt},
      {"an IPv4 address mapped into IPv6",
       head + line("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:1F90",
                   "01", "1004", "59"),
       true, 1004},
      {"the column names only", head, false, std::nullopt},
      {"a line cut short", head + "   0: 0100007F:9C40 0100007F:1F90 01\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto owner = peer_owner_in_proc_table(c.table, c.ipv6, ours);
    if (c.owner) {
      ASSERT_TRUE(owner) << c.what << ": " << owner.error();
      EXPECT_EQ(*owner, *c.owner) << c.what;
    } else {
      EXPECT_FALSE(owner) << c.what;
    }
  }
}

}  // namespace
}  // namespace vexmora
