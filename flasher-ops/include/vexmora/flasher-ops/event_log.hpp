#pragma once

#include <filesystem>

namespace vexmora {

// Counts every event already in events.jsonl as uploaded: writes the log's size in bytes (0 when
// there is no log) to events.sent beside it. Never fails; does nothing when the folder cannot be
// resolved or made. The overload without a folder uses log_dir().
void mark_log_sent();
void mark_log_sent(const std::filesystem::path& log_folder);

}  // namespace vexmora
