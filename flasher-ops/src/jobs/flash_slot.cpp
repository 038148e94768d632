/*
 * Limits how many holders may work at once by counting permits in an atomic; a Guard gives its
 * permit back once.
 */
#include "vexmora/flasher-ops/jobs/flash_slot.hpp"

#include <chrono>
#include <thread>

namespace vexmora {

bool FlashSlot::try_acquire() {
  int n = permits_.load();
  while (n > 0) {
    // A failed exchange reloads n, so the loop ends as soon as no permit is left.
    if (permits_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

FlashSlot::Guard FlashSlot::wait() {
  while (!try_acquire()) permits_.wait(0);
  return Guard(this);
}

void FlashSlot::release() {
  permits_.fetch_add(1);
  permits_.notify_all();
}

void FlashSlot::Guard::release() {
  if (slot_) slot_->release();
  slot_ = nullptr;
}

FlashSlot& flash_slot() {
  static FlashSlot slot;
  return slot;
}

// Polls every 100 ms instead of blocking, so that a cancel ends the wait. A free permit wins over
// a stop already set.
Result<FlashSlot::Guard> acquire_flash_slot(const std::atomic<bool>& stop) {
  for (;;) {
    if (flash_slot().try_acquire()) return FlashSlot::Guard(&flash_slot());
    if (stop.load()) return fail("Flash cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vexmora
