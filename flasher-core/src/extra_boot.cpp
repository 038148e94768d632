#include "vexmora/flasher-core/extra_boot.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/shell_quote.hpp"
#include "vexmora/flasher-core/wpa_psk.hpp"

namespace vexmora {

namespace {

BootFile make_file(std::string_view path, std::string_view text) {
  return {std::string(path), std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Compact JSON with object members in byte order of their keys (nlohmann's object is a
// std::map, whose string order is byte order).
void put_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      char buf[64];
      const auto result = std::to_chars(buf, buf + sizeof(buf), value.get<double>());
      std::string number(buf, result.ptr);
      if (number.find_first_of(".e") == std::string::npos) number += ".0";
      out += number;
      break;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        put_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        put_value(out, member);
      }
      out.push_back('}');
      break;
    }
    default:
      out += "null";
      break;
  }
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The clevis "sss" configuration for the Tang servers, or absent when the setting is incomplete.
std::optional<std::string> tang_configuration(const EncryptionConfig& encryption) {
  const auto& servers = encryption.tang_servers;
  if (servers.empty() || is_blank(encryption.recovery_key)) return std::nullopt;
  for (const TangServer& server : servers) {
    if (is_blank(server.url) || is_blank(server.adv)) return std::nullopt;
  }
  if (encryption.threshold < 1 || encryption.threshold > servers.size()) return std::nullopt;
  std::vector<nlohmann::json> advertisements;
  for (const TangServer& server : servers) {
    std::optional<nlohmann::json> adv = parse_json(server.adv);
    if (!adv) return std::nullopt;
    advertisements.push_back(std::move(*adv));
  }
  // Keys in byte order: "pins" before "t"; "adv" before "url".
  std::string out = "{\"pins\":{\"tang\":[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"adv\":";
    put_value(out, advertisements[i]);
    out += ",\"url\":";
    append_json_string(out, trim_unicode_whitespace(servers[i].url));
    out.push_back('}');
  }
  out += "]},\"t\":" + std::to_string(encryption.threshold) + "}";
  return out;
}

std::vector<BootFile> fight_mode_marker(const ProvisionConfig& config) {
  if (!config.fight_mode) return {};
  const bool password_login = config.access && config.access->ssh == SshMode::Password &&
                              config.access->password && !is_blank(*config.access->password);
  return {make_file("vexmora-fight-mode", password_login ? "ssh-password\n" : "")};
}

std::vector<BootFile> cloud_enrollment_file(const ProvisionConfig& config) {
  if (!config.cloud_enroll) return {};
  const std::string issuer = strip_controls(trim_unicode_whitespace(config.cloud_enroll->issuer));
  const std::string token = strip_controls(trim_unicode_whitespace(config.cloud_enroll->token));
  if (issuer.empty() || token.empty()) return {};
  std::string out = "{\"issuer\":";
  append_json_string(out, issuer);
  out += ",\"token\":";
  append_json_string(out, token);
  out.push_back('}');
  return {make_file("vexmora-cloud-enroll.json", out)};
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
  out += "CLEVIS_CFG='" + escape_single_quotes(strip_controls(*tang)) + "'\n";
  out += "RECOVERY_KEY='" + escape_single_quotes(strip_controls(config.encryption->recovery_key)) +
         "'\n";
  if (config.wifi) {
    const WifiConfig& wifi = *config.wifi;
    const std::optional<std::string> psk = wpa_psk(wifi.ssid, wifi.password);
    out += "WIFI_SSID_HEX='" + hex_lower(wifi.ssid) + "'\n";
    out += "WIFI_PSK='" + (psk ? escape_single_quotes(*psk) : std::string()) + "'\n";
    out += "WIFI_COUNTRY='" + escape_single_quotes(strip_controls(wifi.country)) + "'\n";
  }
  return {make_file("vexmora-encrypt", out)};
}

std::vector<BootFile> build_extra_boot_files(const ProvisionConfig& config) {
  std::vector<BootFile> files = build_encryption_seed_file(config);
  for (BootFile& file : fight_mode_marker(config)) files.push_back(std::move(file));
  if (config.restore) files.push_back(make_file("vexmora-restore.json", *config.restore));
  for (BootFile& file : cloud_enrollment_file(config)) files.push_back(std::move(file));
  return files;
}

}  // namespace vexmora
