#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmora {

// How long one run of the client may take before it is given up.
inline constexpr std::chrono::milliseconds kTailscaleRunLimit{3'000};

// The client's program: "tailscale" on the search path (absolute entries only), found afresh on
// every call; none when it is not there.
std::optional<std::filesystem::path> find_tailscale_exe();

struct TailscaleRun {
  enum class Outcome { not_started, timed_out, finished };
  Outcome outcome = Outcome::not_started;
  std::string output;  // standard output, when finished
};

// Runs the client with args (an argument vector, no shell) and collects its standard output;
// standard error is discarded and standard input inherited. The exit status is not looked at.
// A run still going at the limit is given up but not ended: it is reaped when it exits.
TailscaleRun run_tailscale_cli(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = kTailscaleRunLimit);

}  // namespace vexmora
