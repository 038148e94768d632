#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "vexmora/app/startup.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/temp_dir.hpp"

extern char** environ;

namespace vexmora::app {
namespace {

TEST(Startup, OnlyTheWholeExactSwitchSelectsTheHelper) {
  struct Case {
    std::vector<std::string> args;
    bool helper;
  } cases[] = {
      {{"vexmora-flasher", "--flash-helper"}, true},
      {{"vexmora-flasher", "--flash-helper", "--device", "/dev/sdz"}, true},
      {{"vexmora-flasher", "--device", "/dev/sdz", "--flash-helper"}, true},
      {{"--flash-helper"}, true},  // the program name counts too
      {{"vexmora-flasher"}, false},
      {{"vexmora-flasher", "--Flash-helper"}, false},
      {{"vexmora-flasher", "--flash-helper=1"}, false},
      {{"vexmora-flasher", "-flash-helper"}, false},
      {{"vexmora-flasher", "--flash-helpe"}, false},
      {{"vexmora-flasher", " --flash-helper"}, false},
      {{"vexmora-flasher", "--background", "--debug-port", "9000"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(selects_flash_helper(c.args), c.helper) << joined;
  }
}

// A stand-in X server socket that counts connection attempts and drops each once the client's
// opening request has come, so that a client that does connect fails instead of waiting for a
// handshake. Dropping it before would let the client's write meet a closed socket (SIGPIPE).
class FakeDisplay {
 public:
  FakeDisplay() {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (number_ = 4100 + (getpid() % 500);; ++number_) {
      path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
      if (!std::filesystem::exists(path_) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(number_) + "-lock"))
        break;
    }
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    thread_ = std::thread([this] {
      while (true) {
        UniqueFd client(::accept(fd_.get(), nullptr, nullptr));
        if (!client.valid() || stopping_) break;
        ++connections_;
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char opening[256];
        [[maybe_unused]] auto got = ::recv(client.get(), opening, sizeof opening, 0);
      }
    });
  }
  ~FakeDisplay() {
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    fd_.reset();
    ::unlink(path_.c_str());
  }
  std::string display() const { return ":" + std::to_string(number_); }
  int connections() const { return connections_; }

 private:
  int number_ = 0;
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

struct Run {
  int status = -1;
  std::string said;  // its standard error
};

// Runs the built executable in a network namespace of its own, with only DISPLAY set.
Run run_app_binary(const std::vector<std::string>& args, const std::string& display) {
  std::string binary = std::string(VEXMORA_BINARY_DIR) + "/app/vexmora-flasher";
  std::vector<std::string> argv = {"unshare", "-n", "--", binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string display_env = "DISPLAY=" + display;
  std::string home = "HOME=/nonexistent-vexmora-test-home";
  std::vector<char*> env = {display_env.data(), home.data(),
                            const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  test::files::TempDir dir;
  const std::string said = (dir.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid;
  int rc = posix_spawnp(&pid, "unshare", &actions, nullptr, cargv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  return {.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          .said = read_file_text(said).value_or("")};
}

// As run_app_binary, again when unshare itself could not make the namespace: many tests make
// them at once on a loaded machine, and the kernel refuses one now and then.
Run run_app_binary_in_namespace(const std::vector<std::string>& args, const std::string& display) {
  Run run = run_app_binary(args, display);
  for (int again = 0; again < 2 && run.said.starts_with("unshare: "); ++again)
    run = run_app_binary(args, display);
  return run;
}

TEST(Startup, HelperSwitchEndsBeforeAnyDisplayIsOpened) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own (unshare -n)");
  FakeDisplay x;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool touches_display;
  } cases[] = {
      {{"--flash-helper"}, 2, false},
      {{"--device", "/dev/null", "--flash-helper", "--image", "x.img"}, 2, false},
      // Not the switch: the application starts, tries the display and fails at start-up.
      {{"--Flash-helper"}, 101, true},
      {{"--flash-helper=1"}, 101, true},
  };
  for (const auto& c : cases) {
    int before = x.connections();
    auto run = run_app_binary_in_namespace(c.args, x.display());
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.said;
    EXPECT_EQ(x.connections() > before, c.touches_display) << c.args[0];
  }
}

TEST(Startup, HelperWithoutDisplayExitsTwo) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own (unshare -n)");
  auto run = run_app_binary_in_namespace({"--flash-helper"}, "");
  EXPECT_EQ(run.status, 2);
}

}  // namespace
}  // namespace vexmora::app
