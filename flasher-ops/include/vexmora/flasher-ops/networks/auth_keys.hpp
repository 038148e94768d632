#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/records/headscale.hpp"

namespace vexmora {

// The Tailscale API's base address and its admin console's key settings page, both build
// settings.
std::string_view tailscale_api_base();
std::string_view tailscale_keys_page();
// The most a key service's answer may hold (a user list included).
inline constexpr std::size_t kKeyAnswerLimit = 1024 * 1024;
// The first 10 characters of the API credentials each service hands out.
inline constexpr std::string_view kHeadscaleApiKeyPrefix = "hskey-api-";
inline constexpr std::string_view kTailscaleTokenPrefix = "tskey-api-";
// Minted keys last 90 days.
inline constexpr std::chrono::seconds kAuthKeyLifetime{7'776'000};

enum class CredentialKind { headscale_api_key, tailscale_api_token, pre_auth_key };

// The kind of an already trimmed credential, by its first 10 characters (case-sensitive).
CredentialKind credential_kind(std::string_view key);

struct KeyServices {
  std::string tailscale_api{tailscale_api_base()};
};

// The pre-auth key to put on the card: minted on Headscale or Tailscale when api_key is one of
// their API credentials, else api_key itself (trimmed). Failures are sentences for the page.
Result<std::string> mint_auth_key(std::string_view control_server, std::string_view api_key,
                                  std::string_view user, const KeyServices& services = {});

// The names of the Headscale server's users, in its order.
Result<std::vector<std::string>> headscale_users(std::string_view control_server,
                                                 std::string_view api_key);

// GET <server>/api/v1/user with the trimmed key as bearer token.
Result<std::vector<records::User>> headscale_request(std::string_view control_server,
                                                     std::string_view api_key);

// The first user whose name is exactly name, or null.
const records::User* find_headscale_user(const std::vector<records::User>& users,
                                         std::string_view name);
std::vector<std::string> collect_user_names(const std::vector<records::User>& users);

// "2026-03-15T10:20:30.123Z": the fraction only as long as the time needs (0, 3, 6 or 9 digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The request bodies, compact JSON with members in name order.
std::string headscale_preauthkey_body(std::string_view user_id,
                                      std::chrono::system_clock::time_point now);
std::string tailscale_keys_body();

}  // namespace vexmora
