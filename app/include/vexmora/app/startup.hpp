#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexmora/desktop/app.hpp"

namespace vexmora::app {

// True when some argument, the program name included, is exactly "--flash-helper".
bool selects_flash_helper(const std::vector<std::string>& args);

// The process entry's work: the helper role, or the application until it ends.
[[noreturn]] void run_app(std::vector<std::string> args);

// The elevated helper: reads its own command line and ends the process (0 done, 1 failed,
// 2 a required switch missing).
[[noreturn]] void run_flash_helper();

// Runs generate_context on a thread with an 8 MiB stack and waits for it.
desktop::Context build_context_on_big_stack(std::shared_ptr<const desktop::AssetProvider> assets);

// The builder with the plugins, managed state and hooks of the application, in their order.
desktop::Builder make_builder(std::vector<std::string> args);

Status setup_app(desktop::AppHandle app);
void on_window_event_hook(desktop::AppHandle app, desktop::Window& window,
                          desktop::WindowEvent& event);

// The handler of page commands: the application's command table.
bool dispatch_command(desktop::AppHandle app, desktop::Request& request);

}  // namespace vexmora::app
