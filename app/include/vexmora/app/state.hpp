#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vexmora::app {

// The two cancellation flags of the download and flash jobs; a job keeps its own reference to
// each flag it polls.
struct FlasherState {
  std::shared_ptr<std::atomic<bool>> cancel_download = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_flash = std::make_shared<std::atomic<bool>>(false);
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
