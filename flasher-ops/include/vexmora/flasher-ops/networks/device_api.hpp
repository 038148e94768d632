#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/record.hpp"

// A device's own HTTP interface: its tailnet endpoints, and the window its page opens in.
namespace vexmora::devices {

inline constexpr std::string_view kDeviceUnreachableText =
    "Couldn't reach the device — it may still be booting. Try again in a minute.";
inline constexpr std::string_view kDeviceSignInFailedText =
    "The device couldn't start Tailscale sign-in. Open the device page to set it up there.";

// Each device call's whole-request limit, and the longer one of the sign-in and control calls.
inline constexpr std::chrono::milliseconds kDeviceTimeout{3'000};
inline constexpr std::chrono::milliseconds kDeviceSlowCallTimeout{20'000};
// The most a device's answer may hold: its records are a few short texts.
inline constexpr std::size_t kDeviceAnswerLimit = 16 * 1024;

struct DeviceTailnetStatus {
  bool connected = false;
  std::string name;
  bool operator==(const DeviceTailnetStatus&) const = default;
  static void describe(json::Fields<DeviceTailnetStatus>& f) {
    f.name("DeviceTailnetStatus");
    f("connected", &DeviceTailnetStatus::connected);
    f("name", &DeviceTailnetStatus::name);
  }
};

// The one client of the device calls, built on first use: 3 s for each whole request, answers
// of at most kDeviceAnswerLimit.
http::Client& device_api_client();

// What the page is told when a device call could not be sent or answered.
std::string device_error_text(const http::Error& error);

// GET <url>/api/tailscale.
[[nodiscard]] Result<DeviceTailnetStatus> device_tailscale_status(std::string_view url);
// POST <url>/api/tailscale/connection: the sign-in address, empty when the device needs none.
[[nodiscard]] Result<std::string> device_tailscale_login(std::string_view url);
// PUT <url>/api/tailscale/control; the answer's status decides, its body is not waited for.
[[nodiscard]] Status set_device_control_server(std::string_view url,
                                               std::string_view control_server);

// "device-" and the title with every character but ASCII letters and digits as one "-".
std::string device_window_label(std::string_view title);
// A device window shows only an absolute address: "Not a valid address: {}" otherwise.
[[nodiscard]] Status check_device_window_url(std::string_view url);

}  // namespace vexmora::devices
