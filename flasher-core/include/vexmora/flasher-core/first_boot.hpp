#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/card_device.hpp"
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

}  // namespace vexmora
