#include "vexmora/app/services.hpp"

namespace vexmora::app {

void install_crash_hook(desktop::AppHandle) {}

void send_telemetry_batch(desktop::AppHandle) {}

void start_debug_api(desktop::AppHandle) {}

}  // namespace vexmora::app
