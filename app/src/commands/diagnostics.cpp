#include "commands/args.hpp"
#include "vexmora/app/debug_api.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"

namespace vexmora::app {

void debug_reply(std::uint64_t id, json::Value result, Pending& pending) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  if (it == pending.waiting.end()) return;
  json::Writer w;
  w.value(result);
  it->second.set_value(w.take());
  pending.waiting.erase(it);
}

}  // namespace vexmora::app

namespace vexmora::app::commands {

void track(AppHandle app, TrackArgs args) {
  vexmora::record_event(args.event, args.props, {.app_version = app.package_info().version.text()});
}

void debug_reply(AppHandle app, DebugReplyArgs args) {
  app::debug_reply(args.id, std::move(args.result), app.state<Pending>());
}

Status reveal_event_log(AppHandle) {
  auto log = ensure_event_log();
  if (!log) return fail(log.error());
  if (auto shown = desktop::plugins::reveal_path(*log); !shown)
    return fail("Failed to reveal log: " + shown.error());
  return {};
}

}  // namespace vexmora::app::commands
