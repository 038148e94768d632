#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "networks/device_probe_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/networks/device_api.hpp"
#include "vexmora_test/loopback_http.hpp"

namespace vexmora::devices {
namespace {

using namespace std::chrono_literals;
using test::loopback::LoopbackHttpServer;
using test::loopback::Response;

// Resident and virtual size of this process, in KiB.
long statm_kib(int field) {
  std::ifstream statm("/proc/self/statm");
  long pages[2] = {0, 0};
  statm >> pages[0] >> pages[1];
  return pages[field] * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What one child process made of the calls, and the peak resident size it reached.
struct ChildReport {
  std::string lines;
  long peak_kib = 0;
  int wait_status = 0;
};

// Runs fn(url) in a child process (a fresh peak to measure, and a memory ceiling that turns a
// regression into a failed child rather than a starved machine) and collects what it wrote.
// The child is forked before the server's threads exist, so no lock they hold is inherited;
// it waits for the server's address on a pipe.
class Child {
 public:
  template <typename Fn>
  Child(Fn fn, long ceiling_kib) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    UniqueFd child_in(to_child[0]), child_out(from_child[1]);
    to_child_.reset(to_child[1]);
    from_child_.reset(from_child[0]);
    long virtual_kib = statm_kib(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      to_child_.reset();
      from_child_.reset();
      std::string url;
      char c;
      while (::read(child_in.get(), &c, 1) == 1 && c != '\n') url += c;
      rlimit as{.rlim_cur = static_cast<rlim_t>(virtual_kib + ceiling_kib) * 1024,
                .rlim_max = RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &as);
      std::string out = fn(url);
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      out += "peak " + std::to_string(usage.ru_maxrss) + "\n";
      (void)!::write(child_out.get(), out.data(), out.size());
      ::_exit(0);
    }
  }

  ChildReport run(const std::string& url) {
    std::string line = url + "\n";
    (void)!::write(to_child_.get(), line.data(), line.size());
    to_child_.reset();
    ChildReport report;
    (void)read_to_end(from_child_.get(), report.lines);
    from_child_.reset();
    ::waitpid(pid_, &report.wait_status, 0);
    if (auto at = report.lines.rfind("peak "); at != std::string::npos) {
      report.peak_kib = std::stol(report.lines.substr(at + 5));
      report.lines.resize(at);
    }
    return report;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_child_;
  UniqueFd from_child_;
};

// A device that answers every call with 256 MiB of body at loopback speed. Each call and probe
// stops at its own small limit; the child's peak resident size stays below the parent's resident
// size at the fork plus 32 MiB (before the limits, one status call alone held the whole body).
TEST(DeviceAnswers, AStreamingDeviceCannotGrowTheProcess) {
  long start_kib = statm_kib(1);
  Child child(
      [](const std::string& url) {
        std::ostringstream out;
        auto status = device_tailscale_status(url);
        out << "status " << (status ? "ok" : status.error()) << "\n";
        auto login = device_tailscale_login(url);
        out << "login " << (login ? "ok" : login.error()) << "\n";
        auto control = set_device_control_server(url, "https://hs.example");
        out << "control " << (control ? "ok" : control.error()) << "\n";
        auto health = probe_healthz(url, 5s);
        out << "healthz " << (health ? "ok" : health.error()) << "\n";
        out << "probe " << probe_device_url(url, 5s).value_or("none") << "\n";
        return out.str();
      },
      512 * 1024);
  LoopbackHttpServer device;
  device.fallback([](const test::loopback::Request&) {
    return Response::generated(256ull << 20, [](std::uint64_t) { return std::string(65536, ' '); });
  });
  const std::string url = device.base_url();
  auto report = child.run(url);
  ASSERT_TRUE(WIFEXITED(report.wait_status) && WEXITSTATUS(report.wait_status) == 0)
      << report.wait_status;
  const std::string failed(kDeviceSignInFailedText);
  EXPECT_EQ(report.lines, "status " + failed + "\nlogin " + failed +
                              "\ncontrol ok\nhealthz error sending request for url (" + url +
                              "/healthz): the answer is larger than the limit of 64 bytes\n"
                              "probe none\n");
  RecordProperty("child_peak_kib", std::to_string(report.peak_kib));
  RecordProperty("parent_resident_kib", std::to_string(start_kib));
  EXPECT_LT(report.peak_kib - start_kib, 32 * 1024) << "peak " << report.peak_kib << " KiB";
}

// The device's word on the control server is its status; a body that comes slowly (here over
// 60 s) does not hold the answer up, nor turn it into a time-out.
TEST(DeviceAnswers, TheControlServerAnswerIsItsStatus) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {202, true}, {500, false}};
  for (const auto& c : cases) {
    LoopbackHttpServer device;
    device.route("PUT", "/api/tailscale/control", [&](const test::loopback::Request&) {
      Response r = Response::json(std::string(60, ' ') + "{}", c.status);
      r.trickle = test::loopback::Trickle{.bytes = 1, .every = 1s};
      return r;
    });
    auto started = std::chrono::steady_clock::now();
    auto set = set_device_control_server(device.base_url(), "https://hs.example");
    // Waiting for the body would end at the call's time-out instead.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeviceSlowCallTimeout) << c.status;
    if (c.ok) {
      EXPECT_TRUE(set) << c.status << ": " << set.error();
    } else {
      EXPECT_EQ(set, fail(std::string(kDeviceSignInFailedText))) << c.status;
    }
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].body, R"({"authKey":"","controlServer":"https://hs.example"})");
  }
}

}  // namespace
}  // namespace vexmora::devices
