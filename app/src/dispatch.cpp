#include "vexmora/app/startup.hpp"

namespace vexmora::app {

// The command table comes with the commands; until then every name is unknown and the framework
// answers "Command <name> not found".
bool dispatch_command(desktop::AppHandle, desktop::Request&) {
  return false;
}

}  // namespace vexmora::app
