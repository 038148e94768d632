/*
 * Checks that the flash helper's command line has its four switches and ends the process with
 * status 2 at the first one missing.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/app/startup.hpp"

namespace vexmora::app {

namespace {

// The helper reads its command line itself, as the kernel holds it.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    // A NUL ends each argument, so "app\0--device\0" gives two, and an empty argument is kept as
    // an empty string.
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

std::optional<std::string> switch_value(const std::vector<std::string>& args,
                                        std::string_view name) {
  // The last argument is not looked at as a name, since no value follows it: a trailing --image
  // counts as missing. The first match wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

[[noreturn]] void finish(int status) {
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so the buffers are
  // written out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void run_flash_helper() {
  auto args = own_command_line();
  for (const char* required : {"--device", "--image", "--progress-file", "--provision-file"}) {
    if (!switch_value(args, required)) {
      std::fprintf(stderr, "flash helper: missing %s\n", required);
      finish(2);
    }
  }
  // The write itself belongs to the flash helper; this build has none yet.
  std::fprintf(stderr, "flash helper: writing is not available in this build\n");
  finish(1);
}

}  // namespace vexmora::app
