#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "vexmora/app/command_table.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::app {

// Reads a request's arguments by key, each with the reader of its kind. The first failure is
// kept as the request's error text; readers after it are not meant to run.
class ArgReader {
 public:
  ArgReader(std::string_view command, const desktop::Payload& payload)
      : command_(command), bytes_(payload.is_bytes) {
    if (bytes_) return;
    // The bridge sends JSON text; anything unreadable counts as no object.
    if (auto parsed = json::parse(payload.data); parsed) value_ = std::move(*parsed);
  }

  // A std::optional member is absent when missing or null, and when the payload is not an
  // object; any other member must be there.
  template <typename T>
  bool member(const json::MemberSpec<T>& spec, T& out) {
    if (bytes_) return bytes_failure(spec.key);
    const json::Value* member = find(spec.key);
    if (!member) {
      if (spec.optional || spec.defaulted) return true;
      return failure(spec.key,
                     fmt::format("command {} missing required key {}", command_, spec.key));
    }
    json::ReadError err;
    if (!spec.read_value(*member, out, err)) return failure(spec.key, err.display());
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  const json::Value* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }
  bool bytes_failure(std::string_view key) {
    return failure(key, fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    command_, key));
  }
  bool failure(std::string_view key, std::string inner) {
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
    return false;
  }

  std::string_view command_;
  bool bytes_;
  json::Value value_;
  std::string error_;
};

// A command's argument record, its members read one after the other in described order.
template <json::Described Args>
Result<Args> read_args(std::string_view command, const desktop::Payload& payload) {
  ArgReader reader(command, payload);
  Args args{};
  for (const auto& spec : json::record_table<Args>().members)
    if (!reader.member(spec, args)) return fail(reader.error());
  return args;
}

namespace commands {

// The 47 commands, grouped by name length as they are compared. `bind.row` reads the named
// record from the payload and hands it to the handler (a handler without a record takes no
// page arguments, whatever the payload); `bind.answer` rows are answered by the table itself.
template <typename Bind>
std::vector<typename Bind::Row> make_table(const Bind& bind) {
  return {
      bind.template row<TrackArgs>("track", Runs::main, &track),
      bind.template row<WifiArgs>("test_wifi", Runs::task, &test_wifi),
      bind.template row<WifiArgs>("join_wifi", Runs::task, &join_wifi),
      bind.template row<AwaitJobArgs>("await_job", Runs::task, &await_job),
      bind.answer("list_boards", Runs::main, &list_boards),
      bind.template row<FlashJobRequest>("flash_image", Runs::task, &flash_image),
      bind.template row<DebugReplyArgs>("debug_reply", Runs::main, &debug_reply),
      bind.row("list_backups", Runs::main, &list_backups),
      bind.row("list_backup_problems", Runs::main, &list_backup_problems),
      bind.row("cancel_flash", Runs::task, &cancel_flash),
      bind.row("current_jobs", Runs::main, &current_jobs),
      bind.template row<KeepWriteArgs>("keep_write", Runs::main, &keep_write),
      bind.template row<UrlArgs>("probe_device", Runs::task, &probe_device),
      bind.row("settings_notice", Runs::main, &settings_notice),
      bind.template row<ListReleasesArgs>("list_releases", Runs::task, &list_releases),
      bind.template row<ImagePathArgs>("prepare_image", Runs::task, &prepare_image),
      bind.template row<UrlArgs>("backup_device", Runs::task, &backup_device),
      bind.template row<IdArgs>("delete_backup", Runs::main, &delete_backup),
      bind.row("cloud_account", Runs::main, &cloud_account),
      bind.template row<MintAuthKeyArgs>("mint_auth_key", Runs::task, &mint_auth_key),
      bind.template row<UrlsArgs>("probe_devices", Runs::task, &probe_devices),
      bind.row("read_settings", Runs::main, &read_settings),
      bind.template row<DownloadImageArgs>("download_image", Runs::task, &download_image),
      bind.template row<UrlArgs>("fetch_tang_adv", Runs::task, &fetch_tang_adv),
      bind.row("cloud_sign_out", Runs::main, &cloud_sign_out),
      bind.template row<IdArgs>("cloud_mark_lost", Runs::task, &cloud_mark_lost),
      bind.row("detect_ssh_keys", Runs::main, &detect_ssh_keys),
      bind.template row<PathArgs>("read_public_key", Runs::main, &read_public_key),
      bind.template row<HeadscaleUsersArgs>("headscale_users", Runs::task, &headscale_users),
      bind.template row<UrlArgs>("tailscale_login", Runs::task, &tailscale_login),
      bind.row("local_tailscale", Runs::task, &local_tailscale),
      bind.template row<UpdateSettingsArgs>("update_settings", Runs::main, &update_settings),
      bind.template row<PrepareVexmoradArgs>("prepare_vexmorad", Runs::task, &prepare_vexmorad),
      bind.row("cloud_list_cards", Runs::task, &cloud_list_cards),
      bind.answer("allow_wifi_names", Runs::main, &allow_wifi_names),
      bind.row("reveal_event_log", Runs::main, &reveal_event_log),
      bind.template row<UrlArgs>("tailscale_status", Runs::task, &tailscale_status),
      bind.row("list_block_devices", Runs::task, &list_block_devices),
      bind.template row<RecoveryFileArgs>("save_recovery_file", Runs::task, &save_recovery_file),
      bind.template row<SignInPollArgs>("cloud_sign_in_poll", Runs::task, &cloud_sign_in_poll),
      bind.row("list_wifi_networks", Runs::task, &list_wifi_networks),
      bind.template row<DeviceWindowArgs>("open_device_window", Runs::task, &open_device_window),
      bind.row("list_running_boards", Runs::task, &list_running_boards),
      bind.row("cloud_sign_in_start", Runs::task, &cloud_sign_in_start),
      bind.template row<KeysetArgs>("cloud_create_keyset", Runs::task, &cloud_create_keyset),
      bind.template row<KeyArgs>("identify_public_key", Runs::main, &identify_public_key),
      bind.template row<BackgroundBackupsArgs>("set_background_backups", Runs::main,
                                               &set_background_backups),
      bind.template row<ProvisionDeviceArgs>("cloud_provision_device", Runs::task,
                                             &cloud_provision_device),
      bind.template row<ControlServerArgs>("set_device_control_server", Runs::task,
                                           &set_device_control_server),
  };
}

}  // namespace commands

// A row answered by the table itself, the same under every binding: no handler runs.
template <typename Context>
Command<Context> answered_row(std::string_view name, Runs runs, Reply (*answer)()) {
  return {name, runs, [answer](const Context&, const desktop::Payload&) { return answer(); }};
}

}  // namespace vexmora::app
