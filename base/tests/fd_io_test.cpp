#include "vexmora/base/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(SendAll, DeliversEverythingAndReportsAGonePeerWithoutSigpipe) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // More than a socket buffer holds, so the loop resumes after short sends.
  const std::string data(4 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(send_all(pair[0], data).has_value());
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got.size(), data.size());

  ::close(pair[1]);
  auto sent = send_all(pair[0], "after the peer left");
  ASSERT_FALSE(sent.has_value());  // the process is still here: no SIGPIPE
  EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");
  ::close(pair[0]);
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItHoldsOnceWhereverItWasMovedTo) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]);
  {
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), pair[0]);
    UniqueFd assigned(pair[1]);
    assigned = std::move(moved);  // closes pair[1], takes pair[0]
    EXPECT_FALSE(is_open(pair[1]));
    EXPECT_TRUE(is_open(pair[0]));
  }
  EXPECT_FALSE(is_open(pair[0]));

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd kept(pair[0]);
  EXPECT_EQ(kept.release(), pair[0]);
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(is_open(pair[0]));
  kept.reset(pair[1]);
  EXPECT_TRUE(kept.close().has_value());
  EXPECT_FALSE(is_open(pair[1]));
  EXPECT_TRUE(kept.close().has_value());  // none held
  ::close(pair[0]);
}

TEST(UniqueFd, CloseReportsTheOsError) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd owner(fd);
  ::close(fd);  // closed behind its back: its own close now fails
  auto closed = owner.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace vexmora
