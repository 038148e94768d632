#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/records/value.hpp"

namespace vexmora {

// One line of the helper's progress file as a generic value read by the strict JSON reader; none
// when it does not parse.
std::optional<json::Value> parse_progress_line(std::string_view line);

// The lines of text split at "\n", a "\r" before a line's end removed, each trimmed of white
// space; empty lines are left out. A last piece without a line end is a line too.
std::vector<std::string_view> progress_lines(std::string_view text);

// Turns the progress file's lines into sink messages: "diag" strings become diagnostics; the
// stages "device", "write", "verify" and "customize" a phase mark, the last three also a progress
// message. Other lines are left to whoever reads the file at the end.
class ProgressFollower {
 public:
  explicit ProgressFollower(FlashJobSink sink, MonotonicClock clock = nullptr);

  // Takes the whole file as just read and handles the bytes beyond what earlier calls consumed,
  // a last line without its line end included (its rest counts as a line of its own next time).
  void take(std::string_view whole_file);
  // Handles one parsed line.
  void handle(const json::Value& value);

  std::uint64_t offset() const { return offset_; }

 private:
  FlashJobSink sink_;
  SpeedMeter meter_;
  std::uint64_t offset_ = 0;
};

// Follows the progress file until stop is raised: each pass reads the whole file and hands it to
// a ProgressFollower; stop is looked at after every pass, with interval between passes.
void tail_flash_progress(std::filesystem::path progress_file, FlashJobSink sink,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                         MonotonicClock clock = nullptr);

}  // namespace vexmora
