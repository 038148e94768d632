#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// Appended to cmdline.txt so the device runs firstrun.sh once and reboots.
inline constexpr std::string_view kFirstRunCmdlineAddition =
    " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
    "systemd.unit=kernel-command-line.target";

inline constexpr std::string_view kOperatorKeyFile = "/root/.vexmora-authorized-key";
inline constexpr std::string_view kKeyInstallScriptFile = "/root/vexmora-install-key.sh";
inline constexpr std::string_view kKeyInstallFailureMarker = "/var/log/vexmora-key-install-failed";
inline constexpr std::string_view kSshAccessSwitch =
    "/etc/ssh/sshd_config.d/10-vexmora-access.conf";
inline constexpr std::string_view kTailnetLoginFile = "/var/lib/vexmorad/tailscale.json";
inline constexpr std::string_view kTailnetKeyFile = "/var/lib/vexmorad/tailscale.authkey";

struct NoFirstBootFiles {
  bool operator==(const NoFirstBootFiles&) const = default;
};
struct FirstRunPayload {
  BootFile script;  // "firstrun.sh"
  std::string cmdline_addition;
};
struct CloudInitPayload {
  std::vector<BootFile> files;  // user-data (when it has content), network-config, meta-data
};
using FirstBootPayload = std::variant<NoFirstBootFiles, FirstRunPayload, CloudInitPayload>;

// Turns the device's password into the hashed form that chpasswd -e and cloud-init take, so
// the clear password never lands on the card.
using PasswordHasher = std::function<std::string(std::string_view password)>;

// SHA-512 crypt ("$6$") with a fresh random salt from libcrypt.
std::string hash_device_password(std::string_view password);

// crypt(3) with an explicit setting such as "$6$salt$"; fails when libcrypt refuses it.
Result<std::string> crypt_password(std::string_view password, std::string_view setting);

// 1 to 63 of [A-Za-z0-9-], not starting or ending with "-".
bool is_host_name_label(std::string_view name);

FirstBootPayload build_first_boot_files(const ProvisionConfig& config,
                                        const PasswordHasher& hash_password = hash_device_password);

}  // namespace vexmora
