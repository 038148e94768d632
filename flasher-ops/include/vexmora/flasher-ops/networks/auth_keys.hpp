#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// The Tailscale API's base address and its admin console's key settings page, both build
// settings.
std::string_view tailscale_api_base();
std::string_view tailscale_keys_page();
// The most a key service's answer may hold (a user list included).
inline constexpr std::size_t kKeyAnswerLimit = 1024 * 1024;
// The longest one request to a key service may take, the user list included.
inline constexpr std::chrono::seconds kKeyRequestDeadline{30};
// The first 10 characters of the API credentials each service hands out.
inline constexpr std::string_view kHeadscaleApiKeyPrefix = "hskey-api-";
inline constexpr std::string_view kTailscaleTokenPrefix = "tskey-api-";
// Minted keys last 90 days.
inline constexpr std::chrono::seconds kAuthKeyLifetime{7'776'000};

// Where the Tailscale API is; tests point it at a server of their own.
struct KeyServices {
  std::string tailscale_api{tailscale_api_base()};
};

// The pre-auth key to put on the card: minted on Headscale or Tailscale when api_key is one of
// their API credentials, else api_key itself (trimmed). Failures are sentences for the page.
[[nodiscard]] Result<std::string> mint_auth_key(std::string_view control_server,
                                                std::string_view api_key, std::string_view user,
                                                const KeyServices& services = {});

// The names of the Headscale server's users, in its order.
[[nodiscard]] Result<std::vector<std::string>> headscale_users(std::string_view control_server,
                                                               std::string_view api_key);

}  // namespace vexmora
