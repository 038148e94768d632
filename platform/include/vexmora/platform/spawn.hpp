#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"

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

// The null-ended array posix_spawn takes for argv and envp. It points into `texts`, which must
// outlive it unchanged.
std::vector<char*> spawn_pointers(std::vector<std::string>& texts);

// How one run of a program ended.
struct ProgramRun {
  bool timed_out = false;  // ended by us when its limit passed; out and err hold what came
  int exit_status = 0;     // 128 + the signal number when a signal ended it
  std::string out;         // standard output, as bytes
  std::string err;         // standard error, as bytes (empty when discarded)
};

struct RunOptions {
  // Standard input is /dev/null unless the child is to share ours.
  bool inherit_stdin = false;
  bool capture_stderr = true;  // else it goes to /dev/null
  // A descriptor handed to the child as descriptor 3 (-1: none); nothing else of ours reaches it.
  int fd3 = -1;
};

// Runs argv (argv[0] looked up on the search path when it holds no "/") with exactly the
// environment env ("NAME=value" entries) and collects its output. The child gets a process group
// of its own; when timeout passes, that group is sent SIGTERM, then SIGKILL after a short grace,
// and is reaped before this returns, so nothing it started outlives the run.
// Error: why it could not be started or awaited, in the system's words.
Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::milliseconds timeout, const RunOptions& options = {});

// This process's environment as "NAME=value" entries, without the names given.
std::vector<std::string> current_environment(const std::vector<std::string>& without = {});

}  // namespace vexmora
