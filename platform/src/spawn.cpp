#include "vexmora/platform/spawn.hpp"

#include <csignal>

namespace vexmora {

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

int SpawnSetup::open(int target, const char* path, int flags) {
  return posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0);
}

int SpawnSetup::dup2(int fd, int target) {
  return posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

int SpawnSetup::close_from(int first) {
  return posix_spawn_file_actions_addclosefrom_np(&actions_, first);
}

int SpawnSetup::reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
  return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace vexmora
