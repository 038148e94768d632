// The flash helper's progress lines, to the progress file and the output.
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "jobs/helper_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {
namespace {

// The line with every "$" and "`" written as a JSON escape. Both can stand only inside JSON
// strings, so the line means the same to a JSON reader.
std::string shell_inert(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  // Going byte by byte is fine for UTF-8, where no byte of a multi-byte character equals an ASCII
  // one.
  for (char c : line) {
    if (c == '$') {
      out += "\\u0024";
    } else if (c == '`') {
      out += "\\u0060";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void HelperProgressFile::write_progress_line(std::string_view line) const {
  std::string text = shell_inert(line);
  // Joined to the line before writing, so that the line and its end go out in one call.
  text.push_back('\n');
  if (fd_ >= 0) (void)write_all(fd_, text);
  if (out_) {
    std::fwrite(text.data(), 1, text.size(), out_);
    // Output to a pipe is buffered in blocks; without the flush its reader would see lines late.
    std::fflush(out_);
  }
}

void HelperProgressFile::write_diag_line(std::string_view note) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  json::Writer w;
  w.begin_object();
  w.key("diag");
  // A note "opened" written 1500 ms after the start gives {"diag":"+1500ms opened"}.
  w.string(fmt::format("+{}ms {}", ms, note));
  w.end_object();
  write_progress_line(w.text());
}

std::optional<std::string> stage_line(std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
  static constexpr std::array<std::string_view, 3> kStages = {"write", "verify", "customize"};
  // The phase is the index into kStages, so the order of the names matters; phase 3 and above have
  // no line.
  if (phase >= kStages.size()) return std::nullopt;
  // Doubled braces are fmt's way to print one. Phase 1 with 5 of 10 gives
  // {"stage":"verify","done":5,"total":10}.
  return fmt::format(R"({{"stage":"{}","done":{},"total":{}}})", kStages[phase], done, total);
}

void HelperProgressFile::write_stage_line(std::uint8_t phase, std::uint64_t done,
                                          std::uint64_t total) const {
  if (auto line = stage_line(phase, done, total)) write_progress_line(*line);
}

void HelperProgressFile::write_outcome_line(const VexmoradOutcome& outcome) const {
  json::Writer w;
  w.begin_object();
  // run_elevated_flash looks for this key once the helper has ended, so both sides must change
  // together.
  w.key("vexmorad");
  w.value(vexmorad_outcome_to_value(outcome));
  w.end_object();
  write_progress_line(w.text());
}

void HelperProgressFile::write_done_line() const {
  write_progress_line(R"({"stage":"done"})");
}

void HelperProgressFile::write_error_line(std::string_view text) const {
  std::string line = R"({"error":)";
  // Adds the quotes and escapes the text, so a quote or line feed in it cannot break the line.
  // run_elevated_flash reports the first error line when the helper fails.
  json::append_quoted(line, text);
  line.push_back('}');
  write_progress_line(line);
}

}  // namespace vexmora
