#include "vexmora/app/debug_api.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "diagnostics/debug_internal.hpp"
#include "vexmora/app/services.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/net/http_server.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::app {

namespace {

constexpr const char* kBadBody = "The body must be a JSON object such as {\"action\":\"state\"}.";
constexpr const char* kNoWrite =
    "Writing a card over the debug API needs VEXMORA_FLASHER_DEBUG_ALLOW_WRITE=1 in the app's "
    "environment.";
// GET /state forwards this text, so it asks the page the same thing as a POST /action with this
// body.
constexpr const char* kStateRequest = R"({"action":"state"})";
// How many log entries /events returns when the query has no tail.
constexpr std::uint64_t kDefaultTail = 20;

struct Route {
  const char* method;
  const char* path;
};
// find_path searches this list and DebugServer::bind registers from it. A path added here also
// needs a branch in route_debug_request, where whatever matches no branch is answered as /events.
constexpr Route kRoutes[] = {
    {"GET", "/health"}, {"GET", "/state"},  {"POST", "/action"},
    {"GET", "/disks"},  {"GET", "/events"},
};

// Digits with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // With a max of 65535, "+8080" gives 8080, while 65536 parses and is then refused by the
  // comparison.
  auto value = parse_decimal(text, LeadingPlus::allowed);
  if (!value || *value > max) return std::nullopt;
  return value;
}

DebugResponse plain(int status, std::string text) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(text)};
}

// Paths are compared exactly, so /health/ finds no route and ends as a 404 without a body.
const Route* find_path(std::string_view path) {
  for (const auto& route : kRoutes)
    if (path == route.path) return &route;
  return nullptr;
}

// Does not consult page_refusal, so it can answer while /state is being refused.
DebugResponse health_answer(const DebugServices& services) {
  json::Value reply = json::Value::object();
  reply["allowWrite"] = debug_allow_write();
  reply["app"] = "vexmora-flasher";
  reply["version"] = services.version;
  return json_reply(reply);
}

DebugResponse disks_answer(const DebugServices& services) {
  auto targets = services.list_targets();
  if (!targets) return error_reply(500, targets.error());
  return json_reply(records::disk_list_value(*targets));
}

// Returns the last tail entries of the event log in file order, one array element for each
// non-blank line. The query is checked before the log is opened, so a bad tail gives 400 even when
// there is no log to read.
DebugResponse events_answer(const DebugRequest& request, const DebugServices& services) {
  std::uint64_t tail = kDefaultTail;
  bool seen = false;
  for (const auto& [key, value] : request.query) {
    // Other keys are ignored, but a second tail is an error and does not replace the first.
    if (key != "tail") continue;
    if (seen) return plain(400, "Failed to deserialize query string: duplicate field `tail`");
    seen = true;
    auto parsed = parse_unsigned(value, UINT64_MAX);
    if (!parsed)
      return plain(400,
                   "Failed to deserialize query string: tail must be an unsigned 64-bit integer");
    tail = *parsed;
  }
  auto path = services.events_log_path();
  if (!path) return error_reply(404, path.error());
  auto bytes = read_file_bytes(*path);
  if (!bytes) return error_reply(404, bytes.error());
  // This view and the ones collected in lines point into bytes, which must stay alive and
  // unchanged until the reply is built.
  std::string_view text = json::as_text(*bytes);
  if (!is_valid_utf8(text)) return error_reply(404, "stream did not contain valid UTF-8");
  // The non-blank lines, "\r\n" read as "\n", not trimmed.
  std::vector<std::string_view> lines;
  for (auto line : split_lines(text))
    if (!trim_unicode_whitespace(line).empty()) lines.push_back(line);
  // Comparing before subtracting keeps the unsigned difference from wrapping: 50 lines with a tail
  // of 20 start at 30, 5 lines start at 0. The cast loses nothing, since tail is below
  // lines.size() in that branch. A tail of 0 starts past the last line and gives an empty array.
  auto first = lines.size() > tail ? lines.size() - static_cast<std::size_t>(tail) : 0;
  json::Value reply = json::Value::array();
  for (auto i = first; i < lines.size(); ++i) {
    auto parsed = json::parse(lines[i]);
    if (parsed) {
      reply.push_back(std::move(*parsed));
    } else {
      // A line that does not parse is kept as text under raw, so one broken line does not cost the
      // reader the rest. It still counts towards tail.
      json::Value raw = json::Value::object();
      raw["raw"] = std::string(lines[i]);
      reply.push_back(std::move(raw));
    }
  }
  return json_reply(reply);
}

// The order of the checks decides which refusal the client sees: an unreadable body first, then a
// flash without write permission, then whatever page_refusal reports.
DebugResponse action_answer(const DebugRequest& request, const DebugServices& services) {
  auto value = json::parse(request.body);
  if (!value) return error_reply(400, kBadBody);
  if (value->is_object()) {
    auto action = value->find("action");
    if (action != value->end() && action->is_string() && *action == "flash" && !debug_allow_write())
      return error_reply(403, kNoWrite);
  }
  if (auto refused = page_refusal(services)) return *refused;
  // The text as sent: the page applies the members of "set" in the order they were written.
  return services.forward(std::string(trim(request.body, kJsonWhitespace)));
}

DebugRequest debug_request(const http::ServerRequest& request) {
  return {.method = request.method,
          .path = request.path,
          .headers = request.headers,
          .query = http::decode_query(request.query),
          .body = request.body};
}

// An empty content type adds no header, as with the 404 for an unknown path.
http::ServerResponse server_response(DebugResponse answer) {
  http::ServerResponse response{.status = answer.status, .body = std::move(answer.body)};
  if (!answer.content_type.empty())
    response.headers.emplace_back("Content-Type", std::move(answer.content_type));
  for (auto& header : answer.headers) response.headers.push_back(std::move(header));
  return response;
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The command line goes before the environment, and the first --debug-port decides. "--debug-port
// 9000" gives 9000 whatever env holds; "--debug-port abc" leaves the loop and env is tried; if env
// is unreadable too, there is no port.
std::optional<std::uint16_t> decide_debug_port(const std::vector<std::string>& args,
                                               const std::optional<std::string>& env) {
  // Stopping one short of the end skips a flag in last place, which has no value after it. Writing
  // i + 1 < size also keeps an empty list from wrapping, as size - 1 would.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--debug-port") continue;
    if (auto port = parse_port_text(args[i + 1])) return port;
    break;
  }
  if (env && is_valid_utf8(*env)) return parse_port_text(*env);
  return std::nullopt;
}

// Reads the environment on each call. The text has to be exactly 1; unset, empty or "true" all
// mean no.
bool debug_allow_write() {
  const char* value = std::getenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> DebugRequest::header(std::string_view name) const {
  return http::field(headers, name);
}

DebugResponse error_reply(int status, std::string reason) {
  json::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(false);
  w.key("reason");
  w.string(reason);
  w.end_object();
  return {.status = status, .content_type = "application/json", .body = w.take()};
}

DebugResponse error_reply(int status, const char* reason) {
  // The explicit std::string selects the other overload; passing reason as it is would call this
  // function again without end.
  return error_reply(status, std::string(reason));
}

DebugResponse json_reply(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return {.status = 200, .content_type = "application/json", .body = w.take()};
}

// Picks the answer by path alone. The method is not compared here but given to the router in bind,
// so a direct caller gets the same answer for GET and POST.
DebugResponse route_debug_request(const DebugRequest& request, const DebugServices& services) {
  const Route* route = find_path(request.path);
  if (!route) return {.status = 404};
  std::string_view path = route->path;
  if (path == "/health") return health_answer(services);
  if (path == "/state") {
    if (auto refused = page_refusal(services)) return *refused;
    return services.forward(kStateRequest);
  }
  if (path == "/action") return action_answer(request, services);
  if (path == "/disks") return disks_answer(services);
  return events_answer(request, services);
}

// The callbacks made in bind hold a raw pointer to this object, which keeps its address when the
// owning unique_ptr moves. server is declared last and so destroyed first, before the services its
// handlers use.
struct DebugServer::Impl {
  DebugServices services;
  std::uint16_t port = 0;
  std::unique_ptr<http::HttpServer> server;
};

DebugServer::DebugServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting through unique_ptr needs the complete Impl.
DebugServer::~DebugServer() = default;

Result<std::unique_ptr<DebugServer>> DebugServer::bind(DebugServices services, std::uint16_t port,
                                                       DebugServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->services = std::move(services);
  Impl* state = impl.get();
  http::ServerOptions options{
      .address = "127.0.0.1",
      .port = port,
      .limits = {.body_bytes = kDebugBodyLimit,
                 .request_deadline = limits.read_deadline,
                 .connections_per_client = limits.connections_per_client},
      // Every answer closes its connection: nothing is left to hold a place while idle.
      .keep_alive = false,
      .admit = [](int fd) -> std::optional<http::ServerResponse> {
        // Only the descriptor is given, so this decision rests on who holds the other end and not
        // on anything the client wrote.
        if (auto refused = require_own_peer(fd)) return server_response(*refused);
        return std::nullopt;
      },
      .screen = [state](const http::ServerRequest& head) -> std::optional<http::ServerResponse> {
        // Only the head has come: no body yet, and the routes' query is not needed here.
        DebugRequest request{.method = head.method,
                             .path = head.path,
                             .headers = head.headers,
                             .query = {},
                             .body = {}};
        if (auto refused = screen_debug_head(request, state->port))
          return server_response(*refused);
        return std::nullopt;
      },
      .name = "debug-api",
  };
  auto bound = http::HttpServer::bind(std::move(options));
  if (!bound)
    return fail(fmt::format("debug api cannot listen on 127.0.0.1:{}: {}", port, bound.error()));
  impl->server = std::move(*bound);
  // Read back from the server, since asking for port 0 lets the system choose one. The screen
  // callback compares the Host header with this value, so it must be set before serve() runs.
  impl->port = impl->server->port();
  for (const auto& route : kRoutes) {
    impl->server->router().route(
        route.method, route.path, [state](const http::ServerRequest& request, http::Exchange& ex) {
          ex.answer(server_response(route_debug_request(debug_request(request), state->services)));
        });
  }
  return std::unique_ptr<DebugServer>(new DebugServer(std::move(impl)));
}

std::uint16_t DebugServer::port() const {
  return impl_->port;
}

Status DebugServer::serve() {
  return impl_->server->serve();
}

bool DebugServer::running() const {
  return impl_->server->running();
}

void DebugServer::stop() {
  impl_->server->stop();
}

// The callbacks that need the app hold their own copy of the handle, so they do not depend on the
// caller's. version is read once here, while the callbacks ask again on each call.
DebugServices app_debug_services(desktop::AppHandle app) {
  return {
      .forward =
          [app](std::string request_json) {
            auto emit = [app](std::string event, std::string payload) -> Status {
              app.emit(std::move(event), std::move(payload));
              return {};
            };
            return forward_to_window(app.state<Pending>(), emit, request_json);
          },
      .page_ready =
          [app] {
            // One listening window is enough, whichever it is.
            for (const auto& window : app.windows())
              if (window.listens_to("debug://request")) return true;
            return false;
          },
      .page_given_up =
          [app] {
            auto main = app.get_window("main");
            // Without a main window the page does not count as given up.
            return main && main->page_given_up();
          },
      .given_up_notice =
          [app] { return commands::given_up_notice(*app.state<FlasherState>().jobs); },
      .list_targets = [] { return vexmora::list_targets(); },
      .events_log_path = [] { return events_log_path(); },
      .version = app.package_info().version.to_string(),
  };
}

// Blocks in serve(), with the server owned by this frame. A failure to bind or serve is printed
// and ends just this function, so the app goes on without the debug interface.
void serve_debug_api(desktop::AppHandle app, std::uint16_t port) {
  auto server = DebugServer::bind(app_debug_services(app), port);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return;
  }
  if (auto served = (*server)->serve(); !served)
    std::fprintf(stderr, "debug api stopped: %s\n", served.error().c_str());
}

// Starts nothing when neither the arguments nor the environment give a usable port.
void start_debug_api(desktop::AppHandle app) {
  std::optional<std::string> env;
  if (const char* value = std::getenv("VEXMORA_FLASHER_DEBUG_PORT")) env = value;
  auto port = decide_debug_port(app.args(), env);
  if (!port) return;
  auto task = app.spawn([app, port = *port] { serve_debug_api(app, port); }, {.name = "debug-api"});
}

}  // namespace vexmora::app
