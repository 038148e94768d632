#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"

extern char** environ;

// Network namespaces for the tests that send multicast DNS or probe devices, and Debian's
// avahi-daemon as the real responder on the far side of a veth pair.
namespace vexmora::test::net {

inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Moves this process (its calling thread and every thread it starts later) into a namespace of
// its own with only loopback up. Call before any thread is started. Where it can, it also hides
// a host's avahi-daemon socket, so that the system's own name lookup cannot ask it to send
// multicast DNS outside the namespace.
inline bool enter_own_netns() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (std::filesystem::is_directory("/run/avahi-daemon"))
      ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr);
  } else if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  return run("ip link set lo up") == 0;
}

// avahi-daemon in a network and mount namespace of its own (its /run is private, so several may
// run at once), reached over the veth pair vA (this side, 192.0.2.1/24) - vB (192.0.2.2/24).
// It is named vexmora-peer.local and publishes the static host names given.
class AvahiPeer {
 public:
  // hosts: lines of avahi's hosts file, "<address> <name>".
  explicit AvahiPeer(const std::string& hosts) {
    char tmpl[] = "/tmp/vexmora-avahi-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "hosts") << hosts;
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=vexmora-peer\nuse-ipv4=yes\n"
                                          "use-ipv6=no\nallow-interfaces=vB\nenable-dbus=no\n"
                                          "[wide-area]\nenable-wide-area=no\n"
                                          "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    std::string script = fmt::format(
        "while ! ip link show vB >/dev/null 2>&1; do sleep 0.02; done; "
        "ip link set lo up && ip addr add 192.0.2.2/24 dev vB && ip link set vB up && "
        "mount -t tmpfs tmpfs /run && mount --bind {0}/hosts /etc/avahi/hosts && "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f {0}/avahi.conf "
        ">{0}/log 2>&1",
        dir_.string());
    const char* argv[] = {"unshare", "-n", "-m",           "--propagation", "private",
                          "sh",      "-c", script.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = -1;
      return;
    }
    // The far end goes in once unshare has made the namespace (it then execs the shell).
    auto own = std::filesystem::read_symlink("/proc/self/ns/net");
    for (int i = 0; i < 250 && !ok_; ++i) {
      std::error_code ec;
      auto theirs = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid_), ec);
      if (!ec && theirs != own) {
        ok_ = run(fmt::format("ip link add vA type veth peer name vB netns {}", pid_)) == 0 &&
              run("ip addr add 192.0.2.1/24 dev vA") == 0 && run("ip link set vA up") == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~AvahiPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    run("ip link del vA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return ok_; }
  std::string log() const { return read_file_text(dir_ / "log").value_or(std::string()); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace vexmora::test::net
