/*
 * Gives the provisioning records one description each and uses it for reading and writing JSON. A
 * describe function pairs keys with member pointers, and the write, read and value functions below
 * are thin calls into the json templates for the matching type. Reads from text hand back
 * json::Parsed with its error object, while reads from an already parsed value go through
 * from_value, which reduces the error to its message. Enumerations use json_variants tables in
 * place of describe functions.
 */
#include "vexmora/flasher-core/provision.hpp"
#include "provision_internal.hpp"

namespace vexmora {

// The order of the f calls is part of the format: in the array form a member is known by its place
// alone, so swapping two lines or inserting one in the middle changes what existing arrays mean.
// The same holds for the other records.
void WifiConfig::describe(json::Fields<WifiConfig>& f) {
  f.name("WifiConfig");
  f("ssid", &WifiConfig::ssid);
  f("password", &WifiConfig::password);
  f("country", &WifiConfig::country);
}

void TailscaleConfig::describe(json::Fields<TailscaleConfig>& f) {
  f.name("TailscaleConfig");
  f("controlServer", &TailscaleConfig::control_server);
  f("authKey", &TailscaleConfig::auth_key);
}

void AccessConfig::describe(json::Fields<AccessConfig>& f) {
  f.name("AccessConfig");
  f("ssh", &AccessConfig::ssh);
  // Both may also be left off the end of the array form.
  f("authorizedKey", &AccessConfig::authorized_key).defaulted();
  // Both members that may be missing stand last, since an array can only be cut short from its
  // end. A new required member placed after them would take that freedom away.
  f("password", &AccessConfig::password).defaulted();
}

void TangServer::describe(json::Fields<TangServer>& f) {
  f.name("TangServer");
  f("url", &TangServer::url);
  f("adv", &TangServer::adv);
}

void EncryptionConfig::describe(json::Fields<EncryptionConfig>& f) {
  f.name("EncryptionConfig");
  f("tangServers", &EncryptionConfig::tang_servers);
  f("threshold", &EncryptionConfig::threshold);
  f("recoveryKey", &EncryptionConfig::recovery_key);
}

void CloudEnrollment::describe(json::Fields<CloudEnrollment>& f) {
  f.name("CloudEnrollment");
  f("issuer", &CloudEnrollment::issuer);
  f("token", &CloudEnrollment::token);
}

void VexmoradUpdate::describe(json::Fields<VexmoradUpdate>& f) {
  f.name("VexmoradUpdate");
  f("version", &VexmoradUpdate::version);
  f("sha256", &VexmoradUpdate::sha256);
  f("deb", &VexmoradUpdate::deb);
}

void ProvisionConfig::describe(json::Fields<ProvisionConfig>& f) {
  f.name("ProvisionConfig");
  // hostname, wifi and tailscale may be null but must have their place in the array form.
  f("hostname", &ProvisionConfig::hostname);
  f("wifi", &ProvisionConfig::wifi);
  f("tailscale", &ProvisionConfig::tailscale);
  f("access", &ProvisionConfig::access).defaulted();
  f("encryption", &ProvisionConfig::encryption).defaulted();
  // The key strings are the format, not the member names. This record uses snake_case keys such as
  // fight_mode and cloud_enroll, while nested records use camelCase such as authKey, so an edit
  // made for consistency would change what is read and written.
  f("fight_mode", &ProvisionConfig::fight_mode).defaulted();
  f("restore", &ProvisionConfig::restore).defaulted();
  f("cloud_enroll", &ProvisionConfig::cloud_enroll).defaulted();
  f("vexmorad", &ProvisionConfig::vexmorad).defaulted();
  // Not marked defaulted although the six members before it are. It has the tenth place in the
  // array form, so an array that carries it has to fill the nine places before it.
  f("init_format", &ProvisionConfig::init_format);
}

namespace {

// The argument does two jobs: its type selects the table that json_variants returns, and its value
// is looked up there one entry after the other. The result refers to the table's own text, so that
// text has to outlive the call. A value that isn't in the table gives an empty view.
template <typename T>
std::string_view variant_text(T value) {
  for (const auto& variant : json_variants(value)) {
    if (variant.value == value) return variant.text;
  }
  return {};
}

// The shared value path: only the error's display text survives, so callers can't tell one kind of
// failure from another except by its wording.
template <typename T>
Result<T> from_value(const json::Value& value) {
  json::Parsed<T> parsed = json::from_value<T>(value);
  if (!parsed) return fail(parsed.error().display());
  // The explicit move hands over the record held inside parsed; without it the strings and lists
  // in the record would be copied.
  return std::move(*parsed);
}

// The value a name and an optional member stand for: the name alone, or {name: member}.
json::Value variant_value(std::string_view name, const json::Value* member) {
  // A null pointer means there is no member at all. A pointer to a JSON null is still a member and
  // gives {name: null}.
  if (member == nullptr) return json::Value(std::string(name));
  json::Value object = json::Value::object();
  // The member is copied in, so the caller's value stays as it was. For example, name "a" with a
  // member of 5 becomes {"a": 5}.
  object[std::string(name)] = *member;
  return object;
}

}  // namespace

std::string_view ssh_mode_text(SshMode mode) {
  return variant_text(mode);
}
std::string_view init_format_text(InitFormat format) {
  return variant_text(format);
}

std::string write_provision_config(const ProvisionConfig& config) {
  return json::write(config);
}
std::string write_wifi_config(const WifiConfig& wifi) {
  return json::write(wifi);
}
std::string write_tailscale_config(const TailscaleConfig& tailscale) {
  return json::write(tailscale);
}
std::string write_access_config(const AccessConfig& access) {
  return json::write(access);
}
std::string write_encryption_config(const EncryptionConfig& encryption) {
  return json::write(encryption);
}
std::string write_tang_server(const TangServer& server) {
  return json::write(server);
}
std::string write_cloud_enrollment(const CloudEnrollment& enrollment) {
  return json::write(enrollment);
}
std::string write_vexmorad_update(const VexmoradUpdate& update) {
  return json::write(update);
}
std::string write_vexmorad_outcome(const VexmoradOutcome& outcome) {
  return json::write(outcome);
}
// Stops at the value tree, one stage before the text that write_vexmorad_outcome gives.
json::Value vexmorad_outcome_to_value(const VexmoradOutcome& outcome) {
  return json::to_value(outcome);
}

// Reads through read_provision_config, so both accept the same text; only the error differs, here
// a plain message that already includes the position.
Result<ProvisionConfig> parse_provision_config(std::string_view text) {
  json::Parsed<ProvisionConfig> parsed = read_provision_config(text);
  if (!parsed) return fail(parsed.error().display());
  return std::move(*parsed);
}

// Keeps the json error object for callers that need more than its message.
json::Parsed<ProvisionConfig> read_provision_config(std::string_view text) {
  return json::read<ProvisionConfig>(text);
}
json::Parsed<WifiConfig> read_wifi_config(std::string_view text) {
  return json::read<WifiConfig>(text);
}
json::Parsed<TailscaleConfig> read_tailscale_config(std::string_view text) {
  return json::read<TailscaleConfig>(text);
}
json::Parsed<AccessConfig> read_access_config(std::string_view text) {
  return json::read<AccessConfig>(text);
}
json::Parsed<EncryptionConfig> read_encryption_config(std::string_view text) {
  return json::read<EncryptionConfig>(text);
}
json::Parsed<TangServer> read_tang_server(std::string_view text) {
  return json::read<TangServer>(text);
}
json::Parsed<CloudEnrollment> read_cloud_enrollment(std::string_view text) {
  return json::read<CloudEnrollment>(text);
}
json::Parsed<VexmoradUpdate> read_vexmorad_update(std::string_view text) {
  return json::read<VexmoradUpdate>(text);
}

// Both readers of a record make the same call on the whole value, so a change in from_value or in
// the record's describe function reaches the object form and the array form together.
Result<WifiConfig> read_wifi_config_map(const json::Value& v) {
  return from_value<WifiConfig>(v);
}
Result<WifiConfig> read_wifi_config_seq(const json::Value& v) {
  return from_value<WifiConfig>(v);
}
Result<TailscaleConfig> read_tailscale_config_map(const json::Value& v) {
  return from_value<TailscaleConfig>(v);
}
Result<TailscaleConfig> read_tailscale_config_seq(const json::Value& v) {
  return from_value<TailscaleConfig>(v);
}
Result<AccessConfig> read_access_config_map(const json::Value& v) {
  return from_value<AccessConfig>(v);
}
Result<AccessConfig> read_access_config_seq(const json::Value& v) {
  return from_value<AccessConfig>(v);
}
Result<EncryptionConfig> read_encryption_config_map(const json::Value& v) {
  return from_value<EncryptionConfig>(v);
}
Result<EncryptionConfig> read_encryption_config_seq(const json::Value& v) {
  return from_value<EncryptionConfig>(v);
}
Result<TangServer> read_tang_server_map(const json::Value& v) {
  return from_value<TangServer>(v);
}
Result<TangServer> read_tang_server_seq(const json::Value& v) {
  return from_value<TangServer>(v);
}
Result<CloudEnrollment> read_cloud_enrollment_map(const json::Value& v) {
  return from_value<CloudEnrollment>(v);
}
Result<CloudEnrollment> read_cloud_enrollment_seq(const json::Value& v) {
  return from_value<CloudEnrollment>(v);
}

// Rebuilds the value from its two parts and then takes the same route as read_init_format_map, so
// both entry points accept the same variants and fail with the same messages.
Result<InitFormat> read_init_format_variant(std::string_view name, const json::Value* member) {
  return from_value<InitFormat>(variant_value(name, member));
}
Result<InitFormat> read_init_format_map(const json::Value& object) {
  return from_value<InitFormat>(object);
}
Result<SshMode> read_ssh_mode_variant(std::string_view name, const json::Value* member) {
  return from_value<SshMode>(variant_value(name, member));
}
Result<SshMode> read_ssh_mode_map(const json::Value& object) {
  return from_value<SshMode>(object);
}
Result<VexmoradOutcome> read_vexmorad_outcome_value(const json::Value& value) {
  return from_value<VexmoradOutcome>(value);
}
// Same rebuilding as for the other enumerations, so an outcome split into name and member reads
// just like the whole value given to read_vexmorad_outcome_value.
Result<VexmoradOutcome> read_vexmorad_outcome_variant(std::string_view name,
                                                      const json::Value* member) {
  return from_value<VexmoradOutcome>(variant_value(name, member));
}

}  // namespace vexmora
