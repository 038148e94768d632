/*
 * Carries out the page commands by adapting their arguments to the flasher, tailnet and desktop
 * functions and writing the records that come back as JSON text. The common path is short: call,
 * return the error if there is one, otherwise wrap the written record in JsonText. More happens
 * where a command needs the desktop: device windows are made on the main thread while the caller
 * waits, and downloads and the save dialog get callbacks that hold the application handle. Shared
 * state arrives by reference and is locked here only for debug replies; elsewhere it is handed on
 * unlocked.
 */
#include "vexmora/app/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "vexmora/app/flash_command.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/fleet/cloud_session.hpp"
#include "vexmora/flasher-ops/fleet/recovery_file.hpp"
#include "vexmora/flasher-ops/fleet/tang.hpp"
#include "vexmora/flasher-ops/images/image_commands.hpp"
#include "vexmora/flasher-ops/images/image_download.hpp"
#include "vexmora/flasher-ops/images/releases.hpp"
#include "vexmora/flasher-ops/networks/auth_keys.hpp"
#include "vexmora/flasher-ops/networks/device_api.hpp"
#include "vexmora/flasher-ops/networks/device_probe.hpp"
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"
#include "vexmora/flasher-ops/networks/wifi.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"
#include "vexmora/flasher-ops/shell/ssh_keys.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora::app {

// ---- Diagnostics

void record_event(AppHandle app, std::string event, json::Value props) {
  // The event is stamped with the running application's version here, so callers supply just its
  // name and properties.
  vexmora::record_event(event, props, {.app_version = app.package_info().version.to_string()});
}

// Hands the page's answer to the debug request waiting under id, as JSON text through that
// request's promise.
void debug_reply(std::uint64_t id, json::Value result, Pending& pending) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  // A late or repeated reply finds no entry and is dropped. Without this test the code below would
  // use the end iterator.
  if (it == pending.waiting.end()) return;
  json::Writer w;
  w.value(result);
  // The promise is fulfilled before the erase, which destroys it and invalidates the iterator.
  // Erasing under the same lock means a second reply cannot reach set_value again, which would
  // throw.
  it->second.set_value(w.take());
  pending.waiting.erase(it);
}

Status reveal_event_log(AppHandle) {
  auto log = ensure_event_log();
  if (!log) return fail(log.error());
  // A failed reveal gets a prefix that tells it from a log that could not be had: "no file
  // manager" becomes "Failed to reveal log: no file manager".
  if (auto shown = desktop::plugins::reveal_path(*log); !shown)
    return fail("Failed to reveal log: " + shown.error());
  return {};
}

// ---- Networks

Result<std::string> test_wifi(std::string ssid, std::string password) {
  // The vexmora:: qualifier matters in these wrappers: the bare name would find this function in
  // namespace app, and it would call itself without end.
  return vexmora::test_wifi(ssid, password);
}
Status join_wifi(std::string ssid, std::string password) {
  return vexmora::join_wifi(ssid, password);
}
Result<JsonText> list_wifi_networks() {
  // There is no error branch: whatever the scan returns, an empty list included, is written as the
  // answer.
  return JsonText{records::write_wifi_scan(vexmora::list_wifi_networks())};
}
Result<JsonText> local_tailscale() {
  return JsonText{write_local_tailscale(read_local_tailscale_status())};
}
Result<JsonText> tailscale_status(std::string url) {
  auto status = tailnet::device_tailscale_status(url);
  if (!status) return std::unexpected(status.error());
  return JsonText{json::write(*status)};
}
Result<std::string> tailscale_login(std::string url) {
  return tailnet::device_tailscale_login(url);
}
Status set_device_control_server(std::string url, std::string control_server) {
  return tailnet::set_device_control_server(url, control_server);
}
Result<std::string> mint_auth_key(std::string control_server, std::string api_key,
                                  std::string user) {
  return vexmora::mint_auth_key(control_server, api_key, user);
}
Result<std::vector<std::string>> headscale_users(std::string control_server, std::string api_key) {
  return vexmora::headscale_users(control_server, api_key);
}
std::optional<std::string> probe_device(std::string url) {
  // The single probe is given its own time limit; the call for several addresses below passes none
  // and leaves timing to the probing code.
  return tailnet::probe_device_url(url, tailnet::kProbeOneTimeout);
}
std::vector<std::string> probe_devices(std::vector<std::string> urls) {
  return tailnet::probe_device_urls(urls);
}
Status open_device_window(AppHandle app, std::string url, std::string title) {
  // On the main thread, where the window's own answers are known.
  auto done = std::make_shared<std::promise<Status>>();
  // A promise cannot be copied, so the lambda shares it through a pointer and stays copyable
  // itself.
  auto answer = done->get_future();
  app.run_on_main([app, done, url = std::move(url), title = std::move(title)] {
    std::string label = tailnet::device_window_label(title);
    // The label comes from the title alone, so a request with the title of an open window brings
    // that window forward and does not use the address. Failures to unminimize or show are
    // ignored; the answer is whether it took the focus.
    if (auto open = app.get_window(label)) {
      (void)open->unminimize();
      (void)open->show();
      return done->set_value(open->set_focus());
    }
    // The address is checked before any window exists, so a refused one leaves nothing to close.
    if (auto valid = tailnet::check_device_window_url(url); !valid) return done->set_value(valid);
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
  // Blocks the caller until the main thread has answered. Each path through the lambda must
  // therefore set the promise exactly once: a path without it leaves the caller waiting, and a
  // second set throws.
  return answer.get();
}

// ---- Flash jobs and images

Result<JsonText> flash_image(AppHandle app, FlasherState& state, FlashJobRequest request) {
  return run_flash_image(std::move(app), state, std::move(request));
}

// Only raises flags and returns at once; the running job ends later, when it polls them, and its
// own command reports the end.
void cancel_flash(FlasherState& state) {
  raise_flash_cancel(state);
}

Result<JsonText> list_releases(std::optional<std::string> channel,
                               std::optional<std::string> board) {
  auto releases = vexmora::list_releases(channel, board);
  if (!releases) return fail(releases.error());
  return JsonText{records::write_releases_response(*releases)};
}
Status prepare_image(std::string image_path) {
  return vexmora::prepare_image(image_path);
}
Result<JsonText> download_image(AppHandle app, FlasherState& state, std::string job_id,
                                std::string download_url, std::string checksum_url) {
  DownloadImageOptions options{.app_version = app.package_info().version.to_string()};
  // The callback captures the handle by value, so it does not depend on this function's parameter
  // staying alive.
  auto emit = [app](std::string event, std::string payload) {
    app.emit(std::move(event), std::move(payload));
  };
  // The download is given its flags by flash_flags, under the same names as a flash job's. Its
  // events leave through emit, and the prepared image comes back as the return value.
  auto image =
      run_download_image(job_id, download_url, checksum_url, flash_flags(state), emit, options);
  if (!image) return fail(image.error());
  return JsonText{records::write_prepared_image(*image)};
}
Result<JsonText> prepare_vexmorad(std::string image) {
  return JsonText{write_vexmorad_outcome(vexmora::prepare_vexmorad(image))};
}

// ---- Targets

Result<JsonText> list_block_devices() {
  auto targets = vexmora::list_block_devices();
  if (!targets) return fail(targets.error());
  // The listing is already JSON text, so it is moved into the answer and not written again.
  return JsonText{std::move(*targets)};
}

Result<std::vector<std::string>> list_running_boards() {
  return vexmora::list_running_boards();
}

// ---- Fleet services

Result<JsonText> list_backups() {
  // The folder is resolved at each call and its error returned first, so nothing is listed when
  // there is no folder to read.
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  return JsonText{write_backup_entries(list_backup_entries(*folder))};
}
Status delete_backup(std::string id) {
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  return delete_backup_file(*folder, id);
}
Result<JsonText> backup_device(InFlight& in_flight, std::string url) {
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  // The mutex goes along unlocked together with the set it guards. Do not lock it before this
  // call: std::mutex is not recursive, and the callee could then not take it.
  auto saved = backup_one_drone(*folder, {in_flight.mutex, in_flight.urls}, url);
  if (!saved) return fail(saved.error());
  return JsonText{write_backup_entry(*saved)};
}
Result<std::string> fetch_tang_adv(std::string url) {
  return vexmora::fetch_tang_adv(url);
}
Result<bool> save_recovery_file(AppHandle app, std::string default_name, std::string contents) {
  // Gives the recovery code a way to ask for a path without knowing the desktop. Its result keeps
  // three cases apart: a path, no path, and an error.
  auto dialog =
      [app](const SaveFileRequest& request) -> Result<std::optional<std::filesystem::path>> {
    desktop::plugins::SaveDialog shown{.default_name = request.default_name};
    // The request is const and has its own filter type, so the filters are copied one by one into
    // the dialog's form.
    for (const auto& f : request.filters)
      shown.filters.push_back({.name = f.name, .extensions = f.extensions});
    // Turns a broken promise from the dialog into an ordinary error text; uncaught, the exception
    // would leave this command instead of an answer. Other exceptions still pass through.
    try {
      return desktop::plugins::save_file(app, std::move(shown));
    } catch (const std::future_error&) {
      // The dialog went away without answering (the application is closing).
      return fail(kDialogChannelClosed);
    }
  };
  return vexmora::save_recovery_file(dialog, default_name, contents);
}

Result<std::optional<std::string>> cloud_account(CloudState& state) {
  // The whole CloudState is handed over, mutex included. None of these cloud wrappers locks it, so
  // guarding the session is left to the functions they call.
  return vexmora::cloud_account(state);
}

Status cloud_sign_out(CloudState& state) {
  return vexmora::cloud_sign_out(state);
}

// Takes no CloudState, so starting a sign-in leaves the current session alone; the poll is the
// step that is given the state.
Result<JsonText> cloud_sign_in_start() {
  auto started = vexmora::cloud_sign_in_start();
  if (!started) return fail(started.error());
  return JsonText{records::write_sign_in(*started)};
}
Result<JsonText> cloud_sign_in_poll(CloudState& state, std::string token) {
  auto status = vexmora::cloud_sign_in_poll(state, token);
  if (!status) return fail(status.error());
  return JsonText{records::write_sign_in_poll(*status)};
}
Result<JsonText> cloud_list_cards(CloudState& state) {
  auto cards = vexmora::cloud_list_cards(state);
  if (!cards) return fail(cards.error());
  return JsonText{records::write_cloud_card_array(*cards)};
}
Result<JsonText> cloud_create_keyset(CloudState& state, std::string label) {
  auto keyset = vexmora::cloud_create_keyset(state, label);
  if (!keyset) return fail(keyset.error());
  return JsonText{records::write_cloud_keyset(*keyset)};
}
Result<JsonText> cloud_provision_device(CloudState& state, std::string device_name) {
  auto enrolment = vexmora::cloud_provision_device(state, device_name);
  if (!enrolment) return fail(enrolment.error());
  // This record goes through the generic json::write, unlike the cards and the keyset, which have
  // writers of their own.
  return JsonText{json::write(*enrolment)};
}
Status cloud_mark_lost(CloudState& state, std::string id) {
  return vexmora::cloud_mark_lost(state, id);
}

// ---- Settings and SSH keys

Result<JsonText> read_settings(AppHandle) {
  auto settings = vexmora::read_settings();
  if (!settings) return fail(settings.error());
  return JsonText{write_settings(*settings)};
}

Result<JsonText> update_settings(AppHandle, json::Value patch) {
  auto settings = vexmora::update_settings(patch);
  if (!settings) return fail(settings.error());
  // Answers with the settings the update returned, not with the patch, in the same form as
  // read_settings, so the page can replace what it holds.
  return JsonText{write_settings(*settings)};
}

JsonText detect_ssh_keys() {
  // Returned without a Result, as is the key information below: callers take the text directly and
  // have no error to test.
  return {write_detected_keys(vexmora::detect_ssh_keys())};
}

Result<std::string> read_public_key(std::string path) {
  return vexmora::read_public_key(path);
}

JsonText identify_public_key(std::string key) {
  return {write_public_key_info(vexmora::identify_public_key(key))};
}

}  // namespace vexmora::app
