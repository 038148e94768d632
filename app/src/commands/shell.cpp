/*
 * Answers the page's commands for settings, SSH keys, background backups and the board list,
 * mostly by calling the library function of the same name and writing its result as JSON.
 */
#include "commands/args.hpp"
#include "vexmora/app/background_mode.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"
#include "vexmora/flasher-ops/shell/ssh_keys.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::app::commands {

Result<JsonText> read_settings(AppHandle) {
  auto settings = vexmora::read_settings();
  if (!settings) return fail(settings.error());
  return JsonText{write_settings(*settings)};
}

// Answers with the settings that the update returned, in the same form as read_settings, so the
// page needs no second read.
Result<JsonText> update_settings(AppHandle, UpdateSettingsArgs args) {
  auto settings = vexmora::update_settings(args.patch.value);
  if (!settings) return fail(settings.error());
  return JsonText{write_settings(*settings)};
}

// The page gets a JSON string when there is a notice and null when there is none, so having no
// notice is not an error.
JsonText settings_notice(AppHandle) {
  json::Writer w;
  if (auto notice = vexmora::take_settings_notice())
    w.string(*notice);
  else
    w.null();
  return {w.take()};
}

JsonText detect_ssh_keys(AppHandle) {
  return {write_detected_keys(vexmora::detect_ssh_keys())};
}

Result<std::string> read_public_key(AppHandle, PathArgs args) {
  return vexmora::read_public_key(args.path);
}

JsonText identify_public_key(AppHandle, KeyArgs args) {
  return {write_public_key_info(vexmora::identify_public_key(args.key))};
}

Result<bool> set_background_backups(AppHandle app, BackgroundBackupsArgs args) {
  return app::set_background_backups(app, args.on);
}

Reply list_boards() {
  return records::write_boards();
}

}  // namespace vexmora::app::commands
