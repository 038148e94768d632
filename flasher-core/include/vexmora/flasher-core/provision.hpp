/*
 * Holds the choices made for a new device and the result of handling its daemon package, with
 * their JSON forms. The structs are plain data that check nothing themselves; an unset optional
 * stands for a setting not given. Configuration text comes in through parse_provision_config and
 * goes out through write_provision_config. The outcome's JSON shape depends on its kind, so a
 * hand-written Codec maps it to a tagged variant and back.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {

// Variant order is the order named in "unknown variant" texts.
enum class SshMode { KeyOnly, Password, Disabled };
enum class InitFormat { CloudInit, FirstRun };

// The argument is never read: its type alone picks the overload. The strings are the JSON
// spelling, so changing one would make existing provisioning files unreadable.
constexpr auto json_variants(SshMode) {
  return json::variants<SshMode>({{SshMode::KeyOnly, "key-only"},
                                  {SshMode::Password, "password"},
                                  {SshMode::Disabled, "disabled"}});
}
constexpr auto json_variants(InitFormat) {
  return json::variants<InitFormat>(
      {{InitFormat::CloudInit, "cloud-init"}, {InitFormat::FirstRun, "first-run"}});
}

std::string_view init_format_text(InitFormat format);

struct WifiConfig {
  std::string ssid;
  std::string password;  // empty: open network
  std::string country;
  bool operator==(const WifiConfig&) const = default;
  static void describe(json::Fields<WifiConfig>& f);
};

struct TailscaleConfig {
  std::string control_server;
  std::string auth_key;
  bool operator==(const TailscaleConfig&) const = default;
  static void describe(json::Fields<TailscaleConfig>& f);
};

// ssh does not constrain the other members: Password mode with no password can be represented, so
// code using this has to handle it.
struct AccessConfig {
  SshMode ssh = SshMode::KeyOnly;
  std::optional<std::string> authorized_key;
  // Clear text at this point; a PasswordHasher supplies the hashed form meant for the card.
  std::optional<std::string> password;
  bool operator==(const AccessConfig&) const = default;
  static void describe(json::Fields<AccessConfig>& f);
};

struct TangServer {
  std::string url;
  std::string adv;  // the server's advertisement as JSON text
  bool operator==(const TangServer&) const = default;
  static void describe(json::Fields<TangServer>& f);
};

// A default-built value has no servers and threshold 0, and build_encryption_seed_file gives no
// file for an incomplete setting.
struct EncryptionConfig {
  std::vector<TangServer> tang_servers;
  std::uint32_t threshold = 0;
  std::string recovery_key;
  bool operator==(const EncryptionConfig&) const = default;
  static void describe(json::Fields<EncryptionConfig>& f);
};

struct CloudEnrollment {
  std::string issuer;
  std::string token;
  bool operator==(const CloudEnrollment&) const = default;
  static void describe(json::Fields<CloudEnrollment>& f);
};

// install_vexmorad checks the package at deb against sha256; an unreadable file or a mismatch
// gives a skipped outcome instead of failing the run.
struct VexmoradUpdate {
  std::string version;
  std::string sha256;
  std::string deb;  // path of the downloaded package on this computer
  bool operator==(const VexmoradUpdate&) const = default;
  static void describe(json::Fields<VexmoradUpdate>& f);
};

struct ProvisionConfig {
  std::optional<std::string> hostname;
  std::optional<WifiConfig> wifi;
  std::optional<TailscaleConfig> tailscale;
  std::optional<AccessConfig> access;
  std::optional<EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<std::string> restore;  // JSON text of the backup to restore
  std::optional<CloudEnrollment> cloud_enroll;
  // When unset, a successful run reports no outcome at all; when set, it reports one even if the
  // package was skipped.
  std::optional<VexmoradUpdate> vexmorad;
  InitFormat init_format = InitFormat::CloudInit;
  bool operator==(const ProvisionConfig&) const = default;
  static void describe(json::Fields<ProvisionConfig>& f);
};

// What became of the daemon package.
struct VexmoradOutcome {
  enum class Kind { Added, BuiltIn, Skipped };
  Kind kind = Kind::BuiltIn;
  std::string text;  // the version when added, the reason when skipped

  static VexmoradOutcome added(std::string version) { return {Kind::Added, std::move(version)}; }
  // text stays empty for this kind, as the JSON form has no place for it.
  static VexmoradOutcome built_in() { return {Kind::BuiltIn, {}}; }
  static VexmoradOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  bool operator==(const VexmoradOutcome&) const = default;
};

// Writers: compact JSON, every member in declared order, absent members as null.
std::string write_provision_config(const ProvisionConfig& config);
std::string write_vexmorad_outcome(const VexmoradOutcome& outcome);
json::Value vexmorad_outcome_to_value(const VexmoradOutcome& outcome);

// Text path (the provisioning file): the first error with " at line L column C".
[[nodiscard]] Result<ProvisionConfig> parse_provision_config(std::string_view text);

[[nodiscard]] Result<VexmoradOutcome> read_vexmorad_outcome_value(const json::Value& value);

}  // namespace vexmora

// The outcome's JSON form: {"added":version}, "builtIn" or {"skipped":reason}.
template <>
struct vexmora::json::Codec<vexmora::VexmoradOutcome> {
  using Form =
      std::variant<Tagged<"added", std::string>, Tag<"builtIn">, Tagged<"skipped", std::string>>;
  static std::string expected() { return Codec<Form>::expected(); }
  // out is assigned only after the whole form was read, so a failed read leaves it as it was.
  static bool read(TextReader& r, VexmoradOutcome& out) {
    Form form;
    if (!Codec<Form>::read(r, form)) return false;
    out = from_form(form);
    return true;
  }
  static bool read(const Value& v, VexmoradOutcome& out, ReadError& err) {
    Form form;
    if (!Codec<Form>::read(v, form, err)) return false;
    out = from_form(form);
    return true;
  }
  // Alternatives are chosen by index, which has to match Form's order here and in from_form: Added
  // with text "1.2.3" takes index 0 and is written as {"added":"1.2.3"}.
  static void write(Writer& w, const VexmoradOutcome& v) {
    switch (v.kind) {
      case VexmoradOutcome::Kind::Added:
        return Codec<Form>::write(w, Form(std::in_place_index<0>, v.text));
      case VexmoradOutcome::Kind::BuiltIn:
        return Codec<Form>::write(w, Form(std::in_place_index<1>));
      case VexmoradOutcome::Kind::Skipped:
        return Codec<Form>::write(w, Form(std::in_place_index<2>, v.text));
    }
  }

 private:
  static VexmoradOutcome from_form(const Form& form) {
    switch (form.index()) {
      case 0:
        return VexmoradOutcome::added(std::get<0>(form).value);
      case 1:
        return VexmoradOutcome::built_in();
      // Only index 2 is left for this case; a fourth alternative in Form would land here and make
      // std::get<2> throw.
      default:
        return VexmoradOutcome::skipped(std::get<2>(form).value);
    }
  }
};
