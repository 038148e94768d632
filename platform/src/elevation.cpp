#include "vexmora/platform/elevation.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<int> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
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

  SpawnSetup setup;
  // Descriptors opened without close-on-exec elsewhere in the process must not reach a root
  // process.
  int rc = setup.close_from(3);
  if (rc == 0) rc = setup.reset_signals();
  if (rc != 0) return fail(os_error_text(rc));
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, launcher.c_str(), setup.actions(), setup.attr(), argv_p.data(),
                             env_p.data());
      rc != 0) {
    return fail(os_error_text(rc));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail(fmt::format("unexpected wait status {}", status));
}

}  // namespace vexmora
