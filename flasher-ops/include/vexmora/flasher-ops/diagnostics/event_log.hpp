#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/records/value.hpp"

// The local usage-event log: one compact JSON object per line in events.jsonl, rotated to
// events.jsonl.1 above 2 MiB, with the upload cursor in events.sent beside it. Recording never
// fails anyone: a line that cannot be written is lost.
namespace vexmora {

inline constexpr std::uint64_t kEventLogRotateBytes = 2'097'152;

// log_dir()/logs, made with its parents; a log left directly in log_dir() by earlier versions is
// moved there once, with its cursor. "No log directory: ..." or "Failed to create log
// directory: ...".
[[nodiscard]] Result<std::filesystem::path> event_log_folder();

// <log folder>/events.jsonl, creating the folder and its parents. The overload without a folder
// uses event_log_folder().
[[nodiscard]] Result<std::filesystem::path> events_log_path();
Result<std::filesystem::path> events_log_path(const std::filesystem::path& folder);

// Appends line and a line feed, first rotating a log larger than kEventLogRotateBytes (the
// cursor then starts again at 0). Reports nothing.
void append_event_line(const std::filesystem::path& log, std::string_view line);

// What every recorded line needs besides its own members.
struct EventLogOptions {
  std::string app_version;
  std::optional<std::filesystem::path> folder{};  // none: event_log_folder()
};

// One free-form event: "event", "app_version", "os", "arch" and the members of props (when it is
// an object), members in byte order of their names; a property of the same name replaces a
// common member. Properties named like secrets are dropped and credentials in addresses blanked.
// Starts one upload once the line is made.
void record_event(std::string_view event, const json::Value& props, const EventLogOptions& options);

// Who starts an upload after every recorded line (the application spawns one on its runtime).
// Until one is set, recording only appends. Setting one also sets the settings store's
// install-id hook to mark_log_sent, so the lines recorded before consent are never uploaded.
void set_usage_upload_starter(std::function<void()> starter);
void start_usage_upload();

// Records every later panic as a "crash" event ("message", "location" = file:line) before the
// hook that was installed before it runs.
void install_crash_hook(EventLogOptions options);

// Creates an empty events.jsonl when there is none, for showing it in the file manager; the
// log's path, or "No log directory: ", "Failed to create log directory: " or
// "Failed to create log: " followed by the cause.
[[nodiscard]] Result<std::filesystem::path> ensure_event_log(
    const std::optional<std::filesystem::path>& folder = std::nullopt);

// Replaces events.sent in folder with value, by a synced temporary file and a rename. Failures
// leave the old cursor.
void write_upload_cursor(const std::filesystem::path& folder, std::uint64_t value);

// Counts every event already in events.jsonl as uploaded: writes the log's size in bytes (0 when
// there is no log) to events.sent beside it. Never fails; does nothing when the folder cannot be
// resolved or made. The overload without a folder uses event_log_folder().
void mark_log_sent();
void mark_log_sent(const std::filesystem::path& log_folder);

// Texts that go into events: user:password@ of any address is removed, and bytes that are not
// UTF-8 are replaced.
std::string scrub_event_text(std::string_view text);

}  // namespace vexmora
