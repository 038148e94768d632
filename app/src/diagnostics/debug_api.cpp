#include "vexmora/app/debug_api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vexmora/app/services.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/net/http.hpp"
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
constexpr const char* kPageLoading =
    "The Flasher window is still loading its page; try again in a moment.";
constexpr const char* kStateRequest = R"({"action":"state"})";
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
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (equals_ignoring_case(*host, std::string(name) + suffix)) return std::nullopt;
      // Clients leave out the default port of http.
      if (port == 80 && equals_ignoring_case(*host, name)) return std::nullopt;
    }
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

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_json_space(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text;
}

bool page_loading(const DebugServices& services) {
  return services.page_ready && !services.page_ready();
}

DebugResponse action_answer(const DebugRequest& request, const DebugServices& services) {
  auto value = json::parse(request.body);
  if (!value) return error_reply(400, kBadBody);
  if (value->is_object()) {
    auto action = value->find("action");
    if (action != value->end() && action->is_string() && *action == "flash" && !debug_allow_write())
      return error_reply(403, kNoWrite);
  }
  if (page_loading(services)) return error_reply(503, kPageLoading);
  // The text as sent: the page applies the members of "set" in the order they were written.
  return services.forward(std::string(trim_json_space(request.body)));
}

using Clock = std::chrono::steady_clock;

// Forwarded requests wait for the page; let many wait at once. One more worker serves only
// "/health" and refusals, so a busy page never hides whether the app is alive.
constexpr std::size_t kGeneralWorkers = 31;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr int kSendTimeoutSeconds = 5;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request line and headers (without the blank line); nothing when they are not HTTP/1.x.
std::optional<DebugRequest> parse_head(std::string_view head) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  auto version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  DebugRequest request{.method = std::string(line.substr(0, first))};
  std::string_view target = line.substr(first + 1, last - first - 1);
  if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos)
    return std::nullopt;
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      request.query.emplace_back(
          percent_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
  }
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    auto name = header.substr(0, colon);
    for (char c : name)
      if (c <= ' ' || c >= 0x7f) return std::nullopt;
    request.headers.emplace_back(std::string(name),
                                 std::string(trim_blanks(header.substr(colon + 1))));
  }
  return request;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string response_text(const DebugResponse& answer, bool with_body) {
  std::string_view phrase = http::reason_phrase(answer.status);
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", answer.status,
                                 phrase.empty() ? std::string_view("Unknown") : phrase);
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size());
  if (with_body) text += answer.body;
  return text;
}

// One connection while its request is read, on the reading thread.
struct Reading {
  int fd = -1;
  std::string peer;
  Clock::time_point deadline;
  std::string data;
  std::optional<DebugRequest> head;
  std::size_t body_start = 0;
  std::size_t body_length = 0;
};

// A connection whose request is read (or refused), for a worker.
struct Job {
  int fd = -1;
  std::string peer;
  std::optional<DebugRequest> request;  // none: `refused` is the answer
  DebugResponse refused;
  bool head_only = false;
  bool unread_body = false;  // the client may still be sending what was not read
};

class JobQueue {
 public:
  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::deque<Job> drain() {
    std::lock_guard lock(mu_);
    return std::exchange(jobs_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

std::string peer_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

struct DebugServer::Impl {
  DebugServices services;
  DebugServerLimits limits;
  std::uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  std::mutex peers_mu;
  std::map<std::string, std::size_t> open_per_peer;
  JobQueue general;
  JobQueue quick;

  ~Impl() {
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  bool admit(const std::string& peer) {
    std::lock_guard lock(peers_mu);
    auto& open = open_per_peer[peer];
    if (open >= limits.connections_per_client) return false;
    ++open;
    return true;
  }
  void release(int fd, const std::string& peer) {
    ::close(fd);
    std::lock_guard lock(peers_mu);
    if (auto it = open_per_peer.find(peer); it != open_per_peer.end() && --it->second == 0)
      open_per_peer.erase(it);
  }

  void answer(Job job) {
    DebugResponse response =
        job.request ? route_debug_request(*job.request, services) : std::move(job.refused);
    send_all(job.fd, response_text(response, !job.head_only));
    ::shutdown(job.fd, SHUT_WR);
    if (job.unread_body) {
      // Read what the client still sends for a while, so that closing does not reset the
      // connection before it has read the answer.
      std::size_t drained = 0;
      auto until = Clock::now() + std::chrono::milliseconds(500);
      char buffer[16384];
      while (drained < kDebugBodyLimit && Clock::now() < until) {
        pollfd p{.fd = job.fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto n = ::recv(job.fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
    release(job.fd, job.peer);
  }

  void worker(JobQueue& queue) {
    while (auto job = queue.pop()) answer(std::move(*job));
  }

  void hand_over(Reading& r, std::optional<DebugRequest> request, DebugResponse refused,
                 bool unread_body) {
    int flags = ::fcntl(r.fd, F_GETFL);
    ::fcntl(r.fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{.tv_sec = kSendTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(r.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Job job{.fd = r.fd,
            .peer = r.peer,
            .request = std::move(request),
            .refused = std::move(refused),
            .head_only = r.head && r.head->method == "HEAD",
            .unread_body = unread_body};
    // Refusals that wait for an unread body to drain would hold up "/health".
    bool quick_lane =
        job.request ? job.request->path == "/health" && job.request->body.empty() : !unread_body;
    (quick_lane ? quick : general).push(std::move(job));
    r.fd = -1;
  }

  // Reads what has arrived; false when the connection is done with here.
  bool advance(Reading& r) {
    char buffer[65536];
    for (;;) {
      auto n = ::recv(r.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        if (r.head && r.body_length > 0) {
          hand_over(r, std::nullopt,
                    plain(400, std::string(kBodyRefused) + ": the connection closed early"), false);
        }
        return false;
      }
      r.data.append(buffer, static_cast<std::size_t>(n));
      if (!r.head) {
        auto end = r.data.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (r.data.size() > kHeadLimit) {
            hand_over(r, std::nullopt, plain(431, "The request head is too large."), true);
            return false;
          }
          continue;
        }
        auto head = parse_head(std::string_view(r.data).substr(0, end));
        if (!head) {
          hand_over(r, std::nullopt, plain(400, "The request is not HTTP/1.1."), true);
          return false;
        }
        r.head = std::move(*head);
        r.body_start = end + 4;
        if (auto refused = screen_debug_request(*r.head, port)) {
          bool body = r.head->header("content-length") || r.head->header("transfer-encoding");
          hand_over(r, std::nullopt, std::move(*refused), body);
          return false;
        }
        if (auto length = r.head->header("content-length"))
          r.body_length =
              static_cast<std::size_t>(parse_unsigned(*length, kDebugBodyLimit).value_or(0));
        auto expect = r.head->header("expect");
        if (expect && equals_ignoring_case(*expect, "100-continue") &&
            r.data.size() - r.body_start < r.body_length)
          send_all(r.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (r.data.size() - r.body_start >= r.body_length) {
        DebugRequest request = std::move(*r.head);
        request.body = r.data.substr(r.body_start, r.body_length);
        hand_over(r, std::move(request), {}, false);
        return false;
      }
    }
    return true;
  }

  Status serve() {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < kGeneralWorkers; ++i)
      workers.emplace_back([this] { worker(general); });
    workers.emplace_back([this] { worker(quick); });
    std::vector<Reading> reading;
    Status result;
    running = true;
    while (!stopping) {
      std::vector<pollfd> fds{{.fd = listener, .events = POLLIN, .revents = 0},
                              {.fd = wake[0], .events = POLLIN, .revents = 0}};
      auto now = Clock::now();
      int timeout = -1;
      for (const auto& r : reading) {
        fds.push_back({.fd = r.fd, .events = POLLIN, .revents = 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
        left = std::max<std::int64_t>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        result = fail(last_os_error());
        break;
      }
      if (fds[1].revents != 0) break;
      std::vector<Reading> still;
      now = Clock::now();
      for (std::size_t i = 0; i < reading.size(); ++i) {
        auto& r = reading[i];
        bool keep = true;
        if (fds[i + 2].revents != 0) keep = advance(r);
        if (keep && Clock::now() >= r.deadline) {
          // Too slow: answered and closed, so that it holds nothing any longer.
          hand_over(r, std::nullopt, plain(408, "The request did not arrive in time."), false);
          keep = false;
        }
        if (keep) {
          still.push_back(std::move(r));
        } else if (r.fd >= 0) {
          release(r.fd, r.peer);
        }
      }
      reading = std::move(still);
      if (fds[0].revents & POLLIN) {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto peer = peer_address(fd);
          if (!admit(peer)) {
            ::close(fd);
            continue;
          }
          reading.push_back(
              {.fd = fd, .peer = std::move(peer), .deadline = Clock::now() + limits.read_deadline});
        }
      }
    }
    running = false;
    for (auto& r : reading) release(r.fd, r.peer);
    general.close();
    quick.close();
    for (auto& t : workers) t.join();
    return result;
  }
};

namespace {}  // namespace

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
  if (path == "/state") {
    if (page_loading(services)) return error_reply(503, kPageLoading);
    return services.forward(kStateRequest);
  }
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

DebugResponse forward_to_window(Pending& pending, const DebugEmit& emit,
                                std::string_view request_json, std::chrono::milliseconds limit) {
  std::uint64_t id = pending.counter.fetch_add(1);
  std::future<std::string> answer;
  {
    std::promise<std::string> sender;
    answer = sender.get_future();
    std::lock_guard lock(pending.mutex);
    pending.waiting.emplace(id, std::move(sender));
  }
  std::string payload = "{\"id\":" + std::to_string(id) + ",\"request\":";
  payload += request_json;
  payload += '}';
  if (auto sent = emit("debug://request", std::move(payload)); !sent) {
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

DebugServer::DebugServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebugServer::~DebugServer() = default;

Result<std::unique_ptr<DebugServer>> DebugServer::bind(DebugServices services, std::uint16_t port,
                                                       DebugServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->services = std::move(services);
  impl->limits = limits;
  auto failure = [port] {
    return fail(fmt::format("debug api cannot listen on 127.0.0.1:{}: {}", port, last_os_error()));
  };
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return failure();
  int on = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener, SOMAXCONN) != 0)
    return failure();
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failure();
  impl->port = ntohs(addr.sin_port);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return failure();
  return std::unique_ptr<DebugServer>(new DebugServer(std::move(impl)));
}

std::uint16_t DebugServer::port() const {
  return impl_->port;
}

Status DebugServer::serve() {
  return impl_->serve();
}

bool DebugServer::running() const {
  return impl_->running;
}

void DebugServer::stop() {
  impl_->stopping = true;
  char byte = 1;
  // A full pipe already holds a wake-up; only an interrupted write needs another try.
  while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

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
            for (const auto& window : app.windows())
              if (window.listens_to("debug://request")) return true;
            return false;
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

void start_debug_api(desktop::AppHandle app) {
  std::optional<std::string> env;
  if (const char* value = std::getenv("VEXMORA_FLASHER_DEBUG_PORT")) env = value;
  auto port = decide_debug_port(app.args(), env);
  if (!port) return;
  auto task = app.spawn([app, port = *port] { serve_debug_api(app, port); }, {.name = "debug-api"});
}

}  // namespace vexmora::app
