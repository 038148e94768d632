/*
 * Answers the page's commands for device backups, the recovery file and the cloud account. The
 * handlers are thin: they fetch the folder or the application's shared state, call the library
 * function that does the work, and turn its value into JSON text or pass its error on. Backups
 * share the InFlight and BackupProblems states, and most cloud calls share CloudState.
 */
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"
#include "vexmora/flasher-ops/fleet/cloud_session.hpp"
#include "vexmora/flasher-ops/fleet/recovery_file.hpp"
#include "vexmora/flasher-ops/fleet/tang.hpp"
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora::app::commands {

Result<JsonText> list_backups(AppHandle) {
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  return JsonText{write_backup_entries(list_backup_entries(*folder))};
}

Result<JsonText> list_backup_problems(AppHandle app) {
  return JsonText{write_backup_problems(app.state<BackupProblems>().list())};
}

Status delete_backup(AppHandle, IdArgs args) {
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  return delete_backup_file(*folder, args.id);
}

// Goes from the folder to the peer lookup to the backup, and the first failure ends it. The
// tailnet's peers are read afresh on each call, so a device that has just joined can be found
// without a restart.
Result<JsonText> backup_device(AppHandle app, UrlArgs args) {
  auto folder = backups_dir();
  if (!folder) return fail(folder.error());
  // The device must be a peer of the tailnet: its backup is kept under it and must name its host.
  auto source = find_backup_source(args.url, read_local_tailscale_status().peers);
  if (!source) {
    return fail(fmt::format("Couldn't reach {} — check the drone is powered on and on your tailnet",
                            args.url));
  }
  InFlight& in_flight = app.state<InFlight>();
  // The mutex and the urls belong to the application's state, not to this call, so backups running
  // at the same time work with the same ones.
  auto saved = backup_one_drone(*folder, {in_flight.mutex, in_flight.urls}, *source);
  if (!saved) return fail(saved.error());
  // Reached only once a backup is saved: a failed attempt leaves the device's listed problem in
  // place.
  app.state<BackupProblems>().clear(args.url);
  return JsonText{write_backup_entry(*saved)};
}

Result<std::string> fetch_tang_adv(AppHandle, UrlArgs args) {
  // The qualifier is needed: inside this namespace the bare name finds the handler itself, which
  // takes other arguments.
  return vexmora::fetch_tang_adv(args.url);
}

Result<bool> save_recovery_file(AppHandle app, RecoveryFileArgs args) {
  // Adapts the desktop dialog to the callback that the library's save_recovery_file expects, which
  // keeps that function free of the window toolkit. The request is const, so its names and filters
  // are copied into the dialog's own type.
  auto dialog =
      [app](const SaveFileRequest& request) -> Result<std::optional<std::filesystem::path>> {
    desktop::plugins::SaveDialog shown{.default_name = request.default_name,
                                       .folder = request.start_folder};
    for (const auto& f : request.filters)
      shown.filters.push_back({.name = f.name, .extensions = f.extensions});
    try {
      return desktop::plugins::save_file(app, std::move(shown));
    } catch (const std::future_error&) {
      // The dialog went away without answering (the application is closing).
      return fail(kDialogChannelClosed);
    }
  };
  return vexmora::save_recovery_file(dialog, args.default_name, args.contents);
}

Result<std::optional<std::string>> cloud_account(AppHandle app) {
  return vexmora::cloud_account(app.state<CloudState>());
}

Status cloud_sign_out(AppHandle app) {
  return vexmora::cloud_sign_out(app.state<CloudState>());
}

// Takes no CloudState: starting only yields what the page needs to go on. The state comes in with
// cloud_sign_in_poll, which the page calls with a token.
Result<JsonText> cloud_sign_in_start(AppHandle) {
  auto started = vexmora::cloud_sign_in_start();
  if (!started) return fail(started.error());
  return JsonText{records::write_sign_in(*started)};
}

Result<JsonText> cloud_sign_in_poll(AppHandle app, SignInPollArgs args) {
  auto status = vexmora::cloud_sign_in_poll(app.state<CloudState>(), args.token);
  if (!status) return fail(status.error());
  return JsonText{records::write_sign_in_poll(*status)};
}

Result<JsonText> cloud_list_cards(AppHandle app) {
  auto cards = vexmora::cloud_list_cards(app.state<CloudState>());
  if (!cards) return fail(cards.error());
  return JsonText{records::write_cloud_card_array(*cards)};
}

Result<JsonText> cloud_create_keyset(AppHandle app, KeysetArgs args) {
  auto keyset = vexmora::cloud_create_keyset(app.state<CloudState>(), args.label);
  if (!keyset) return fail(keyset.error());
  return JsonText{records::write_cloud_keyset(*keyset)};
}

Result<JsonText> cloud_provision_device(AppHandle app, ProvisionDeviceArgs args) {
  auto enrolment = vexmora::cloud_provision_device(app.state<CloudState>(), args.device_name);
  if (!enrolment) return fail(enrolment.error());
  return JsonText{json::write(*enrolment)};
}

Status cloud_mark_lost(AppHandle app, IdArgs args) {
  return vexmora::cloud_mark_lost(app.state<CloudState>(), args.id);
}

}  // namespace vexmora::app::commands
