#include "vexmora/platform/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/platform/spawn.hpp"

namespace vexmora {
namespace {

// Fixed rather than inherited: the elevated child must not find its tools through a search path
// the user's session controls.
constexpr const char* kChildPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> child_environment() {
  std::vector<std::string> env{kChildPath};
  // The locale only shapes the wording of system messages the helper passes back.
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      env.push_back(fmt::format("{}={}", name, v));
    }
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

std::optional<std::filesystem::path> find_on_search_path(const std::string& name,
                                                         const std::string& search_path) {
  std::string_view rest = search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<ElevatedExit> run_elevated(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const ElevationOptions& options) {
  bool root = options.running_as_root ? *options.running_as_root : ::geteuid() == 0;

  std::filesystem::path launcher = program;
  std::vector<std::string> argv;
  if (root) {
    argv.push_back(program.string());
  } else {
    std::string search;
    if (options.search_path) {
      search = *options.search_path;
    } else if (const char* p = std::getenv("PATH")) {
      search = p;
    }
    auto pkexec = find_on_search_path("pkexec", search);
    if (!pkexec) return fail("pkexec was not found on the search path");
    launcher = *pkexec;
    argv.push_back(pkexec->string());
    argv.push_back(program.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = child_environment();
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);

  // pkexec tells why it refused only on its standard error.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  auto close_pipe = [&] {
    for (int& fd : err_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  SpawnSetup setup;
  int rc = setup.dup2(err_pipe[1], 2);
  // Descriptors opened without close-on-exec elsewhere in the process must not reach a root
  // process.
  if (rc == 0) rc = setup.close_from(3);
  if (rc == 0) rc = setup.reset_signals();
  if (rc != 0) {
    close_pipe();
    return fail(os_error_text(rc));
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, launcher.c_str(), setup.actions(), setup.attr(), argv_p.data(),
                             env_p.data());
      rc != 0) {
    close_pipe();
    return fail(os_error_text(rc));
  }
  ::close(err_pipe[1]);
  err_pipe[1] = -1;

  ElevatedExit exit{.status = 0, .through_pkexec = !root, .stderr_text = {}};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kElevatedStderrLimit - exit.stderr_text.size();
    exit.stderr_text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  close_pipe();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (WIFEXITED(status)) {
    exit.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.status = 128 + WTERMSIG(status);
  } else {
    return fail(fmt::format("unexpected wait status {}", status));
  }
  return exit;
}

}  // namespace vexmora
