#pragma once

// A piece of a test run by another user (a TestUser), in a child process: a real second uid at
// the other end of a socket.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vexmora::test::files {

// Forks a child that drops to uid:gid with no supplementary groups, runs body() and exits with
// its value (126 when it could not drop). The child is a fork of a process with threads, so
// body makes system calls only: no allocation, no locks, no stdio. The child's pid, or -1.
template <typename Body>
pid_t start_as_user(uid_t uid, gid_t gid, Body body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0 || ::getuid() != uid)
    ::_exit(126);
  ::_exit(body());
}

// The child's exit status, or -1 when it did not exit on its own.
inline int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes all of `data` with write(2) alone, for a child's body.
inline bool write_raw(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vexmora::test::files
