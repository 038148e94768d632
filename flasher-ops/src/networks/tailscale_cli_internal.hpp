#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/platform/spawn.hpp"

namespace vexmora {

// How long a caller waits for one run of the client before it gives up on it.
inline constexpr std::chrono::milliseconds kTailscaleRunLimit{3'000};
// How long a run that callers gave up on may go on before it is ended.
inline constexpr std::chrono::milliseconds kTailscaleAbandonLimit{60'000};

// The client's program: "tailscale" on the search path (absolute entries only), found afresh on
// every call; none when it is not there.
std::optional<std::filesystem::path> find_tailscale_exe();

struct TailscaleRun {
  enum class Outcome { not_started, timed_out, finished };
  Outcome outcome = Outcome::not_started;
  std::string output{};  // standard output, when finished
};

// Runs the argument vector until it ends or abandon_after passes; the product's runs the program
// with the user's environment, tests put failing ones in its place.
using TailscaleRunner = std::function<Result<ProgramRun>(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds abandon_after)>;

// Runs the client with args (an argument vector, no shell) and collects its standard output;
// standard error is discarded and standard input inherited. The exit status is not looked at.
// A run still going at the limit is given up but not ended, and a later call with the same
// arguments waits on that run rather than starting another: a client that hangs costs one
// process per kind of run, not one per call. A run still going abandon_after after its start
// is ended, with what it started. A run goes on a task of its own: one that panics has not
// started.
TailscaleRun run_tailscale_cli(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = kTailscaleRunLimit,
                               std::chrono::milliseconds abandon_after = kTailscaleAbandonLimit,
                               const TailscaleRunner& runner = {});

}  // namespace vexmora
