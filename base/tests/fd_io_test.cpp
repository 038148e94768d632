#include "vexmora/base/fd_io.hpp"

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

}  // namespace
}  // namespace vexmora
