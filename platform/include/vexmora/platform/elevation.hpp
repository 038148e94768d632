#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// pkexec's own statuses: the user dismissed or declined the prompt; not authorized, no
// authentication agent, or pkexec itself failed (it says which on its standard error).
inline constexpr int kPkexecDeclined = 126;
inline constexpr int kPkexecFailed = 127;

// The most of the child's standard error that is kept.
inline constexpr std::size_t kElevatedStderrLimit = 4096;

struct ElevatedExit {
  int status = 0;               // 128 + the signal number when a signal ended it
  bool through_pkexec = false;  // false: run directly, as root
  // What pkexec (or the program) wrote on standard error, its first kElevatedStderrLimit bytes.
  std::string stderr_text;
};

// The path of the running executable; the error is the system's message.
Result<std::filesystem::path> current_exe();

struct ElevationOptions {
  // Whether the process already runs as root; none asks the system (effective uid 0).
  std::optional<bool> running_as_root;
  // The search path for pkexec; none takes PATH from the environment.
  std::optional<std::string> search_path;
};

// The program path found on a colon-separated search path (absolute entries only), or none.
std::optional<std::filesystem::path> find_on_search_path(const std::string& name,
                                                         const std::string& search_path);

// Runs program with args with administrator rights and waits for it: directly when the process
// already runs as root, else through pkexec. No shell is involved; each argument reaches the
// program as it is. The child gets a minimal environment and none of our descriptors beyond the
// standard streams; its standard error is collected. Result: how it ended (pkexec answers
// kPkexecDeclined or kPkexecFailed by itself), or the text of why it could not be started or
// awaited.
Result<ElevatedExit> run_elevated(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const ElevationOptions& options = {});

}  // namespace vexmora
