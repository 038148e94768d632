#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexmora/flasher-ops/networks/wifi.hpp"
#include "vexmora/platform/spawn.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Debian's NetworkManager with a bus of its own, in its own mount and network namespaces: its
// state and keyfiles live on tmpfs mounts there, and it sees no device but loopback. Only the
// bus socket is shared, through DBUS_SYSTEM_BUS_ADDRESS, which nmcli follows.
class RealNetworkManager {
 public:
  RealNetworkManager() : dir_("vexmora-nm") {
    if (!fs::exists("/usr/sbin/NetworkManager") || !fs::exists("/usr/bin/nmcli") ||
        ::geteuid() != 0)
      return;
    std::string d = dir_.path().string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << d << "/bus</listen><auth>EXTERNAL</auth>"
        << "<includedir>/usr/share/dbus-1/system.d</includedir>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(dir_ / "nm.conf") << "[main]\nplugins=keyfile\nno-auto-default=*\n";
    std::string script =
        "set -e; for m in /run /var/lib/NetworkManager /etc/NetworkManager/system-connections; do "
        "mkdir -p $m; mount -t tmpfs tmpfs $m; done; "
        "dbus-daemon --config-file=" +
        d + "/bus.conf --nofork --nopidfile & " + "for i in $(seq 100); do [ -S " + d +
        "/bus ] && break; sleep 0.05; done; " + "exec NetworkManager --no-daemon --config=" + d +
        "/nm.conf > " + d + "/nm.log 2>&1";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + d + "/bus").c_str(), 1);
      ::execlp("unshare", "unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
               script.c_str(), nullptr);
      ::_exit(127);
    }
    bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + d + "/bus");
    for (int i = 0; i < 100 && !ready_; ++i) {
      std::this_thread::sleep_for(100ms);
      auto run = nmcli({"-t", "general", "status"});
      ready_ = run && run->exit_status == 0 && !run->out.empty();
    }
  }
  ~RealNetworkManager() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
  }
  RealNetworkManager(const RealNetworkManager&) = delete;
  RealNetworkManager& operator=(const RealNetworkManager&) = delete;

  bool ready() const { return ready_; }

  Result<ProgramRun> nmcli(std::vector<std::string> args) const {
    args.insert(args.begin(), "nmcli");
    return run_program(args, current_environment(), 20s);
  }

  // "name:type" of every saved profile, in NetworkManager's order, with UUIDs.
  std::vector<SavedProfile> profiles() const {
    auto run = nmcli({"-t", "-e", "yes", "-f", "NAME,UUID,TYPE", "connection", "show"});
    return run ? parse_saved_profiles(run->out) : std::vector<SavedProfile>{};
  }

 private:
  test::files::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<test::env::ScopedEnv> bus_;
  bool ready_ = false;
};

// The user has an Ethernet, a WireGuard and a Wi-Fi profile all named like the device's
// hotspot. This computer has no Wi-Fi device, so the join fails, and all three stay as they
// were: the new profile is removed again, and nothing is deleted by name.
TEST(JoinWifiOnNetworkManager, AFailedJoinLeavesTheUsersProfilesAsTheyWere) {
  VEXMORA_NEEDS_ROOT("NetworkManager in namespaces of its own");
  RealNetworkManager nm;
  if (!nm.ready()) GTEST_SKIP() << "NetworkManager could not be started here";
  for (std::vector<std::string> add : {
           std::vector<std::string>{"type", "ethernet", "ifname", "*"},
           std::vector<std::string>{"type", "wireguard", "ifname", "wg7"},
           std::vector<std::string>{"type", "wifi", "ssid", "drone-01"},
       }) {
    std::vector<std::string> args{
        "connection", "add", "con-name", "drone-01", "connection.autoconnect", "no"};
    args.insert(args.end(), add.begin(), add.end());
    auto run = nm.nmcli(args);
    ASSERT_TRUE(run && run->exit_status == 0) << (run ? run->err : run.error());
  }
  auto before = nm.profiles();
  ASSERT_EQ(before.size(), 3u);

  auto joined = join_wifi("drone-01", "password1");
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().find("No suitable device found"), std::string::npos) << joined.error();
  EXPECT_EQ(nm.profiles(), before);
}

// nmcli's own failures when NetworkManager cannot be reached: on a system bus where it does not
// run, and with no system bus at all. The test says what that means and what still works.
TEST(TestWifiWithoutNetworkManager, SaysWhatItMeansAndWhatStillWorks) {
  if (!fs::exists("/usr/bin/nmcli") || !fs::exists("/usr/bin/dbus-daemon"))
    GTEST_SKIP() << "nmcli or dbus-daemon is not installed";
  test::files::TempDir dir("vexmora-bare-bus");
  const std::string socket = (dir / "bus").string();
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
         "</policy></busconfig>\n";
  // Made before the fork: the child only execs.
  const std::string config = "--config-file=" + (dir / "bus.conf").string();
  pid_t bus = ::fork();
  if (bus == 0) {
    ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(bus, 0);
  while (!fs::exists(socket) && ::waitpid(bus, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(20ms);

  const std::string meaning =
      "This computer's Wi-Fi cannot be listed or tested because NetworkManager is not running; "
      "the Wi-Fi name and password can still be typed in and written to the card.";
  struct Case {
    const char* what;
    std::string address;
    std::string nmcli_said;
  } cases[] = {
      {"a system bus without NetworkManager", "unix:path=" + socket,
       "Error: NetworkManager is not running."},
      {"no system bus", "unix:path=" + (dir / "no-bus").string(),
       "Error: Could not create NMClient object: Could not connect: No such file or directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::env::ScopedEnv env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    auto answer = test_wifi("Net", "password1", {.watch = 100ms, .poll = 20ms});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to run nmcli: " + c.nmcli_said + " " + meaning);
  }
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
}

}  // namespace
}  // namespace vexmora
