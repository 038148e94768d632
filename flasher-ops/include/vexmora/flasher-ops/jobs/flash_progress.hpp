#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexmora/flasher-core/device.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

namespace vexmora {

enum class FlashMessageKind : std::uint8_t {
  Decompressing = 0,
  Writing = 1,
  Verifying = 2,
  Customizing = 3,
  PhaseMark = 4,
  Diagnostic = 5,
};

struct ProgressPayload {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::uint64_t speed = 0;
};

struct PhaseMarkPayload {
  std::string name;  // "device", "write", "verify" or "customize"
  std::uint64_t value = 0;
};

// One report of a flash job's work; kinds 0-3 carry progress, 4 a phase mark, 5 a diagnostic.
struct FlashJobMessage {
  FlashMessageKind kind = FlashMessageKind::Decompressing;
  std::variant<ProgressPayload, PhaseMarkPayload, std::string> payload;

  static FlashJobMessage progress(FlashMessageKind kind, std::uint64_t done, std::uint64_t total,
                                  double percent, std::uint64_t speed) {
    return {kind, ProgressPayload{done, total, percent, speed}};
  }
  static FlashJobMessage mark(std::string name, std::uint64_t value = 0) {
    return {FlashMessageKind::PhaseMark, PhaseMarkPayload{std::move(name), value}};
  }
  static FlashJobMessage diagnostic(std::string text) {
    return {FlashMessageKind::Diagnostic, std::move(text)};
  }
  bool is_progress() const { return static_cast<std::uint8_t>(kind) <= 3; }
};

// Shared by every producer of one job; safe to call from several threads at once.
using FlashJobSink = std::shared_ptr<const std::function<void(const FlashJobMessage&)>>;

FlashJobSink make_sink(std::function<void(const FlashJobMessage&)> fn);
// The sink of work outside a flash job: drops every message.
FlashJobSink ignore_flash_message();

// "decompressing", "writing", "verifying", "customizing" for kinds 0-3.
const char* progress_phase_name(FlashMessageKind kind);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Bytes per second of one producer, recomputed at most about once a second.
class SpeedMeter {
 public:
  explicit SpeedMeter(MonotonicClock clock = nullptr);
  std::uint64_t update(std::uint8_t kind, std::uint64_t done);

 private:
  MonotonicClock clock_;
  std::optional<std::uint8_t> phase_;
  std::optional<std::chrono::steady_clock::time_point> last_time_;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t speed_ = 0;
};

// The helper's phases (in the order they began) and diagnostic lines of one job.
class PhaseLog {
 public:
  using Phase = PhaseEntry;
  // Appends unless the last phase has the same name.
  void mark(const std::string& name, std::chrono::steady_clock::time_point now);
  void add_diagnostic(std::string text);

  std::vector<Phase> phases() const;
  std::vector<std::string> diagnostics() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Phase> phases_;
  std::vector<std::string> diagnostics_;
};

// The engine callback of in-process writes: engine phase e becomes progress kind e + 1.
EngineProgress report_engine_progress(FlashJobSink sink, MonotonicClock clock = nullptr);

}  // namespace vexmora
