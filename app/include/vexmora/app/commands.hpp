#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/app/state.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/flash_job.hpp"
#include "vexmora/records/record.hpp"

// The handlers of the page commands, one function each, with the arguments the dispatcher reads
// and injects. A handler whose service is not in this build answers an error text naming what
// is missing; the service's own code replaces the body.
namespace vexmora::app {

using desktop::AppHandle;

// A result already written as JSON text (records that write themselves).
struct JsonText {
  std::string text;
};

// Diagnostics.
void record_event(AppHandle app, std::string event, json::Value props);
void debug_reply(std::uint64_t id, json::Value result, Pending& pending);
Status reveal_event_log(AppHandle app);

// Networks.
Result<std::string> test_wifi(std::string ssid, std::string password);
Status join_wifi(std::string ssid, std::string password);
Result<JsonText> list_wifi_networks();
Result<JsonText> local_tailscale();
Result<JsonText> tailscale_status(std::string url);
Result<std::string> tailscale_login(std::string url);
Status set_device_control_server(std::string url, std::string control_server);
Result<std::string> mint_auth_key(std::string control_server, std::string api_key,
                                  std::string user);
Result<std::vector<std::string>> headscale_users(std::string control_server, std::string api_key);
std::optional<std::string> probe_device(std::string url);
std::vector<std::string> probe_devices(std::vector<std::string> urls);
Status open_device_window(AppHandle app, std::string url, std::string title);

// Flash jobs and images.
Result<JsonText> flash_image(AppHandle app, FlasherState& state, FlashJobRequest request);
void cancel_flash(FlasherState& state);
Result<JsonText> list_releases(std::optional<std::string> channel,
                               std::optional<std::string> board);
Status prepare_image(std::string image_path);
Result<JsonText> download_image(AppHandle app, FlasherState& state, std::string job_id,
                                std::string download_url, std::string checksum_url);
Result<JsonText> prepare_vexmorad(std::string image);

// Targets.
Result<JsonText> list_block_devices();
Result<std::vector<std::string>> list_running_boards();

// Fleet services.
Result<JsonText> list_backups();
Status delete_backup(std::string id);
Result<JsonText> backup_device(InFlight& in_flight, std::string url);
Result<std::string> fetch_tang_adv(std::string url);
Result<bool> save_recovery_file(AppHandle app, std::string default_name, std::string contents);
Result<std::optional<std::string>> cloud_account(CloudState& state);
Status cloud_sign_out(CloudState& state);
Result<JsonText> cloud_sign_in_start();
Result<JsonText> cloud_sign_in_poll(CloudState& state, std::string token);
Result<JsonText> cloud_list_cards(CloudState& state);
Result<JsonText> cloud_create_keyset(CloudState& state, std::string label);
Result<JsonText> cloud_provision_device(CloudState& state, std::string device_name);
Status cloud_mark_lost(CloudState& state, std::string id);

// Settings and SSH keys.
Result<JsonText> read_settings(AppHandle app);
Result<JsonText> update_settings(AppHandle app, json::Value patch);
JsonText detect_ssh_keys();
Result<std::string> read_public_key(std::string path);
JsonText identify_public_key(std::string key);

}  // namespace vexmora::app
