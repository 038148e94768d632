#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/networks/auth_keys.hpp"
#include "vexmora/records/headscale.hpp"

namespace vexmora {

enum class CredentialKind { headscale_api_key, tailscale_api_token, pre_auth_key };

// The kind of an already trimmed credential, by its first 10 characters (case-sensitive).
CredentialKind credential_kind(std::string_view key);

// GET <server>/api/v1/user with the trimmed key as bearer token.
Result<std::vector<records::User>> headscale_request(std::string_view control_server,
                                                     std::string_view api_key);

// The first user whose name is exactly name, or null.
const records::User* find_headscale_user(const std::vector<records::User>& users,
                                         std::string_view name);
std::vector<std::string> collect_user_names(const std::vector<records::User>& users);

// The request bodies, compact JSON with members in name order.
std::string headscale_preauthkey_body(std::string_view user_id,
                                      std::chrono::system_clock::time_point now);
std::string tailscale_keys_body();

}  // namespace vexmora
