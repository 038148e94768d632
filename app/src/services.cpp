/*
 * Starts the debug interface on a task of its own when the command line and the environment yield
 * a port for it; without one, nothing is started.
 */
#include "vexmora/app/services.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "vexmora/app/debug_api.hpp"

namespace vexmora::app {

void start_debug_api(desktop::AppHandle app) {
  std::optional<std::string> env;
  if (const char* value = std::getenv("VEXMORA_FLASHER_DEBUG_PORT")) env = value;
  auto port = decide_debug_port(app.args(), env);
  if (!port) return;
  auto task = app.spawn([app, port = *port] { serve_debug_api(app, port); }, {.name = "debug-api"});
}

}  // namespace vexmora::app
