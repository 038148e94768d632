#pragma once

// One file on a FUSE mount whose reads never answer (vexmora-stuck-fuse), for tests of what
// blocks on an image: a network share that went away behaves the same. As root only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vexmora/base/fd_io.hpp"

namespace vexmora::test::files {

class StuckMount {
 public:
  // Mounts at mountpoint (an empty folder) a file named name of size bytes; ok() tells whether
  // the server said it was mounted within limit.
  StuckMount(const std::filesystem::path& mountpoint, const std::string& name, std::uint64_t size,
             std::chrono::milliseconds limit = std::chrono::seconds(30))
      : mountpoint_(mountpoint), file_(mountpoint / name) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    out_.reset(out[0]);
    UniqueFd server_end(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, server_end.get(), 1);
    std::string program = VEXMORA_STUCK_FUSE, size_text = std::to_string(size);
    std::string point = mountpoint.string();
    char* argv[] = {program.data(), point.data(), const_cast<char*>(name.c_str()), size_text.data(),
                    nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    server_end.reset();
    ok_ = pid_ > 0 && wait_line("ready", limit);
  }
  ~StuckMount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    // Whatever the server managed: nothing stays mounted.
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  StuckMount(const StuckMount&) = delete;
  StuckMount& operator=(const StuckMount&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& file() const { return file_; }

  // Waits until a read reached the server (and is held), at most limit.
  bool wait_for_read(std::chrono::milliseconds limit) { return wait_line("read ", limit); }

  // Ends the server now: the held reads fail with EIO.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // True once a line starting with prefix came from the server.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with(prefix)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = out_.get(), .events = POLLIN, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buf[256];
      ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

  std::filesystem::path mountpoint_;
  std::filesystem::path file_;
  pid_t pid_ = -1;
  UniqueFd out_;
  bool ok_ = false;
  std::string pending_;
};

}  // namespace vexmora::test::files
