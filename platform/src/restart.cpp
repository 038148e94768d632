#include "vexmora/platform/restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "restart_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

Result<std::vector<std::string>> process_arguments() {
  auto read = read_file_text("/proc/self/cmdline");
  if (!read) return fail("Failed to read the command line: " + read.error());
  const std::string& text = *read;
  // Each argument ends with a NUL, the empty ones included.
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) args.push_back(text.substr(start));
  return args;
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to find the running executable: " + os_error_text(ec.value()));
  std::string text = link.string();
  // The kernel marks an executable whose file was replaced; the path now holds the new one.
  if (text.ends_with(kDeleted) && !fs::exists(link, ec)) {
    fs::path replaced(text.substr(0, text.size() - kDeleted.size()));
    if (fs::exists(replaced, ec)) return replaced;
  }
  return link;
}

Status restart_process() {
  auto args = process_arguments();
  if (!args) return fail(args.error());
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  if (args->empty()) args->push_back(exe->string());
  std::vector<char*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Signals blocked by this thread would stay blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(exe->c_str(), argv.data());
  return fail("Failed to restart " + exe->string() + ": " + last_os_error());
}

}  // namespace vexmora
