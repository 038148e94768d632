#include "vexmora/base/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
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

// A pipe holding `size` bytes, its writing end closed: a reader then sees them and the end.
UniqueFd pipe_holding(std::size_t size) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd writer(p[1]);
  EXPECT_TRUE(write_all(writer.get(), std::string(size, 'x')).has_value());
  return UniqueFd(p[0]);
}

// A bounded read stops one byte past its limit, across short reads, and appends to what the
// caller holds.
TEST(ReadAtMost, StopsOneBytePastTheLimit) {
  struct Case {
    std::size_t size, limit, got;
  };
  const Case cases[] = {{0, 4, 0}, {4, 4, 4}, {5, 4, 5}, {60000, 4, 5}, {60000, 0, 1}};
  for (const auto& [size, limit, got] : cases) {
    UniqueFd fd = pipe_holding(size);
    std::string out = "kept";
    ASSERT_TRUE(read_at_most(fd.get(), limit, out).has_value());
    EXPECT_EQ(out.size(), 4 + got) << size << " " << limit;
    EXPECT_TRUE(out.starts_with("kept"));
  }
  std::string none;
  auto closed = read_at_most(-1, 4, none);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
}

TEST(ReadFileText, TheWholeFileOrTheOsError) {
  const auto path =
      std::filesystem::temp_directory_path() / ("read_file_text." + std::to_string(::getpid()));
  const std::string text = std::string(200000, 'a') + std::string("\0\xff\n", 3);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_all(fd.get(), text).has_value());
  }
  auto read = read_file_text(path);
  remove_quietly(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text);
  auto gone = read_file_text(path);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vexmora
