#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/app/commands.hpp"
#include "vexmora/desktop/app.hpp"

namespace vexmora::app {

// A command's answer: its result as JSON text, or its error text.
using Reply = Result<std::string>;

// Where the dispatcher hands a request once its page arguments are read. The application's set
// (AppCommands) injects the handle and the state objects, calls the handler of commands.hpp and
// writes its result; tests give their own.
class CommandHandlers {
 public:
  virtual ~CommandHandlers() = default;

  // Starts fn as a task on the framework's runtime.
  virtual void spawn(std::string name, std::function<void()> fn) = 0;

  virtual Reply track(std::string event, json::Value props) = 0;
  virtual Reply test_wifi(std::string ssid, std::string password) = 0;
  virtual Reply join_wifi(std::string ssid, std::string password) = 0;
  virtual Reply flash_image(FlashJobRequest request) = 0;
  virtual Reply debug_reply(std::uint64_t id, json::Value result) = 0;
  virtual Reply list_backups() = 0;
  virtual Reply cancel_flash() = 0;
  virtual Reply probe_device(std::string url) = 0;
  virtual Reply list_releases(std::optional<std::string> channel,
                              std::optional<std::string> board) = 0;
  virtual Reply prepare_image(std::string image_path) = 0;
  virtual Reply backup_device(std::string url) = 0;
  virtual Reply delete_backup(std::string id) = 0;
  virtual Reply cloud_account() = 0;
  virtual Reply mint_auth_key(std::string control_server, std::string api_key,
                              std::string user) = 0;
  virtual Reply probe_devices(std::vector<std::string> urls) = 0;
  virtual Reply read_settings() = 0;
  virtual Reply download_image(std::string job_id, std::string download_url,
                               std::string checksum_url) = 0;
  virtual Reply fetch_tang_adv(std::string url) = 0;
  virtual Reply cloud_sign_out() = 0;
  virtual Reply cloud_mark_lost(std::string id) = 0;
  virtual Reply detect_ssh_keys() = 0;
  virtual Reply read_public_key(std::string path) = 0;
  virtual Reply headscale_users(std::string control_server, std::string api_key) = 0;
  virtual Reply tailscale_login(std::string url) = 0;
  virtual Reply local_tailscale() = 0;
  virtual Reply update_settings(json::Value patch) = 0;
  virtual Reply prepare_vexmorad(std::string image) = 0;
  virtual Reply cloud_list_cards() = 0;
  virtual Reply reveal_event_log() = 0;
  virtual Reply tailscale_status(std::string url) = 0;
  virtual Reply list_block_devices() = 0;
  virtual Reply save_recovery_file(std::string default_name, std::string contents) = 0;
  virtual Reply cloud_sign_in_poll(std::string token) = 0;
  virtual Reply list_wifi_networks() = 0;
  virtual Reply open_device_window(std::string url, std::string title) = 0;
  virtual Reply list_running_boards() = 0;
  virtual Reply cloud_sign_in_start() = 0;
  virtual Reply cloud_create_keyset(std::string label) = 0;
  virtual Reply identify_public_key(std::string key) = 0;
  virtual Reply set_background_backups(bool on) = 0;
  virtual Reply cloud_provision_device(std::string device_name) = 0;
  virtual Reply set_device_control_server(std::string url, std::string control_server) = 0;
};

enum class Runs { main, task };

// The command table: names in the order of comparison, with where each runs.
struct CommandInfo {
  std::string_view name;
  Runs runs;
};
std::vector<CommandInfo> command_table();

// Answers one request through handlers: main-thread commands before it returns, task commands
// from a task it starts. False, with the request untouched, when the name is unknown.
bool dispatch(const std::shared_ptr<CommandHandlers>& handlers, desktop::Request& request);

// The application's handlers.
std::shared_ptr<CommandHandlers> app_commands(AppHandle app);

}  // namespace vexmora::app
