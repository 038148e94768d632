/*
 * Talks to the cloud's HTTP API: starts and polls a sign-in, lists and creates key sets, marks one
 * lost and provisions a device. Calls that carry a bearer token go through cloud_request, which
 * turns 401 and other failing statuses into errors; the two sign-in calls use exchange directly
 * and judge the status themselves. Answers whose content is needed end in decode. No state is
 * shared: each call builds its own client and reads the base address afresh.
 */
#include "vexmora/flasher-ops/fleet/cloud.hpp"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "fleet/cloud_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {
namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Whitespace goes first, so "host// " becomes "host". The result is a view into the caller's text
// and must not outlive it; slashes alone come back as empty.
std::string_view without_trailing_slashes(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// One path segment as the page passed it, percent-encoded so that it stays one segment: a "/",
// "?", "#" or a dot segment in an id must not reach another route with the user's token.
std::string path_segment(std::string_view text) {
  // Dots are encoded only when they are the whole segment: "v1.2" stays as it is, while ".."
  // becomes "%2E%2E".
  const bool dots_only = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    bool keep = is_ascii_alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What an HTTP header value may not hold (it would end the header).
bool is_header_safe(std::string_view value) {
  // The unsigned type matters: as negative signed chars, UTF-8 bytes would compare below 0x20 and
  // be refused. As written, tab and bytes from 0x80 up pass, while CR, LF, NUL and DEL do not.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string unreachable(std::string_view cause) {
  return fmt::format("could not reach Vexmora Cloud: {}", cause);
}

// Sends the request and waits for the head; the body is read when wants_body says so for the
// answer's status.
Result<CloudAnswer> exchange(const http::Client& client, const http::Request& request,
                             const std::function<bool(long)>& wants_body) {
  CloudAnswer answer;
  bool have_head = false;
  // Tells a broken transfer from a deliberate stop: when the head callback returned false, a
  // failure from stream is ignored because only the status was wanted.
  bool reading = false;
  auto sent = client.stream(
      request,
      [&](const http::Response& head) {
        have_head = true;
        answer.status = head.status;
        reading = wants_body(head.status);
        return reading;
      },
      [&](std::span<const char> piece) {
        answer.body.append(piece.data(), piece.size());
        return true;
      });
  // Without a head there is no status to judge, so this is the one failure returned. A body that
  // breaks off later still yields the status, with body_error set and the partial bytes dropped.
  if (!have_head) return fail(unreachable(sent ? "no answer" : sent.error().message));
  if (!sent && reading) {
    answer.body_error = sent.error().message;
    answer.body.clear();
  }
  return answer;
}

std::string decode_failure(const json::ReadError& error) {
  return fmt::format("{}: {}", http::kDecodeErrorText, error.display());
}

// T is the record wanted and what names it in the message, as in "unexpected cards response". A
// body that broke off is reported before parsing, since exchange has emptied it and a parse error
// would hide the real cause.
template <typename T, typename Parse>
Result<T> decode(const CloudAnswer& answer, std::string_view what, Parse parse) {
  if (answer.body_error)
    return fail(fmt::format("unexpected {} response: {}", what, *answer.body_error));
  auto parsed = parse(std::string_view(answer.body));
  if (!parsed)
    return fail(fmt::format("unexpected {} response: {}", what, decode_failure(parsed.error())));
  return std::move(*parsed);
}

std::string one_member_body(std::string_view key, std::string_view value) {
  json::Writer w;
  w.begin_object();
  w.key(key);
  w.string(value);
  w.end_object();
  return w.take();
}

http::Request json_post(std::string url, std::string body) {
  return {.method = "POST",
          .url = std::move(url),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

}  // namespace

// The environment wins when it holds valid UTF-8 that is not empty after trimming; a blank or
// slash-only value falls back to the built-in address. Callers append routes that start with "/",
// so trailing slashes must go.
std::string cloud_api_base() {
  if (const char* env = std::getenv(kCloudApiUrlEnv); env && is_valid_utf8(env)) {
    std::string_view base = without_trailing_slashes(env);
    if (!base.empty()) return std::string(base);
  }
  return std::string(without_trailing_slashes(build::kCloudApiUrl));
}

std::unique_ptr<http::Client> cloud_http_client() {
  // Only the whole-request limit holds: connecting may use all of it, reading has no gap limit.
  // The largest answer, a list of cards, stays far below the body limit.
  return std::make_unique<http::Client>(http::ClientOptions{.connect_timeout = kCloudRequestTimeout,
                                                            .read_timeout = std::nullopt,
                                                            .total_timeout = kCloudRequestTimeout,
                                                            .max_body = 4 * 1024 * 1024});
}

Result<CloudAnswer> cloud_request(const http::Client& client, http::Request request,
                                  std::string_view token, bool read_body) {
  // A blank token is refused without touching the network, with the same text as a 401, so callers
  // see one signed-out case.
  if (trim_unicode_whitespace(token).empty()) return fail(std::string(kCloudSignedOut));
  if (!is_header_safe(token))
    return fail(unreachable("error building request: invalid Authorization header value"));
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  // read_body governs successful answers only. Other failing statuses have their body read
  // regardless, because read_cloud_error takes its detail from there; 401 needs none, as its text
  // is fixed.
  auto answer = exchange(client, request, [&](long status) {
    if (status == 401) return false;
    return is_success(status) ? read_body : true;
  });
  if (!answer) return answer;
  if (answer->status == 401) return fail(std::string(kCloudSignedOut));
  if (!is_success(answer->status)) return fail(read_cloud_error(*answer));
  return answer;
}

std::string read_cloud_error(const CloudAnswer& answer) {
  const std::string text = answer.body_error ? std::string() : utf8_lossy(answer.body);
  std::string detail = text;
  if (auto value = json::parse(text); value && value->is_object()) {
    for (const char* key : {"message", "error"}) {
      auto member = value->find(key);
      if (member == value->end()) continue;
      if (member->is_string()) detail = member->get<std::string>();
      // The first key present decides, even when its value is not a string: {"message": 5,
      // "error": "full"} shows the whole body, not "full".
      break;
    }
  }
  return fmt::format("Vexmora Cloud returned {}: {}", http::status_text(answer.status), detail);
}

Result<records::SignIn> start_cloud_sign_in() {
  auto client = cloud_http_client();
  auto answer = exchange(*client,
                         json_post(cloud_api_base() + "/v1/oauth2/user/sessions",
                                   one_member_body("platform", "desktop")),
                         [](long) { return true; });
  if (!answer) return fail(answer.error());
  if (!is_success(answer->status)) return fail(read_cloud_error(*answer));
  return decode<records::SignIn>(
      *answer, "sign-in", [](std::string_view body) { return records::parse_sign_in(body); });
}

// Has three outcomes: nullopt while the sign-in is still pending, a value once it is complete, and
// an error otherwise. 202 and 404 are decided by status alone, so their bodies are not read.
Result<std::optional<CloudSignInDone>> poll_cloud_sign_in(std::string_view token) {
  auto client = cloud_http_client();
  const std::string route = cloud_api_base() + "/v1/oauth2/user/sessions/poll/";
  const std::string url = route + path_segment(token);
  // Until the attempt is over its token fetches the session: keep it out of the messages.
  auto redacted = [&](std::string text) {
    // With an empty token url equals route, and since the search resumes at the start of the
    // replacement, the loop would find the same match for ever.
    if (token.empty()) return text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at))
      text.replace(at, url.size(), route + "…");
    return text;
  };
  auto answer =
      exchange(*client, {.url = url}, [](long status) { return status != 202 && status != 404; });
  if (!answer) return fail(redacted(answer.error()));
  if (answer->status == 202) return std::nullopt;
  if (answer->status == 404) return fail(std::string(kCloudSignInExpired));
  if (!is_success(answer->status)) return fail(read_cloud_error(*answer));
  // decode copies body_error into its message, so the token has to be hidden before that call.
  if (answer->body_error) answer->body_error = redacted(*answer->body_error);
  auto poll = decode<records::Poll>(
      *answer, "sign-in", [](std::string_view body) { return records::parse_poll(body); });
  if (!poll) return fail(poll.error());
  // A readable answer that lacks either the token or the user counts as still pending, the same as
  // 202.
  if (!poll->session_token || !poll->user) return std::nullopt;
  return CloudSignInDone{.session_token = std::move(*poll->session_token),
                         .email = std::move(poll->user->email)};
}

Result<std::vector<records::CloudCard>> list_cloud_cards(std::string_view token) {
  auto client = cloud_http_client();
  auto answer = cloud_request(*client, {.url = cloud_api_base() + "/v1/me/tang/keysets"}, token,
                              /*read_body=*/true);
  if (!answer) return fail(answer.error());
  return decode<std::vector<records::CloudCard>>(
      *answer, "cards", [](std::string_view body) { return records::parse_cloud_cards(body); });
}

Result<records::CloudKeyset> create_cloud_keyset(std::string_view token, std::string_view label) {
  auto client = cloud_http_client();
  auto answer = cloud_request(
      *client, json_post(cloud_api_base() + "/v1/me/tang/keysets", one_member_body("label", label)),
      token, /*read_body=*/true);
  if (!answer) return fail(answer.error());
  return decode<records::CloudKeyset>(
      *answer, "key set", [](std::string_view body) { return records::parse_cloud_keyset(body); });
}

Result<CloudEnrollment> provision_cloud_device(std::string_view token,
                                               std::string_view device_name) {
  auto client = cloud_http_client();
  auto answer = cloud_request(*client,
                              json_post(cloud_api_base() + "/v1/oauth2/device/provision",
                                        one_member_body("device_name", device_name)),
                              token, /*read_body=*/true);
  if (!answer) return fail(answer.error());
  auto provisioned = decode<records::Provisioned>(
      *answer, "device provision",
      [](std::string_view body) { return records::parse_provisioned(body); });
  if (!provisioned) return fail(provisioned.error());
  // The issuer comes from a second call to cloud_api_base, so it matches the address just asked as
  // long as the environment has not changed in between.
  return CloudEnrollment{.issuer = cloud_api_base(),
                         .token = std::move(provisioned->provision_token)};
}

Status mark_cloud_card_lost(std::string_view token, std::string_view id) {
  auto client = cloud_http_client();
  // An empty body: a POST without one would leave the server waiting for its length.
  http::Request request{
      .method = "POST",
      .url = cloud_api_base() + "/v1/me/tang/keysets/" + path_segment(id) + "/lost",
      .body = std::string()};
  auto answer = cloud_request(*client, std::move(request), token, /*read_body=*/false);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace vexmora
