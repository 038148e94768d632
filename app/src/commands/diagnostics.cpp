#include "commands/args.hpp"
#include "vexmora/app/debug_api.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"

namespace vexmora::app {

void debug_reply(std::uint64_t id, json::Value result, Pending& pending) {
  json::Writer w;
  w.value(result);
  // Under the lock, so that a waiter giving up at its limit either finds the entry or finds the
  // answer; and out of the map before the answer wakes it.
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  if (it == pending.waiting.end()) return;
  auto sender = std::move(it->second);
  pending.waiting.erase(it);
  sender.set_value(w.take());
}

}  // namespace vexmora::app

namespace vexmora::app::commands {

void track(AppHandle app, TrackArgs args) {
  vexmora::record_event(args.event, args.props,
                        {.app_version = app.package_info().version.to_string()});
}

void debug_reply(AppHandle app, DebugReplyArgs args) {
  app::debug_reply(args.id, std::move(args.result), app.state<Pending>());
}

Status reveal_event_log(AppHandle) {
  return reveal_event_log_folder();
}

Status reveal_event_log_folder() {
  auto log = ensure_event_log();
  if (!log) return fail(log.error());
  if (auto shown = desktop::plugins::reveal_path(*log); !shown)
    return fail("Failed to reveal log: " + shown.error());
  return {};
}

}  // namespace vexmora::app::commands
