#include "vexmora/flasher-core/provision.hpp"

#include <fmt/format.h>

namespace vexmora {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

void put_string(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

// Writes "{", members separated by ",", "}"; each member call appends its key.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    put_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { put_string(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name) += "null";
    }
  }
  template <typename T, typename Write>
  void optional_record(std::string_view name, const std::optional<T>& value, Write write) {
    std::string& out = key(name);
    if (value) {
      write(out, *value);
    } else {
      out += "null";
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void put_wifi(std::string& out, const WifiConfig& wifi) {
  ObjectWriter o(out);
  o.text("ssid", wifi.ssid);
  o.text("password", wifi.password);
  o.text("country", wifi.country);
}

void put_tailscale(std::string& out, const TailscaleConfig& tailscale) {
  ObjectWriter o(out);
  o.text("controlServer", tailscale.control_server);
  o.text("authKey", tailscale.auth_key);
}

void put_access(std::string& out, const AccessConfig& access) {
  ObjectWriter o(out);
  o.text("ssh", ssh_mode_text(access.ssh));
  o.optional_text("authorizedKey", access.authorized_key);
  o.optional_text("password", access.password);
}

void put_tang_server(std::string& out, const TangServer& server) {
  ObjectWriter o(out);
  o.text("url", server.url);
  o.text("adv", server.adv);
}

void put_encryption(std::string& out, const EncryptionConfig& encryption) {
  ObjectWriter o(out);
  std::string& list = o.key("tangServers");
  list.push_back('[');
  for (std::size_t i = 0; i < encryption.tang_servers.size(); ++i) {
    if (i > 0) list.push_back(',');
    put_tang_server(list, encryption.tang_servers[i]);
  }
  list.push_back(']');
  o.key("threshold") += fmt::format("{}", encryption.threshold);
  o.text("recoveryKey", encryption.recovery_key);
}

void put_cloud_enrollment(std::string& out, const CloudEnrollment& enrollment) {
  ObjectWriter o(out);
  o.text("issuer", enrollment.issuer);
  o.text("token", enrollment.token);
}

void put_vexmorad_update(std::string& out, const VexmoradUpdate& update) {
  ObjectWriter o(out);
  o.text("version", update.version);
  o.text("sha256", update.sha256);
  o.text("deb", update.deb);
}

template <typename T>
std::string written(void (*put)(std::string&, const T&), const T& value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace

std::string_view ssh_mode_text(SshMode mode) {
  switch (mode) {
    case SshMode::KeyOnly:
      return "key-only";
    case SshMode::Password:
      return "password";
    case SshMode::Disabled:
      return "disabled";
  }
  return "key-only";
}

std::string_view init_format_text(InitFormat format) {
  switch (format) {
    case InitFormat::CloudInit:
      return "cloud-init";
    case InitFormat::FirstRun:
      return "first-run";
  }
  return "cloud-init";
}

std::string write_provision_config(const ProvisionConfig& config) {
  std::string out;
  {
    ObjectWriter o(out);
    o.optional_text("hostname", config.hostname);
    o.optional_record("wifi", config.wifi, put_wifi);
    o.optional_record("tailscale", config.tailscale, put_tailscale);
    o.optional_record("access", config.access, put_access);
    o.optional_record("encryption", config.encryption, put_encryption);
    o.key("fight_mode") += config.fight_mode ? "true" : "false";
    o.optional_text("restore", config.restore);
    o.optional_record("cloud_enroll", config.cloud_enroll, put_cloud_enrollment);
    o.optional_record("vexmorad", config.vexmorad, put_vexmorad_update);
    o.text("init_format", init_format_text(config.init_format));
  }
  return out;
}

std::string write_wifi_config(const WifiConfig& wifi) {
  return written(put_wifi, wifi);
}
std::string write_tailscale_config(const TailscaleConfig& tailscale) {
  return written(put_tailscale, tailscale);
}
std::string write_access_config(const AccessConfig& access) {
  return written(put_access, access);
}
std::string write_encryption_config(const EncryptionConfig& encryption) {
  return written(put_encryption, encryption);
}
std::string write_tang_server(const TangServer& server) {
  return written(put_tang_server, server);
}
std::string write_cloud_enrollment(const CloudEnrollment& enrollment) {
  return written(put_cloud_enrollment, enrollment);
}
std::string write_vexmorad_update(const VexmoradUpdate& update) {
  return written(put_vexmorad_update, update);
}

std::string write_vexmorad_outcome(const VexmoradOutcome& outcome) {
  std::string out;
  switch (outcome.kind) {
    case VexmoradOutcome::Kind::BuiltIn:
      put_string(out, "builtIn");
      break;
    case VexmoradOutcome::Kind::Added:
    case VexmoradOutcome::Kind::Skipped: {
      ObjectWriter o(out);
      o.text(outcome.kind == VexmoradOutcome::Kind::Added ? "added" : "skipped", outcome.text);
      break;
    }
  }
  return out;
}

}  // namespace vexmora
