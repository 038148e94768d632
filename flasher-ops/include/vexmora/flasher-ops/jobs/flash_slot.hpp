#pragma once

#include <atomic>

#include "vexmora/base/result.hpp"

namespace vexmora {

// The process-wide slot for whoever unpacks into the image cache or uses its unpacked copy.
class FlashSlot {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FlashSlot* slot) : slot_(slot) {}
    Guard(Guard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        slot_ = o.slot_;
        o.slot_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    bool held() const { return slot_ != nullptr; }
    void release();

   private:
    FlashSlot* slot_ = nullptr;
  };

  // Takes the permit if it is free right now.
  bool try_acquire();
  // Waits for the permit, without a cancel check.
  Guard wait();
  void release();

 private:
  std::atomic<int> permits_{1};
};

// The one slot of the process.
FlashSlot& flash_slot();

// Tries every 100 ms; "Flash cancelled" when stop is raised while the slot is busy.
Result<FlashSlot::Guard> acquire_flash_slot(const std::atomic<bool>& stop);

}  // namespace vexmora
