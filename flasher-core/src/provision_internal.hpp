#pragma once

// What only the provisioning records' own code and tests use.

#include <string>
#include <string_view>

#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// Text path: the first error with " at line L column C".
// Value path (already parsed): errors carry no position. The _map readers take an object, the
// _seq readers an array; either one reads whatever form the value has. Enumerations read a name
// alone (member absent) or a one-member object.
std::string_view ssh_mode_text(SshMode mode);
std::string write_wifi_config(const WifiConfig& wifi);
std::string write_tailscale_config(const TailscaleConfig& tailscale);
std::string write_access_config(const AccessConfig& access);
std::string write_encryption_config(const EncryptionConfig& encryption);
std::string write_tang_server(const TangServer& server);
std::string write_cloud_enrollment(const CloudEnrollment& enrollment);
std::string write_vexmorad_update(const VexmoradUpdate& update);
json::Parsed<ProvisionConfig> read_provision_config(std::string_view text);
json::Parsed<WifiConfig> read_wifi_config(std::string_view text);
json::Parsed<TailscaleConfig> read_tailscale_config(std::string_view text);
json::Parsed<AccessConfig> read_access_config(std::string_view text);
json::Parsed<EncryptionConfig> read_encryption_config(std::string_view text);
json::Parsed<TangServer> read_tang_server(std::string_view text);
json::Parsed<CloudEnrollment> read_cloud_enrollment(std::string_view text);
json::Parsed<VexmoradUpdate> read_vexmorad_update(std::string_view text);
[[nodiscard]] Result<WifiConfig> read_wifi_config_map(const json::Value& object);
Result<WifiConfig> read_wifi_config_seq(const json::Value& array);
[[nodiscard]] Result<TailscaleConfig> read_tailscale_config_map(const json::Value& object);
Result<TailscaleConfig> read_tailscale_config_seq(const json::Value& array);
[[nodiscard]] Result<AccessConfig> read_access_config_map(const json::Value& object);
Result<AccessConfig> read_access_config_seq(const json::Value& array);
[[nodiscard]] Result<EncryptionConfig> read_encryption_config_map(const json::Value& object);
Result<EncryptionConfig> read_encryption_config_seq(const json::Value& array);
[[nodiscard]] Result<TangServer> read_tang_server_map(const json::Value& object);
Result<TangServer> read_tang_server_seq(const json::Value& array);
[[nodiscard]] Result<CloudEnrollment> read_cloud_enrollment_map(const json::Value& object);
Result<CloudEnrollment> read_cloud_enrollment_seq(const json::Value& array);
[[nodiscard]] Result<InitFormat> read_init_format_variant(std::string_view name,
                                                          const json::Value* member);
Result<InitFormat> read_init_format_map(const json::Value& object);
[[nodiscard]] Result<SshMode> read_ssh_mode_variant(std::string_view name,
                                                    const json::Value* member);
Result<SshMode> read_ssh_mode_map(const json::Value& object);
Result<VexmoradOutcome> read_vexmorad_outcome_variant(std::string_view name,
                                                      const json::Value* member);

}  // namespace vexmora
