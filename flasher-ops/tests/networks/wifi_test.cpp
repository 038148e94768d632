/*
 * Drives the Wi-Fi test, join and listing functions against a fake nmcli whose answers come from a
 * shell snippet each test composes. The snippets keep their state as files in the fake's
 * directory, so one nmcli call can change what a later one reports. The fake also records the
 * arguments of its calls and any secret passed beside them, and the tests compare these records,
 * in order, with lists from the argument builders below. Checks on the profile table then show
 * what a run left behind. The last tests feed the ordering and locale helpers directly, without
 * nmcli.
 */
#include "vexmora/flasher-ops/networks/wifi.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "../../platform/tests/wifi_fake_nmcli.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora_test/files.hpp"

namespace vexmora {
namespace {

using test::nmcli::Call;
using test::nmcli::FakeNmcli;
using Args = std::vector<std::string>;

// Short enough that a test which waits out the whole watch still ends quickly. nmcli's --wait
// takes whole seconds, so the tests expect "--wait 1" for these 300 ms.
const WifiTestTiming kQuick{.watch = std::chrono::milliseconds(300),
                            .poll = std::chrono::milliseconds(20)};

// The fake answers SSID-HEX queries in upper-case hex, as in 486F6D65 for Home. Digits pass
// through ascii_upper unchanged.
std::string hex_upper(std::string_view bytes) {
  std::string hex = hex_lower(bytes);
  for (char& c : hex) c = ascii_upper(c);
  return hex;
}

// NetworkManager's saved profiles as the stand-in keeps them: one "name:uuid:type" line each
// in $dir/profiles (terse escaping), added and removed as nmcli would. New profiles get the
// UUIDs u1, u2, ...
std::string profile_table(const std::string& initial = "") {
  // The table is seeded only while it does not exist, so later calls see earlier changes.
  // `initial` is pasted into single quotes and expanded by printf %b: it may hold real newlines or
  // backslash-n, but no single quote. esc must double backslashes before it escapes colons, or it
  // would double the ones it had just added. after prints the word that follows a key: for
  // "connection delete uuid u1" it gives u1, and the row containing ":u1:" goes. grep -v fails
  // when no row remains, so a semicolon, not &&, precedes mv. The UUID counter has its own file,
  // so deleting a row does not free its number.
  return R"(
table="$dir/profiles"
[ -e "$table" ] || printf '%b' ')" +
         initial + R"SH(' > "$table"
esc() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/:/\\:/g'; }
after() { key=$1; shift; while [ $# -gt 0 ]; do [ "$1" = "$key" ] && { printf '%s' "$2"; return; }; shift; done; }
case "$*" in
  *"NAME,UUID,TYPE connection show"*) cat "$table" ;;
  *"connection add"*)
    n=$(cat "$dir/uuids" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$dir/uuids"
    printf '%s:u%s:802-11-wireless\n' "$(esc "$(after con-name "$@")")" "$n" >> "$table" ;;
  *"connection delete uuid"*)
    grep -v ":$(after uuid "$@"):" "$table" > "$table.new"; mv "$table.new" "$table" ;;
esac
)SH";
}

// The file exists once a call has run the profile_table snippet, so use this after the function
// under test, with a responder that includes that snippet.
std::string table_of(const FakeNmcli& nmcli) {
  return test::files::read_text(nmcli.dir() / "profiles");
}

// The computer is on "Home" until the test profile is connected (when connecting joins), then
// on `ssid` through the test profile.
std::string network_responder(const std::string& ssid, bool connect_joins,
                              const std::string& before = "wlan0:wifi:connected:Home",
                              const std::string& profiles = "") {
  // One call runs both case statements: the first keeps the profile table, the second the
  // connection state. The file $dir/joined is that state. Connecting by UUID creates it and a
  // delete removes it, while "connection up id Home" matches neither pattern. The SSID enters the
  // script only as hex, so spaces, colons and quotes in it need no shell escaping; `before` is
  // pasted between single quotes and must not contain one.
  return profile_table(profiles) + R"(
case "$*" in
  *"device status"*)
    if [ -e "$dir/joined" ]; then echo 'wlan0:wifi:connected:vexmora-flasher-test'
    else echo ')" +
         before + R"('; fi ;;
  *"device wifi list"*)
    if [ -e "$dir/joined" ]; then echo 'yes:)" +
         hex_upper(ssid) + R"('
    else echo 'no:4F74686572'; echo 'yes:486F6D65'; fi ;;
  *"connection up uuid"*)
    )" + (connect_joins ? "touch \"$dir/joined\"" : "true") +
         R"( ;;
  *"connection delete"*) rm -f "$dir/joined" ;;
esac)";
}

// Terse output separates fields with colons, and "-e yes" escapes colons inside values, so a
// profile name that contains one can still be split correctly.
Args list_args() {
  return {"-t", "-e", "yes", "-f", "NAME,UUID,TYPE", "connection", "show"};
}
// Used before the join to find the interface and its current connection, and afterwards to see
// whether the test profile is the one in use.
Args status_args() {
  return {"-t", "-e", "yes", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"};
}
// "--rescan no" reads the networks already known instead of starting a scan. wlan0 is the
// interface the responders report in their device status.
Args active_args() {
  return {"-t",   "-e",   "yes",      "-f", "ACTIVE,SSID-HEX", "device",
          "wifi", "list", "--rescan", "no", "ifname",          "wlan0"};
}
// Shared by the test profile and the stored one, so both are expected to allow WPA2 with CCMP and
// nothing older.
Args wpa2_args() {
  return {"wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.proto", "rsn",
          "wifi-sec.pairwise", "ccmp",    "wifi-sec.group", "ccmp"};
}
// "save no" keeps the profile out of NetworkManager's stored ones, and the permission limits it to
// the user running the test. The order matters, because the tests compare whole argument lists.
Args test_add_args(const std::string& ssid, bool open) {
  Args a{"connection",
         "add",
         "save",
         "no",
         "type",
         "wifi",
         "con-name",
         "vexmora-flasher-test",
         "ssid",
         ssid,
         "connection.autoconnect",
         "no",
         "connection.permissions",
         std::string("user:") + ::getpwuid(::geteuid())->pw_name};
  // An open network gets no security settings at all. For a protected one the passphrase is still
  // absent here; it is handed over when connecting.
  if (!open) {
    for (auto& s : wpa2_args()) a.push_back(s);
    a.push_back("wifi-sec.psk-flags");
    a.push_back("1");
  }
  return a;
}
// The default u1 is the first UUID profile_table gives out, so it names the new profile in any
// test that adds just one.
Args delete_args(const std::string& uuid = "u1") {
  return {"connection", "delete", "uuid", uuid};
}

// Drops the recorded secrets, so that a whole run can be compared with a plain list of argument
// lists.
std::vector<Args> argvs(const std::vector<Call>& calls) {
  std::vector<Args> out;
  for (const auto& c : calls) out.push_back(c.argv);
  return out;
}

// Other processes can read a command line. The search is for a substring, so a passphrase glued to
// other text is found too. `secret` must not be empty: an empty string is found in every argument.
void expect_no_secret_on_command_lines(const std::vector<Call>& calls, const std::string& secret) {
  for (const auto& c : calls)
    for (const auto& arg : c.argv) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
}

TEST(TestWifi, JoinsThroughItsOwnProfileThenGoesBack) {
  // The SSID has a non-ASCII letter, a space and the colon that separates nmcli's fields; the
  // password has a space and a backslash, which both need escaping in the passwd-file.
  const std::string ssid = "Caf\xC3\xA9: 5G", password = "pa ss\\word!";
  FakeNmcli nmcli(network_responder(ssid, true));
  auto answer = test_wifi(ssid, password, kQuick);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Joined " + ssid + ", then switched back to Home.");

  auto calls = nmcli.calls();
  // The fake prints nothing when a profile is added, so u1 can only have come from the listing
  // that follows the add. The passphrase travels through file descriptor 3.
  Args connect{"--wait", "1", "connection", "up", "uuid", "u1", "passwd-file", "/dev/fd/3"};
  EXPECT_EQ(argvs(calls), (std::vector<Args>{status_args(),
                                             active_args(),
                                             list_args(),
                                             test_add_args(ssid, false),
                                             list_args(),
                                             connect,
                                             status_args(),
                                             active_args(),
                                             delete_args(),
                                             {"--wait", "0", "connection", "up", "id", "Home"}}));
  expect_no_secret_on_command_lines(calls, password);
  EXPECT_EQ(table_of(nmcli), "");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call 5 is the connect, counting from 0. Its secret writes special characters as three-digit
    // octal escapes: the space becomes \040 and the backslash \134. No other call may carry a
    // secret.
    if (i == 5) {
      EXPECT_EQ(calls[i].secret, "802-11-wireless-security.psk:pa\\040ss\\134word!\n");
    } else {
      EXPECT_FALSE(calls[i].secret) << i;
    }
  }
}

TEST(TestWifi, OpenNetworkFromNoEarlierNetwork) {
  // The interface starts out disconnected, so there is no active network to ask for before the
  // join and none to bring up afterwards. With an empty password the connect has no passwd-file.
  FakeNmcli nmcli(network_responder("Open Net", true, "wlan0:wifi:disconnected:"));
  auto answer = test_wifi("Open Net", "", kQuick);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Joined Open Net.");

  auto calls = argvs(nmcli.calls());
  EXPECT_EQ(calls, (std::vector<Args>{status_args(),
                                      list_args(),
                                      test_add_args("Open Net", true),
                                      list_args(),
                                      {"--wait", "1", "connection", "up", "uuid", "u1"},
                                      status_args(),
                                      active_args(),
                                      delete_args()}));
}

// Only a Wi-Fi profile of the test's name is a leftover of ours; a wired one of that name stays.
TEST(TestWifi, ALeftoverTestProfileIsRemovedAndNoNetworkToGoBackTo) {
  // The interface is on the test's own profile, left from an earlier run. That is no network to
  // return to, so the answer names none and the run ends with the delete.
  FakeNmcli nmcli(network_responder(
      "Net", true, "wlan0:wifi:connected:vexmora-flasher-test",
      "vexmora-flasher-test:old:802-11-wireless\nvexmora-flasher-test:eth:802-3-ethernet\n"));
  auto answer = test_wifi("Net", "password1", kQuick);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Joined Net.");
  auto calls = argvs(nmcli.calls());
  EXPECT_EQ(calls[2], list_args());
  // The leftover goes before the new profile is added. The new one is u1 whatever rows were
  // seeded, because the counter starts by itself.
  EXPECT_EQ(calls[3], delete_args("old"));
  EXPECT_EQ(calls.back(), delete_args());
  EXPECT_EQ(table_of(nmcli), "vexmora-flasher-test:eth:802-3-ethernet\n");
}

TEST(TestWifi, NotJoinedWithinTheDeadline) {
  struct Case {
    std::string ssid;
    std::string why;
  } cases[] = {
      {"Cafe", "the connection never comes up"},
      // The computer stays on Home through its own profile: that says nothing of the password.
      {"Home", "the same network through another profile"},
      {"home", "another letter case"},
  };
  for (const auto& c : cases) {
    // With connect_joins false, "connection up" succeeds but $dir/joined never appears, so the
    // status keeps showing Home until the watch runs out. In the "Home" case the active SSID
    // matches from the start, yet the profile in use is not the test's, so it must not count as
    // joined.
    FakeNmcli nmcli(network_responder(c.ssid, false));
    auto answer = test_wifi(c.ssid, "password1", kQuick);
    ASSERT_FALSE(answer) << c.why;
    EXPECT_EQ(answer.error(), c.ssid +
                                  " did not accept this computer — check the password, and that "
                                  "the network is in range.")
        << c.why;
    auto calls = argvs(nmcli.calls());
    ASSERT_GE(calls.size(), 2u);
    // Failure cleans up as success does: the test profile is deleted first, then the earlier
    // connection is brought up without waiting.
    EXPECT_EQ(calls[calls.size() - 2], delete_args());
    EXPECT_EQ(calls.back(), (Args{"--wait", "0", "connection", "up", "id", "Home"}));
  }
}

// nmcli stays up to the watch while NetworkManager connects; the watch counts from the start of
// that step, so a failing test ends a little after one watch, not two: when nmcli gave up, only
// one more look at the interface is due.
TEST(TestWifi, AFailingTestEndsALittleAfterTheWatch) {
  const WifiTestTiming timing{.watch = std::chrono::milliseconds(1500),
                              .poll = std::chrono::milliseconds(100)};
  // The added case runs after the responder's own, so the table still works. Its sleep is as long
  // as the watch, so no time is left when nmcli returns.
  FakeNmcli nmcli(network_responder("Cafe", false) +
                  "\ncase \"$*\" in *\"connection up uuid\"*) sleep 1.5 ;; esac");
  auto started = std::chrono::steady_clock::now();
  auto answer = test_wifi("Cafe", "password1", timing);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_GE(took, timing.watch);
  auto calls = argvs(nmcli.calls());
  // The first call with "up" is the connect; the one that returns to Home comes later.
  auto connect = std::find_if(calls.begin(), calls.end(), [](const Args& a) {
    return std::find(a.begin(), a.end(), "up") != a.end();
  });
  ASSERT_NE(connect, calls.end());
  // Counting looks instead of setting an upper time limit keeps the test steady on a slow machine.
  // A second watch of 1500 ms, polled every 100 ms, would show up as many status calls.
  EXPECT_EQ(std::count(connect, calls.end(), status_args()), 1);
}

TEST(TestWifi, RefusedProfileStopsBeforeConnecting) {
  struct Case {
    std::string add_behaviour, error;
  } cases[] = {
      {"echo 'Error: failed to modify 802-11-wireless.ssid: too long.' >&2; exit 2",
       "Net refused this computer — check the password. (Error: failed to modify "
       "802-11-wireless.ssid: too long.)"},
      {"printf '  \\n'; exit 1", "Net refused this computer — check the password."},
  };
  for (const auto& c : cases) {
    // The added case ends the script with an error, so nmcli reports a refusal. The add must then
    // be the last call: no connect follows, and no return to Home, since the computer never left
    // it.
    FakeNmcli nmcli(network_responder("Net", true) + "\ncase \"$*\" in *\"connection add\"*) " +
                    c.add_behaviour + " ;; esac");
    auto answer = test_wifi("Net", "password1", kQuick);
    ASSERT_FALSE(answer);
    // What nmcli wrote to stderr is quoted in parentheses. The second case prints only blanks, to
    // stdout, and the parentheses are left out.
    EXPECT_EQ(answer.error(), c.error);
    auto calls = argvs(nmcli.calls());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), test_add_args("Net", false));
  }
}

TEST(TestWifi, WithoutNmcli) {
  FakeNmcli none("", /*installed=*/false);
  auto answer = test_wifi("Net", "password1", kQuick);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Failed to run nmcli: No such file or directory (os error 2). This computer's Wi-Fi "
            "cannot be listed or tested without NetworkManager's nmcli; the Wi-Fi name and "
            "password can still be typed in and written to the card.");
}

TEST(JoinWifi, AddsAStoredProfileAndConnectsWithThePassphraseOffTheCommandLine) {
  FakeNmcli nmcli(profile_table());
  const std::string password = "hotspot-pass 1";
  ASSERT_TRUE(join_wifi("drone-01", password));

  auto calls = nmcli.calls();
  // Unlike the test profile, this one has no "save no" and no permissions entry: it is meant to
  // stay, and the table still holds it at the end.
  Args add{"connection", "add",      "type",
           "wifi",       "con-name", "drone-01",
           "ssid",       "drone-01", "connection.autoconnect",
           "no"};
  for (auto& s : wpa2_args()) add.push_back(s);
  EXPECT_EQ(argvs(calls), (std::vector<Args>{list_args(),
                                             add,
                                             list_args(),
                                             {"--wait", "30", "connection", "up", "uuid", "u1",
                                              "passwd-file", "/dev/fd/3"}}));
  expect_no_secret_on_command_lines(calls, password);
  ASSERT_EQ(calls.size(), 4u);
  // An escape has exactly three digits, so in \0401 the space ends after \040 and the 1 is the
  // password's own last character.
  EXPECT_EQ(calls[3].secret, "802-11-wireless-security.psk:hotspot-pass\\0401\n");
  EXPECT_EQ(table_of(nmcli), "drone-01:u1:802-11-wireless\n");
}

// The user's profiles that share the hotspot's name: only the Wi-Fi one is replaced, and only
// when the new one has connected; a failed join leaves them all as they were.
TEST(JoinWifi, ReplacesOnlyTheWifiProfileOfThatName) {
  // These are a backslash and an n, which printf %b turns into newlines; the expected tables below
  // hold real ones.
  const std::string before =
      "drone-01:eth:802-3-ethernet\\ndrone-01:vpn:vpn\\ndrone-01:old:802-11-wireless\\n"
      "Home:home:802-11-wireless\\n";
  struct Case {
    std::string behaviour;  // of "connection up"
    bool joined;
    std::string table;
  } cases[] = {
      {"true", true,
       "drone-01:eth:802-3-ethernet\ndrone-01:vpn:vpn\nHome:home:802-11-wireless\n"
       "drone-01:u1:802-11-wireless\n"},
      {"echo 'Error: Connection activation failed: Secrets were required.' >&2; exit 4", false,
       "drone-01:eth:802-3-ethernet\ndrone-01:vpn:vpn\ndrone-01:old:802-11-wireless\n"
       "Home:home:802-11-wireless\n"},
  };
  // When the connect works, row "old" is deleted and u1 stays at the end of the table. When it
  // fails, u1 is deleted and "old" keeps its place.
  for (const auto& c : cases) {
    FakeNmcli nmcli(profile_table(before) + "\ncase \"$*\" in *\"connection up\"*) " + c.behaviour +
                    " ;; esac");
    auto joined = join_wifi("drone-01", "password1");
    EXPECT_EQ(joined.has_value(), c.joined);
    EXPECT_EQ(table_of(nmcli), c.table) << c.behaviour;
    for (const auto& call : argvs(nmcli.calls())) {
      EXPECT_NE(call, delete_args("eth"));
      EXPECT_NE(call, delete_args("vpn"));
      // Three seeded profiles share this name, so "id" could pick the wrong one; profiles must be
      // addressed by UUID.
      EXPECT_EQ(std::find(call.begin(), call.end(), "id"), call.end()) << "by name: " << call[0];
    }
  }
}

TEST(JoinWifi, FailuresAreNmclisOwnWords) {
  struct Case {
    std::string responder, error;
    std::size_t calls;
  } cases[] = {
      {R"(case "$*" in *"connection add"*) echo 'Error: invalid SSID' >&2; exit 2 ;; esac)",
       "Error: invalid SSID", 2},
      {profile_table() + R"(case "$*" in *"connection up"*)
         echo "Error: Connection activation failed: No network with SSID 'drone-01' found." >&2
         exit 4 ;; esac)",
       "Error: Connection activation failed: No network with SSID 'drone-01' found.", 5},
      {profile_table() + R"(case "$*" in *"connection up"*) exit 3 ;; esac)", "", 5},
      {R"(case "$*" in *"connection show"*) echo 'Error: NetworkManager is not running.' >&2; exit 8 ;; esac)",
       "Error: NetworkManager is not running.", 1},
  };
  // The call counts show where each join stops. A refused add ends it after list and add, 2 calls.
  // A failed connect makes list, add, list, up and the delete of the new profile, 5 calls. A
  // failed listing ends it at 1, before anything is changed. Exit status 3 without any output is
  // still a failure, with an empty message.
  for (const auto& c : cases) {
    FakeNmcli nmcli(c.responder);
    auto joined = join_wifi("drone-01", "password1");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.error);
    EXPECT_EQ(nmcli.calls().size(), c.calls);
  }
  FakeNmcli none("", /*installed=*/false);
  auto joined = join_wifi("drone-01", "password1");
  ASSERT_FALSE(joined);
  // join_wifi passes on the bare system error, without the prefix and advice that test_wifi adds.
  EXPECT_EQ(joined.error(), "No such file or directory (os error 2)");
}

using test::env::ScopedEnv;

TEST(ListWifiNetworks, CurrentNearbyKnownAndCountry) {
  ScopedEnv env({{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", std::nullopt}});
  FakeNmcli nmcli(R"(
case "$*" in
  *"connection show"*) printf 'Home:802-11-wireless\nWired:802-3-ethernet\nCaf\\:e:802-11-wireless\nHome:802-11-wireless\n' ;;
  *"device status"*) echo 'wlan0:wifi:connected:Home' ;;
  *"ACTIVE,SSID-HEX"*) echo 'yes:486F6D65' ;;
  *"SSID-HEX,SIGNAL"*) printf '%s\n' 4C6F773A31:40 :90 2020:95 5A657461:60 616C706861:60 4C6F773A31:75 48FF:10 ;;
esac)");
  // Low:1 is seen at 40 and 75 and ranks by 75. The empty name and the one of two spaces are
  // dropped despite their strong signals. Zeta and alpha tie at 60 and go in byte order, capitals
  // first. The invalid byte FF becomes the replacement character. Known profiles leave out the
  // wired one but keep nmcli's order and the repeated Home.
  EXPECT_EQ(records::write_wifi_scan(list_wifi_networks()),
            R"({"current":"Home","nearby":["Low:1","Zeta","alpha","H)"
            "\xEF\xBF\xBD"
            R"("],)"
            R"("known":["Home","Caf:e","Home"],"country":"FR"})");
  auto calls = argvs(nmcli.calls());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Args{"-t", "-e", "yes", "-f", "NAME,TYPE", "connection", "show"}));
  EXPECT_EQ(calls[3], (Args{"-t", "-e", "yes", "-f", "SSID-HEX,SIGNAL", "device", "wifi", "list"}));
}

TEST(ListWifiNetworks, NothingReadable) {
  ScopedEnv env({{"LANG", std::nullopt}, {"LC_ALL", std::nullopt}});
  FakeNmcli none("", /*installed=*/false);
  // A missing nmcli is no error for the listing: it yields nulls and empty lists, which the caller
  // can still write out.
  EXPECT_EQ(records::write_wifi_scan(list_wifi_networks()),
            R"({"current":null,"nearby":[],"known":[],"country":null})");
}

TEST(ListWifiNetworks, NearbyOrder) {
  // Blank names go even when strongest, a repeated name keeps its best signal, and a negative
  // strength sorts last but is not dropped.
  EXPECT_EQ(order_nearby_networks({{"Low", 40},
                                   {"", 99},
                                   {" \t", 98},
                                   {"alpha", 60},
                                   {"Zeta", 60},
                                   {"Low", 75},
                                   {"Weak", -5}}),
            (std::vector<std::string>{"Low", "Zeta", "alpha", "Weak"}));
  EXPECT_TRUE(order_nearby_networks({}).empty());
}

TEST(ListWifiNetworks, CountryFromLocaleNames) {
  struct Case {
    std::string name;
    std::optional<std::string> country;
  } cases[] = {
      {"en-US", "US"},           {"pt_BR", "BR"},      {"zh-Hans-CN", "CN"},
      {"en-us", "US"},           {"en", std::nullopt}, {"es-419", std::nullopt},
      {"sr-Latn", std::nullopt}, {"de_DE@euro", "DE"}, {"", std::nullopt},
      {"en_", std::nullopt},     {"C", std::nullopt},  {"x-\xC3\xA9\xC3\xA9", std::nullopt},
  };
  // The country is a last part of exactly two ASCII letters, put in upper case, after any @ suffix
  // is cut: zh-Hans-CN gives CN, while Latn is too long and 419 is not letters. The last case has
  // two characters after the hyphen, but they are not ASCII.
  for (const auto& c : cases) EXPECT_EQ(country_from_locale(c.name), c.country) << c.name;
}

TEST(ListWifiNetworks, CountryFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> country;
  } cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, "FR"},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "de_AT"}}, std::nullopt},
      {{{"LC_ALL", "de_AT"}}, "AT"},
      {{{"LANG", ""}, {"LC_ALL", "de_AT"}}, std::nullopt},
      {{{"LANG", "\xFF"}, {"LC_ALL", "de_AT.UTF-8"}}, "AT"},
      {{{"LANG", "nl_NL@euro"}}, "NL"},
      {{}, std::nullopt},
  };
  // LANG decides whenever it is set and readable, even if it gives no country: with C.UTF-8 or an
  // empty value, de_AT in LC_ALL is not consulted. A LANG that is not valid UTF-8 counts as unset,
  // so LC_ALL then gives AT.
  for (const auto& c : cases) {
    // Keeps unset (nullopt) apart from set but empty, which the cases above treat differently.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(country_from_environment(lookup), c.country);
  }
}

}  // namespace
}  // namespace vexmora
