#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora {

// Variant order is the order named in "unknown variant" texts.
enum class SshMode { KeyOnly, Password, Disabled };
enum class InitFormat { CloudInit, FirstRun };

std::string_view ssh_mode_text(SshMode mode);
std::string_view init_format_text(InitFormat format);

struct WifiConfig {
  std::string ssid;
  std::string password;  // empty: open network
  std::string country;
  bool operator==(const WifiConfig&) const = default;
};

struct TailscaleConfig {
  std::string control_server;
  std::string auth_key;
  bool operator==(const TailscaleConfig&) const = default;
};

struct AccessConfig {
  SshMode ssh = SshMode::KeyOnly;
  std::optional<std::string> authorized_key;
  std::optional<std::string> password;
  bool operator==(const AccessConfig&) const = default;
};

struct TangServer {
  std::string url;
  std::string adv;  // the server's advertisement as JSON text
  bool operator==(const TangServer&) const = default;
};

struct EncryptionConfig {
  std::vector<TangServer> tang_servers;
  std::uint32_t threshold = 0;
  std::string recovery_key;
  bool operator==(const EncryptionConfig&) const = default;
};

struct CloudEnrollment {
  std::string issuer;
  std::string token;
  bool operator==(const CloudEnrollment&) const = default;
};

struct VexmoradUpdate {
  std::string version;
  std::string sha256;
  std::string deb;  // path of the downloaded package on this computer
  bool operator==(const VexmoradUpdate&) const = default;
};

struct ProvisionConfig {
  std::optional<std::string> hostname;
  std::optional<WifiConfig> wifi;
  std::optional<TailscaleConfig> tailscale;
  std::optional<AccessConfig> access;
  std::optional<EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<std::string> restore;
  std::optional<CloudEnrollment> cloud_enroll;
  std::optional<VexmoradUpdate> vexmorad;
  InitFormat init_format = InitFormat::CloudInit;
  bool operator==(const ProvisionConfig&) const = default;
};

// What became of the daemon package.
struct VexmoradOutcome {
  enum class Kind { Added, BuiltIn, Skipped };
  Kind kind = Kind::BuiltIn;
  std::string text;  // the version when added, the reason when skipped

  static VexmoradOutcome added(std::string version) { return {Kind::Added, std::move(version)}; }
  static VexmoradOutcome built_in() { return {Kind::BuiltIn, {}}; }
  static VexmoradOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  bool operator==(const VexmoradOutcome&) const = default;
};

// Compact JSON, every member in declared order, absent members as null.
std::string write_provision_config(const ProvisionConfig& config);
std::string write_wifi_config(const WifiConfig& wifi);
std::string write_tailscale_config(const TailscaleConfig& tailscale);
std::string write_access_config(const AccessConfig& access);
std::string write_encryption_config(const EncryptionConfig& encryption);
std::string write_tang_server(const TangServer& server);
std::string write_cloud_enrollment(const CloudEnrollment& enrollment);
std::string write_vexmorad_update(const VexmoradUpdate& update);
std::string write_vexmorad_outcome(const VexmoradOutcome& outcome);

// Text as a JSON string: " \\ and controls escaped, everything else (non-ASCII, "/") as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vexmora
