#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vexmora/flasher-ops/jobs/flash_progress.hpp"

namespace vexmora::test::jobs {

// A message as a short text, for comparing whole sequences.
inline std::string describe(const FlashJobMessage& m) {
  if (m.kind == FlashMessageKind::PhaseMark) {
    const auto& p = std::get<PhaseMarkPayload>(m.payload);
    return fmt::format("mark {} {}", p.name, p.value);
  }
  if (m.kind == FlashMessageKind::Diagnostic) return "diag " + std::get<std::string>(m.payload);
  const auto& p = std::get<ProgressPayload>(m.payload);
  return fmt::format("{} {}/{} {} {}", progress_phase_name(m.kind), p.done, p.total, p.percent,
                     p.speed);
}

// Every message a job's sink received, in order; `also` sees each one after it is kept.
struct Recorder {
  std::mutex mutex;
  std::vector<FlashJobMessage> messages;
  FlashJobSink sink(std::function<void(const FlashJobMessage&)> also = nullptr) {
    return make_sink([this, also](const FlashJobMessage& m) {
      {
        std::lock_guard lock(mutex);
        messages.push_back(m);
      }
      if (also) also(m);
    });
  }
  std::vector<std::string> marks() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.kind == FlashMessageKind::PhaseMark)
        out.push_back(std::get<PhaseMarkPayload>(m.payload).name);
    }
    return out;
  }
  std::vector<ProgressPayload> of(FlashMessageKind kind) {
    std::lock_guard lock(mutex);
    std::vector<ProgressPayload> out;
    for (const auto& m : messages) {
      if (m.kind == kind) out.push_back(std::get<ProgressPayload>(m.payload));
    }
    return out;
  }
  // The progress of a job that sends nothing else.
  std::vector<ProgressPayload> only(FlashMessageKind kind) {
    {
      std::lock_guard lock(mutex);
      for (const auto& m : messages) EXPECT_EQ(m.kind, kind);
    }
    return of(kind);
  }
};

}  // namespace vexmora::test::jobs
