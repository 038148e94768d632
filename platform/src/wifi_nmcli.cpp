/*
 * Reads and changes NetworkManager's Wi-Fi state by running nmcli and parsing its terse output. A
 * query builds its arguments with terse(), runs them through run_nmcli() and hands the text to a
 * parse function that does no I/O. Queries that return plain values come back empty when nmcli
 * could not be run, while list_saved_profiles() reports the error. Steps that add, delete or
 * connect return the finished run, and their callers have to look at its exit status. A key
 * reaches nmcli through an in-memory file passed as a descriptor, not through the arguments.
 */
#include "vexmora/platform/wifi_nmcli.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/spawn.hpp"
#include "vexmora/platform/users.hpp"

namespace vexmora {
namespace {

// The C locale keeps nmcli's words untranslated, which the parsers rely on when they compare
// states such as "connected"; its UTF-8 form leaves names outside ASCII readable.
std::vector<std::string> child_environment() {
  auto env = current_environment({"LC_ALL"});
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

std::optional<std::string> user_name() {
  auto user = user_entry(::geteuid());
  if (!user) return std::nullopt;
  return user->name;
}

// Terse mode separates fields with colons, and "-e yes" has nmcli escape colons and backslashes
// inside values, which split_terse_fields() undoes. These are global options, so they go before
// the command in rest.
std::vector<std::string> terse(std::string_view fields, std::vector<std::string> rest) {
  std::vector<std::string> args{"-t", "-e", "yes", "-f", std::string(fields)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The rows of a terse table that have exactly the fields asked for; others are not ours.
std::vector<std::vector<std::string>> rows(std::string_view output, std::size_t fields) {
  std::vector<std::vector<std::string>> out;
  for (auto line : nmcli_lines(output)) {
    auto row = split_terse_fields(line);
    if (row.size() == fields) out.push_back(std::move(row));
  }
  return out;
}

// Both kinds of profile added below use this to allow WPA2 with AES only: rsn leaves out the first
// WPA, and ccmp for both ciphers leaves out TKIP.
const std::vector<std::string> kWpa2Aes{"wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.proto", "rsn",
                                        "wifi-sec.pairwise", "ccmp",    "wifi-sec.group", "ccmp"};

}  // namespace

// ---- Secrets

std::string nmcli_passwd_line(std::string_view key, std::string_view secret) {
  std::string line(key);
  line += ':';
  // The loop variable is unsigned on purpose: as signed values, bytes from 0x80 up would be
  // negative, pass the "<= 0x20" test and be escaped. They go through unchanged instead.
  for (unsigned char c : secret) {
    // Blanks, control characters and backslashes become three-digit octal escapes, so a newline
    // cannot end the line early: "a b" is written as "a\040b" and a backslash as "\134".
    if (c == '\\' || c <= 0x20 || c == 0x7f) {
      line += fmt::format("\\{:03o}", c);
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  return line;
}

Result<NmcliSecret> NmcliSecret::make(std::string_view key, std::string_view secret) {
  // The file exists in memory only and has no path on disk; close-on-exec keeps unrelated child
  // processes from inheriting it.
  int fd = ::memfd_create("nmcli-passwd", MFD_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  NmcliSecret file(fd);
  std::string line = nmcli_passwd_line(key, secret);
  // The result is checked only after the buffer has been wiped, so the plain text is cleared on
  // failure too.
  auto written = write_all(fd, line);
  ::explicit_bzero(line.data(), line.size());
  if (!written) return fail(written.error());
  // Writing leaves the offset at the end, and an inherited descriptor shares that offset, so a
  // reader would otherwise find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(last_os_error());
  return file;
}

Result<NmcliSecret> NmcliSecret::psk(std::string_view password) {
  return make("802-11-wireless-security.psk", password);
}

// ---- Running nmcli

std::string NmcliRun::message() const {
  // Error output comes first; standard output serves only when it is blank.
  auto e = trim_unicode_whitespace(err);
  if (!e.empty()) return std::string(e);
  return std::string(trim_unicode_whitespace(out));
}

Result<NmcliRun> run_nmcli(const std::vector<std::string>& args, const NmcliSecret* secret,
                           std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"nmcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the descriptor's number is passed on, so the secret has to stay alive until this call
  // returns.
  auto ran = run_program(argv, child_environment(), limit, {.fd3 = secret ? secret->fd() : -1});
  if (!ran) return fail(ran.error());
  // The limit is rounded up for the message, so 1500 ms reads as 2 s. An exit status other than
  // zero is no failure here; it is part of the returned run.
  if (ran->timed_out)
    return fail(fmt::format("nmcli did not finish within {} s",
                            std::chrono::ceil<std::chrono::seconds>(limit).count()));
  return NmcliRun{
      .exit_status = ran->exit_status, .out = utf8_lossy(ran->out), .err = utf8_lossy(ran->err)};
}

// ---- Terse output

std::vector<std::string_view> nmcli_lines(std::string_view text) {
  return split_lines(text);
}

// Starts with one field, so an empty line gives one empty string and n unescaped colons give n + 1
// fields. "My\:Net:wifi" becomes "My:Net" and "wifi". A lone backslash at the very end is kept.
std::vector<std::string> split_terse_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Decodes "436166" to "Caf". Empty input, an odd number of digits or a character that is no hex
// digit gives nothing; bytes that are not valid UTF-8 are replaced, not refused.
std::optional<std::string> ssid_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return utf8_lossy(bytes);
}

std::optional<WifiDevice> parse_first_wifi_device(std::string_view output) {
  for (auto& row : rows(output, 4)) {
    // The first Wi-Fi row decides, connected or not; a second adapter is not considered.
    if (row[1] != "wifi") continue;
    // "connected (externally)" counts; the "connecting (...)" states do not.
    std::string_view state = row[2];
    bool connected = state == "connected" || state.starts_with("connected ");
    return WifiDevice{.device = row[0], .connected = connected, .connection = row[3]};
  }
  return std::nullopt;
}

std::optional<std::string> parse_active_ssid(std::string_view output) {
  for (auto& row : rows(output, 2)) {
    // An active row whose name cannot be decoded ends the search with nothing, the same answer as
    // no active row.
    if (row[0] == "yes") return ssid_from_hex(row[1]);
  }
  return std::nullopt;
}

std::vector<std::string> parse_wifi_profiles(std::string_view output) {
  std::vector<std::string> names;
  for (auto& row : rows(output, 2)) {
    if (row[1] != "802-11-wireless") continue;
    auto name = trim_unicode_whitespace(row[0]);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Unlike parse_wifi_profiles(), this keeps every type and leaves names untrimmed, so
// wifi_profile_uuids() can filter by type and match the exact name.
std::vector<SavedProfile> parse_saved_profiles(std::string_view output) {
  std::vector<SavedProfile> out;
  for (auto& row : rows(output, 3))
    out.push_back(
        {.name = std::move(row[0]), .uuid = std::move(row[1]), .type = std::move(row[2])});
  return out;
}

std::vector<ScannedNetwork> parse_wifi_networks(std::string_view output) {
  std::vector<ScannedNetwork> out;
  for (auto& row : rows(output, 2)) {
    ScannedNetwork entry;
    // A row without a usable name or signal is still listed, with that field left at its default.
    if (auto name = ssid_from_hex(row[0])) entry.name = trim_unicode_whitespace(*name);
    std::string_view signal = trim_unicode_whitespace(row[1]);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signal.data(), signal.data() + signal.size(), value);
    // The whole text has to be a number: "70" is taken, while "70%" stops before its end and is
    // ignored.
    if (ec == std::errc() && end == signal.data() + signal.size()) entry.signal = value;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- The commands' steps

WifiInterface read_wifi_interfaces() {
  // Each step that fails returns what is known so far, so a profile may be reported without a
  // network name.
  WifiInterface state;
  auto status = run_nmcli(terse("DEVICE,TYPE,STATE,CONNECTION", {"device", "status"}));
  if (!status) return state;
  auto device = parse_first_wifi_device(status->out);
  if (!device || !device->connected) return state;
  if (!device->connection.empty()) state.profile = device->connection;
  // "--rescan no" answers from the networks already known, so reading the state does not wait for
  // a scan. The name has to be asked for separately because a profile may be called something
  // else.
  auto list = run_nmcli(terse(
      "ACTIVE,SSID-HEX", {"device", "wifi", "list", "--rescan", "no", "ifname", device->device}));
  if (list) state.ssid = parse_active_ssid(list->out);
  return state;
}

std::vector<std::string> list_wifi_profiles() {
  auto run = run_nmcli(terse("NAME,TYPE", {"connection", "show"}));
  if (!run) return {};
  return parse_wifi_profiles(run->out);
}

std::vector<ScannedNetwork> scan_wifi_networks() {
  // Without a rescan option nmcli decides by itself whether its list is recent enough or a new
  // scan is needed, so this may take longer than reading the state.
  auto run = run_nmcli(terse("SSID-HEX,SIGNAL", {"device", "wifi", "list"}));
  if (!run) return {};
  return parse_wifi_networks(run->out);
}

Result<std::vector<SavedProfile>> list_saved_profiles() {
  auto run = run_nmcli(terse("NAME,UUID,TYPE", {"connection", "show"}));
  if (!run) return fail(run.error());
  // Checked so that an error from nmcli is not mistaken for an empty list of profiles.
  if (run->exit_status != 0) return fail(run->message());
  return parse_saved_profiles(run->out);
}

// NetworkManager allows several profiles with the same name, so one name may give several UUIDs.
std::vector<std::string> wifi_profile_uuids(const std::vector<SavedProfile>& profiles,
                                            std::string_view name) {
  std::vector<std::string> out;
  for (const auto& p : profiles)
    if (p.name == name && p.type == kWifiProfileType) out.push_back(p.uuid);
  return out;
}

// Goes by UUID, which names exactly one profile even where names repeat.
Result<NmcliRun> delete_profile(const std::string& uuid) {
  return run_nmcli({"connection", "delete", "uuid", uuid});
}

// The profile is named after its network, and adding the same name again creates a second profile,
// not a replacement. No key is set here.
Result<NmcliRun> add_hotspot_profile(const std::string& ssid) {
  std::vector<std::string> args{
      "connection", "add", "type", "wifi", "con-name", ssid, "ssid", ssid, "connection.autoconnect",
      "no"};
  args.insert(args.end(), kWpa2Aes.begin(), kWpa2Aes.end());
  return run_nmcli(args);
}

// "save no" keeps the profile in NetworkManager's memory, so it does not survive a restart of that
// service.
Result<NmcliRun> add_test_profile(const std::string& ssid, bool open) {
  std::vector<std::string> args{"connection",
                                "add",
                                "save",
                                "no",
                                "type",
                                "wifi",
                                "con-name",
                                kWifiTestProfile,
                                "ssid",
                                ssid,
                                "connection.autoconnect",
                                "no"};
  // Limits the profile to the current user; if the name cannot be looked up, the profile is added
  // without that limit.
  if (auto user = user_name()) {
    args.push_back("connection.permissions");
    args.push_back("user:" + *user);
  }
  if (!open) {
    args.insert(args.end(), kWpa2Aes.begin(), kWpa2Aes.end());
    // Agent-owned: NetworkManager asks for the key on each connection and keeps none.
    args.push_back("wifi-sec.psk-flags");
    args.push_back("1");
  }
  return run_nmcli(args);
}

namespace {

Result<NmcliRun> connect(std::string_view by, const std::string& which, const NmcliSecret* secret,
                         std::chrono::seconds wait) {
  // "--wait" is a global option of nmcli and has to stand before the command.
  std::vector<std::string> args{
      "--wait", std::to_string(wait.count()), "connection", "up", std::string(by), which};
  if (secret) {
    args.push_back("passwd-file");
    args.push_back(kNmcliSecretPath);
  }
  // nmcli gives up by itself after its wait; the limit only catches one that hangs.
  return run_nmcli(args, secret, wait + kNmcliLimit);
}

}  // namespace

// Selects by profile name, which may be shared by several profiles; connect_profile() takes a UUID
// where exactly one is meant.
Result<NmcliRun> connect_wifi_profile(const std::string& name, const NmcliSecret* secret,
                                      std::chrono::seconds wait) {
  return connect("id", name, secret, wait);
}

Result<NmcliRun> connect_profile(const std::string& uuid, const NmcliSecret* secret,
                                 std::chrono::seconds wait) {
  return connect("uuid", uuid, secret, wait);
}

}  // namespace vexmora
