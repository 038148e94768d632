#include "vexmora/flasher-ops/networks/tailscale_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "vexmora/platform/elevation.hpp"
#include "vexmora/platform/spawn.hpp"

extern char** environ;

namespace vexmora {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True once the child has exited (and is reaped), false if it still runs at the deadline.
bool wait_until(pid_t pid, Clock::time_point deadline) {
  while (true) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    // Reaped elsewhere (SIGCHLD ignored): it has exited all the same.
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the exited child stays a zombie until we exit; nothing worse.
  }
}

}  // namespace

std::optional<std::filesystem::path> find_tailscale_exe() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_search_path("tailscale", path);
}

TailscaleRun run_tailscale_cli(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = -1;
  {
    SpawnSetup spawn;
    if (spawn.dup2(fds[1], STDOUT_FILENO) == 0 &&
        spawn.open(STDERR_FILENO, "/dev/null", O_WRONLY) == 0 &&
        spawn.close_from(STDERR_FILENO + 1) == 0 && spawn.reset_signals() == 0)
      rc =
          ::posix_spawn(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ);
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }

  TailscaleRun run{.outcome = TailscaleRun::Outcome::timed_out};
  bool eof = false;
  while (!eof) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16384];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
    } else {
      run.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);

  if (eof && wait_until(pid, deadline)) {
    run.outcome = TailscaleRun::Outcome::finished;
  } else {
    run.output.clear();
    reap_later(pid);
  }
  return run;
}

}  // namespace vexmora
