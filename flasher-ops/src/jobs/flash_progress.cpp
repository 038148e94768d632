/*
 * Carries job messages to whoever listens and turns raw byte counts into progress with percent and
 * speed. report_engine_progress wraps a sink for the engine and asks one SpeedMeter for the rate,
 * while PhaseLog collects phase marks and diagnostics under a mutex, so threads may add and read
 * at once.
 */
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"

#include <cmath>
#include <limits>

namespace vexmora {

FlashJobSink make_sink(std::function<void(const FlashJobMessage&)> fn) {
  return std::make_shared<const std::function<void(const FlashJobMessage&)>>(std::move(fn));
}

FlashJobSink ignore_flash_message() {
  static FlashJobSink sink = make_sink([](const FlashJobMessage&) {});
  return sink;
}

const char* progress_phase_name(FlashMessageKind kind) {
  switch (kind) {
    case FlashMessageKind::Decompressing:
      return "decompressing";
    case FlashMessageKind::Writing:
      return "writing";
    case FlashMessageKind::Verifying:
      return "verifying";
    case FlashMessageKind::Customizing:
      return "customizing";
    default:
      return "";
  }
}

SpeedMeter::SpeedMeter(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

// Gives bytes per second, renewed at most once a second; calls in between get the last value. From
// 10,000,000 to 40,000,000 bytes in 1.5 s gives 20,000,000.
std::uint64_t SpeedMeter::update(std::uint8_t kind, std::uint64_t done) {
  auto now = clock_();
  // A new phase, or a count that went backwards, starts a new measurement; the subtraction below
  // would otherwise wrap around.
  if (!phase_ || *phase_ != kind || done < last_bytes_) {
    phase_ = kind;
    last_time_ = now;
    last_bytes_ = done;
    speed_ = 0;
    return 0;
  }
  if (!last_time_) return speed_;
  std::chrono::duration<double> elapsed = now - *last_time_;
  if (elapsed < std::chrono::seconds(1)) return speed_;
  double rate = static_cast<double>(done - last_bytes_) / elapsed.count();
  // Casting a double that is too large for the integer is undefined, so the rate is capped first.
  if (!(rate > 0))
    speed_ = 0;
  else if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    speed_ = std::numeric_limits<std::uint64_t>::max();
  else
    speed_ = static_cast<std::uint64_t>(rate);
  last_time_ = now;
  last_bytes_ = done;
  return speed_;
}

void PhaseLog::mark(const std::string& name, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Repeated marks of the current phase keep its first time; a phase that returns after another
  // gets a new entry.
  if (phases_.empty() || phases_.back().name != name) phases_.push_back({name, now});
}

void PhaseLog::add_diagnostic(std::string text) {
  std::lock_guard lock(mutex_);
  diagnostics_.push_back(std::move(text));
}

std::vector<PhaseLog::Phase> PhaseLog::phases() const {
  std::lock_guard lock(mutex_);
  return phases_;
}

std::vector<std::string> PhaseLog::diagnostics() const {
  std::lock_guard lock(mutex_);
  return diagnostics_;
}

EngineProgress report_engine_progress(FlashJobSink sink, MonotonicClock clock) {
  // Shared, so that copies of the returned function go on with the same measurement.
  auto meter = std::make_shared<SpeedMeter>(std::move(clock));
  return
      [sink = std::move(sink), meter](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
        // Message kinds lie one above the engine's phases: phase 0 becomes kind 1.
        auto kind = static_cast<std::uint8_t>(phase + 1);
        std::uint64_t speed = meter->update(kind, done);
        double percent =
            total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        (*sink)(FlashJobMessage::progress(static_cast<FlashMessageKind>(kind), done, total, percent,
                                          speed));
      };
}

}  // namespace vexmora
