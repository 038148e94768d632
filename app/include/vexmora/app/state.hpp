#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vexmora/records/value.hpp"

namespace vexmora::app {

// A download or flash job as a page loaded while it runs needs to see it: what it was asked, how
// far it got and how it ended. Its page may have ended meanwhile (its web process gone).
struct WatchedJob {
  std::string job_id;
  std::string args;                     // the command's arguments (JSON text), secrets left out
  std::string progress = "null";        // its last progress payload
  std::optional<std::string> result{};  // its answer (JSON text) once it succeeded
  std::optional<std::string> error{};   // its error text once it failed
  // The page that started it ended before the job did: its end goes to the next page.
  bool orphaned = false;
  bool ended() const { return result.has_value() || error.has_value(); }
};

// The write a page runs, from its first step until the page has shown its end: what the page
// loaded after that one ended needs to go on with it. It holds the whole request, secrets
// included, as the page had it; it stays in this process and goes only to the next page.
struct WriteRecord {
  std::string job_id;
  json::Value record;
  // Its page ended; the next page takes it up by keeping a record of its own.
  bool orphaned = false;
};

// The latest download and the latest flash job. Only one flash runs at a time; a download that
// starts while another runs is not watched.
struct JobWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WatchedJob> download, flash;
  std::optional<WriteRecord> write;
  // How many pages have ended: a page's wait for a job ends with it, and leaves the job's end to
  // the page after it.
  std::uint64_t pages_ended = 0;
};

// The two cancellation flags of the download and flash jobs; a job keeps its own reference to
// each flag it polls. Beside them, the jobs a reloaded page picks up again.
struct FlasherState {
  std::shared_ptr<std::atomic<bool>> cancel_download = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_flash = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<JobWatch> jobs = std::make_shared<JobWatch>();
};

struct CloudSession {
  std::string token;
  std::string email;
};

// The signed-in cloud session.
struct CloudState {
  std::mutex mutex;
  std::optional<CloudSession> session;
};

// Device URLs being backed up.
struct InFlight {
  std::mutex mutex;
  std::set<std::string> urls;
};

// Whether a tray icon exists.
struct Tray {
  std::atomic<bool> exists{false};
};

// Debug requests waiting for the page's reply (JSON text), by request id.
struct Pending {
  std::atomic<std::uint64_t> counter{0};
  std::mutex mutex;
  std::map<std::uint64_t, std::promise<std::string>> waiting;
};

}  // namespace vexmora::app
