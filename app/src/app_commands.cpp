/*
 * Turns page commands into calls of the free functions in namespace app, and their results into
 * what the page receives. An override gets its arguments already typed, adds what the page cannot
 * supply (the application handle or a managed state object) and moves the rest on. Results come
 * back through reply or written: an error stays an error, and a success becomes JSON text, "null"
 * where there is no value. State objects are looked up at each call, so separate commands meet in
 * the same object, as cancel_flash must with a running flash_image.
 */
#include "vexmora/app/background_mode.hpp"
#include "vexmora/app/command_table.hpp"

namespace vexmora::app {

namespace {

// Encodes a plain value through its Codec; text that is already JSON must not come through here,
// or it would be quoted a second time as a string.
template <typename T>
std::string written(const T& value) {
  json::Writer w;
  json::Codec<T>::write(w, value);
  return w.take();
}

// A success without a value still has to be valid JSON for the page, hence the text "null" and not
// an empty string.
Reply reply(Status result) {
  if (!result) return fail(result.error());
  return "null";
}
// Passes finished JSON on untouched. For a Result<JsonText> overload resolution prefers this
// function to the template below, which would try to encode the text again.
Reply reply(Result<JsonText> result) {
  if (!result) return fail(result.error());
  return std::move(result->text);
}
// Takes the remaining results, such as Result<bool> or Result<std::string>: true leaves as true,
// and the string abc leaves as "abc" with its quotes.
template <typename T>
Reply reply(Result<T> result) {
  if (!result) return fail(result.error());
  return written(*result);
}

// Injects the handle and the state objects, and writes each handler's result.
class AppCommands final : public CommandHandlers {
 public:
  explicit AppCommands(AppHandle app) : app_(std::move(app)) {}

  // The task's handle is dropped when this returns and nothing here reads its outcome, so fn has
  // to deliver its own answer or error.
  void spawn(std::string name, std::function<void()> fn) override {
    auto unobserved = app_.spawn(std::move(fn), {.name = std::move(name)});
  }

  Reply track(std::string event, json::Value props) override {
    record_event(app_, std::move(event), std::move(props));
    return "null";
  }
  // The app:: qualifier is needed in these overrides: inside the class the bare name finds the
  // member itself, which hides the free function.
  Reply test_wifi(std::string ssid, std::string password) override {
    return reply(app::test_wifi(std::move(ssid), std::move(password)));
  }
  Reply join_wifi(std::string ssid, std::string password) override {
    return reply(app::join_wifi(std::move(ssid), std::move(password)));
  }
  // Holds the calling thread until the job has ended, so cancel_flash has to arrive on another
  // thread; both reach the same FlasherState.
  Reply flash_image(FlashJobRequest request) override {
    return reply(app::flash_image(app_, app_.state<FlasherState>(), std::move(request)));
  }
  // Answers null even when no request waits under this id, because the function it calls reports
  // nothing back.
  Reply debug_reply(std::uint64_t id, json::Value result) override {
    app::debug_reply(id, std::move(result), app_.state<Pending>());
    return "null";
  }
  Reply list_backups() override { return reply(app::list_backups()); }
  Reply cancel_flash() override {
    app::cancel_flash(app_.state<FlasherState>());
    return "null";
  }
  // The probe returns an optional and not a Result, so there is no error to pass on and written is
  // called directly.
  Reply probe_device(std::string url) override {
    return written(app::probe_device(std::move(url)));
  }
  Reply list_releases(std::optional<std::string> channel,
                      std::optional<std::string> board) override {
    return reply(app::list_releases(std::move(channel), std::move(board)));
  }
  Reply prepare_image(std::string image_path) override {
    return reply(app::prepare_image(std::move(image_path)));
  }
  // InFlight is shared by the calls, which lets one backup see the device URLs that another has
  // under way.
  Reply backup_device(std::string url) override {
    return reply(app::backup_device(app_.state<InFlight>(), std::move(url)));
  }
  Reply delete_backup(std::string id) override { return reply(app::delete_backup(std::move(id))); }
  Reply cloud_account() override { return reply(app::cloud_account(app_.state<CloudState>())); }
  Reply mint_auth_key(std::string control_server, std::string api_key, std::string user) override {
    return reply(
        app::mint_auth_key(std::move(control_server), std::move(api_key), std::move(user)));
  }
  Reply probe_devices(std::vector<std::string> urls) override {
    return written(app::probe_devices(std::move(urls)));
  }
  Reply read_settings() override { return reply(app::read_settings(app_)); }
  Reply download_image(std::string job_id, std::string download_url,
                       std::string checksum_url) override {
    return reply(app::download_image(app_, app_.state<FlasherState>(), std::move(job_id),
                                     std::move(download_url), std::move(checksum_url)));
  }
  Reply fetch_tang_adv(std::string url) override {
    return reply(app::fetch_tang_adv(std::move(url)));
  }
  Reply cloud_sign_out() override { return reply(app::cloud_sign_out(app_.state<CloudState>())); }
  Reply cloud_mark_lost(std::string id) override {
    return reply(app::cloud_mark_lost(app_.state<CloudState>(), std::move(id)));
  }
  // Already JSON text and without a failure case, so it skips reply.
  Reply detect_ssh_keys() override { return app::detect_ssh_keys().text; }
  Reply read_public_key(std::string path) override {
    return reply(app::read_public_key(std::move(path)));
  }
  Reply headscale_users(std::string control_server, std::string api_key) override {
    return reply(app::headscale_users(std::move(control_server), std::move(api_key)));
  }
  Reply tailscale_login(std::string url) override {
    return reply(app::tailscale_login(std::move(url)));
  }
  Reply local_tailscale() override { return reply(app::local_tailscale()); }
  Reply update_settings(json::Value patch) override {
    return reply(app::update_settings(app_, std::move(patch)));
  }
  Reply prepare_vexmorad(std::string image) override {
    return reply(app::prepare_vexmorad(std::move(image)));
  }
  Reply cloud_list_cards() override {
    return reply(app::cloud_list_cards(app_.state<CloudState>()));
  }
  Reply reveal_event_log() override { return reply(app::reveal_event_log(app_)); }
  Reply tailscale_status(std::string url) override {
    return reply(app::tailscale_status(std::move(url)));
  }
  Reply list_block_devices() override { return reply(app::list_block_devices()); }
  Reply save_recovery_file(std::string default_name, std::string contents) override {
    return reply(app::save_recovery_file(app_, std::move(default_name), std::move(contents)));
  }
  Reply cloud_sign_in_poll(std::string token) override {
    return reply(app::cloud_sign_in_poll(app_.state<CloudState>(), std::move(token)));
  }
  Reply list_wifi_networks() override { return reply(app::list_wifi_networks()); }
  Reply open_device_window(std::string url, std::string title) override {
    return reply(app::open_device_window(app_, std::move(url), std::move(title)));
  }
  Reply list_running_boards() override { return reply(app::list_running_boards()); }
  Reply cloud_sign_in_start() override { return reply(app::cloud_sign_in_start()); }
  Reply cloud_create_keyset(std::string label) override {
    return reply(app::cloud_create_keyset(app_.state<CloudState>(), std::move(label)));
  }
  Reply identify_public_key(std::string key) override {
    return app::identify_public_key(std::move(key)).text;
  }
  Reply set_background_backups(bool on) override {
    return reply(app::set_background_backups(app_, on));
  }
  Reply cloud_provision_device(std::string device_name) override {
    return reply(app::cloud_provision_device(app_.state<CloudState>(), std::move(device_name)));
  }
  Reply set_device_control_server(std::string url, std::string control_server) override {
    return reply(app::set_device_control_server(std::move(url), std::move(control_server)));
  }

 private:
  // Copied into each call that takes a handle, so a callback made there can keep its own copy
  // beyond the call.
  AppHandle app_;
};

}  // namespace

// The class is local to this source, so callers hold it through the CommandHandlers interface
// alone.
std::shared_ptr<CommandHandlers> app_commands(AppHandle app) {
  return std::make_shared<AppCommands>(std::move(app));
}

}  // namespace vexmora::app
