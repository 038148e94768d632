/*
 * Stores the current byte size of events.jsonl in events.sent as a decimal number, so that what is
 * logged so far counts as sent.
 */
#include "vexmora/flasher-ops/event_log.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "vexmora/platform/folders.hpp"

namespace vexmora {

void mark_log_sent(const std::filesystem::path& log_folder) {
  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  if (ec) return;
  std::uintmax_t size = std::filesystem::file_size(log_folder / "events.jsonl", ec);
  // A log that is missing or can't be measured gives a cursor of 0.
  if (ec) size = 0;
  std::ofstream out(log_folder / "events.sent", std::ios::binary | std::ios::trunc);
  out << std::to_string(size);
}

void mark_log_sent() {
  auto folder = log_dir();
  if (!folder) return;
  mark_log_sent(*folder);
}

}  // namespace vexmora
