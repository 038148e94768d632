/*
 * Hands the process's own arguments to the flash helper and ends the process with the status it
 * returns, so run_flash_helper does not come back to its caller.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexmora/app/startup.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/jobs/helper.hpp"

namespace vexmora::app {

namespace {

// The helper reads its command line itself, as the kernel holds it.
std::vector<std::string> own_command_line() {
  // A file that cannot be read counts as empty, which gives the helper no arguments at all.
  std::string raw = read_file_text("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void run_flash_helper() {
  auto args = own_command_line();
  // The vexmora:: prefix picks the helper's own function rather than this one. The span only
  // points into args, which outlives the call.
  finish(vexmora::run_flash_helper(std::span<const std::string>(args)));
}

}  // namespace vexmora::app
