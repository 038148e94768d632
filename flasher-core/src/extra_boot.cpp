/*
 * Turns the optional settings of a provisioning config into small extra boot files.
 * build_extra_boot_files joins the results of one builder per setting, and a builder whose setting
 * is missing or incomplete returns an empty list, so that its file is left out without an error.
 * JSON is assembled by hand around quoted values, which fixes the key order; the encryption seed
 * is a list of shell assignments whose values are hex or escaped for single quotes. The functions
 * share no state and leave the config unchanged.
 */
#include "extra_boot_internal.hpp"

#include <optional>

#include "shell_quote_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"
#include "wpa_psk_internal.hpp"

namespace vexmora {

namespace {

// The advertisement parsed by the strict reader; written back, its objects come out with their
// members in byte order of the keys.
std::optional<json::Value> parse_json(std::string_view text) {
  json::Parsed<json::Value> value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string compact(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return w.take();
}

// The clevis "sss" configuration for the Tang servers, or absent when the setting is incomplete.
std::optional<std::string> tang_configuration(const EncryptionConfig& encryption) {
  const auto& servers = encryption.tang_servers;
  if (servers.empty() || is_blank(encryption.recovery_key)) return std::nullopt;
  for (const TangServer& server : servers) {
    if (is_blank(server.url) || is_blank(server.adv)) return std::nullopt;
  }
  // The threshold must be reachable: with three servers 1 to 3 pass, while 0 or 4 drops the whole
  // configuration.
  if (encryption.threshold < 1 || encryption.threshold > servers.size()) return std::nullopt;
  std::vector<json::Value> advertisements;
  // All advertisements are parsed before any output is built, so one that is not valid JSON drops
  // the configuration instead of leaving half of it.
  for (const TangServer& server : servers) {
    std::optional<json::Value> adv = parse_json(server.adv);
    if (!adv) return std::nullopt;
    advertisements.push_back(std::move(*adv));
  }
  // Keys in byte order: "pins" before "t"; "adv" before "url".
  std::string out = "{\"pins\":{\"tang\":[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"adv\":";
    out += compact(advertisements[i]);
    out += ",\"url\":";
    json::append_quoted(out, trim_unicode_whitespace(servers[i].url));
    out.push_back('}');
  }
  out += "]},\"t\":" + std::to_string(encryption.threshold) + "}";
  return out;
}

std::vector<BootFile> fight_mode_marker(const ProvisionConfig& config) {
  if (!config.fight_mode) return {};
  // The file is written whenever fight mode is on, but Password mode with a missing or blank
  // password does not put the ssh-password line in it.
  const bool password_login = config.access && config.access->ssh == SshMode::Password &&
                              config.access->password && !is_blank(*config.access->password);
  return {BootFile::of_text("vexmora-fight-mode", password_login ? "ssh-password\n" : "")};
}

std::vector<BootFile> cloud_enrollment_file(const ProvisionConfig& config) {
  if (!config.cloud_enroll) return {};
  const std::string issuer = strip_controls(trim_unicode_whitespace(config.cloud_enroll->issuer));
  const std::string token = strip_controls(trim_unicode_whitespace(config.cloud_enroll->token));
  // Checked after trimming and stripping, so an issuer made of nothing but spaces or control
  // characters counts as missing.
  if (issuer.empty() || token.empty()) return {};
  std::string out = "{\"issuer\":";
  json::append_quoted(out, issuer);
  out += ",\"token\":";
  json::append_quoted(out, token);
  out.push_back('}');
  return {BootFile::of_text("vexmora-cloud-enroll.json", out)};
}

}  // namespace

std::vector<BootFile> build_encryption_seed_file(const ProvisionConfig& config) {
  if (!config.encryption) return {};
  const std::optional<std::string> tang = tang_configuration(*config.encryption);
  if (!tang) return {};
  std::string out =
      "# vexmora disk-encryption enrolment seed \u2014 consumed and wiped by\n"
      "# vexmora-firstboot-data.sh on first boot. Holds a clear recovery key;\n"
      "# do not keep a copy of this file.\n";
  // The value has to stay on one line between its quotes, so control characters such as a newline
  // are stripped before the quotes are escaped.
  out += "CLEVIS_CFG='" + escape_single_quotes(strip_controls(*tang)) + "'\n";
  out += "RECOVERY_KEY='" + escape_single_quotes(strip_controls(config.encryption->recovery_key)) +
         "'\n";
  if (config.wifi) {
    const WifiConfig& wifi = *config.wifi;
    // The same network name as the first-boot files, and the key derived from it.
    const std::string ssid = strip_controls(wifi.ssid);
    const std::optional<std::string> psk = wpa_psk(ssid, wifi.password);
    // Hex digits need no escaping, whatever bytes the network name holds.
    out += "WIFI_SSID_HEX='" + hex_lower(ssid) + "'\n";
    out += "WIFI_PSK='" + (psk ? escape_single_quotes(*psk) : std::string()) + "'\n";
    out += "WIFI_COUNTRY='" + escape_single_quotes(strip_controls(wifi.country)) + "'\n";
  }
  return {BootFile::of_text("vexmora-encrypt", out)};
}

std::vector<BootFile> build_extra_boot_files(const ProvisionConfig& config) {
  std::vector<BootFile> files = build_encryption_seed_file(config);
  for (BootFile& file : fight_mode_marker(config)) files.push_back(std::move(file));
  // The restore text is passed on as it stands, without being parsed here.
  if (config.restore) files.push_back(BootFile::of_text("vexmora-restore.json", *config.restore));
  for (BootFile& file : cloud_enrollment_file(config)) files.push_back(std::move(file));
  return files;
}

}  // namespace vexmora
