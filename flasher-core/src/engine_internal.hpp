#pragma once

// What only engine.cpp and its tests use.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-core/engine.hpp"

namespace vexmora {

// How many transfers the engine keeps in flight on a device with positional transfers: on the
// loop cards measured, 8 read back in about half the time of 4, and 16 gained nothing more.
inline constexpr unsigned kEngineInFlight = 8;

struct EngineTuning {
  unsigned in_flight = kEngineInFlight;  // at least 1
};

// write_image_to_device and flash_to_device with a chosen number of transfers in flight.
[[nodiscard]] Status write_image_to_device(CardDevice& device, ImageSource& image,
                                           const FlashOptions& options,
                                           const EngineProgress& progress,
                                           const CustomizeStep& customize,
                                           const EngineTuning& tuning);
[[nodiscard]] EngineResult flash_to_device(CardDevice& device, ImageSource& image,
                                           const FlashOptions& options,
                                           const ProvisionConfig& config,
                                           const EngineProgress& progress,
                                           const EngineTuning& tuning);

// The customisation alone, on an image file (the device) before it is written by other means.
[[nodiscard]] Status customize_image_in_place(CardDevice& device, const CustomizeStep& customize);

// SHA-256 on a task thread of its own, so hashing a chunk overlaps the I/O of the next step instead
// of adding to it. One chunk at a time: submit waits until the previous one is hashed, and a caller
// must wait() before it refills a buffer it submitted. A panic while hashing goes on as a panic of
// the thread that waits for the hash: it fails that thread's task, or ends the process where a
// panic of that thread would.
class HashWorker {
 public:
  // What is done with each chunk; a test puts a failing step in its place.
  using Step = void (*)(Sha256& sha, std::span<const std::uint8_t> chunk);
  static void update(Sha256& sha, std::span<const std::uint8_t> chunk) { sha.update(chunk); }

  explicit HashWorker(Step step = update)
      : step_(step), task_(spawn_task("hash", [this] { work(); })) {}
  ~HashWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    (void)task_.join();
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  void submit(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    job_ = data;
    pending_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
  }
  Sha256Digest finish() {
    wait();
    return sha_.finish();
  }

 private:
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return !pending_ || ended_; });
    if (!pending_) return;
    lock.unlock();
    auto joined = task_.join();
    panic(joined ? "the hash worker ended before its chunk was hashed" : joined.error());
  }

  void work() {
    // Set however work() is left, so that no caller waits for a chunk that is never hashed.
    struct Ended {
      HashWorker& worker;
      ~Ended() {
        std::lock_guard lock(worker.mutex_);
        worker.ended_ = true;
        worker.changed_.notify_all();
      }
    } ended{*this};
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ || stop_; });
      if (pending_) {
        auto job = job_;
        lock.unlock();
        step_(sha_, job);
        lock.lock();
        pending_ = false;
        changed_.notify_all();
        continue;
      }
      if (stop_) return;
    }
  }

  Step step_;
  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> job_;
  bool pending_ = false;
  bool stop_ = false;
  bool ended_ = false;
  JoinHandle<void> task_;  // last: starts after the members it uses exist
};

}  // namespace vexmora
