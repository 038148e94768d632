/*
 * Keeps the local event log, a file of one JSON object per line, and the cursor file that says how
 * many of its bytes need no upload. record_event builds a line, scrubs it, appends it and then
 * calls the upload starter, if one is set; the crash hook feeds panics through the same path.
 * Appending also rotates a log that has grown too large, which resets the cursor. Recording is
 * best effort: errors on the way drop the event and are not reported to the caller.
 */
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace fs = std::filesystem;

namespace {

// The events of the log's earlier place, directly in the application's state folder, move once
// into "logs"; a log already in "logs" wins.
void move_old_log(const fs::path& app_folder, const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder / "events.jsonl", ec) || !fs::exists(app_folder / "events.jsonl", ec))
    return;
  // The cursor first: a log that arrived without it would be sent whole.
  for (const char* name : {"events.sent", "events.jsonl.1", "events.jsonl"})
    ::rename((app_folder / name).c_str(), (folder / name).c_str());
}

// A plain pointer, never destroyed at exit: the application's starter holds its handle, which
// must not be torn down by static destructors after the event loop has gone.
std::mutex starter_mutex;
// Guarded by starter_mutex; null while no starter is set.
std::function<void()>* upload_starter = nullptr;

// Ignores case, underscores and hyphens, then looks for the words anywhere in the name: "API-Key"
// folds to "apikey", and "wifi_password_2" to "wifipassword2". New words must be written in this
// folded form.
bool is_secret_name(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    folded += ascii_lower(c);
  }
  for (std::string_view word : {"password", "passphrase", "secret", "token", "apikey", "authkey",
                                "privatekey", "recoverykey"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Cleans a JSON value in place and at any depth. An entry with a secret name is removed with
// everything under it; other strings go through scrub_event_text.
void scrub_value(json::Value& v) {
  if (v.is_string()) {
    v = scrub_event_text(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (is_secret_name(it.key())) {
        // erase returns the next entry, so only the other branch advances the iterator.
        it = v.erase(it);
      } else {
        scrub_value(it.value());
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) scrub_value(item);
  }
}

// One flag per thread, so a panic on one thread does not silence the record of a panic on another.
thread_local bool in_crash_hook = false;

}  // namespace

Result<fs::path> events_log_path(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create log directory: " + os_error_text(ec.value()));
  return folder / "events.jsonl";
}

// Writes to a temporary file, syncs it and renames it over the cursor. On failure the temporary
// file is removed and the earlier cursor stays in force.
void write_upload_cursor(const fs::path& folder, std::uint64_t value) {
  // A crash must leave the old cursor or the new one, never an empty file.
  const fs::path tmp = folder / "events.sent.tmp";
  const fs::path target = folder / "events.sent";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  bool written = write_all(fd.get(), std::to_string(value)).has_value() && ::fsync(fd.get()) == 0;
  if (!fd.close()) written = false;
  if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // Syncing the folder makes the rename itself last through a power loss.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    ::fsync(dir.get());
  }
}

Result<fs::path> event_log_folder() {
  auto app_folder = log_dir();
  if (!app_folder) return fail("No log directory: " + app_folder.error());
  fs::path folder = *app_folder / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create log directory: " + os_error_text(ec.value()));
  move_old_log(*app_folder, folder);
  return folder;
}

Result<fs::path> events_log_path() {
  auto folder = event_log_folder();
  if (!folder) return folder;
  return events_log_path(*folder);
}

void append_event_line(const fs::path& log, std::string_view line) {
  struct stat st{};
  // The size is tested before the append, so a log can pass the limit by its last line. Rotation
  // replaces any earlier ".1" file.
  if (::stat(log.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kEventLogRotateBytes) {
    fs::path old = log;
    old += ".1";
    // The new log starts empty, so the cursor must too: an old value of 5000 against 200 new bytes
    // would be cut to 200 by the upload and skip them. If the rename fails, the old log goes on
    // and its cursor stays valid.
    if (::rename(log.c_str(), old.c_str()) == 0) write_upload_cursor(log.parent_path(), 0);
  }
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  // One write of an O_APPEND descriptor: lines of concurrent recorders never interleave.
  std::string text(line);
  text += '\n';
  (void)write_all(fd.get(), text);
}

void set_usage_upload_starter(std::function<void()> starter) {
  // Once uploads can start, turning usage sharing on must not send what was recorded before.
  if (starter) {
    set_install_id_hook([] { mark_log_sent(); });
  } else {
    set_install_id_hook(nullptr);
  }
  std::lock_guard lock(starter_mutex);
  delete upload_starter;
  upload_starter = starter ? new std::function<void()>(std::move(starter)) : nullptr;
}

void start_usage_upload() {
  std::function<void()> starter;
  {
    // Copies the function under the lock and calls it after release, so a starter may itself
    // replace the starter without a deadlock.
    std::lock_guard lock(starter_mutex);
    if (upload_starter) starter = *upload_starter;
  }
  if (starter) starter();
}

void record_event(std::string_view event, const json::Value& props,
                  const EventLogOptions& options) {
  json::Value line = json::Value::object();
  line["event"] = scrub_event_text(event);
  line["app_version"] = options.app_version;
  line["os"] = std::string(usage_event_os());
  line["arch"] = std::string(usage_event_arch());
  if (props.is_object()) {
    // Copied after the fixed fields, so a property with the same name replaces one of them.
    for (auto it = props.begin(); it != props.end(); ++it) line[it.key()] = it.value();
  }
  // Runs on the merged object, so the properties are scrubbed along with the fixed fields.
  scrub_value(line);
  auto log = options.folder ? events_log_path(*options.folder) : events_log_path();
  if (!log) return;
  json::Writer w;
  w.value(line);
  append_event_line(*log, w.text());
  start_usage_upload();
}

// Records the panic first, then passes it to the hook that was there before. The shared pointer
// exists before the swap so that the new hook can hold the old one, which is known only once
// set_panic_hook returns. Install it once: a second call would chain two recorders and log each
// panic twice.
void install_crash_hook(EventLogOptions options) {
  auto previous = std::make_shared<PanicHook>();
  *previous = set_panic_hook([options = std::move(options), previous](
                                 std::string_view message, std::string_view file, unsigned line) {
    // A panic while recording a panic must not loop.
    if (!in_crash_hook) {
      in_crash_hook = true;
      json::Value props = json::Value::object();
      props["message"] = std::string(message);
      props["location"] = std::string(file) + ":" + std::to_string(line);
      record_event("crash", props, options);
      in_crash_hook = false;
    }
    if (*previous) (*previous)(message, file, line);
  });
}

Result<fs::path> ensure_event_log(const std::optional<fs::path>& folder) {
  auto log = folder ? events_log_path(*folder) : events_log_path();
  if (!log) return log;
  struct stat st{};
  if (::stat(log->c_str(), &st) != 0) {
    // Opened without truncation, so lines that another recorder adds after the stat call are kept.
    UniqueFd fd(::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail("Failed to create log: " + last_os_error());
  }
  return log;
}

// Moves the cursor to the end of the log: with 1200 bytes there, the next upload starts at byte
// 1200. A log that does not exist yet counts as size 0.
void mark_log_sent(const fs::path& log_folder) {
  auto log = events_log_path(log_folder);
  if (!log) return;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(*log, ec);
  if (ec) size = 0;
  write_upload_cursor(log_folder, size);
}

void mark_log_sent() {
  auto folder = event_log_folder();
  if (!folder) return;
  mark_log_sent(*folder);
}

// Removes login details from URLs inside free text and keeps the rest, apart from replacing
// invalid UTF-8.
std::string scrub_event_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t host = scheme_end + 3;
    std::size_t end = host;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           kCWhitespace.find(text[end]) == std::string_view::npos && text[end] != '"' &&
           text[end] != '\'')
      ++end;
    std::size_t at = text.substr(host, end - host).rfind('@');
    out.append(text.substr(pos, host - pos));
    if (at != std::string_view::npos) host += at + 1;
    out.append(text.substr(host, end - host));
    pos = end;
  }
  out.append(text.substr(pos));
  // One stray byte would make the whole log unreadable for uploads until it rotates.
  return utf8_lossy(out);
}

}  // namespace vexmora
