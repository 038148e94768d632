/*
 * Calls a device's own web API to read its Tailscale status, start a login or set its control
 * server, and prepares labels and addresses for device windows. The calls share one HTTP client
 * and check the address with DeviceUrl before sending. Failures come back as text ready for the
 * page: client errors are worded by device_error_text, while error statuses and unreadable answers
 * get the general sign-in text.
 */
#include "vexmora/flasher-ops/networks/device_api.hpp"

#include <fmt/format.h>

#include "networks/device_url_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/device_answers.hpp"

namespace vexmora::devices {
namespace {

struct ControlRequest {
  std::string auth_key;
  std::string control_server;
  // The quoted names are the JSON keys the device reads, so they must stay as they are even if the
  // members are renamed.
  static void describe(json::Fields<ControlRequest>& f) {
    f.name("ControlRequest");
    f("authKey", &ControlRequest::auth_key);
    f("controlServer", &ControlRequest::control_server);
  }
};

// One device call; a failure is already the page's text.
Result<std::string> device_call(http::Request request) {
  // Parsed without any_scheme, so an address with no scheme, or one the client doesn't speak,
  // fails before anything is sent.
  if (!DeviceUrl::parse(request.url)) return fail(std::string(kDeviceSignInFailedText));
  auto answer = device_api_client().send(request);
  if (!answer) return fail(device_error_text(answer.error()));
  // Only 400 to 599 count as refusal. The body of any other status is handed on, and the caller's
  // parser decides whether it is usable.
  if (answer->status >= 400 && answer->status <= 599)
    return fail(std::string(kDeviceSignInFailedText));
  return std::move(answer->body);
}

}  // namespace

http::Client& device_api_client() {
  // Connecting is bounded by the whole-request limit alone.
  static http::Client client({.connect_timeout = kDeviceSlowCallTimeout,
                              .read_timeout = std::nullopt,
                              .total_timeout = kDeviceTimeout,
                              .max_body = kDeviceAnswerLimit});
  return client;
}

std::string device_error_text(const http::Error& error) {
  if (error.is_timeout() || error.is_connect()) return std::string(kDeviceUnreachableText);
  // Not the device's doing but an address that left https: the user is told which way it went.
  if (error.kind == http::ErrorKind::RedirectRefused)
    return "Couldn't reach the device: " + error.message;
  return std::string(kDeviceSignInFailedText);
}

Result<DeviceTailnetStatus> device_tailscale_status(std::string_view url) {
  auto body = device_call({.method = "GET", .url = std::string(url) + "/api/tailscale"});
  if (!body) return std::unexpected(body.error());
  auto status = records::parse_status_response(std::string_view(*body));
  if (!status) return fail(std::string(kDeviceSignInFailedText));
  // A fully qualified DNS name ends in a dot, which isn't shown: "box.net." becomes "box.net". If
  // nothing is left, the tailnet name takes its place. The view points into status, so the result
  // below makes its own copy.
  std::string_view name = status->dns_name;
  while (name.ends_with('.')) name.remove_suffix(1);
  return DeviceTailnetStatus{.connected = status->logged_in,
                             .name = name.empty() ? status->tailnet : std::string(name)};
}

Result<std::string> device_tailscale_login(std::string_view url) {
  auto body = device_call({.method = "POST",
                           .url = std::string(url) + "/api/tailscale/connection",
                           .body = std::string(),
                           .timeout = kDeviceSlowCallTimeout});
  if (!body) return std::unexpected(body.error());
  auto connect = records::parse_connect_response(std::string_view(*body));
  if (!connect) return fail(std::string(kDeviceSignInFailedText));
  // An answer without a login address is still a success and gives an empty string, so callers
  // have to check for that before opening it.
  return connect->auth_url.value_or("");
}

Status set_device_control_server(std::string_view url, std::string_view control_server) {
  http::Request request{.method = "PUT",
                        .url = std::string(url) + "/api/tailscale/control",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = json::write(ControlRequest{
                            .auth_key = "", .control_server = std::string(control_server)}),
                        .timeout = kDeviceSlowCallTimeout};
  // Repeats the check from device_call, which this request bypasses because it streams.
  if (!DeviceUrl::parse(request.url)) return fail(std::string(kDeviceSignInFailedText));
  // The status is the answer: the request ends as soon as it has come, whatever the body does.
  std::optional<long> status;
  // Stopping at the head can make answer an error even when the device accepted the change. So
  // status alone decides below, and answer is read only when no head came.
  auto answer = device_api_client().stream(
      request,
      [&](const http::Response& head) {
        status = head.status;
        return false;
      },
      [](std::span<const char>) { return false; });
  if (!status) return fail(device_error_text(answer.error()));
  if (*status >= 400 && *status <= 599) return fail(std::string(kDeviceSignInFailedText));
  return {};
}

// Keeps ASCII letters and digits and puts one "-" for each other character. "Büro 2" gives
// "device-B-ro-2": the two bytes of "ü" share one dash and the blank gets its own.
std::string device_window_label(std::string_view title) {
  std::string label = "device-";
  for (std::size_t i = 0; i < title.size(); ++i) {
    auto c = static_cast<unsigned char>(title[i]);
    if (is_ascii_alnum(c)) {
      label += static_cast<char>(c);
      continue;
    }
    label += '-';
    // The continuation bytes of a character of several bytes belong to its one "-".
    while (i + 1 < title.size() && (static_cast<unsigned char>(title[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return label;
}

// Checks the form only: any_scheme lets through addresses the HTTP client itself couldn't fetch.
Status check_device_window_url(std::string_view url) {
  if (!DeviceUrl::parse(url, /*any_scheme=*/true))
    return fail(fmt::format("Not a valid address: {}", url));
  return {};
}

}  // namespace vexmora::devices
