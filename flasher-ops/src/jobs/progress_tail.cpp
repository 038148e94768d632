/*
 * Polls a growing text file and turns its new lines into job messages. The polling loop rereads
 * the whole file on each pass and hands it to a follower, which skips the bytes already taken,
 * parses the rest line by line as JSON and sends marks, progress or diagnostics to the sink. The
 * follower keeps its offset and speed meter between passes, so one follower has to serve the whole
 * loop.
 */
#include "vexmora/flasher-ops/jobs/progress_tail.hpp"

#include <thread>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora {
namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A non-negative whole JSON number, else 0.
std::uint64_t count_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::optional<json::Value> parse_progress_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The returned views point into the caller's text, which must stay alive and unchanged while they
// are in use.
std::vector<std::string_view> progress_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split_lines(text)) {
    line = trim_unicode_whitespace(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

ProgressFollower::ProgressFollower(FlashJobSink sink, MonotonicClock clock)
    : sink_(std::move(sink)), meter_(std::move(clock)) {}

void ProgressFollower::take(std::string_view whole_file) {
  // A file no longer than what was already taken yields nothing. After a read of 120 bytes, a read
  // of 200 handles bytes 120 to 199.
  if (whole_file.size() <= offset_) return;
  std::string text = utf8_lossy(whole_file.substr(offset_));
  offset_ = whole_file.size();
  for (std::string_view line : progress_lines(text)) {
    auto value = parse_progress_line(line);
    if (value && value->is_object()) handle(*value);
  }
}

void ProgressFollower::handle(const json::Value& value) {
  // A diag string wins over a stage: a line that carries both sends just the diagnostic.
  if (auto diag = value.find("diag"); diag != value.end() && diag->is_string()) {
    (*sink_)(FlashJobMessage::diagnostic(diag->get<std::string>()));
    return;
  }
  auto stage = value.find("stage");
  if (stage == value.end() || !stage->is_string()) return;
  const auto& name = stage->get_ref<const std::string&>();
  std::optional<FlashMessageKind> kind;
  if (name == "write") {
    kind = FlashMessageKind::Writing;
  } else if (name == "verify") {
    kind = FlashMessageKind::Verifying;
  } else if (name == "customize") {
    kind = FlashMessageKind::Customizing;
  } else if (name != "device") {
    return;
  }
  std::uint64_t done = count_member(value, "done");
  std::uint64_t total = count_member(value, "total");
  (*sink_)(FlashJobMessage::mark(name, done));
  // The device stage has no message kind, so it ends with its mark and leaves the speed meter
  // alone.
  if (!kind) return;
  std::uint64_t speed = meter_.update(static_cast<std::uint8_t>(*kind), done);
  // A missing or zero total gives 0 percent instead of a division by zero; 256 of 1024 gives 25.0.
  double percent =
      total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
  (*sink_)(FlashJobMessage::progress(*kind, done, total, percent, speed));
}

void tail_flash_progress(std::filesystem::path progress_file, FlashJobSink sink,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::chrono::milliseconds interval, MonotonicClock clock) {
  ProgressFollower follower(std::move(sink), std::move(clock));
  while (true) {
    // Reading comes before the stop check, so a stop raised during the sleep still gets one last
    // read. A file that cannot be read yet is tried again on the next pass.
    if (auto bytes = read_whole_file(progress_file)) follower.take(*bytes);
    if (stop->load()) return;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace vexmora
