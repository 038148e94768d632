#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vexmora::test::wait {

// Waits until done() holds, looking again every few milliseconds. The limit only ends a wait whose
// event never comes: a busy machine must never reach it.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vexmora::test::wait
