/*
 * Runs a program with a time limit and collects its output, and supplies the pieces for setting up
 * such a child. run_program makes the pipes, queues the child's descriptor and signal changes in a
 * SpawnSetup, spawns it as leader of its own process group, and then polls pipes and exit
 * together. It finishes when the pipes are at their end and the child is reaped, or when the
 * deadline passes or poll fails; in those last two cases end_group ends the whole group. The child
 * is reaped before either kind of return.
 */
#include "vexmora/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"

extern char** environ;

namespace vexmora {
namespace {

using Clock = std::chrono::steady_clock;

// Time a child has between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{500};

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of unrelated children, where a stray write end would hold back
  // end of file. The copies dup2 makes in our child lack the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, because run_program takes 0 for a passed deadline: 0.4 ms left gives 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The child's wait status once it has exited (and is reaped); none while it runs.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  // Reaped elsewhere (SIGCHLD ignored): it has exited all the same.
  if (r < 0 && errno == ECHILD) return 0;
  return std::nullopt;
}

// A failure other than an interruption yields 0, a normal exit with status 0, just as try_reap
// does for a child reaped elsewhere.
int blocking_reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Ends the child's whole process group: politely first, then for good.
int end_group(pid_t pid, std::optional<int> reaped) {
  ::kill(-pid, SIGTERM);
  auto until = Clock::now() + kTermGrace;
  while (!reaped && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reaped = try_reap(pid);
  }
  // Whatever else of the group still runs goes too, the leader's children included.
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so waiting without a limit is acceptable here. Only the
  // leader is waited for.
  return reaped ? *reaped : blocking_reap(pid);
}

}  // namespace

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

// This and the next two methods only queue a step; the child performs them in the order they were
// added. They return an error number, not -1 with errno.
int SpawnSetup::open(int target, const char* path, int flags) {
  return posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0);
}

int SpawnSetup::dup2(int fd, int target) {
  return posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

int SpawnSetup::close_from(int first) {
  return posix_spawn_file_actions_addclosefrom_np(&actions_, first);
}

// Blocked and ignored signals survive exec, so the child would inherit our mask and an ignored
// SIGPIPE.
int SpawnSetup::reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
  return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The pointers lead into texts, which must stay alive and unchanged while they are in use. The
// closing null is what exec expects.
std::vector<char*> spawn_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> current_environment(const std::vector<std::string>& without) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    bool dropped = false;
    // The '=' must follow directly: leaving out PATH drops "PATH=/bin" but keeps "PATHEXT=x".
    for (const auto& name : without)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
        dropped = true;
    if (!dropped) env.emplace_back(entry);
  }
  return env;
}

Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::milliseconds timeout, const RunOptions& options) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  const auto deadline = Clock::now() + timeout;
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  Pipe err_pipe;
  if (options.capture_stderr) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    err_pipe = std::move(*made);
  }

  std::vector<std::string> argv_text = argv;
  std::vector<std::string> env_text = env;
  auto argv_p = spawn_pointers(argv_text);
  auto env_p = spawn_pointers(env_text);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int rc = options.inherit_stdin ? 0 : setup.open(0, "/dev/null", O_RDONLY);
    if (rc == 0) rc = setup.dup2(out_pipe->write.get(), 1);
    if (rc == 0)
      rc = options.capture_stderr ? setup.dup2(err_pipe.write.get(), 2)
                                  : setup.open(2, "/dev/null", O_WRONLY);
    if (rc == 0 && options.fd3 >= 0) rc = setup.dup2(options.fd3, 3);
    // Must come after the dup2 steps, whose source descriptors it closes in the child.
    if (rc == 0) rc = setup.close_from(options.fd3 >= 0 ? 4 : 3);
    if (rc == 0) rc = setup.reset_signals();
    // Its own group, so that ending it at the limit reaches whatever it started.
    if (rc == 0) rc = posix_spawnattr_setpgroup(setup.attr(), 0);
    if (rc == 0) {
      short flags = 0;
      posix_spawnattr_getflags(setup.attr(), &flags);
      // setflags replaces the whole set, so the signal flags from reset_signals are read back and
      // kept.
      rc = posix_spawnattr_setflags(setup.attr(), flags | POSIX_SPAWN_SETPGROUP);
    }
    if (rc != 0) return fail(os_error_text(rc));
    rc = ::posix_spawnp(&pid, argv_text[0].c_str(), setup.actions(), setup.attr(), argv_p.data(),
                        env_p.data());
    if (rc != 0) return fail(os_error_text(rc));
  }
  // As long as we hold a write end ourselves, reading would never reach end of file.
  out_pipe->write.reset();
  err_pipe.write.reset();

  // Readable once the child has exited; without it the wait below polls.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ProgramRun run;
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  std::array<pollfd, 3> fds{pollfd{out_pipe->read.get(), POLLIN, 0},
                            pollfd{err_pipe.read.get(), POLLIN, 0},
                            pollfd{exit_fd.get(), POLLIN, 0}};
  std::optional<int> status;
  Status failure;
  char buf[16384];
  while (true) {
    if (!status) status = try_reap(pid);
    // An exited child's descriptor stays readable and would make each poll return at once; poll
    // skips negative ones.
    if (status) fds[2].fd = -1;
    // Exit alone is not enough: a grandchild that still holds a pipe keeps the loop going, up to
    // the deadline.
    if (fds[0].fd < 0 && fds[1].fd < 0 && status) break;
    int wait = remaining_ms(deadline);
    if (wait == 0) {
      run.timed_out = true;
      break;
    }
    // Without the exit descriptor nothing wakes poll when the child ends, so it is checked at
    // least every 10 ms.
    if (!status && exit_fd.get() < 0) wait = std::min(wait, 10);
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      failure = fail(last_os_error());
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: data still in the pipe comes first, then 0 ends
      // this entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  // Closed before any wait, so that a child still writing cannot stall it.
  out_pipe->read.reset();
  err_pipe.read.reset();
  // !failure is true when an error is stored. After a normal end no signal is sent, so background
  // processes of the child live on.
  if (run.timed_out || !failure) {
    status = end_group(pid, status);
  } else if (!status) {
    status = blocking_reap(pid);
  }
  if (!failure) return std::unexpected(failure.error());

  if (WIFEXITED(*status)) {
    run.exit_status = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    // The shell's convention: a child ended by SIGKILL (9) reports 137.
    run.exit_status = 128 + WTERMSIG(*status);
  }
  return run;
}

}  // namespace vexmora
