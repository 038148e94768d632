#pragma once

#include <chrono>
#include <thread>

#include "vexmora/desktop/app.hpp"

namespace vexmora::test::peers {

// Ends a run that hangs with status 99 once `after` has passed, so that a stuck page or host
// fails its test instead of stalling the suite. Far beyond what a busy machine takes for a run.
inline void start_watchdog(desktop::AppHandle app,
                           std::chrono::seconds after = std::chrono::minutes(5)) {
  std::thread([app, after] {
    std::this_thread::sleep_for(after);
    app.exit(99);
  }).detach();
}

}  // namespace vexmora::test::peers
