#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
[[nodiscard]] Result<std::filesystem::path> current_exe();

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
[[nodiscard]] Result<ElevatedExit> run_elevated(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const ElevationOptions& options = {});

// What pkexec's own ending says went wrong, read from its status and its standard error.
enum class PkexecRefusal {
  kNone,           // not a refusal of pkexec's: the program ran, or pkexec was not used
  kDismissed,      // 126: the password prompt was closed
  kNotAuthorized,  // polkit said no: a password it did not accept, or an account it refuses
  kNoAgent,        // no authentication agent to ask for the password, and no terminal either
  kNoPolkit,       // polkitd (or the system bus it is on) could not be reached
  kOther,          // 127 for a reason of its own
};
PkexecRefusal pkexec_refusal(const ElevatedExit& exit);

// What pkexec itself said: its standard error's lines, white space trimmed, without empty lines
// and without the log lines of the libraries it uses ("** (process:1): WARNING **: ...").
std::vector<std::string> pkexec_own_lines(std::string_view stderr_text);

// How polkit answers now, without asking anyone for a password.
enum class PolkitAnswer { kAuthorized, kNotAuthorized, kNeedsAuthentication, kUnknown };

// Asks polkit (pkcheck) whether process pid may run program through pkexec: under action_id when
// pkaction shows that action naming program as its exec.path, else under pkexec's own action.
// Unknown when either tool cannot be run or answers otherwise. The tools are found on the search
// path of options.
PolkitAnswer polkit_answer(const std::filesystem::path& program, std::string_view action_id,
                           pid_t pid, const ElevationOptions& options = {});

}  // namespace vexmora
