#include "vexmora/app/debug_api.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::app {

namespace {

constexpr const char* kGuardHeader = "x-vexmora-flasher-debug";
constexpr const char* kGuardReason =
    "Send the header X-Vexmora-Flasher-Debug: 1 with every request.";
constexpr const char* kBadBody = "The body must be a JSON object such as {\"action\":\"state\"}.";
constexpr const char* kNoWrite =
    "Writing a card over the debug API needs VEXMORA_FLASHER_DEBUG_ALLOW_WRITE=1 in the app's "
    "environment.";
constexpr const char* kNoAnswer = "The Flasher window did not answer in time.";
constexpr const char* kBodyRefused = "Failed to buffer the request body";
constexpr std::uint64_t kDefaultTail = 20;

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"GET", "/health"}, {"GET", "/state"},  {"POST", "/action"},
    {"GET", "/disks"},  {"GET", "/events"},
};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

DebugResponse plain(int status, std::string text) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(text)};
}

std::string compact(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return w.take();
}

const Route* find_path(std::string_view path) {
  for (const auto& route : kRoutes)
    if (path == route.path) return &route;
  return nullptr;
}

bool method_fits(const Route& route, std::string_view method) {
  // The server answers HEAD from the GET handler.
  return method == route.method || (method == "HEAD" && std::string_view(route.method) == "GET");
}

std::optional<DebugResponse> require_debug_header(const DebugRequest& head) {
  auto guard = head.header(kGuardHeader);
  if (guard && *guard == "1") return std::nullopt;
  return error_reply(403, kGuardReason);
}

std::optional<DebugResponse> require_local_host(const DebugRequest& head, std::uint16_t port) {
  auto host = head.header("host");
  auto suffix = ":" + std::to_string(port);
  if (host) {
    for (std::string_view name : {"127.0.0.1", "localhost"})
      if (equals_ignoring_case(*host, std::string(name) + suffix)) return std::nullopt;
  }
  return error_reply(403,
                     fmt::format("The Host header must be 127.0.0.1:{0} or localhost:{0}.", port));
}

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

// The non-blank lines of the log, "\r\n" read as "\n", not trimmed.
std::vector<std::string_view> kept_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split_lines(text)) {
    if (!trim_unicode_whitespace(line).empty()) lines.push_back(line);
  }
  return lines;
}

DebugResponse events_answer(const DebugRequest& request, const DebugServices& services) {
  std::uint64_t tail = kDefaultTail;
  bool seen = false;
  for (const auto& [key, value] : request.query) {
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
  std::string_view text = json::as_text(*bytes);
  if (!is_valid_utf8(text)) return error_reply(404, "stream did not contain valid UTF-8");
  auto lines = kept_lines(text);
  auto first = lines.size() > tail ? lines.size() - static_cast<std::size_t>(tail) : 0;
  json::Value reply = json::Value::array();
  for (auto i = first; i < lines.size(); ++i) {
    auto parsed = json::parse(lines[i]);
    if (parsed) {
      reply.push_back(std::move(*parsed));
    } else {
      json::Value raw = json::Value::object();
      raw["raw"] = std::string(lines[i]);
      reply.push_back(std::move(raw));
    }
  }
  return json_reply(reply);
}

DebugResponse action_answer(const DebugRequest& request, const DebugServices& services) {
  auto value = json::parse(request.body);
  if (!value) return error_reply(400, kBadBody);
  if (value->is_object()) {
    auto action = value->find("action");
    if (action != value->end() && action->is_string() && *action == "flash" && !debug_allow_write())
      return error_reply(403, kNoWrite);
  }
  return services.forward(*value);
}

// httplib reports a failed bind without its cause; a plain bind of the same address tells it.
std::string bind_failure_text(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text = "the address could not be bound";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) text = last_os_error();
  ::close(fd);
  return text;
}

DebugRequest from_httplib(const httplib::Request& req, bool with_body) {
  DebugRequest out{.method = req.method, .path = req.path};
  for (const auto& header : req.headers) out.headers.emplace_back(header.first, header.second);
  for (const auto& param : req.params) out.query.emplace_back(param.first, param.second);
  if (with_body) out.body = req.body;
  return out;
}

void to_httplib(const DebugResponse& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!answer.content_type.empty())
    res.set_content(answer.body, answer.content_type.c_str());
  else
    res.body = answer.body;
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> decide_debug_port(const std::vector<std::string>& args,
                                               const std::optional<std::string>& env) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--debug-port") continue;
    if (auto port = parse_port_text(args[i + 1])) return port;
    break;
  }
  if (env && is_valid_utf8(*env)) return parse_port_text(*env);
  return std::nullopt;
}

bool debug_allow_write() {
  const char* value = std::getenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> DebugRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name)) return value;
  return std::nullopt;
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
  return error_reply(status, std::string(reason));
}

DebugResponse json_reply(const json::Value& value) {
  return {.status = 200, .content_type = "application/json", .body = compact(value)};
}

std::optional<DebugResponse> screen_debug_request(const DebugRequest& head, std::uint16_t port) {
  if (auto refused = require_debug_header(head)) return refused;
  if (auto refused = require_local_host(head, port)) return refused;
  if (const Route* route = find_path(head.path); route && !method_fits(*route, head.method)) {
    DebugResponse refused{.status = 405};
    refused.headers.emplace_back("Allow",
                                 std::string_view(route->method) == "GET" ? "GET,HEAD" : "POST");
    return refused;
  }
  // The server does not hold a chunked body to its size limit, so it is not read at all.
  if (head.header("transfer-encoding"))
    return plain(
        400, std::string(kBodyRefused) + ": chunked bodies are not accepted, send Content-Length");
  if (auto length = head.header("content-length")) {
    if (!all_digits(*length))
      return plain(400, std::string(kBodyRefused) + ": invalid Content-Length");
    auto size = parse_unsigned(*length, UINT64_MAX);
    if (!size || *size > kDebugBodyLimit)
      return plain(413, std::string(kBodyRefused) + ": length limit exceeded");
  }
  return std::nullopt;
}

DebugResponse route_debug_request(const DebugRequest& request, const DebugServices& services) {
  const Route* route = find_path(request.path);
  if (!route) return {.status = 404};
  std::string_view path = route->path;
  if (path == "/health") return health_answer(services);
  if (path == "/state") return services.forward(json::Value{{"action", "state"}});
  if (path == "/action") return action_answer(request, services);
  if (path == "/disks") return disks_answer(services);
  return events_answer(request, services);
}

DebugResponse answer_debug_request(const DebugRequest& request, std::uint16_t port,
                                   const DebugServices& services) {
  if (auto refused = screen_debug_request(request, port)) return std::move(*refused);
  return route_debug_request(request, services);
}

std::optional<std::promise<std::string>> take_pending(Pending& pending, std::uint64_t id) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  if (it == pending.waiting.end()) return std::nullopt;
  auto sender = std::move(it->second);
  pending.waiting.erase(it);
  return sender;
}

DebugResponse forward_to_window(Pending& pending, const DebugEmit& emit, const json::Value& request,
                                std::chrono::milliseconds limit) {
  std::uint64_t id = pending.counter.fetch_add(1);
  std::future<std::string> answer;
  {
    std::promise<std::string> sender;
    answer = sender.get_future();
    std::lock_guard lock(pending.mutex);
    pending.waiting.emplace(id, std::move(sender));
  }
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.u64(id);
  w.key("request");
  w.value(request);
  w.end_object();
  if (auto sent = emit("debug://request", w.take()); !sent) {
    take_pending(pending, id);
    return error_reply(500, sent.error());
  }
  auto delivered = [&]() -> std::optional<std::string> {
    if (!answer.valid() || answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the channel closed without an answer
    }
  };
  answer.wait_for(limit);
  if (auto text = delivered())
    return {.status = 200, .content_type = "application/json", .body = *text};
  // An answer taken out just before the entry is removed here has been sent by now.
  take_pending(pending, id);
  if (auto text = delivered())
    return {.status = 200, .content_type = "application/json", .body = *text};
  return error_reply(504, kNoAnswer);
}

struct DebugServer::Impl {
  DebugServices services;
  std::uint16_t port = 0;
  httplib::Server server;
};

DebugServer::DebugServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebugServer::~DebugServer() = default;

Result<std::unique_ptr<DebugServer>> DebugServer::bind(DebugServices services, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->services = std::move(services);
  Impl* self = impl.get();
  auto& server = impl->server;
  // Forwarded requests wait for the page; let many wait at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_payload_max_length(kDebugBodyLimit);
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    auto refused = screen_debug_request(from_httplib(req, false), self->port);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    to_httplib(*refused, res);
    // The body is left unread, so the connection cannot carry another request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    to_httplib(route_debug_request(from_httplib(req, true), self->services), res);
  };
  for (const auto& route : kRoutes) {
    if (std::string_view(route.method) == "GET")
      server.Get(route.path, handler);
    else
      server.Post(route.path, handler);
  }
  if (port == 0) {
    int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0)
      return fail(fmt::format("debug api cannot listen on 127.0.0.1:{}: {}", port,
                              bind_failure_text(port)));
    impl->port = static_cast<std::uint16_t>(bound);
  } else {
    if (!server.bind_to_port("127.0.0.1", port))
      return fail(fmt::format("debug api cannot listen on 127.0.0.1:{}: {}", port,
                              bind_failure_text(port)));
    impl->port = port;
  }
  return std::unique_ptr<DebugServer>(new DebugServer(std::move(impl)));
}

std::uint16_t DebugServer::port() const {
  return impl_->port;
}

Status DebugServer::serve() {
  errno = 0;
  if (impl_->server.listen_after_bind()) return {};
  int code = errno;
  return fail(code != 0 ? os_error_text(code) : std::string("the listener closed"));
}

bool DebugServer::running() const {
  return impl_->server.is_running();
}

void DebugServer::stop() {
  impl_->server.stop();
}

DebugServices app_debug_services(desktop::AppHandle app) {
  return {
      .forward =
          [app](const json::Value& request) {
            auto emit = [app](std::string event, std::string payload) -> Status {
              app.emit(std::move(event), std::move(payload));
              return {};
            };
            return forward_to_window(app.state<Pending>(), emit, request);
          },
      .list_targets = [] { return vexmora::list_targets(); },
      .events_log_path = [] { return events_log_path(); },
      .version = app.package_info().version.to_string(),
  };
}

void serve_debug_api(desktop::AppHandle app, std::uint16_t port) {
  auto server = DebugServer::bind(app_debug_services(app), port);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return;
  }
  if (auto served = (*server)->serve(); !served)
    std::fprintf(stderr, "debug api stopped: %s\n", served.error().c_str());
}

}  // namespace vexmora::app
