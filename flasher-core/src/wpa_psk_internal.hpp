#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/text.hpp"

namespace vexmora {

// The Wi-Fi pre-shared key as 64 lower-case hex digits; absent for an open network (empty
// password). A password of 64 hex digits is the key itself; anything else is a passphrase
// mapped by PBKDF2-HMAC-SHA1 (4096 rounds, the SSID as salt).
std::optional<std::string> wpa_psk(std::string_view ssid, std::string_view password);

}  // namespace vexmora
