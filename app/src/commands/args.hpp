#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/reply.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/flasher-ops/jobs/flash_job.hpp"
#include "vexmora/records/record.hpp"

// Each page command's arguments as one described record, read member by member in the order
// described (the page's order), and the handler that takes them. Handlers get the application
// handle and reach their managed state through it.
namespace vexmora::app {

// A JSON value that must be an object; passed on unchanged.
struct JsonObject {
  json::Value value;
};

}  // namespace vexmora::app

template <>
struct vexmora::json::Codec<vexmora::app::JsonObject> {
  static std::string expected() { return "a map"; }
  static bool read(TextReader& r, app::JsonObject& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_at_peek(msg::kEofValue);
    if (c != '{') return r.invalid_type(expected());
    return r.parse_value(out.value);
  }
  static bool read(const Value& v, app::JsonObject& out, ReadError& err) {
    if (!v.is_object()) return fail(err, msg::invalid_type(describe_found(v), expected()));
    out.value = v;
    return true;
  }
  static void write(Writer& w, const app::JsonObject& v) { w.value(v.value); }
};

namespace vexmora::app::commands {

using desktop::AppHandle;

// ---- shell.cpp: settings, SSH keys, background backups, the board table

struct UpdateSettingsArgs {
  JsonObject patch;
  static void describe(json::Fields<UpdateSettingsArgs>& f) {
    f("patch", &UpdateSettingsArgs::patch);
  }
};
struct PathArgs {
  std::string path;
  static void describe(json::Fields<PathArgs>& f) { f("path", &PathArgs::path); }
};
struct KeyArgs {
  std::string key;
  static void describe(json::Fields<KeyArgs>& f) { f("key", &KeyArgs::key); }
};
struct BackgroundBackupsArgs {
  bool on = false;
  static void describe(json::Fields<BackgroundBackupsArgs>& f) {
    f("on", &BackgroundBackupsArgs::on);
  }
};

Result<JsonText> read_settings(AppHandle app);
Result<JsonText> update_settings(AppHandle app, UpdateSettingsArgs args);
// The note about settings that could not be read, once; null after that and when there is none.
JsonText settings_notice(AppHandle app);
JsonText detect_ssh_keys(AppHandle app);
Result<std::string> read_public_key(AppHandle app, PathArgs args);
// Null when the text is not a key it can read.
JsonText identify_public_key(AppHandle app, KeyArgs args);
Result<bool> set_background_backups(AppHandle app, BackgroundBackupsArgs args);
// Answered by the table itself: a fresh copy of the board table.
Reply list_boards();

// ---- targets.cpp

Result<JsonText> list_block_devices(AppHandle app);
Result<std::vector<std::string>> list_running_boards(AppHandle app);

// ---- flash.cpp

// The request is read as the flash job describes it.
Result<JsonText> flash_image(AppHandle app, FlashJobRequest request);
void cancel_flash(AppHandle app);

// ---- flash.cpp: the jobs a page loaded after its predecessor ended picks up again

enum class JobKind { download, flash };

// Watches one job from its start to its end in the state's JobWatch. Inactive (it records
// nothing) when another job of its kind still runs. A job dropped without an end counts as
// failed, so that nothing waits for it for ever.
class JobTracker {
 public:
  JobTracker(std::shared_ptr<JobWatch> watch, JobKind kind, std::string job_id, std::string args);
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;
  ~JobTracker();
  void progress(std::string payload) const;
  void end(const Result<JsonText>& answer);

 private:
  std::shared_ptr<JobWatch> watch_;
  JobKind kind_;
  bool active_ = false;
};

// The arguments of a flash job as a page may be shown them: the Wi-Fi and device passwords,
// the tailnet key and the cloud token left out.
std::string shown_flash_args(const FlashJobRequest& request);

// The page that started them has ended.
void orphan_running_jobs(JobWatch& watch);
// A record of the write (JSON) from its page, whose member "jobId" names it; null once the page
// has shown its end.
Status keep_write_record(JobWatch& watch, json::Value record);
// Every job still running is orphaned, and so is a kept write with its flash, ended or not.
// {"download":<job>|null,"flash":<job>|null,"write":<record>|null}, the orphaned ones only; a
// job is {"jobId","args","progress","ended"}.
std::string orphaned_jobs(JobWatch& watch);
// What the window says in place of a page it gave up: what happened, and whether a card is
// being written now, with its hostname and progress.
std::string given_up_notice(JobWatch& watch);
// Waits for the orphaned job `job_id` of `kind` to end and gives its answer as its own command
// gave it; the job is then no longer orphaned.
Result<JsonText> await_orphaned_job(JobWatch& watch, std::string_view kind,
                                    std::string_view job_id);

struct AwaitJobArgs {
  std::string kind, job_id;
  static void describe(json::Fields<AwaitJobArgs>& f) {
    f("kind", &AwaitJobArgs::kind);
    f("jobId", &AwaitJobArgs::job_id);
  }
};
struct KeepWriteArgs {
  json::Value write;
  static void describe(json::Fields<KeepWriteArgs>& f) { f("write", &KeepWriteArgs::write); }
};
Status keep_write(AppHandle app, KeepWriteArgs args);
JsonText current_jobs(AppHandle app);
Result<JsonText> await_job(AppHandle app, AwaitJobArgs args);

// The state's flags as the flash job names them: the first flag is what running work polls
// (stop), the second tells a cancelled job from a failed one (cancel_requested).
FlashFlags flash_flags(const FlasherState& state);
// Raises cancel_requested, then stop.
void raise_flash_cancel(FlasherState& state);

// ---- images.cpp

struct ListReleasesArgs {
  std::optional<std::string> channel, board;
  static void describe(json::Fields<ListReleasesArgs>& f) {
    f("channel", &ListReleasesArgs::channel);
    f("board", &ListReleasesArgs::board);
  }
};
struct DownloadImageArgs {
  std::string job_id, download_url, checksum_url;
  static void describe(json::Fields<DownloadImageArgs>& f) {
    f("jobId", &DownloadImageArgs::job_id);
    f("downloadUrl", &DownloadImageArgs::download_url);
    f("checksumUrl", &DownloadImageArgs::checksum_url);
  }
};
struct ImagePathArgs {
  std::string image_path;
  static void describe(json::Fields<ImagePathArgs>& f) {
    f("imagePath", &ImagePathArgs::image_path);
  }
};
struct PrepareVexmoradArgs {
  std::string image;
  static void describe(json::Fields<PrepareVexmoradArgs>& f) {
    f("image", &PrepareVexmoradArgs::image);
  }
};

Result<JsonText> list_releases(AppHandle app, ListReleasesArgs args);
Result<JsonText> download_image(AppHandle app, DownloadImageArgs args);
Status prepare_image(AppHandle app, ImagePathArgs args);
JsonText prepare_vexmorad(AppHandle app, PrepareVexmoradArgs args);

// ---- networks.cpp

struct WifiArgs {
  std::string ssid, password;
  static void describe(json::Fields<WifiArgs>& f) {
    f("ssid", &WifiArgs::ssid);
    f("password", &WifiArgs::password);
  }
};
// A device's or a server's address.
struct UrlArgs {
  std::string url;
  static void describe(json::Fields<UrlArgs>& f) { f("url", &UrlArgs::url); }
};
struct UrlsArgs {
  std::vector<std::string> urls;
  static void describe(json::Fields<UrlsArgs>& f) { f("urls", &UrlsArgs::urls); }
};
struct ControlServerArgs {
  std::string url, control_server;
  static void describe(json::Fields<ControlServerArgs>& f) {
    f("url", &ControlServerArgs::url);
    f("controlServer", &ControlServerArgs::control_server);
  }
};
struct MintAuthKeyArgs {
  std::string control_server, api_key, user;
  static void describe(json::Fields<MintAuthKeyArgs>& f) {
    f("controlServer", &MintAuthKeyArgs::control_server);
    f("apiKey", &MintAuthKeyArgs::api_key);
    f("user", &MintAuthKeyArgs::user);
  }
};
struct HeadscaleUsersArgs {
  std::string control_server, api_key;
  static void describe(json::Fields<HeadscaleUsersArgs>& f) {
    f("controlServer", &HeadscaleUsersArgs::control_server);
    f("apiKey", &HeadscaleUsersArgs::api_key);
  }
};
struct DeviceWindowArgs {
  std::string url, title;
  static void describe(json::Fields<DeviceWindowArgs>& f) {
    f("url", &DeviceWindowArgs::url);
    f("title", &DeviceWindowArgs::title);
  }
};

Result<std::string> test_wifi(AppHandle app, WifiArgs args);
Status join_wifi(AppHandle app, WifiArgs args);
JsonText list_wifi_networks(AppHandle app);
JsonText local_tailscale(AppHandle app);
Result<JsonText> tailscale_status(AppHandle app, UrlArgs args);
Result<std::string> tailscale_login(AppHandle app, UrlArgs args);
Status set_device_control_server(AppHandle app, ControlServerArgs args);
Result<std::string> mint_auth_key(AppHandle app, MintAuthKeyArgs args);
Result<std::vector<std::string>> headscale_users(AppHandle app, HeadscaleUsersArgs args);
std::optional<std::string> probe_device(AppHandle app, UrlArgs args);
std::vector<std::string> probe_devices(AppHandle app, UrlsArgs args);
Status open_device_window(AppHandle app, DeviceWindowArgs args);
// Answered by the table itself: nothing to allow on this platform, and the page ignores it.
Reply allow_wifi_names();

// ---- fleet.cpp

struct IdArgs {
  std::string id;
  static void describe(json::Fields<IdArgs>& f) { f("id", &IdArgs::id); }
};
struct RecoveryFileArgs {
  std::string default_name, contents;
  static void describe(json::Fields<RecoveryFileArgs>& f) {
    f("defaultName", &RecoveryFileArgs::default_name);
    f("contents", &RecoveryFileArgs::contents);
  }
};
struct SignInPollArgs {
  std::string token;
  static void describe(json::Fields<SignInPollArgs>& f) { f("token", &SignInPollArgs::token); }
};
struct KeysetArgs {
  std::string label;
  static void describe(json::Fields<KeysetArgs>& f) { f("label", &KeysetArgs::label); }
};
struct ProvisionDeviceArgs {
  std::string device_name;
  static void describe(json::Fields<ProvisionDeviceArgs>& f) {
    f("deviceName", &ProvisionDeviceArgs::device_name);
  }
};

Result<JsonText> list_backups(AppHandle app);
Result<JsonText> list_backup_problems(AppHandle app);
Status delete_backup(AppHandle app, IdArgs args);
Result<JsonText> backup_device(AppHandle app, UrlArgs args);
Result<std::string> fetch_tang_adv(AppHandle app, UrlArgs args);
Result<bool> save_recovery_file(AppHandle app, RecoveryFileArgs args);
Result<std::optional<std::string>> cloud_account(AppHandle app);
Status cloud_sign_out(AppHandle app);
Result<JsonText> cloud_sign_in_start(AppHandle app);
Result<JsonText> cloud_sign_in_poll(AppHandle app, SignInPollArgs args);
Result<JsonText> cloud_list_cards(AppHandle app);
Result<JsonText> cloud_create_keyset(AppHandle app, KeysetArgs args);
Result<JsonText> cloud_provision_device(AppHandle app, ProvisionDeviceArgs args);
Status cloud_mark_lost(AppHandle app, IdArgs args);

// ---- diagnostics.cpp

struct TrackArgs {
  std::string event;
  json::Value props;
  static void describe(json::Fields<TrackArgs>& f) {
    f("event", &TrackArgs::event);
    f("props", &TrackArgs::props);
  }
};
struct DebugReplyArgs {
  std::uint64_t id = 0;
  json::Value result;
  static void describe(json::Fields<DebugReplyArgs>& f) {
    f("id", &DebugReplyArgs::id);
    f("result", &DebugReplyArgs::result);
  }
};

void track(AppHandle app, TrackArgs args);
void debug_reply(AppHandle app, DebugReplyArgs args);
Status reveal_event_log(AppHandle app);
// Shows the event log in the file manager (the page's and the window notice's diagnostics).
Status reveal_event_log_folder();

}  // namespace vexmora::app::commands
