#include "vexmora/platform/wifi_nmcli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/files.hpp"
#include "wifi_fake_nmcli.hpp"

namespace vexmora {
namespace {

using test::nmcli::FakeNmcli;
using Fields = std::vector<std::string>;

// A backslash makes the next character literal: in `a\\:b` the pair yields one backslash and the
// colon still splits. A lone backslash at the end is kept, and an empty line is one empty field,
// not none.
TEST(WifiNmcliTerse, FieldsSplitAtUnescapedColons) {
  struct Case {
    std::string line;
    Fields fields;
  } cases[] = {
      {"wlan0:wifi:connected:Home", {"wlan0", "wifi", "connected", "Home"}},
      {R"(Caf\:e\\5G:802-11-wireless)", {R"(Caf:e\5G)", "802-11-wireless"}},
      {"::", {"", "", ""}},
      {"", {""}},
      {R"(a\\:b)", {R"(a\)", "b"}},
      {R"(trailing\)", {R"(trailing\)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_terse_fields(c.line), c.fields) << c.line;

  // A carriage return before the newline is dropped and an empty line in the middle is kept, but a
  // final newline adds no empty last line.
  EXPECT_EQ(nmcli_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(nmcli_lines("a\n"), (std::vector<std::string_view>{"a"}));
}

// Hex digits of either case are read in pairs, and 3A5C gives a colon and a backslash with no
// unescaping. Empty text, an odd length such as ABC, or a non-hex digit such as in 4G gives no
// SSID at all.
TEST(WifiNmcliTerse, SsidHexKeepsEveryByte) {
  struct Case {
    std::string hex;
    std::optional<std::string> ssid;
  } cases[] = {
      {"486F6D65", "Home"},
      {"486f6d65", "Home"},
      {"C3A9", "\xC3\xA9"},
      {"41FF42",
       "A\xEF\xBF\xBD"
       "B"},  // not UTF-8: the byte becomes U+FFFD
      {"3A5C", ":\\"},
      {"", std::nullopt},
      {"--", std::nullopt},
      {"ABC", std::nullopt},
      {"4G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssid_from_hex(c.hex), c.ssid) << c.hex;
}

TEST(WifiNmcliTerse, DeviceStatusGivesTheFirstWifiDevice) {
  auto dev = parse_first_wifi_device(
      "lo:loopback:connected (externally):lo\n"
      "eth0:ethernet:connected:Wired 1\n"
      "wlan0:wifi:connected:Caf\\:e \\\\ 5G\n"
      "wlan1:wifi:connected:Other\n");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->device, "wlan0");
  EXPECT_TRUE(dev->connected);
  EXPECT_EQ(dev->connection, "Caf:e \\ 5G");

  // The state can't be matched by a plain search for "connected", because "disconnected" contains
  // it; the form with "(externally)" still has to count.
  struct Case {
    std::string state;
    bool connected;
  } states[] = {{"connected", true},
                {"connected (externally)", true},
                {"connecting (need authentication)", false},
                {"disconnected", false},
                {"unavailable", false}};
  for (const auto& s : states) {
    auto d = parse_first_wifi_device("wlp2s0:wifi:" + s.state + ":\n");
    ASSERT_TRUE(d) << s.state;
    EXPECT_EQ(d->connected, s.connected) << s.state;
  }
  EXPECT_FALSE(parse_first_wifi_device("eth0:ethernet:connected:Wired\n"));
  EXPECT_FALSE(parse_first_wifi_device("wlan0:wifi\n"));
}

TEST(WifiNmcliTerse, ListsOfProfilesAndAccessPoints) {
  // The first active row wins, so the second "yes" row is passed over. An active row with an empty
  // SSID gives no value, not an empty string.
  EXPECT_EQ(parse_active_ssid("no:4F74686572\nyes:486F6D65\nyes:5365636F6E64\n"), "Home");
  EXPECT_EQ(parse_active_ssid("no:486F6D65\n"), std::nullopt);
  EXPECT_EQ(parse_active_ssid("yes:\n"), std::nullopt);

  // Duplicate names stay in the list, while the wired row, the blank name and the row without a
  // type are dropped.
  EXPECT_EQ(parse_wifi_profiles("Home:802-11-wireless\n"
                                "Wired 1:802-3-ethernet\n"
                                "Caf\\:e:802-11-wireless\r\n"
                                "Home:802-11-wireless\n"
                                " :802-11-wireless\n"
                                "broken line\n"),
            (Fields{"Home", "Caf:e", "Home"}));

  // A network with an empty name stays in the list. The third row decodes to " Hidden " and loses
  // its outer spaces, and its unreadable signal "abc" becomes 0; a negative signal passes through.
  EXPECT_EQ(
      parse_wifi_networks("486F6D65:80\n"
                          ":55\n"
                          "2048696464656E20:abc\n"
                          "FF:-3\n"
                          "only-one-field\n"),
      (std::vector<ScannedNetwork>{{"Home", 80}, {"", 55}, {"Hidden", 0}, {"\xEF\xBF\xBD", -3}}));
}

// Whitespace and backslashes become three-digit octal escapes, a space being \040 and a newline
// \012, so a secret can't break out of its single line. Colons, # and non-ASCII bytes stay as they
// are.
TEST(WifiNmcliSecret, PasswdLineReadsBackExactly) {
  struct Case {
    std::string secret, line;
  } cases[] = {
      {"secret12345", "wifi.psk:secret12345\n"},
      {" two  spaces ", "wifi.psk:\\040two\\040\\040spaces\\040\n"},
      {"back\\slash:#", "wifi.psk:back\\134slash:#\n"},
      {"line\nbreak\r\t", "wifi.psk:line\\012break\\015\\011\n"},
      {"caf\xC3\xA9", "wifi.psk:caf\xC3\xA9\n"},
      {"", "wifi.psk:\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(nmcli_passwd_line("wifi.psk", c.secret), c.line);
}

TEST(WifiNmcliRun, ArgumentVectorSecretOnDescriptorAndNothingElse) {
  FakeNmcli nmcli(R"(echo "out:$1"; echo "Error: said so" >&2; exit 4)");
  // A descriptor the process left inheritable must not reach nmcli.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray.valid());
  // dup2 leaves the copy without close-on-exec, so a plain exec would pass 57 on. Both descriptors
  // have to stay open until the run is over.
  UniqueFd high(::dup2(stray.get(), 57));
  ASSERT_EQ(high.get(), 57);

  auto secret = NmcliSecret::psk("pa ss\\word");
  ASSERT_TRUE(secret) << secret.error();
  // A shell would split and expand "a b;$(x)"; its arrival as one unchanged argument shows that
  // none stands in between.
  std::vector<std::string> args{"--wait", "5",        "connection",  "up",
                                "id",     "a b;$(x)", "passwd-file", kNmcliSecretPath};
  auto run = run_nmcli(args, &*secret);
  stray.reset();
  high.reset();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 4);
  EXPECT_EQ(run->out, "out:--wait\n");
  EXPECT_EQ(run->message(), "Error: said so");

  auto calls = nmcli.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, args);
  EXPECT_EQ(calls[0].stdin_text, "");
  EXPECT_EQ(calls[0].env_lc_all, "C.UTF-8");
  EXPECT_EQ(calls[0].secret, "802-11-wireless-security.psk:pa\\040ss\\134word\n");
  std::string fds = nmcli.open_fds(1);
  EXPECT_NE(fds.find("3\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("57"), std::string::npos) << fds;

  // Without a secret there is no descriptor 3.
  ASSERT_TRUE(run_nmcli({"connection", "show"}));
  EXPECT_FALSE(nmcli.calls()[1].secret);
}

// The message falls back to trimmed standard output when standard error is empty. A byte that
// isn't UTF-8 is replaced by U+FFFD, and death by signal 15 is reported as 128 + 15 = 143.
TEST(WifiNmcliRun, OutputAndMessages) {
  FakeNmcli nmcli(R"(
case "$1" in
  quiet) exit 0 ;;
  stdout-only) printf '  Connection deleted.\n\n' ; exit 10 ;;
  bytes) printf 'A\377B' ;;
  signal) kill -TERM $$ ;;
esac)");
  auto quiet = run_nmcli({"quiet"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->exit_status, 0);
  EXPECT_EQ(quiet->message(), "");

  auto out = run_nmcli({"stdout-only"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 10);
  EXPECT_EQ(out->message(), "Connection deleted.");

  auto bytes = run_nmcli({"bytes"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->out,
            "A\xEF\xBF\xBD"
            "B");

  auto killed = run_nmcli({"signal"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_status, 128 + 15);
}

TEST(WifiNmcliRun, AHungNmcliEndsAtItsLimit) {
  // It never ends by itself, so a return at all means the limit ended it; a busy machine may end
  // it before the shell has even written its pid.
  FakeNmcli nmcli(R"(echo $$ > "$dir/pid"; exec sleep 1000)");
  auto run = run_nmcli({"general"}, nullptr, std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  // The limit is reported in whole seconds, so 300 ms reads as 1 s, not 0.
  EXPECT_EQ(run.error(), "nmcli did not finish within 1 s");
  // Reaped: no child of this process is left, not even a zombie.
  errno = 0;
  // With WNOHANG a running child would give 0 and a zombie its pid; -1 with ECHILD means there is
  // no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string pid = test::files::read_text(nmcli.dir() / "pid");
  // The responder's exec keeps the shell's pid, so the recorded number is that of the sleep
  // itself. Signal 0 probes for the process without touching it.
  EXPECT_TRUE(pid.empty() || ::kill(std::stoi(pid), 0) != 0) << pid;
}

TEST(WifiNmcliRun, MissingProgramIsTheSystemsError) {
  FakeNmcli none("", /*installed=*/false);
  auto run = run_nmcli({"general"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");

  // The readers turn a failed run into empty answers instead of passing the error on.
  EXPECT_EQ(read_wifi_interfaces().profile, std::nullopt);
  EXPECT_TRUE(list_wifi_profiles().empty());
  EXPECT_TRUE(scan_wifi_networks().empty());
}

// The reading takes two calls: device status gives the profile and the device name, and that name
// then limits the access point list, whose active row gives the SSID.
TEST(WifiNmcliSteps, InterfaceReadsTheConnectedDevicesAccessPoint) {
  FakeNmcli nmcli(R"(
case "$*" in
  *"device status"*) printf 'eth0:ethernet:connected:Wired\nwlan0:wifi:connected:Home\\: 2\n' ;;
  *"device wifi list"*) printf 'no:4F74686572\nyes:486F6D65\n' ;;
esac)");
  WifiInterface now = read_wifi_interfaces();
  EXPECT_EQ(now.profile, "Home: 2");
  EXPECT_EQ(now.ssid, "Home");
  auto calls = nmcli.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (Fields{"-t", "-e", "yes", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}));
  EXPECT_EQ(calls[1].argv, (Fields{"-t", "-e", "yes", "-f", "ACTIVE,SSID-HEX", "device", "wifi",
                                   "list", "--rescan", "no", "ifname", "wlan0"}));
}

TEST(WifiNmcliSteps, DisconnectedDeviceHasNoNetwork) {
  FakeNmcli nmcli(R"(printf 'wlan0:wifi:disconnected:\n')");
  WifiInterface now = read_wifi_interfaces();
  EXPECT_EQ(now.profile, std::nullopt);
  EXPECT_EQ(now.ssid, std::nullopt);
  // With no connected device the second call, for access points, is skipped.
  EXPECT_EQ(nmcli.calls().size(), 1u);
}

}  // namespace
}  // namespace vexmora
