// Hostile settings must not change what the generated first-boot scripts do. The scripts run in
// a chroot whose PATH holds only stub programs that log their arguments; the checks read the
// logs and the files the scripts left in the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "first_boot_internal.hpp"
#include "provision_internal.hpp"
#include "provision_test_support.hpp"
#include "shell_quote_internal.hpp"
#include "vexmora/flasher-core/first_boot.hpp"
#include "vexmora_test/root.hpp"
#include "wpa_psk_internal.hpp"

namespace vexmora {
namespace {

using namespace vexmora::test;
using ::testing::AnyOfArray;
using ::testing::Each;
using ::testing::ElementsAre;

// These values mix quotes with command substitutions, so text that breaks out of its quoting in a
// script would run. In the SSID, $(...) touches /pwned and the backticks touch /pwned2, which
// tells the two forms apart.
const std::string kSsid = "Cafe \"5G\" '$(touch /pwned)' `touch /pwned2`\n;reboot #";
// The closing backslash would escape a quote placed right after it. At 27 characters the text
// stays within WPA's 8 to 63, which matters because the checks dereference the result of wpa_psk.
const std::string kWifiPassword = "pa'ss\"$(touch /pwned)`id` \\";
const std::string kCountry = "G'B$(touch /pwned)\r";
const std::string kControlServer = "https://hs.example.com/\"}'$(touch /pwned)`id`";
// U+2029 is a line break in YAML 1.1, so the text after it could become a bootcmd entry of its own
// in a cloud-init file.
const std::string kAuthKey =
    "tskey-'$(touch /pwned)`id`\nVEXMORAKEYEOF\xe2\x80\xa9"
    "bootcmd: [[touch, /pwned]]\n";
const std::string kHostileKey =
    "  ssh-ed25519 AAAAC3Nza x'$(touch /pwned)`id`\"; rm -rf / #\x1b[31m"
    "\xe2\x80\xa8"
    "bootcmd: [[sh, -c, 'touch /pwned']]\n";
const std::string kPassword = "p'w\"$(touch /pwned)`id`\n\\ end";

// Only the credential that fits the mode is set, which lets the key-only checks demand that
// chpasswd is not called.
ProvisionConfig hostile_config(SshMode mode, InitFormat format) {
  ProvisionConfig config{
      .hostname = "pi$(touch /pwned)",
      .wifi = WifiConfig{kSsid, kWifiPassword, kCountry},
      .tailscale = TailscaleConfig{kControlServer, kAuthKey},
      .init_format = format,
  };
  if (mode == SshMode::KeyOnly) {
    config.access = AccessConfig{.ssh = mode, .authorized_key = kHostileKey};
  } else {
    config.access = AccessConfig{.ssh = mode, .password = kPassword};
  }
  return config;
}

// What a YAML block-scalar line can carry: no U+2028 / U+2029 line breaks.
std::string without_yaml_breaks(std::string text) {
  for (const std::string_view brk : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // The search restarts from the front after each erase, so bytes that join into a new match are
    // caught too. Each mark is three bytes in UTF-8.
    for (std::size_t at; (at = text.find(brk)) != std::string::npos;) text.erase(at, brk.size());
  }
  return text;
}

// argv[0] is the program name; stdin_text stays empty when no input was logged.
struct Call {
  std::vector<std::string> argv;
  std::string stdin_text;
};

// A test writes a script under root(), calls run, then reads calls() and file(). Each script gets
// a new Sandbox, so leftovers of an earlier one cannot satisfy its checks.
class Sandbox {
 public:
  const fs::path& root() const { return dir_.path(); }

  // Runs a script that already lies inside the sandbox (absolute in-sandbox path).
  Run run(const std::string& shell, const std::string& script) {
    // The qualified name is needed because the member run hides the free function. The shell goes
    // into the command unquoted, so it must be a plain path.
    return test::shell::run("bash " + sh_quote((kProvisionData / "sandbox.sh").string()) + " " +
                            sh_quote(root().string()) + " " + shell + " " + sh_quote(script));
  }

  std::vector<Call> calls() const {
    // directory_iterator promises no order, so the map sorts the calls by log directory name.
    // Checks on the first or last call rely on those names sorting in the order the programs ran.
    std::map<std::string, Call> by_time;
    // A missing log counts as no calls; the iterator would throw on it.
    if (!fs::exists(root() / "log")) return {};
    for (const auto& entry : fs::directory_iterator(root() / "log")) {
      Call call;
      const std::string argv = read_text(entry.path() / "argv");
      std::size_t start = 0;
      // Each argument ends in NUL, so empty ones and ones with newlines survive: cat NUL NUL x NUL
      // gives "cat", "" and "x". Bytes after the last NUL are dropped.
      for (std::size_t nul; (nul = argv.find('\0', start)) != std::string::npos; start = nul + 1) {
        call.argv.push_back(argv.substr(start, nul - start));
      }
      if (fs::exists(entry.path() / "stdin")) call.stdin_text = read_text(entry.path() / "stdin");
      by_time[entry.path().filename().string()] = std::move(call);
    }
    std::vector<Call> out;
    for (auto& [_, call] : by_time) out.push_back(std::move(call));
    return out;
  }

  std::vector<std::vector<std::string>> argv_of(std::string_view program) const {
    std::vector<std::vector<std::string>> out;
    for (const Call& call : calls()) {
      if (call.argv.at(0) == program) out.push_back(call.argv);
    }
    return out;
  }

  // The leading slash has to go: joining root() with "/etc/hostname" would discard root() and read
  // the host's own file. Paths given here and to exists must therefore start with a slash.
  std::string file(std::string_view path) const { return read_text(root() / path.substr(1)); }
  bool exists(std::string_view path) const { return fs::exists(root() / path.substr(1)); }

 private:
  TempDir dir_;
};

void expect_nothing_injected(const Sandbox& box, const Run& result) {
  EXPECT_EQ(result.status, 0) << result.output;
  // A script can exit with 0 after a command in its middle has failed, so the status alone is not
  // enough.
  EXPECT_EQ(result.output, "") << "no command may fail or be missing";
  EXPECT_FALSE(box.exists("/pwned"));
  EXPECT_FALSE(box.exists("/pwned2"));
  std::vector<std::string> programs;
  for (const Call& call : box.calls()) programs.push_back(call.argv.at(0));
  // An injected id or reboot creates no marker file, but a logged program outside this list still
  // fails the test. An empty log passes, so callers check the results they expect.
  EXPECT_THAT(programs, Each(AnyOfArray(std::vector<std::string>{
                            "cat", "tr", "sed", "grep", "cut", "install", "chown", "chmod", "mkdir",
                            "rm", "getent", "systemctl", "rfkill", "chpasswd"})));
}

// The SSID is written as unquoted hex, so its own quotes cannot end the value: "Cafe" becomes
// 43616665. WPA salts the key with the SSID, so both lines must use the same stripped text.
std::string expected_wpa_conf() {
  return "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n"
         "country=" +
         strip_controls(kCountry) + "\nnetwork={\n   ssid=" + hex_lower(strip_controls(kSsid)) +
         "\n   psk=" + *wpa_psk(strip_controls(kSsid), kWifiPassword) + "\n}\n";
}

// The key must be passed in already cleaned. Its staged copy has to be gone afterwards, and
// restarting ssh has to be the first systemctl call; at(0) throws if there was none.
void expect_key_landed(const Sandbox& box, const std::string& key) {
  EXPECT_EQ(box.file("/home/pi/.ssh/authorized_keys"), key + "\n");
  EXPECT_EQ(box.file("/etc/ssh/sshd_config.d/10-vexmora-access.conf"),
            "PasswordAuthentication no\n");
  EXPECT_EQ(box.file("/etc/ssh/sshd_config"), "PasswordAuthentication no\n");
  EXPECT_FALSE(box.exists("/root/.vexmora-authorized-key"));
  EXPECT_FALSE(box.exists("/var/log/vexmora-key-install-failed"));
  EXPECT_THAT(box.argv_of("systemctl").at(0), ElementsAre("systemctl", "try-restart", "ssh"));
}

TEST(FirstBootSandbox, FirstRunScriptKeepsItsMeaning) {
  for (const SshMode mode : {SshMode::KeyOnly, SshMode::Password}) {
    SCOPED_TRACE(std::string(ssh_mode_text(mode)));
    Sandbox box;
    VEXMORA_NEEDS_ROOT("the sandbox is a chroot");
    // Passing golden_hash as the hasher lets the check below compute the same hash from the
    // cleaned password.
    const FirstBootPayload payload =
        build_first_boot_files(hostile_config(mode, InitFormat::FirstRun), golden_hash);
    write_text(box.root() / "boot/firstrun.sh", text_of(std::get<FirstRunPayload>(payload).script));
    const auto result = box.run("/bin/bash", "/boot/firstrun.sh");
    expect_nothing_injected(box, result);

    EXPECT_EQ(box.file("/etc/hostname"), "raspberrypi\n") << "an unusable hostname is dropped";
    EXPECT_EQ(box.file("/etc/wpa_supplicant/wpa_supplicant.conf"), expected_wpa_conf());
    const auto login = nlohmann::json::parse(box.file("/var/lib/vexmorad/tailscale.json"));
    EXPECT_EQ(login, nlohmann::json({{"loginServer", strip_controls(kControlServer)}}));
    // No without_yaml_breaks here: that limit belongs to YAML block scalars, and a shell script
    // writes this file.
    EXPECT_EQ(box.file("/var/lib/vexmorad/tailscale.authkey"), strip_controls(kAuthKey) + "\n");
    // With the script gone and only console and root in cmdline.txt, the next boot does not start
    // it again.
    EXPECT_FALSE(box.exists("/boot/firstrun.sh"));
    EXPECT_EQ(box.file("/boot/cmdline.txt"), "console=tty1 root=/dev/mmcblk0p2\n");

    const auto systemctl = box.argv_of("systemctl");
    ASSERT_FALSE(systemctl.empty());
    EXPECT_THAT(systemctl.back(), ElementsAre("systemctl", "enable", "ssh"));
    if (mode == SshMode::KeyOnly) {
      expect_key_landed(box, *clean_optional_text(kHostileKey));
      EXPECT_TRUE(box.argv_of("chpasswd").empty());
    } else {
      const std::string hash = golden_hash(*clean_optional_text(kPassword));
      std::vector<Call> chpasswd;
      for (const Call& call : box.calls()) {
        if (call.argv[0] == "chpasswd") chpasswd.push_back(call);
      }
      ASSERT_EQ(chpasswd.size(), 1u);
      // The -e flag says the password is already hashed; without it the hash itself would become
      // the password.
      EXPECT_THAT(chpasswd[0].argv, ElementsAre("chpasswd", "-e"));
      EXPECT_EQ(chpasswd[0].stdin_text, "pi:" + hash + "\n");
      EXPECT_EQ(box.file("/etc/ssh/sshd_config"), "PasswordAuthentication yes\n");
    }
  }
}

// Covers an accepted host name, which the hostile settings cannot do because theirs is dropped. A
// key-only setup has no password, so no hasher is passed.
TEST(FirstBootSandbox, HostnameAndKeyBlocksWorkOnAPlainDevice) {
  Sandbox box;
  VEXMORA_NEEDS_ROOT("the sandbox is a chroot");
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 op@laptop";
  const FirstBootPayload payload = build_first_boot_files(
      {.hostname = "drone-01",
       .access = AccessConfig{.ssh = SshMode::KeyOnly, .authorized_key = key},
       .init_format = InitFormat::FirstRun});
  write_text(box.root() / "boot/firstrun.sh", text_of(std::get<FirstRunPayload>(payload).script));
  const auto result = box.run("/bin/bash", "/boot/firstrun.sh");
  expect_nothing_injected(box, result);
  EXPECT_EQ(box.file("/etc/hostname"), "drone-01\n");
  EXPECT_EQ(box.file("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tdrone-01\n");
  EXPECT_EQ(box.file("/home/pi/.ssh/authorized_keys"), key + "\n");
  EXPECT_EQ(box.file("/etc/ssh/sshd_config.d/10-vexmora-access.conf"),
            "PasswordAuthentication no\n");
}

// Has check_seed.py turn a seed file into JSON, so the tests judge what a parser sees and not the
// raw text.
nlohmann::json parsed_seed(const BootFile& file, const fs::path& dir) {
  const fs::path path = dir / file.path;
  write_text(path, text_of(file));
  const auto result =
      run("/usr/bin/python3 " + sh_quote((kProvisionData / "check_seed.py").string()) + " " +
          file.path + " " + sh_quote(path.string()));
  // ASSERT macros need a void function, so a failure here is recorded and the test goes on.
  EXPECT_EQ(result.status, 0) << result.output;
  // The false turns off exceptions, so bad output gives a discarded value that the next check
  // reports.
  nlohmann::json parsed = nlohmann::json::parse(result.output, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "the checker printed no JSON: " << result.output;
  return parsed;
}

TEST(FirstBootSandbox, CloudInitFilesKeepTheirMeaning) {
  TempDir tmp;
  for (const SshMode mode : {SshMode::KeyOnly, SshMode::Password}) {
    SCOPED_TRACE(std::string(ssh_mode_text(mode)));
    const FirstBootPayload payload =
        build_first_boot_files(hostile_config(mode, InitFormat::CloudInit), golden_hash);
    const auto& files = std::get<CloudInitPayload>(payload).files;
    ASSERT_EQ(files.size(), 3u);
    const nlohmann::json user_data = parsed_seed(files[0], tmp.path());
    const nlohmann::json network = parsed_seed(files[1], tmp.path());
    // An injected bootcmd would surface here as an extra top-level key.
    for (const auto& [key, _] : user_data.items()) {
      EXPECT_THAT(key, AnyOfArray(std::vector<std::string>{"ssh_pwauth", "chpasswd", "write_files",
                                                           "runcmd"}));
    }

    const nlohmann::json& point = network["wifis"]["wlan0"]["access-points"];
    EXPECT_EQ(point,
              nlohmann::json({{strip_controls(kSsid),
                               {{"password", *wpa_psk(strip_controls(kSsid), kWifiPassword)}}}}));
    EXPECT_EQ(network["wifis"]["wlan0"]["regulatory-domain"], strip_controls(kCountry));

    // A later entry for the same path replaces an earlier one. A path that is absent reads as
    // empty text below and fails its comparison.
    std::map<std::string, std::string> written;
    for (const auto& entry : user_data["write_files"]) {
      written[entry["path"].get<std::string>()] = entry["content"].get<std::string>();
    }
    EXPECT_EQ(written["/var/lib/vexmorad/tailscale.json"],
              nlohmann::json({{"loginServer", strip_controls(kControlServer)}}).dump() + "\n");
    EXPECT_EQ(written["/var/lib/vexmorad/tailscale.authkey"],
              without_yaml_breaks(strip_controls(kAuthKey)) + "\n");

    if (mode == SshMode::Password) {
      const std::string hash = golden_hash(*clean_optional_text(kPassword));
      EXPECT_EQ(
          user_data["chpasswd"]["users"],
          nlohmann::json::parse(R"([{"name":"pi","type":"hash","password":")" + hash + R"("}])"));
      continue;
    }
    EXPECT_EQ(written["/root/.vexmora-authorized-key"],
              without_yaml_breaks(*clean_optional_text(kHostileKey)) + "\n");
    // Run the key-install script as cloud-init would: sh and the written file.
    Sandbox box;
    VEXMORA_NEEDS_ROOT("the sandbox is a chroot");
    // The contents come from the parsed YAML, so the sandbox runs what survives that round trip.
    write_text(box.root() / "root/.vexmora-authorized-key",
               written["/root/.vexmora-authorized-key"]);
    write_text(box.root() / "root/vexmora-install-key.sh", written["/root/vexmora-install-key.sh"]);
    const auto result = box.run("/bin/sh", "/root/vexmora-install-key.sh");
    expect_nothing_injected(box, result);
    expect_key_landed(box, without_yaml_breaks(*clean_optional_text(kHostileKey)));
  }
}

}  // namespace
}  // namespace vexmora
