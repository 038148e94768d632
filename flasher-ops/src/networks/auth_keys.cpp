/*
 * Turns the credential a user pasted into a key a device can join a network with. mint_auth_key
 * trims the input and sorts it by prefix, then either hands it back as it is or exchanges it at
 * Headscale or Tailscale for a single-use key. Both exchanges and the Headscale user listing go
 * through send_key_request, which checks the request, streams the answer and words each failure
 * for the user. Headscale needs two calls in a fixed order, because the key request names the user
 * by id and that id comes from the user list.
 */
#include "networks/auth_keys_internal.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "vexmora/base/rfc3339.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/key_requests.hpp"

namespace vexmora {
namespace {

constexpr std::string_view kHeadscale = "Headscale";
constexpr std::string_view kTailscale = "Tailscale";
constexpr std::string_view kHeadscaleRefused =
    "Headscale refused the API key — it may have expired. Make a new one with `headscale apikeys "
    "create --expiration 365d`.";

// Build settings (VEXMORA_TAILSCALE_API_URL, VEXMORA_TAILSCALE_KEYS_PAGE).
constexpr std::string_view kTailscaleApiBase = build::kTailscaleApiUrl;
constexpr std::string_view kTailscaleKeysPage = build::kTailscaleKeysPage;

std::string tailscale_refused() {
  return fmt::format(
      "Tailscale refused the API access token — tokens last at most 90 days. Generate a new one "
      "at {} (Generate access token).",
      kTailscaleKeysPage);
}

// Callers append paths that begin with "/", so trailing slashes would double up. Blanks go first,
// since a blank after the last slash would hide it: "host// " becomes "host". Input of only
// slashes and blanks becomes empty, and send_key_request then refuses the address for lack of a
// scheme.
std::string normalised_server(std::string_view server) {
  std::string_view s = trim_unicode_whitespace(server);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// substr stops at the end of a text shorter than the prefix, so a short address compares as
// different instead of being read past its end.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

// A header can't carry line breaks or other control characters; letting them through would
// let a pasted credential add headers of its own.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Builds the request for both services. Passing a body also adds the JSON content type; the GET
// for the user list passes none and carries the bearer token alone.
http::Request key_request(std::string method, std::string url, std::string_view key,
                          std::optional<std::string> body = std::nullopt) {
  http::Request req{.method = std::move(method),
                    .url = std::move(url),
                    .timeout = kKeyRequestDeadline,
                    .max_body = kKeyAnswerLimit};
  req.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  return req;
}

// The result type comes from what decode returns, so decode has to yield something like
// std::optional: with a value_type, and false when the body can't be read.
template <typename Decode>
auto send_key_request(std::string_view label, std::string_view refusal, const http::Request& req,
                      Decode decode)
    -> Result<typename decltype(decode(std::string_view()))::value_type> {
  // libcurl would guess http:// for a bare host name; only absolute addresses are sent.
  if (!starts_with_ascii_nocase(req.url, "http://") &&
      !starts_with_ascii_nocase(req.url, "https://")) {
    return fail(fmt::format("Couldn't reach {}: {} is not an absolute http or https address", label,
                            req.url));
  }
  // The content type is a constant, so only the bearer token can fail here, which is why the
  // message speaks of the API key. It leaves the value out, so the key doesn't end up in an error
  // text.
  for (const auto& h : req.headers) {
    if (!header_safe(h.value)) {
      return fail(
          fmt::format("Couldn't reach {}: the API key holds characters a request header "
                      "cannot carry",
                      label));
    }
  }

  // Kept apart from answer because a transfer can fail after its head has arrived. An unset status
  // means the service never answered; a set one with a failed answer means the body broke off.
  std::optional<long> status;
  std::string body;
  auto answer = http::shared_http_client().stream(
      req,
      [&](const http::Response& head) {
        // A 401 ends the transfer at the head, since its text is fixed and the body isn't used.
        // That stop can leave answer as an error, so the 401 check below has to come before answer
        // is looked at.
        status = head.status;
        return head.status != 401;
      },
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });

  if (!status) {
    std::string cause = answer ? "no answer" : answer.error().message;
    if (!answer && (answer.error().is_connect() || answer.error().is_timeout())) {
      return fail(fmt::format(
          "Couldn't reach {} — check the address and that this computer is online.", label));
    }
    return fail(fmt::format("Couldn't reach {}: {}", label, cause));
  }
  if (*status == 401) return fail(std::string(refusal));
  if (*status < 200 || *status > 299) {
    // The service's own explanation is quoted only when it arrived whole. The body may hold bytes
    // that aren't UTF-8, hence the lossy conversion.
    std::string text = answer ? utf8_lossy(body) : std::string();
    return fail(fmt::format("{} answered {}: {}", label, http::status_text(*status), text));
  }
  // From here on the status is 2xx, so a failed answer means the body was cut short or refused,
  // and it must not reach decode.
  if (!answer && answer.error().is_timeout() && !answer.error().timeout_cause.empty()) {
    return fail(fmt::format("Unexpected answer from {}: the server at {} {}; try again", label,
                            http::server_of(req.url), answer.error().timeout_cause));
  }
  if (!answer)
    return fail(fmt::format("Unexpected answer from {}: {}", label, answer.error().message));
  auto decoded = decode(std::string_view(body));
  if (!decoded)
    return fail(fmt::format("Unexpected answer from {}: {}", label, http::kDecodeErrorText));
  return std::move(*decoded);
}

Result<std::string> mint_on_headscale(std::string_view server, std::string_view key,
                                      std::string_view user) {
  auto users = headscale_request(server, key);
  if (!users) return fail(users.error());
  std::string_view wanted = trim_unicode_whitespace(user);
  // found points into users, so users has to stay alive and unchanged until the id has been read.
  // The match is exact apart from blanks around the typed name: "Alice" doesn't find "alice".
  const records::User* found = find_headscale_user(*users, wanted);
  if (!found) return fail(fmt::format("Headscale has no user named \"{}\"", wanted));

  auto body = headscale_preauthkey_body(found->id, std::chrono::system_clock::now());
  auto created = send_key_request(
      kHeadscale, kHeadscaleRefused,
      key_request("POST", normalised_server(server) + "/api/v1/preauthkey", key, std::move(body)),
      [](std::string_view b) { return records::parse_headscale_created(b); });
  if (!created) return fail(created.error());
  return std::move(created->pre_auth_key.key);
}

// The "-" in the path stands for the tailnet the token belongs to, so no tailnet name has to be
// asked for. The base address comes from services rather than from the build setting directly.
Result<std::string> mint_on_tailscale(std::string_view key, const KeyServices& services) {
  auto created = send_key_request(
      kTailscale, tailscale_refused(),
      key_request("POST", normalised_server(services.tailscale_api) + "/api/v2/tailnet/-/keys", key,
                  tailscale_keys_body()),
      [](std::string_view b) { return records::parse_auth_key(b); });
  if (!created) return fail(created.error());
  return std::move(created->key);
}

}  // namespace

std::string_view tailscale_api_base() {
  return kTailscaleApiBase;
}

std::string_view tailscale_keys_page() {
  return kTailscaleKeysPage;
}

// The key must be trimmed already: a leading blank would hide the prefix and make an API key pass
// for a pre-auth key. Anything with neither prefix, even an empty string, counts as a pre-auth
// key.
CredentialKind credential_kind(std::string_view key) {
  if (key.starts_with(kHeadscaleApiKeyPrefix)) return CredentialKind::headscale_api_key;
  if (key.starts_with(kTailscaleTokenPrefix)) return CredentialKind::tailscale_api_token;
  return CredentialKind::pre_auth_key;
}

// Trims the key itself, because headscale_users passes it on as typed; for mint_on_headscale the
// second trim changes nothing.
Result<std::vector<records::User>> headscale_request(std::string_view control_server,
                                                     std::string_view api_key) {
  auto users =
      send_key_request(kHeadscale, kHeadscaleRefused,
                       key_request("GET", normalised_server(control_server) + "/api/v1/user",
                                   trim_unicode_whitespace(api_key)),
                       [](std::string_view b) { return records::parse_headscale_users(b); });
  if (!users) return fail(users.error());
  return std::move(users->users);
}

const records::User* find_headscale_user(const std::vector<records::User>& users,
                                         std::string_view name) {
  auto it = std::find_if(users.begin(), users.end(),
                         [&](const records::User& u) { return u.name == name; });
  return it == users.end() ? nullptr : &*it;
}

std::vector<std::string> collect_user_names(const std::vector<records::User>& users) {
  std::vector<std::string> names;
  names.reserve(users.size());
  for (const auto& u : users) names.push_back(u.name);
  return names;
}

// Headscale takes the expiry as a point in time, so it is counted from the caller's now and
// depends on that clock being right. Tailscale is given a number of seconds instead.
std::string headscale_preauthkey_body(std::string_view user_id,
                                      std::chrono::system_clock::time_point now) {
  return json::write(
      records::HeadscaleKeyRequest{.ephemeral = false,
                                   .expiration = format_rfc3339_utc(now + kAuthKeyLifetime),
                                   .reusable = false,
                                   .user = std::string(user_id)});
}

std::string tailscale_keys_body() {
  // count() is sent as seconds, so kAuthKeyLifetime has to be a duration in seconds. Declared in
  // hours, a day would go out as 24 instead of 86400.
  return json::write(records::TailscaleKeyRequest{
      .capabilities =
          {.devices = {.create = {.ephemeral = false, .preauthorized = true, .reusable = false}}},
      .description = "Vexmora Flasher",
      .expiry_seconds = static_cast<std::uint64_t>(kAuthKeyLifetime.count())});
}

Result<std::string> mint_auth_key(std::string_view control_server, std::string_view api_key,
                                  std::string_view user, const KeyServices& services) {
  std::string_view key = trim_unicode_whitespace(api_key);
  std::string_view server = trim_unicode_whitespace(control_server);
  // The server address has to fit the credential: required for Headscale, refused for a Tailscale
  // token. Both checks come before any request, so a mismatched pair sends the credential nowhere.
  switch (credential_kind(key)) {
    case CredentialKind::headscale_api_key:
      if (server.empty()) return fail("A Headscale API key needs the Headscale control server URL");
      return mint_on_headscale(server, key, user);
    case CredentialKind::tailscale_api_token:
      if (!server.empty()) {
        return fail(
            "A Tailscale API access token only works with Tailscale, not a self-hosted control "
            "server");
      }
      return mint_on_tailscale(key, services);
    // Already usable for joining, so it is returned trimmed, with no request made and with server
    // and user ignored.
    case CredentialKind::pre_auth_key:
      break;
  }
  return std::string(key);
}

// An empty server has no message of its own here: the address becomes "/api/v1/user", which
// send_key_request refuses as not absolute.
Result<std::vector<std::string>> headscale_users(std::string_view control_server,
                                                 std::string_view api_key) {
  auto users = headscale_request(control_server, api_key);
  if (!users) return fail(users.error());
  return collect_user_names(*users);
}

}  // namespace vexmora
