#include "vexmora/app/services.hpp"

namespace vexmora::app {

void start_debug_api(desktop::AppHandle) {}

void run_background_backups(desktop::AppHandle) {}

}  // namespace vexmora::app
