#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/cloud.hpp"

// Calls to Vexmora Cloud. The calls that act for the user take the session token; the session
// store that holds it is in cloud_session.hpp.
namespace vexmora {

// Replaces the compiled-in address of the cloud API (whole-application tests point it at a
// loopback server).
inline constexpr const char* kCloudApiUrlEnv = "VEXMORA_API_URL";

// Limit for one whole request, from sending it until its answer's body has been read.
inline constexpr std::chrono::milliseconds kCloudRequestTimeout{15'000};

// The one text that means the session has ended; recognised by exact comparison only.
inline constexpr std::string_view kCloudSignedOut = "Signed out of Vexmora Cloud — sign in again.";
inline constexpr std::string_view kCloudSignInExpired = "The sign-in expired. Start it again.";

// The base address, no trailing "/": the environment variable when it names one, else the
// compiled-in address. Read anew on every call.
std::string cloud_api_base();

// The sign-in attempt to open in the browser.
[[nodiscard]] Result<records::SignIn> start_cloud_sign_in();

// A finished sign-in: the session the service handed out.
struct CloudSignInDone {
  std::string session_token;
  std::string email;
};
// One poll of the attempt; none while it is still pending.
[[nodiscard]] Result<std::optional<CloudSignInDone>> poll_cloud_sign_in(std::string_view token);

// The calls that act for the user, with a copy of the session token.
[[nodiscard]] Result<std::vector<records::CloudCard>> list_cloud_cards(std::string_view token);
Result<records::CloudKeyset> create_cloud_keyset(std::string_view token, std::string_view label);
[[nodiscard]] Result<CloudEnrollment> provision_cloud_device(std::string_view token,
                                                             std::string_view device_name);
[[nodiscard]] Status mark_cloud_card_lost(std::string_view token, std::string_view id);

}  // namespace vexmora
