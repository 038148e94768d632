/*
 * Answers the page's commands for Wi-Fi, the tailnet, auth keys and devices on the network. Nearly
 * all of them pass their arguments straight to a library function and return its result.
 * open_device_window differs: it hands its work to the main thread and waits for the answer
 * through a promise.
 */
#include <future>
#include <memory>

#include "commands/args.hpp"
#include "vexmora/flasher-ops/networks/auth_keys.hpp"
#include "vexmora/flasher-ops/networks/device_api.hpp"
#include "vexmora/flasher-ops/networks/device_probe.hpp"
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"
#include "vexmora/flasher-ops/networks/wifi.hpp"

namespace vexmora::app::commands {

Result<std::string> test_wifi(AppHandle, WifiArgs args) {
  return vexmora::test_wifi(args.ssid, args.password);
}

Status join_wifi(AppHandle, WifiArgs args) {
  return vexmora::join_wifi(args.ssid, args.password);
}

JsonText list_wifi_networks(AppHandle) {
  return {records::write_wifi_scan(vexmora::list_wifi_networks())};
}

JsonText local_tailscale(AppHandle) {
  return {write_local_tailscale(read_local_tailscale_status())};
}

Result<JsonText> tailscale_status(AppHandle, UrlArgs args) {
  auto status = devices::device_tailscale_status(args.url);
  if (!status) return fail(status.error());
  return JsonText{json::write(*status)};
}

Result<std::string> tailscale_login(AppHandle, UrlArgs args) {
  return devices::device_tailscale_login(args.url);
}

Status set_device_control_server(AppHandle, ControlServerArgs args) {
  return devices::set_device_control_server(args.url, args.control_server);
}

Result<std::string> mint_auth_key(AppHandle, MintAuthKeyArgs args) {
  return vexmora::mint_auth_key(args.control_server, args.api_key, args.user);
}

Result<std::vector<std::string>> headscale_users(AppHandle, HeadscaleUsersArgs args) {
  return vexmora::headscale_users(args.control_server, args.api_key);
}

// A device that is not found gives an empty optional, not an error, so the page need not treat it
// as a failure.
std::optional<std::string> probe_device(AppHandle, UrlArgs args) {
  return devices::probe_device_url(args.url, devices::kProbeOneTimeout);
}

std::vector<std::string> probe_devices(AppHandle, UrlsArgs args) {
  return devices::probe_device_urls(args.urls);
}

// Blocks the calling thread until the main thread has set the answer. Each path through the lambda
// sets the promise exactly once; a new path must do so too, or the wait below would not end.
Status open_device_window(AppHandle app, DeviceWindowArgs args) {
  // On the main thread, where the window's own answers are known.
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  app.run_on_main([app, done, url = std::move(args.url), title = std::move(args.title)] {
    std::string label = devices::device_window_label(title);
    // The label comes from the title, so a second request with the same title finds the open
    // window. That window is only brought forward: the url is neither checked nor loaded again,
    // and just the result of set_focus is reported.
    if (auto open = app.get_window(label)) {
      (void)open->unminimize();
      (void)open->show();
      return done->set_value(open->set_focus());
    }
    if (auto valid = devices::check_device_window_url(url); !valid) return done->set_value(valid);
    // A device's page gets no bridge: it cannot reach the application's commands.
    auto made = app.create_window({.label = label,
                                   .url = url,
                                   .title = title,
                                   .width = 1100,
                                   .height = 760,
                                   .min_width = 700,
                                   .min_height = 500,
                                   .bridge = false});
    done->set_value(made ? Status{} : fail(made.error()));
  });
  return answer.get();
}

Reply allow_wifi_names() {
  return "null";
}

}  // namespace vexmora::app::commands
