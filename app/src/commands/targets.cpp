/*
 * Answers two listing commands through the functions of the same names in vexmora; the qualified
 * calls keep them from naming themselves.
 */
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "commands/args.hpp"

namespace vexmora::app::commands {

Result<JsonText> list_block_devices(AppHandle) {
  auto targets = vexmora::list_block_devices();
  if (!targets) return fail(targets.error());
  return JsonText{std::move(*targets)};
}

Result<std::vector<std::string>> list_running_boards(AppHandle) {
  return vexmora::list_running_boards();
}

}  // namespace vexmora::app::commands
