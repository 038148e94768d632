#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmora/app/state.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/records/target.hpp"
#include "vexmora/records/value.hpp"

// The local debug interface: a test harness on this computer reads the application's state and
// drives its page over HTTP on 127.0.0.1.
namespace vexmora::app {

inline constexpr std::size_t kDebugBodyLimit = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDebugReplyLimit{10'000};

// An optional "+", then ASCII digits only, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The value of the first "--debug-port" (paired with the argument after it) when that is a port
// text, else the environment's port text, else none. `env` is VEXMORA_FLASHER_DEBUG_PORT.
std::optional<std::uint16_t> decide_debug_port(const std::vector<std::string>& args,
                                               const std::optional<std::string>& env);

// VEXMORA_FLASHER_DEBUG_ALLOW_WRITE is exactly "1"; read afresh at every call.
bool debug_allow_write();

struct DebugRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::string body;

  // The first header of that name (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct DebugResponse {
  int status = 200;
  std::string content_type{};  // none when empty
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// {"ok":false,"reason":...} as application/json.
DebugResponse error_reply(int status, std::string reason);
DebugResponse error_reply(int status, const char* reason);
// A 200 application/json answer with the value written compactly, members in name order.
DebugResponse json_reply(const json::Value& value);

// What the routes need of the application.
struct DebugServices {
  // Hands a request (one JSON value, as text) to the page and gives the page's answer (or the
  // refusal).
  std::function<DebugResponse(std::string request_json)> forward;
  // Whether the page listens for forwarded requests; until then "/state" and "/action" are refused
  // at once (503). Unset: always.
  std::function<bool()> page_ready;
  // Whether the window gave up its page for a notice (it ended twice in a short while): no page
  // listens until the user loads it again, so the refusal says that instead. Unset: never.
  std::function<bool()> page_given_up;
  // What the window's notice says meanwhile, which the refusal gives as its reason. Unset: a
  // plain reason.
  std::function<std::string()> given_up_notice;
  std::function<Result<std::vector<records::DiskInfo>>()> list_targets;
  std::function<Result<std::filesystem::path>()> events_log_path;
  std::string version;
};

// Whether a connection whose other end `owner` holds (or the failure to find its owner) is
// served by a debug interface that `self` runs: only for that user and root, who can reach the
// process anyway. Otherwise a 403 with the reason, for every request it carries.
std::optional<DebugResponse> require_own_user(const Result<uid_t>& owner, uid_t self);

// The route's answer for a request that passed the guard header and the Host check (only
// 127.0.0.1:<port> or localhost:<port>, without the port when it is 80; against DNS rebinding);
// 404 for a path not in the table.
DebugResponse route_debug_request(const DebugRequest& request, const DebugServices& services);

// Removes the waiting request `id` and gives its channel, if it is still there.
std::optional<std::promise<std::string>> take_pending(Pending& pending, std::uint64_t id);

// Every request waiting for the page is answered 503 at once: the page ended and no answer comes.
void release_pending(Pending& pending);

// The page's answer to the forwarded request `id` (the "debug_reply" command), as JSON text;
// dropped when nothing waits for that id any more.
void debug_reply(std::uint64_t id, json::Value result, Pending& pending);

using DebugEmit = std::function<Status(std::string event, std::string payload)>;

// Emits "debug://request" with a fresh id and the request text unchanged, and waits up to `limit`
// for the page's answer (debug_reply): 200 with the answer, 500 when emitting fails, 503 when the
// page ended meanwhile (release_pending), 504 without an answer.
DebugResponse forward_to_window(Pending& pending, const DebugEmit& emit,
                                std::string_view request_json,
                                std::chrono::milliseconds limit = kDebugReplyLimit);

// What keeps slow or idle clients from locking the interface out.
struct DebugServerLimits {
  // A request's head and body must have arrived by then, counted from the connection's opening:
  // one that sent part of its request gets 408, one that sent nothing is closed unanswered.
  std::chrono::milliseconds read_deadline{5'000};
  // Connections open at once from one address (every local client shares 127.0.0.1). Past it, a
  // new connection takes the place of the one that has waited longest without a whole request;
  // when all are busy answering, it is closed unanswered.
  std::size_t connections_per_client = 64;
};

// The listener on 127.0.0.1 and its router, on the shared HTTP server: a task per connection, so
// requests that wait for the page never hold up "/health". Every answer closes its connection.
// A connection from another user's process is refused (require_own_user) before its request is
// looked at: the guard header and the Host check keep out web pages, not other local users.
class DebugServer {
 public:
  // Port 0 lets the system choose. Failure: "debug api cannot listen on 127.0.0.1:{port}: {cause}".
  static Result<std::unique_ptr<DebugServer>> bind(DebugServices services, std::uint16_t port,
                                                   DebugServerLimits limits = {});
  ~DebugServer();

  std::uint16_t port() const;
  // Serves until stop(); an error when serving ended on its own.
  Status serve();
  bool running() const;
  void stop();

  struct Impl;

 private:
  explicit DebugServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The routes' view of the running application: the page through `Pending` and events, the
// target list, the event log and the compiled-in version.
DebugServices app_debug_services(desktop::AppHandle app);

// The server task: binds, serves for the life of the process, and reports on standard error
// only when it cannot listen or serving ends.
void serve_debug_api(desktop::AppHandle app, std::uint16_t port);

}  // namespace vexmora::app
