#pragma once

#include <spawn.h>

namespace vexmora {

// The file actions and attributes of one posix_spawn call. Every child starts with no signal
// blocked and SIGPIPE at its default, whatever this process set for its own threads.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each returns 0 or the error number; a failed step leaves the setup unusable.
  int open(int target, const char* path, int flags);
  int dup2(int fd, int target);
  // Descriptors from `first` up are closed in the child: nothing opened without close-on-exec
  // elsewhere in the process reaches it.
  int close_from(int first);
  // The signal mask and defaults; call once, after the file actions.
  int reset_signals();

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace vexmora
