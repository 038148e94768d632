#include "vexmora/flasher-core/first_boot.hpp"

#include <crypt.h>

#include <memory>

#include "first_boot_internal.hpp"
#include "shell_quote_internal.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "wpa_psk_internal.hpp"

namespace vexmora {

namespace {

struct Lines {
  std::string text;
  Lines& operator<<(std::string_view line) {
    text += line;
    text.push_back('\n');
    return *this;
  }
};

// The provisioning record as the card's files use it, cleaned once, with what is derived from it
// (the key, the login file). The settings store's Settings is what the user typed, a later
// folder's record.
struct PayloadConfig {
  std::optional<std::string> hostname;
  const WifiConfig* wifi = nullptr;
  std::string ssid;                // the network name as every file writes it
  std::optional<std::string> psk;  // derived from that same name
  bool tailnet = false;
  std::string tailnet_login;  // the login file's content
  std::string tailnet_key;    // the key file's content
  std::optional<SshMode> ssh;
  std::optional<std::string> ssh_value;  // key for key-only, password for password
};

bool anything_to_do(const ProvisionConfig& config, bool usable_hostname) {
  if (usable_hostname || config.wifi || config.tailscale) return true;
  if (!config.access) return false;
  const AccessConfig& access = *config.access;
  switch (access.ssh) {
    case SshMode::Disabled:
      return true;
    case SshMode::KeyOnly:
      return access.authorized_key && !is_blank(*access.authorized_key);
    case SshMode::Password:
      return access.password && !is_blank(*access.password);
  }
  return false;
}

PayloadConfig payload_config(const ProvisionConfig& config) {
  PayloadConfig s;
  if (config.hostname && is_host_name_label(*config.hostname)) s.hostname = *config.hostname;
  if (config.wifi) {
    s.wifi = &*config.wifi;
    // The key must be derived from the name the device will look for, not the name as typed.
    s.ssid = strip_controls(config.wifi->ssid);
    s.psk = wpa_psk(s.ssid, config.wifi->password);
  }
  if (config.tailscale) {
    std::string key = strip_controls(config.tailscale->auth_key);
    if (!key.empty()) {
      s.tailnet = true;
      s.tailnet_login =
          "{\"loginServer\":" + double_quote(strip_controls(config.tailscale->control_server)) +
          "}";
      s.tailnet_key = std::move(key);
    }
  }
  if (config.access) {
    s.ssh = config.access->ssh;
    if (config.access->ssh == SshMode::KeyOnly && config.access->authorized_key) {
      s.ssh_value = clean_optional_text(*config.access->authorized_key);
    } else if (config.access->ssh == SshMode::Password && config.access->password) {
      s.ssh_value = clean_optional_text(*config.access->password);
    }
  }
  return s;
}

bool writes_ssh(const PayloadConfig& s) {
  return s.ssh && (*s.ssh == SshMode::Disabled || s.ssh_value);
}

std::vector<std::string> key_install_script_lines() {
  const std::string key(kOperatorKeyFile);
  const std::string marker(kKeyInstallFailureMarker);
  const std::string access_switch(kSshAccessSwitch);
  return {
      "key=" + key,
      "user=$(getent passwd 1000 | cut -d: -f1)",
      "[ -n \"$user\" ] || user=pi",
      "group=$(getent passwd \"$user\" | cut -d: -f4)",
      "[ -n \"$group\" ] || group=\"$user\"",
      "home=$(getent passwd \"$user\" | cut -d: -f6)",
      "[ -n \"$home\" ] || home=/home/$user",
      "landed=no",
      "if [ -s \"$key\" ]; then",
      "  install -d -m 700 -o \"$user\" -g \"$group\" \"$home/.ssh\" \\",
      "    && cat \"$key\" >>\"$home/.ssh/authorized_keys\" \\",
      "    && chmod 600 \"$home/.ssh/authorized_keys\" \\",
      "    && chown \"$user\":\"$group\" \"$home/.ssh/authorized_keys\"",
      "  grep -qxF \"$(cat \"$key\")\" \"$home/.ssh/authorized_keys\" 2>/dev/null && landed=yes",
      "fi",
      "rm -f \"$key\"",
      "mkdir -p /etc/ssh/sshd_config.d",
      "if [ \"$landed\" = yes ]; then",
      "  want=no",
      "  rm -f " + marker,
      "else",
      "  want=yes",
      "  echo \"vexmora: could not install the operator key for $user; passwords left on so the "
      "device stays reachable\" >" +
          marker,
      "fi",
      "printf 'PasswordAuthentication %s\\n' \"$want\" >" + access_switch,
      "sed -i \"s/^#\\?PasswordAuthentication.*/PasswordAuthentication $want/\" "
      "/etc/ssh/sshd_config 2>/dev/null || true",
      "systemctl try-restart ssh 2>/dev/null || systemctl try-restart sshd 2>/dev/null || true",
  };
}

// wpa_supplicant's quoted form ends at the last double quote on the line, so an SSID holding
// one is written in the hex form, which carries any bytes.
std::string wpa_ssid_value(std::string_view ssid) {
  if (ssid.find('"') != std::string_view::npos) return hex_lower(ssid);
  return "\"" + std::string(ssid) + "\"";
}

// A quoted here-document ends at the first line equal to its marker. The content is one line
// (controls are stripped), so a marker that differs from it cannot end the block early.
std::string here_document_end(std::string_view marker, std::string_view content) {
  std::string end(marker);
  while (end == content) end.push_back('_');
  return end;
}

std::string first_run_script(const PayloadConfig& s, const PasswordHasher& hash_password) {
  Lines out;
  out << "#!/bin/bash"
      << ""
      << "set +e"
      << "";
  if (s.hostname) {
    const std::string& name = *s.hostname;
    out << "CURRENT_HOSTNAME=$(cat /etc/hostname | tr -d \" \\t\\n\\r\")"
        << "if [ -f /usr/lib/raspberrypi-sys-mods/imager_custom ]; then"
        << "   /usr/lib/raspberrypi-sys-mods/imager_custom set_hostname " + name << "else"
        << "   echo " + name + " >/etc/hostname"
        << "   sed -i \"s/127.0.1.1.*$CURRENT_HOSTNAME/127.0.1.1\\t" + name + "/g\" /etc/hosts"
        << "fi"
        << "";
  }
  if (s.wifi) {
    out << "cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'"
        << "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev"
        << "update_config=1"
        << "country=" + strip_controls(s.wifi->country) << "network={"
        << "   ssid=" + wpa_ssid_value(s.ssid)
        << "   " + (s.psk ? "psk=" + *s.psk : std::string("key_mgmt=NONE")) << "}"
        << "WPAEOF"
        << "rfkill unblock wifi"
        << "for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >\"$f\" 2>/dev/null || true ; done"
        << "";
  }
  if (s.tailnet) {
    const std::string key_end = here_document_end("VEXMORAKEYEOF", s.tailnet_key);
    out << "mkdir -p /var/lib/vexmorad"
        << "cat >" + std::string(kTailnetLoginFile) + " <<'VEXMORATSEOF'" << s.tailnet_login
        << "VEXMORATSEOF"
        << "cat >" + std::string(kTailnetKeyFile) + " <<'" + key_end + "'" << s.tailnet_key
        << key_end << "chmod 600 " + std::string(kTailnetKeyFile) << "";
  }
  if (writes_ssh(s)) {
    switch (*s.ssh) {
      case SshMode::KeyOnly:
        out << "printf '%s\\n' '" + escape_single_quotes(*s.ssh_value) + "' >" +
                   std::string(kOperatorKeyFile)
            << "chmod 600 " + std::string(kOperatorKeyFile);
        for (const std::string& line : key_install_script_lines()) out << line;
        out << "systemctl enable ssh"
            << "";
        break;
      case SshMode::Password:
        out << "printf 'pi:%s\\n' '" + escape_single_quotes(hash_password(*s.ssh_value)) +
                   "' | chpasswd -e"
            << "sed -i 's/^#\\?PasswordAuthentication.*/PasswordAuthentication yes/' "
               "/etc/ssh/sshd_config"
            << "systemctl enable ssh"
            << "";
        break;
      case SshMode::Disabled:
        out << "systemctl disable --now ssh.socket ssh.service 2>/dev/null || true"
            << "";
        break;
    }
  }
  out << "rm -f /boot/firstrun.sh"
      << "sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true"
      << "exit 0";
  return std::move(out.text);
}

// Each line becomes six spaces, the line and a line feed (a CR before the LF dropped).
std::string indent(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "      ";
    out += line;
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// YAML 1.1 also breaks lines at U+2028 and U+2029: inside a block scalar the rest of the value
// would start a line of its own and could add cloud-config keys, so both are removed from the
// text of block-scalar lines.
std::string yaml_block_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// double_quote, with the characters YAML would not keep written as its escapes: U+2028 and
// U+2029 are line breaks to YAML (a mapping key may not hold one) and U+FFFE and U+FFFF are not
// printable. The escapes give the reader the same bytes back.
std::string yaml_double_quote(std::string_view text) {
  std::string out = double_quote(text);
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\xe2\x80\xa8", "\\L"},
      {"\xe2\x80\xa9", "\\P"},
      {"\xef\xbf\xbe", "\\uFFFE"},
      {"\xef\xbf\xbf", "\\uFFFF"},
  };
  for (const auto& [raw, escape] : kEscapes) {
    for (std::size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at)) {
      out.replace(at, raw.size(), escape);
      at += escape.size();
    }
  }
  return out;
}

// YAML 1.1 reads some host-name labels as booleans, null, integers or dates ("no", "on",
// "1234", "0x1f", "2024-01-02"); those are quoted so cloud-init still gets the name as text.
std::string yaml_host_name(const std::string& name) {
  static constexpr std::string_view kWords[] = {
      "y",  "Y",    "yes",  "Yes",  "YES",   "n",     "N",     "no", "No",
      "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
      "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL",  "~"};
  for (const std::string_view word : kWords) {
    if (name == word) return double_quote(name);
  }
  auto all = [&](std::size_t from, std::string_view chars) {
    return name.find_first_not_of(chars, from) == std::string::npos;
  };
  const bool numeric = all(0, "0123456789-");
  const bool prefixed =
      name.size() > 2 && name[0] == '0' &&
      ((name[1] == 'x' && all(2, "0123456789abcdefABCDEF")) || (name[1] == 'b' && all(2, "01")));
  return numeric || prefixed ? double_quote(name) : name;
}

std::vector<BootFile> cloud_init_files(const PayloadConfig& s,
                                       const PasswordHasher& hash_password) {
  Lines body;
  Lines write_files;
  Lines runcmd;
  bool cleanup = s.wifi != nullptr;

  if (s.hostname) {
    body << "hostname: " + yaml_host_name(*s.hostname) << "preserve_hostname: false"
         << "manage_etc_hosts: localhost";
  }
  if (writes_ssh(s)) {
    switch (*s.ssh) {
      case SshMode::KeyOnly: {
        std::string script = "#!/bin/sh\n";
        for (const std::string& line : key_install_script_lines()) script += line + "\n";
        body << "ssh_pwauth: false";
        write_files << "  - path: " + std::string(kOperatorKeyFile) << "    permissions: '0600'"
                    << "    content: |"
                    << "      " + yaml_block_text(*s.ssh_value)
                    << "  - path: " + std::string(kKeyInstallScriptFile)
                    << "    permissions: '0700'"
                    << "    content: |";
        write_files.text += indent(script);
        runcmd << "  - [ sh, " + std::string(kKeyInstallScriptFile) + " ]";
        break;
      }
      case SshMode::Password:
        body << "ssh_pwauth: true"
             << "chpasswd:"
             << "  expire: false"
             << "  users:"
             << "    - {name: pi, password: " + double_quote(hash_password(*s.ssh_value)) +
                    ", type: hash}";
        cleanup = true;
        break;
      case SshMode::Disabled:
        runcmd << "  - [ sh, -c, \"systemctl disable --now ssh.socket ssh.service 2>/dev/null; "
                  "true\" ]";
        break;
    }
  }
  if (s.tailnet) {
    write_files << "  - path: " + std::string(kTailnetLoginFile) << "    permissions: '0644'"
                << "    content: |"
                << "      " + yaml_block_text(s.tailnet_login)
                << "  - path: " + std::string(kTailnetKeyFile) << "    permissions: '0600'"
                << "    content: |"
                << "      " + yaml_block_text(s.tailnet_key);
  }
  if (s.tailnet || cleanup) {
    runcmd << "  - [ sh, -c, \"rm -f /boot/firmware/network-config "
              "/var/lib/cloud/instance/user-data.txt /var/lib/cloud/instances/*/user-data.txt "
              "2>/dev/null; printf '#cloud-config\\\\n' > /boot/firmware/user-data; true\" ]";
  }

  std::vector<BootFile> files;
  if (!body.text.empty() || !write_files.text.empty() || !runcmd.text.empty()) {
    std::string user_data = "#cloud-config\n" + body.text;
    if (!write_files.text.empty()) user_data += "write_files:\n" + write_files.text;
    if (!runcmd.text.empty()) user_data += "runcmd:\n" + runcmd.text;
    files.push_back(BootFile::of_text("user-data", user_data));
  }
  if (s.wifi) {
    Lines net;
    net << "version: 2"
        << "wifis:"
        << "  wlan0:"
        << "    dhcp4: true"
        << "    optional: true"
        << "    regulatory-domain: " + yaml_double_quote(strip_controls(s.wifi->country))
        << "    access-points:";
    net.text += "      " + yaml_double_quote(s.ssid) + ":";
    if (s.psk) {
      net.text += "\n";
      net << "        password: \"" + *s.psk + "\"";
    } else {
      net << " {}";
    }
    files.push_back(BootFile::of_text("network-config", net.text));
  }
  files.push_back(BootFile::of_text("meta-data", ""));
  return files;
}

}  // namespace

bool is_host_name_label(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (const char c : name) {
    const bool ok = is_ascii_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> crypt_password(std::string_view password, std::string_view setting) {
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const std::string salt(setting);
  const char* hashed = crypt_rn(phrase.c_str(), salt.c_str(), data.get(), sizeof(crypt_data));
  // libcrypt signals failure with a null result or a text starting with '*'.
  if (hashed == nullptr || hashed[0] == '*') return fail("Failed to hash the device password");
  return std::string(hashed);
}

std::string hash_device_password(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libcrypt take the salt from the kernel's random source.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    panic("crypt_gensalt_rn could not make a SHA-512 salt");
  }
  Result<std::string> hashed = crypt_password(password, setting);
  if (!hashed) panic(hashed.error());
  return std::move(*hashed);
}

FirstBootPayload build_first_boot_files(const ProvisionConfig& config,
                                        const PasswordHasher& hash_password) {
  const PayloadConfig s = payload_config(config);
  if (!anything_to_do(config, s.hostname.has_value())) return NoFirstBootFiles{};
  if (config.init_format == InitFormat::FirstRun) {
    return FirstRunPayload{BootFile::of_text("firstrun.sh", first_run_script(s, hash_password)),
                           std::string(kFirstRunCmdlineAddition)};
  }
  return CloudInitPayload{cloud_init_files(s, hash_password)};
}

}  // namespace vexmora
