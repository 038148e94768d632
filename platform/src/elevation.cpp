/*
 * Runs a program as root and explains failures to get there. run_elevated starts the program
 * directly when already root, otherwise through pkexec, and returns its exit status with the
 * captured standard error; pkexec_refusal and pkexec_own_lines then interpret that result.
 * polkit_answer asks beforehand, without starting the program, whether a process would be
 * authorized. Children get a small environment built here, while the search path for pkexec,
 * pkaction and pkcheck comes from the options or the caller's PATH.
 */
#include "vexmora/platform/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/spawn.hpp"

namespace vexmora {
namespace {

// Fixed rather than inherited: the elevated child must not find its tools through a search path
// the user's session controls.
constexpr const char* kChildPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Whatever isn't added here is absent in the child, including display and session variables.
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

// A path set in the options wins even when it is empty; with neither source, the empty result
// makes every lookup fail.
std::string search_path_of(const ElevationOptions& options) {
  if (options.search_path) return *options.search_path;
  if (const char* p = std::getenv("PATH")) return p;
  return {};
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// GLib's log lines: "** (process:1): WARNING **: ...", "(prog:1): GLib-CRITICAL **: ...",
// "** Message: ...".
bool library_log_line(std::string_view line) {
  return line.starts_with("** ") || contains(line, " **: ");
}

// pkexec's own action, for a program no installed action names.
constexpr std::string_view kPkexecAction = "org.freedesktop.policykit.exec";
// Applies to each tool run separately, so polkit_answer, which makes two, can take about twice as
// long.
constexpr std::chrono::seconds kPolkitToolLimit{10};

}  // namespace

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

// The first match wins. Empty and relative entries are skipped, since they would resolve against
// the current directory: in ":bin:/usr/bin" only /usr/bin is tried.
std::optional<std::filesystem::path> find_on_search_path(const std::string& name,
                                                         const std::string& search_path) {
  std::string_view rest = search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st{};
      // stat follows links, so a link to an executable file counts; the regular-file test keeps
      // out directories, which usually carry the execute bit too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Blocks until standard error reaches its end and the child has exited. A failed Result means the
// launch or the wait went wrong; a program that ran and returned non-zero is still a successful
// Result.
Result<ElevatedExit> run_elevated(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const ElevationOptions& options) {
  bool root = options.running_as_root ? *options.running_as_root : ::geteuid() == 0;

  std::filesystem::path launcher = program;
  std::vector<std::string> argv;
  if (root) {
    argv.push_back(program.string());
  } else {
    auto pkexec = find_on_search_path("pkexec", search_path_of(options));
    if (!pkexec) return fail("pkexec was not found on the search path");
    launcher = *pkexec;
    argv.push_back(pkexec->string());
    argv.push_back(program.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = child_environment();
  auto argv_p = spawn_pointers(argv);
  auto env_p = spawn_pointers(env);

  // pkexec tells why it refused only on its standard error.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnSetup setup;
  // The order matters: close_from would also close the pipe's write end, so it has to be copied to
  // descriptor 2 first. The copy doesn't inherit close-on-exec and so survives into the program.
  int rc = setup.dup2(err_write.get(), 2);
  // Descriptors opened without close-on-exec elsewhere in the process must not reach a root
  // process.
  if (rc == 0) rc = setup.close_from(3);
  if (rc == 0) rc = setup.reset_signals();
  if (rc != 0) return fail(os_error_text(rc));
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  if (int rc = ::posix_spawn(&pid, launcher.c_str(), setup.actions(), setup.attr(), argv_p.data(),
                             env_p.data());
      rc != 0) {
    return fail(os_error_text(rc));
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  err_write.reset();

  ElevatedExit exit{.status = 0, .through_pkexec = !root, .stderr_text = {}};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once the limit is reached, room is 0 and the text stops growing, but reading goes on so that
    // the child can't block on a full pipe.
    std::size_t room = kElevatedStderrLimit - exit.stderr_text.size();
    exit.stderr_text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  err_read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (WIFEXITED(status)) {
    exit.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell convention: a child killed by signal 9 gives 137.
    exit.status = 128 + WTERMSIG(status);
  } else {
    return fail(fmt::format("unexpected wait status {}", status));
  }
  return exit;
}

std::vector<std::string> pkexec_own_lines(std::string_view stderr_text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(stderr_text)) {
    line = trim_unicode_whitespace(line);
    if (line.empty() || library_log_line(line)) continue;
    lines.emplace_back(line);
  }
  return lines;
}

// Only a run through pkexec can be a refusal, because a directly started program may use the same
// exit codes for its own ends. The declined status is enough alone; the failed status needs the
// text to tell the causes apart, and the first match decides.
PkexecRefusal pkexec_refusal(const ElevatedExit& exit) {
  if (!exit.through_pkexec) return PkexecRefusal::kNone;
  if (exit.status == kPkexecDeclined) return PkexecRefusal::kDismissed;
  if (exit.status != kPkexecFailed) return PkexecRefusal::kNone;
  // The words are pkexec's own (it prints them untranslated); the library's warnings around them
  // count as well, since the bus error can stand there alone.
  std::string_view said = exit.stderr_text;
  if (contains(said, "Not authorized")) return PkexecRefusal::kNotAuthorized;
  if (contains(said, "No authentication agent found") ||
      contains(said, "Error creating textual authentication agent")) {
    return PkexecRefusal::kNoAgent;
  }
  if (contains(said, "org.freedesktop.PolicyKit1 was not provided") ||
      contains(said, "Error getting authority") ||
      contains(said, "org.freedesktop.DBus.Error.ServiceUnknown")) {
    return PkexecRefusal::kNoPolkit;
  }
  // Also covers a program that pkexec did start and that itself exited with this status.
  return PkexecRefusal::kOther;
}

// A missing tool, a failed start or a timeout of pkcheck gives kUnknown, not a denial.
PolkitAnswer polkit_answer(const std::filesystem::path& program, std::string_view action_id,
                           pid_t pid, const ElevationOptions& options) {
  const std::string search = search_path_of(options);
  auto pkaction = find_on_search_path("pkaction", search);
  auto pkcheck = find_on_search_path("pkcheck", search);
  if (!pkaction || !pkcheck) return PolkitAnswer::kUnknown;

  // pkexec picks the action whose exec.path names the program; any other program gets its own.
  std::string action(kPkexecAction);
  auto described =
      run_program({pkaction->string(), "--verbose", "--action-id", std::string(action_id)},
                  child_environment(), kPolkitToolLimit);
  // If pkaction fails, the check simply continues with pkexec's general action.
  if (described && !described->timed_out && described->exit_status == 0) {
    for (std::string_view line : split_lines(described->out)) {
      auto arrow = line.find("org.freedesktop.policykit.exec.path ->");
      if (arrow == std::string_view::npos) continue;
      std::string_view path = trim_unicode_whitespace(
          line.substr(arrow + std::string_view("org.freedesktop.policykit.exec.path ->").size()));
      // The texts must match exactly, so another path to the same file keeps the general action.
      if (path == program.string()) action = action_id;
    }
  }

  // pkcheck isn't told to allow user interaction, so no password prompt appears; a needed login
  // comes back as status 2.
  auto checked =
      run_program({pkcheck->string(), "--action-id", action, "--process", std::to_string(pid)},
                  child_environment(), kPolkitToolLimit);
  if (!checked || checked->timed_out) return PolkitAnswer::kUnknown;
  switch (checked->exit_status) {
    case 0:
      return PolkitAnswer::kAuthorized;
    case 1:
      return PolkitAnswer::kNotAuthorized;
    case 2:
      return PolkitAnswer::kNeedsAuthentication;
    default:
      return PolkitAnswer::kUnknown;
  }
}

}  // namespace vexmora
