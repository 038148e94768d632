#include "vexmora/flasher-ops/networks/tailscale_local.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "networks/tailscale_cli_internal.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

records::CliStatus status_of(std::string_view text) {
  auto s = records::parse_tailscale_status(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : records::CliStatus{};
}

TEST(LocalTailscale, ReducesStatusAndPrefs) {
  auto status = status_of(R"({
    "BackendState": "Running",
    "Self": {"DNSName": "laptop.corp.example."},
    "CurrentTailnet": {"Name": "corp", "MagicDNSSuffix": "corp.example"},
    "Peer": {
      "k1": {"HostName": "b", "DNSName": "b.corp.example.", "OS": "linux", "Online": true,
             "TailscaleIPs": ["100.64.0.2", "fd7a::2"]},
      "k2": {"HostName": "a", "DNSName": "a.corp.example.", "OS": "windows", "Online": false,
             "TailscaleIPs": ["100.64.0.1"]},
      "k3": {"HostName": "c", "DNSName": "c.other.example.", "OS": "linux", "Online": true},
      "k4": {"HostName": "nameless", "DNSName": "", "Online": true},
      "k5": {"HostName": "dot", "DNSName": ".", "Online": false},
      "k6": {"HostName": "bare", "DNSName": "corp.example.", "Online": false}
    }})");
  records::Prefs prefs{.control_url = "https://hs.corp.example///"};
  auto local = local_tailscale_from(status, prefs);
  EXPECT_TRUE(local.installed);
  EXPECT_TRUE(local.running);
  EXPECT_EQ(local.name, "laptop.corp.example");
  EXPECT_EQ(local.tailnet, "corp");
  EXPECT_EQ(local.magic_dns_suffix, "corp.example");
  EXPECT_EQ(local.control_url, "https://hs.corp.example");
  EXPECT_TRUE(local.self_hosted);
  std::vector<TailnetPeer> want{
      {"b", "b.corp.example", "linux", true, "100.64.0.2", true},
      {"c", "c.other.example", "linux", true, "", false},
      {"dot", "", "", false, "", false},
      {"a", "a.corp.example", "windows", false, "100.64.0.1", true},
      {"bare", "corp.example", "", false, "", false},
  };
  EXPECT_EQ(local.peers, want);
}

TEST(LocalTailscale, FlagsAndMissingParts) {
  struct Case {
    const char* status;
    std::optional<std::string> control_url;
    bool running, self_hosted;
    std::string name, control;
    std::size_t peers;
    bool same_tailnet;
  } cases[] = {
      // Stopped or logged out: peers still listed.
      {R"({"BackendState":"Stopped","Peer":{"a":{"DNSName":"x.y."},"b":{"DNSName":"z.y."}}})",
       std::nullopt, false, false, "", "", 2, false},
      {R"({"BackendState":"running"})", "https://controlplane.tailscale.com/", false, false, "",
       "https://controlplane.tailscale.com", 0, false},
      {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", "", true, false, "", "", 0, false},
      // No current tailnet: nobody shares it.
      {R"({"Self":null,"Peer":{"a":{"DNSName":"n.corp.example."}}})", "http://hs.lan", false, true,
       "", "http://hs.lan", 1, false},
  };
  for (const auto& c : cases) {
    std::optional<records::Prefs> prefs;
    if (c.control_url) prefs = records::Prefs{*c.control_url};
    auto local = local_tailscale_from(status_of(c.status), prefs);
    EXPECT_EQ(local.running, c.running) << c.status;
    EXPECT_EQ(local.self_hosted, c.self_hosted) << c.status;
    EXPECT_EQ(local.name, c.name) << c.status;
    EXPECT_EQ(local.control_url, c.control) << c.status;
    ASSERT_EQ(local.peers.size(), c.peers) << c.status;
    for (const auto& p : local.peers) EXPECT_EQ(p.same_tailnet, c.same_tailnet) << c.status;
  }
}

TEST(LocalTailscale, SortIsStableOnlineFirst) {
  std::vector<TailnetPeer> peers{{.host_name = "1", .dns_name = "b", .online = true},
                                 {.host_name = "2", .dns_name = "a", .online = false},
                                 {.host_name = "3", .dns_name = "c", .online = true},
                                 {.host_name = "4", .dns_name = "b", .online = true}};
  sort_tailnet_peers(peers);
  std::string order;
  for (const auto& p : peers) order += p.host_name;
  EXPECT_EQ(order, "1432");
}

TEST(LocalTailscale, EmptyRecordKeepsEveryMember) {
  EXPECT_EQ(write_local_tailscale({}),
            R"({"installed":false,"running":false,"name":"","tailnet":"","magicDnsSuffix":"",)"
            R"("controlUrl":"","selfHosted":false,"peers":[]})");
  json::Writer w;
  write_tailnet_peer(w, {"h\"1", "h.t", "linux", true, "100.64.0.9", true});
  EXPECT_EQ(w.text(), R"({"hostName":"h\"1","dnsName":"h.t","os":"linux","online":true,)"
                      R"("ip":"100.64.0.9","sameTailnet":true})");
}

// A stand-in client in a folder put first on PATH: it answers "status" and "debug" from files
// the test writes, records its arguments, and may be told to be slow.
class StandInClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-tailscale");
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_.string() + ":" + (path ? path : ""));
  }
  void TearDown() override {
    path_.reset();
    fs::remove_all(dir_);
  }

  void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // status_exit: the exit status of the "status" run; the client prints whatever the files hold.
  void install(std::string_view status, std::optional<std::string_view> prefs, int status_exit = 0,
               std::string_view before_status = "") {
    write(dir_ / "status.json", status);
    if (prefs) write(dir_ / "prefs.json", *prefs);
    std::string d = dir_.string();
    write(bin_ / "tailscale",
          fmt::format(
              "#!/bin/sh\n"
              "printf '%s\\0' \"$@\" >> '{0}/args'\n"
              "case \"$1\" in\n"
              "status) {2}cat '{0}/status.json'; echo oops >&2; touch '{0}/done'; exit {1};;\n"
              "debug) [ -f '{0}/prefs.json' ] || exit 1; cat '{0}/prefs.json';;\n"
              "esac\n",
              d, status_exit, before_status));
    fs::permissions(bin_ / "tailscale", fs::perms::owner_all);
  }
  std::vector<std::string> args() { return test::files::read_nul_separated(dir_ / "args"); }

  fs::path dir_, bin_;
  std::optional<test::env::ScopedEnv> path_;
};

TEST_F(StandInClient, NoClientOnTheSearchPath) {
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_FALSE(find_tailscale_exe());
  EXPECT_EQ(read_local_tailscale_status(), LocalTailscale{});
  // A file that cannot be run is no client either.
  write(bin_ / "tailscale", "#!/bin/sh\n");
  EXPECT_EQ(read_local_tailscale_status(), LocalTailscale{});
}

TEST_F(StandInClient, FailedStatusRunWithValidOutputIsUsed) {
  install(R"({"BackendState":"Running","Self":{"DNSName":"me.ts.net."},
              "CurrentTailnet":{"Name":"me@example.com","MagicDNSSuffix":"ts.net"},
              "Peer":{"k":{"HostName":"drone","DNSName":"drone.ts.net.","OS":"linux",
                           "Online":true,"TailscaleIPs":["100.64.0.7"]}}})",
          R"({"ControlURL":"https://controlplane.tailscale.com"})", 1);
  auto local = read_local_tailscale_status();
  EXPECT_EQ(write_local_tailscale(local),
            R"({"installed":true,"running":true,"name":"me.ts.net","tailnet":"me@example.com",)"
            R"("magicDnsSuffix":"ts.net","controlUrl":"https://controlplane.tailscale.com",)"
            R"("selfHosted":false,"peers":[{"hostName":"drone","dnsName":"drone.ts.net",)"
            R"("os":"linux","online":true,"ip":"100.64.0.7","sameTailnet":true}]})");
  EXPECT_EQ(args(), (std::vector<std::string>{"status", "--json", "debug", "prefs"}));
}

TEST_F(StandInClient, UnreadableAnswers) {
  struct Case {
    const char* status;
    std::optional<std::string_view> prefs;
    LocalTailscale want;
  } cases[] = {
      {"tailscale: not running\n", "{}", {.installed = true}},
      {"", "{}", {.installed = true}},
      {R"({"BackendState":"Running","Peer":null})", "{}", {.installed = true}},
      {R"({"BackendState":"Running"})", std::nullopt, {.installed = true, .running = true}},
      {R"({"BackendState":"Running"})",
       "ControlURL=https://hs",
       {.installed = true, .running = true}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "prefs.json");
    install(c.status, c.prefs);
    EXPECT_EQ(read_local_tailscale_status(), c.want) << c.status;
  }
}

TEST_F(StandInClient, OutputLargerThanThePipeBuffer) {
  std::string status = R"({"BackendState":"Running","Peer":{)";
  for (int i = 0; i < 2000; ++i) {
    status +=
        fmt::format(R"({}"k{}":{{"HostName":"h{}","DNSName":"h{:04}.ts.net.","Online":true}})",
                    i ? "," : "", i, i, i);
  }
  status += "}}";
  install(status, "{}");
  auto local = read_local_tailscale_status();
  ASSERT_EQ(local.peers.size(), 2000u);
  EXPECT_EQ(local.peers.front().dns_name, "h0000.ts.net");
  EXPECT_EQ(local.peers.back().dns_name, "h1999.ts.net");
}

TEST_F(StandInClient, SlowClientIsGivenUp) {
  install(R"({"BackendState":"Running"})", "{}", 0, "sleep 4; ");
  EXPECT_EQ(read_local_tailscale_status(), LocalTailscale{.installed = true});
  // Only the status run was made; the abandoned one finishes on its own.
  EXPECT_TRUE(test::wait::wait_until([&] { return fs::exists(dir_ / "done"); }));
  EXPECT_EQ(args(), (std::vector<std::string>{"status", "--json"}));
}

// Callers give a hung client up at their limit, but every call waits on the one run in flight
// rather than starting another; that run is ended, with what it started, at the abandon limit.
TEST_F(StandInClient, AHungClientCostsOneProcessUntilItIsEnded) {
  write(bin_ / "tailscale",
        fmt::format("#!/bin/sh\necho $$ >> '{}/pids'\nsleep 1000\n", dir_.string()));
  fs::permissions(bin_ / "tailscale", fs::perms::owner_all);
  auto exe = *find_tailscale_exe();
  // The abandon limit is far beyond the three calls even on a busy machine.
  for (int i = 0; i < 3; ++i) {
    auto run = run_tailscale_cli(exe, {"status", "--json"}, 200ms, 10s);
    EXPECT_EQ(run.outcome, TailscaleRun::Outcome::timed_out);
  }
  auto pids = test::files::read_text(dir_ / "pids");
  ASSERT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
  pid_t pid = std::stoi(pids);
  EXPECT_TRUE(test::wait::wait_until([&] { return ::kill(pid, 0) != 0; }))
      << "still running: " << pid;
}

TEST_F(StandInClient, ClosedOutputButStillRunning) {
  write(bin_ / "tailscale",
        fmt::format("#!/bin/sh\necho '{{}}'\nexec >&-\nsleep 1\ntouch '{}/done'\n", dir_.string()));
  fs::permissions(bin_ / "tailscale", fs::perms::owner_all);
  auto run = run_tailscale_cli(*find_tailscale_exe(), {"status"}, 300ms);
  EXPECT_EQ(run.outcome, TailscaleRun::Outcome::timed_out);
  EXPECT_EQ(run.output, "");
  ASSERT_TRUE(test::wait::wait_until([&] { return fs::exists(dir_ / "done"); }));
  auto done = run_tailscale_cli(*find_tailscale_exe(), {"status"});
  EXPECT_EQ(done.outcome, TailscaleRun::Outcome::finished);
  EXPECT_EQ(done.output, "{}\n");
}

// A run is a task: one that panics has not started, its callers hear of it at once, and this test
// process goes on (it would end with 101 otherwise). The next call starts a run afresh.
TEST(TailscaleCli, ARunThatPanicsHasNotStartedAndTheNextStartsAfresh) {
  std::atomic<int> runs{0};
  const fs::path program = "/nonexistent/tailscale";
  auto panicking = [&runs](const std::vector<std::string>&,
                           std::chrono::milliseconds) -> Result<ProgramRun> {
    ++runs;
    panic("client run lost its pipe");
  };
  EXPECT_EQ(run_tailscale_cli(program, {"status"}, 60s, 60s, panicking).outcome,
            TailscaleRun::Outcome::not_started);

  auto answering = [&runs](const std::vector<std::string>& argv,
                           std::chrono::milliseconds) -> Result<ProgramRun> {
    ++runs;
    return ProgramRun{.out = argv.back()};
  };
  auto run = run_tailscale_cli(program, {"status"}, 60s, 60s, answering);
  EXPECT_EQ(run.outcome, TailscaleRun::Outcome::finished);
  EXPECT_EQ(run.output, "status");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vexmora
