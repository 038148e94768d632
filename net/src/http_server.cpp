// The one HTTP/1.1 server: request heads read and checked, routes, answers written, and the
// listener that serves each connection with its limits.
#include "vexmora/net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora::http {

namespace {

using Clock = std::chrono::steady_clock;

// Each refusal that begins with this adds a colon and its own reason, such as ": length limit
// exceeded".
constexpr std::string_view kBodyRefused = "Failed to buffer the request body";
// How long a closing connection reads what its client still sends, so that closing does not
// reset it before the client has read the answer.
constexpr std::chrono::milliseconds kLinger{500};
// This caps the draining at 4 MiB, so a client that sends fast cannot hold the task longer than
// the bytes or kLinger allow, whichever runs out first.
constexpr std::size_t kLingerBytes = 4 << 20;

bool is_tchar(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty text is refused first, because all_of is true for an empty range and would let a
// nameless field or method through.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// The unlimited value is caught before the addition and becomes time_point::max(), which the
// stream's read takes as waiting without end.
Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d) {
  if (d == kNoTimeLimit) return Clock::time_point::max();
  return from + d;
}

ServerResponse plain(int status, std::string text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text)};
}

// Turns a response into one block of bytes and writes it in a single call. A Content-Length or
// Connection field that the handler set itself stands as it is, since both are added only when
// absent. False means that the write failed.
bool write_answer(ByteStream& stream, const ServerResponse& response, bool head_request,
                  bool close) {
  Fields fields = response.headers;
  // Statuses 1xx and 204 go out with neither a Content-Length nor a body.
  bool bodiless_status =
      (response.status >= 100 && response.status < 200) || response.status == 204;
  if (!bodiless_status && !field(fields, "content-length"))
    fields.emplace_back("Content-Length", std::to_string(response.body.size()));
  if (close && !field(fields, "connection")) fields.emplace_back("Connection", "close");
  std::string text = response_head(response.status, response.reason, fields);
  // An answer to HEAD, and a 304, still carry the length computed above but not the body. The
  // client would otherwise read the body's bytes as the start of the next answer.
  if (!head_request && !bodiless_status && response.status != 304) text += response.body;
  return stream.write(text);
}

// Works on a descriptor that it does not own: the connection closes it, so the stream must go
// first.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  // Gives nothing once the deadline has passed, 0 when the client has closed or the socket failed,
  // and otherwise the number of bytes read. Callers therefore treat a broken socket like an
  // ordinary close.
  std::optional<std::size_t> read(std::span<char> buffer, Clock::time_point deadline) override {
    for (;;) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        // Rounding up matters: with 0.4 ms left, rounding down would make poll return at once,
        // again and again, until the deadline came.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // One poll waits 60 seconds at most, which keeps the value within an int. A longer
        // deadline is reached by going round the loop again.
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return 0;
      if (ready == 0) {
        if (Clock::now() >= deadline) return std::nullopt;
        continue;
      }
      auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
  }
  bool write(std::string_view data) override { return send_all(fd_, data).has_value(); }
  // Closes the sending half only, so the client sees the end of the answer while its own remaining
  // bytes can still be read.
  void finish_writing() override { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

}  // namespace

// The name is compared without regard to case and the first match wins, so later fields of the
// same name are not seen here.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (equals_ascii_ci(key, name)) return value;
  return std::nullopt;
}

// Pairs keep their order and duplicates stay. "a=1&&b&c=x=y" gives ("a", "1"), ("b", "") and ("c",
// "x=y"): empty pairs are skipped, a missing "=" means an empty value, and only the first "="
// divides.
Fields decode_query(std::string_view query) {
  Fields pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the splitting, so an encoded "&" or "=" inside a value does not divide
    // it.
    pairs.emplace_back(
        percent_decode(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
  return pairs;
}

// Expects the head without its closing blank line, as read_head cuts it. The request holds copies
// of the text, so the caller may drop the buffer afterwards. Anything malformed comes back as a
// Refusal with status 400.
std::expected<ServerRequest, Refusal> parse_request_head(std::string_view head) {
  auto bad = [](std::string_view why) {
    return std::unexpected(Refusal{400, fmt::format("The request head is not valid: {}.", why)});
  };
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // Exactly two spaces are allowed. In "GET /a?b=1 HTTP/1.1" they stand at 3 and 10, so the target
  // is the 10 - 3 - 1 = 6 characters from position 4.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("the request line is not \"METHOD TARGET VERSION\"");
  ServerRequest request;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return bad("the method is not a token");
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return bad("the target is not a path");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("the version is not HTTP/1.x");
  request.method = std::string(method);
  request.target = std::string(target);
  request.http10 = version == "HTTP/1.0";
  // For "/a?b=1" the path becomes "/a" and the query "b=1". Both are kept as they were sent, with
  // no percent-decoding here.
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  // These count the fields that decide where the message ends or whom it is for. They are checked
  // after the loop, once all lines have been seen.
  std::size_t hosts = 0, lengths = 0, codings = 0;
  // line_end still describes the line before: when that one ended without a CRLF it was the last.
  // A head that is a request line alone thus skips the loop, and the final field line is handled
  // before the loop stops.
  while (line_end != std::string_view::npos) {
    line_end = rest.find("\r\n");
    line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    auto colon = line.find(':');
    // A line that begins with a blank would fold into the one before it.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return bad("a field line is not \"name: value\"");
    std::string_view value = trim(line.substr(colon + 1), kHttpWhitespace);
    // Tab is the one control character allowed inside a value. A bare CR or LF, which the search
    // for CRLF leaves in the line, is refused here.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f;
        }))
      return bad("a field value holds a control character");
    std::string_view name = line.substr(0, colon);
    hosts += equals_ascii_ci(name, "host");
    lengths += equals_ascii_ci(name, "content-length");
    codings += equals_ascii_ci(name, "transfer-encoding");
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  // Two readers of one message must never find different ends to it.
  if (hosts > 1) return bad("Host is given more than once");
  if (lengths > 1) return bad("Content-Length is given more than once");
  if (codings > 1) return bad("Transfer-Encoding is given more than once");
  if (lengths && codings) return bad("both Content-Length and Transfer-Encoding are given");
  // Signs, blanks and lists such as "5, 5" are refused here, so read_body can convert the text
  // without checking its form again. The size itself is judged there.
  if (auto length = request.header("content-length");
      length && (length->empty() || !std::all_of(length->begin(), length->end(),
                                                 [](char c) { return is_ascii_digit(c); })))
    return std::unexpected(Refusal{400, std::string(kBodyRefused) + ": invalid Content-Length"});
  return request;
}

// Writes the fields as given and adds none, so framing such as Content-Length is the caller's to
// supply. An empty reason is replaced by the standard phrase for the status.
std::string response_head(int status, std::string_view reason, const Fields& fields) {
  std::string text =
      fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? reason_phrase(status) : reason);
  for (const auto& [name, value] : fields) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

struct Router::State {
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    Handler handler;
  };
  // Guards the routes and the fallback, so routes may be changed while connections look them up.
  mutable std::mutex mu;
  std::vector<Route> routes;
  Handler fallback;

  // A route with the same method, path and kind is removed first, so registering again replaces
  // the handler. An exact route and a prefix route on the same path are kept apart.
  void add(std::string method, std::string path, bool prefix, Handler handler) {
    std::lock_guard lock(mu);
    std::erase_if(routes, [&](const Route& r) {
      return r.prefix == prefix && r.method == method && r.path == path;
    });
    routes.push_back({std::move(method), std::move(path), prefix, std::move(handler)});
  }
};

Router::Router() : state_(std::make_unique<State>()) {}
Router::~Router() = default;

void Router::route(std::string method, std::string path, Handler handler) {
  state_->add(std::move(method), std::move(path), false, std::move(handler));
}

void Router::route_prefix(std::string method, std::string prefix, Handler handler) {
  state_->add(std::move(method), std::move(prefix), true, std::move(handler));
}

void Router::fallback(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(handler);
}

// Tries exact routes, then prefixes, then the fallback, and only then settles on 404 or 405. With
// a fallback set, neither status arises. The handler is copied into the match, so it runs after
// the lock is released and may itself change routes.
Router::Match Router::find(std::string_view method, std::string_view path) const {
  auto takes = [&](const State::Route& r) {
    // "*" takes any method, and a GET route also serves HEAD; write_answer then leaves out the
    // body.
    return r.method == "*" || r.method == method || (method == "HEAD" && r.method == "GET");
  };
  std::lock_guard lock(state_->mu);
  const auto& routes = state_->routes;
  // Searched from the newest, so when both a "*" and a "GET" route fit the same path, the one
  // registered last is taken.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it)
    if (!it->prefix && it->path == path && takes(*it)) return {.handler = it->handler};
  // The longest fitting prefix wins: for "/a/b/c", "/a/b/" beats "/a/". Because of ">=", the later
  // of two equal prefixes is taken.
  const State::Route* best = nullptr;
  for (const auto& r : routes)
    if (r.prefix && path.starts_with(r.path) && takes(r) &&
        (!best || r.path.size() >= best->path.size()))
      best = &r;
  if (best) return {.handler = best->handler};
  if (state_->fallback) return {.handler = state_->fallback};
  // The path is known but not with this method. For "/x" with GET and POST routes, a DELETE gets
  // 405 with "GET,HEAD,POST". Prefix routes are not listed, and an empty list means that no exact
  // route has this path, hence 404.
  std::string allow;
  for (const auto& r : routes) {
    if (r.prefix || r.path != path) continue;
    if (!allow.empty()) allow += ',';
    allow += r.method == "GET" ? "GET,HEAD" : r.method;
  }
  if (allow.empty()) return {.status = 404};
  return {.status = 405, .allow = std::move(allow)};
}

struct HttpServer::Impl {
  // The order of the values counts: victim_for compares them, so a Waiting connection is given up
  // before a Reading one. Reading lasts until the body is complete, and Busy covers the handler's
  // run.
  enum class Phase { Waiting, Reading, Busy };
  struct Conn {
    UniqueFd fd;
    std::string peer;
    std::size_t serial = 0;
    Clock::time_point opened;
    Phase phase = Phase::Waiting;
    // When the present phase began, which decides between two connections in the same phase.
    Clock::time_point since;
    // Marks a connection shut down to make room. It no longer counts against its client, though
    // its task may still be ending.
    bool evicted = false;
    bool finished = false;
    JoinHandle<void> task;
  };

  // The server's own, set once it is made.
  const ServerOptions* options = nullptr;
  const Router* router = nullptr;
  const std::atomic<bool>* keep_alive = nullptr;

  UniqueFd listener;
  // A pipe that interrupts the poll in serve(): [0] is read there, [1] is written by poke().
  UniqueFd wake[2];
  std::uint16_t port = 0;

  // Guards the members below and, in each Conn, the phase, the time it began, the two flags and
  // the closing of its socket.
  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;
  std::size_t serial = 0;
  std::vector<std::string> failures;

  // The pipe does not block. If it is full the byte is lost without harm, because the pipe is then
  // readable already and serve() will wake.
  void poke() {
    char byte = 1;
    (void)!::write(wake[1].get(), &byte, 1);
  }

  void set_phase(Conn& c, Phase phase) {
    std::lock_guard lock(mu);
    c.phase = phase;
    c.since = Clock::now();
  }

  bool stopped() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // The connection of `peer` that has waited longest without a whole request, under `mu`.
  Conn* victim_for(const std::string& peer) {
    Conn* victim = nullptr;
    for (auto& c : conns) {
      if (c->peer != peer || c->evicted || c->finished || c->phase == Phase::Busy) continue;
      if (!victim || c->phase < victim->phase ||
          (c->phase == victim->phase && c->since < victim->since))
        victim = c.get();
    }
    return victim;
  }

  // Joins the tasks that have ended; with `all`, waits for every one.
  void reap(bool all) {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (all || (*it)->finished) {
          done.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The joins run without the lock, because an ending task needs `mu` to close its socket and
    // mark itself finished. Holding it here would deadlock.
    for (auto& c : done) {
      auto joined = c->task.join();
      if (!joined) {
        std::lock_guard lock(mu);
        failures.push_back(joined.error());
      }
    }
  }

  void accept_waiting();
  void run_connection(const std::shared_ptr<Conn>& c);

  // Shutting a socket down wakes a task blocked on it, whose read then reports a close. The
  // descriptor itself is left for the task to close.
  void shut_down_all() {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& c : conns)
      if (c->fd.valid()) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
};

// keep_alive is read from options_, since the parameter has already been moved from. The pointers
// handed to Impl lead into this object, so it must stay at one address, which the unique_ptr from
// bind() provides.
HttpServer::HttpServer(ServerOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), keep_alive_(options_.keep_alive), impl_(std::move(impl)) {
  impl_->options = &options_;
  impl_->router = &router_;
  impl_->keep_alive = &keep_alive_;
}

HttpServer::~HttpServer() {
  stop();
  // serve() may never have run: the tasks of connections are its to join.
  impl_->reap(true);
}

// The socket is already listening on return, so clients may connect before serve() runs; they wait
// in the backlog until then. Host names are not resolved: the address must be a dotted IPv4 one.
Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1)
    return fail(fmt::format("{} is not an IPv4 address", options.address));
  // The listener must not block, because accept_waiting() calls accept until nothing is left and
  // relies on an error to end its loop.
  impl->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return fail(last_os_error());
  int on = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(last_os_error());
  // getsockname has filled in the address actually bound, so with port 0 this is the port the
  // system chose.
  impl->port = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_os_error());
  impl->wake[0].reset(wake[0]);
  impl->wake[1].reset(wake[1]);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(options), std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

// Counts the connections that were kept: one dropped at once because its client was at its limit
// does not advance the serial.
std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serial;
}

// Joins the ended tasks first, so a failure that serve() has not yet collected is included.
std::vector<std::string> HttpServer::failed_tasks() const {
  impl_->reap(false);
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

// The flag is set under the lock before the notification, so a handler in pause() cannot check it,
// miss the signal and sleep on. The poke then gets serve() out of its poll.
void HttpServer::stop() {
  impl_->shut_down_all();
  impl_->changed.notify_all();
  impl_->poke();
}

// The exchange counts as answered even when the write fails, so the loop does not add a 500 behind
// a partial answer. A failure also marks the connection for closing.
bool Exchange::send(std::string_view bytes) {
  sent_ = true;
  if (server_.stopped() || !stream_.write(bytes)) {
    close_ = true;
    return false;
  }
  return true;
}

// True when the whole time has passed, false when the server is stopping, so a handler can use it
// as the condition of its loop. Without a time limit it returns only at the stop, with false.
bool Exchange::pause(std::chrono::milliseconds d) {
  auto& impl = server_;
  std::unique_lock lock(impl.mu);
  auto stopped = [&] { return impl.stopping; };
  if (d == kNoTimeLimit) {
    impl.changed.wait(lock, stopped);
    return false;
  }
  return !impl.changed.wait_for(lock, d, stopped);
}

// The close decision goes into the answer as a "Connection: close" field, so the client learns
// that no further request will be served.
bool Exchange::answer(const ServerResponse& response) {
  sent_ = true;
  if (server_.stopped() || !write_answer(stream_, response, request_.method == "HEAD", close_)) {
    close_ = true;
    return false;
  }
  return true;
}

namespace {

// One connection from its opening to its close, on its own task.
class ConnectionLoop {
 public:
  using Phase = HttpServer::Impl::Phase;
  ConnectionLoop(HttpServer::Impl& impl, const ServerOptions& options, HttpServer::Impl::Conn& c,
                 ByteStream& stream)
      : impl_(impl), options_(options), limits_(options.limits), c_(c), stream_(stream) {}

  // Reads until `buffer_` holds `n` bytes: 1, 0 when the client closed, -1 past the deadline.
  int fill(std::size_t n, Clock::time_point deadline) {
    while (buffer_.size() < n) {
      auto got = stream_.read(chunk_, deadline);
      if (!got) return -1;
      if (*got == 0) return 0;
      buffer_.append(chunk_, *got);
    }
    return 1;
  }

  // Answers and closes: what the client still sends is read for a moment, not answered.
  void refuse(const ServerResponse& response, bool head_request = false) {
    // Lingering makes sense only when the answer went out; after a failed write there is nothing
    // left for the client to read.
    if (write_answer(stream_, response, head_request, true)) linger();
  }
  void refuse(const Refusal& refusal) { refuse(plain(refusal.status, refusal.text)); }

  void linger() {
    if (impl_.stopped()) return;
    stream_.finish_writing();
    auto until = Clock::now() + kLinger;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto got = stream_.read(chunk_, until);
      if (!got || *got == 0) return;
      drained += *got;
    }
  }

  // The head of the next request, or nothing when the connection is done with.
  std::optional<ServerRequest> read_head(bool first, Clock::time_point& deadline) {
    auto now = Clock::now();
    auto strip_blank_lines = [&] {
      while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
    };
    strip_blank_lines();
    // The first request is timed from the opening of the connection, so connecting and staying
    // silent uses up the same time. Later ones may idle up to idle_limit before their first byte.
    Clock::time_point waiting_until =
        first ? after(c_.opened, limits_.request_deadline) : after(now, limits_.idle_limit);
    // On a reused connection with an empty buffer there is no request to time yet, so the deadline
    // stays open until the first bytes come, below.
    deadline = first || !buffer_.empty() ? after(first ? c_.opened : now, limits_.request_deadline)
                                         : Clock::time_point::max();
    if (!buffer_.empty()) impl_.set_phase(c_, Phase::Reading);
    std::size_t scanned = 0;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n", scanned)) == std::string::npos) {
      // The last three bytes are searched again, because the four-byte end mark may be split
      // between reads. With 100 bytes held, the next search begins at 97.
      scanned = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
      if (buffer_.size() > limits_.head_bytes) {
        refuse(head_too_large());
        return std::nullopt;
      }
      bool waiting = buffer_.empty();
      auto got = stream_.read(chunk_, waiting ? waiting_until : deadline);
      if (!got) {
        // Nothing asked: closed unanswered. Part of a request: told so.
        if (!waiting) refuse(plain(408, "The request did not arrive in time."));
        return std::nullopt;
      }
      // The client closed, and even a partly sent head gets no answer.
      if (*got == 0) return std::nullopt;
      if (waiting) {
        impl_.set_phase(c_, Phase::Reading);
        if (!first) deadline = after(Clock::now(), limits_.request_deadline);
      }
      buffer_.append(chunk_, *got);
      if (waiting) strip_blank_lines();
    }
    // The limit is checked again, since the last read may bring in the end mark and overshoot at
    // once. With a limit of 8192, a mark found at 8189 makes a head of 8193 bytes, which is
    // refused.
    if (end + 4 > limits_.head_bytes) {
      refuse(head_too_large());
      return std::nullopt;
    }
    auto parsed = parse_request_head(std::string_view(buffer_).substr(0, end));
    // The erase must follow the parsing, which works on a view into this buffer.
    buffer_.erase(0, end + 4);
    if (!parsed) {
      refuse(parsed.error());
      return std::nullopt;
    }
    parsed->connection = c_.serial;
    return std::move(*parsed);
  }

  Refusal head_too_large() const {
    return {400, fmt::format("The request head is larger than {} bytes.", limits_.head_bytes)};
  }

  // The body as its head frames it; a refusal when it cannot be had.
  std::optional<Refusal> read_body(ServerRequest& request, Clock::time_point deadline) {
    auto too_late = Refusal{408, "The request did not arrive in time."};
    auto cut_off = Refusal{400, std::string(kBodyRefused) + ": the connection closed early"};
    auto too_large = Refusal{413, std::string(kBodyRefused) + ": length limit exceeded"};
    // The head was refused if it had both framing fields, so the order of these two cases does not
    // matter.
    if (auto coding = request.header("transfer-encoding")) {
      if (!options_.chunked_bodies || !equals_ascii_ci(*coding, "chunked"))
        return Refusal{400, std::string(kBodyRefused) +
                                ": chunked bodies are not accepted, send Content-Length"};
      continue_if_asked(request);
      return read_chunked(request.body, deadline);
    }
    auto length_text = request.header("content-length");
    if (!length_text) return std::nullopt;
    // Digits only (the head says so): too many of them is only a very large number.
    std::uint64_t length = 0;
    auto [_, ec] =
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    // A number too large for 64 bits sets `ec` and gets the same 413 as one over the limit. The
    // check comes before any body byte is waited for.
    if (ec != std::errc() || length > limits_.body_bytes) return too_large;
    // When the whole body has already arrived, the client is evidently not waiting for permission,
    // so no interim answer is sent.
    if (buffer_.size() < length) continue_if_asked(request);
    int filled = fill(static_cast<std::size_t>(length), deadline);
    if (filled < 0) return too_late;
    if (filled == 0) return cut_off;
    request.body = buffer_.substr(0, static_cast<std::size_t>(length));
    buffer_.erase(0, static_cast<std::size_t>(length));
    return std::nullopt;
  }

  void continue_if_asked(const ServerRequest& request) {
    auto expect = request.header("expect");
    if (expect && equals_ascii_ci(*expect, "100-continue"))
      stream_.write("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Rebuilds the body from lines of hexadecimal size, each followed by that many bytes and a CRLF.
  // "5", "hello", "0" and an empty line, each ended by CRLF, give "hello". The buffer is left at
  // the first byte after the message.
  std::optional<Refusal> read_chunked(std::string& body, Clock::time_point deadline) {
    auto malformed = Refusal{400, std::string(kBodyRefused) + ": a chunk is malformed"};
    // One line without its CRLF; a refusal when it does not come.
    auto read_line = [&](std::string& line) -> std::optional<Refusal> {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (buffer_.size() > limits_.head_bytes) return malformed;
        // Asking for one byte more than is held makes fill() do at least one read.
        int filled = fill(buffer_.size() + 1, deadline);
        if (filled < 0) return Refusal{408, "The request did not arrive in time."};
        if (filled == 0)
          return Refusal{400, std::string(kBodyRefused) + ": the connection closed early"};
      }
      line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return std::nullopt;
    };
    for (std::string line;;) {
      if (auto refused = read_line(line)) return refused;
      // Anything after ";" is a chunk extension and is ignored: "a;x=1" is a chunk of 10 bytes.
      std::string_view size_text =
          trim(std::string_view(line).substr(0, line.find(';')), kHttpWhitespace);
      std::uint64_t size = 0;
      auto [end, ec] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || end != size_text.data() + size_text.size()) return malformed;
      // Each chunk passed this test, so the body never exceeds the limit and the subtraction
      // cannot go below zero. With a limit of 10 and 7 bytes held, a chunk of 4 is refused before
      // it is read.
      if (ec != std::errc() || size > limits_.body_bytes - body.size())
        return Refusal{413, std::string(kBodyRefused) + ": length limit exceeded"};
      if (size == 0) break;
      // The two extra bytes are the CRLF that closes the chunk; it is checked and dropped, not
      // added to the body.
      int filled = fill(static_cast<std::size_t>(size) + 2, deadline);
      if (filled < 0) return Refusal{408, "The request did not arrive in time."};
      if (filled == 0)
        return Refusal{400, std::string(kBodyRefused) + ": the connection closed early"};
      if (buffer_.compare(static_cast<std::size_t>(size), 2, "\r\n") != 0) return malformed;
      body.append(buffer_, 0, static_cast<std::size_t>(size));
      buffer_.erase(0, static_cast<std::size_t>(size) + 2);
    }
    // Trailer fields are read and dropped, up to the blank line.
    for (std::string trailer;;) {
      if (auto refused = read_line(trailer)) return refused;
      if (trailer.empty()) return std::nullopt;
    }
  }

  // Serves requests one after another until the connection is to close. Every refusal closes it,
  // because the request's body may be unread and its bytes would be taken for the next head.
  void run(const Router& router, const std::atomic<bool>& keep_alive,
           const std::optional<ServerResponse>& refused_connection) {
    for (bool first = true;; first = false) {
      if (impl_.stopped()) return;
      impl_.set_phase(c_, Phase::Waiting);
      Clock::time_point deadline;
      auto request = read_head(first, deadline);
      if (!request) return;
      bool head_request = request->method == "HEAD";
      // A connection turned down by `admit` is still read up to its first head, so the refusal
      // answers a request and a HEAD gets no body.
      if (refused_connection) return refuse(*refused_connection, head_request);
      if (options_.screen) {
        // The screen sees the head only, before routing and before the body is read, so a refused
        // request costs no body buffer.
        if (auto refused = options_.screen(*request)) return refuse(*refused, head_request);
      }
      auto match = router.find(request->method, request->path);
      if (!match.handler) {
        ServerResponse refused{.status = match.status};
        if (!match.allow.empty()) refused.headers.emplace_back("Allow", match.allow);
        return refuse(refused, head_request);
      }
      if (auto refused = read_body(*request, deadline)) return refuse(*refused);
      // From here the connection cannot be evicted, since its request is complete.
      impl_.set_phase(c_, Phase::Busy);
      auto connection = ascii_lowercase(request->header("connection").value_or(""));
      // The flag is read anew for each request, so switching it off lets open connections end
      // after their next answer. HTTP/1.0 clients get one request per connection.
      bool close = !keep_alive || request->http10 || connection.find("close") != std::string::npos;
      Exchange exchange(impl_, stream_, *request, close);
      match.handler(*request, exchange);
      if (!exchange.answered()) exchange.answer(plain(500, "The handler gave no answer."));
      // Also true after a failed write, when the stream may have stopped in the middle of an
      // answer and cannot carry another.
      if (exchange.closing()) return linger();
    }
  }

 private:
  HttpServer::Impl& impl_;
  const ServerOptions& options_;
  const ServerLimits& limits_;
  HttpServer::Impl::Conn& c_;
  ByteStream& stream_;
  std::string buffer_;
  char chunk_[16 * 1024];
};

}  // namespace

void HttpServer::Impl::run_connection(const std::shared_ptr<Conn>& c) {
  auto& limits = options->limits;
  // Bounds how long a send may block on a client that does not read. 2500 ms becomes 2 seconds and
  // 500000 microseconds.
  if (limits.send_timeout != kNoTimeLimit) {
    auto ms = limits.send_timeout.count();
    timeval timeout{.tv_sec = static_cast<time_t>(ms / 1000),
                    .tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  int one = 1;
  ::setsockopt(c->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<ByteStream> stream;
  // Runs however the task ends, a panic in a handler included: the stream goes before the
  // socket, and the acceptor is told to join the task.
  struct Ending {
    // Declared after `stream` and before the loop, so on the way out the loop goes first and
    // `stream` is still there to be reset.
    Impl& impl;
    Conn& c;
    std::unique_ptr<ByteStream>& stream;
    ~Ending() {
      stream.reset();
      {
        std::lock_guard lock(impl.mu);
        // Closed under the lock because others shut this descriptor down under the same lock.
        // Otherwise they could hit a number the system had already given to another connection.
        c.fd.reset();
        c.finished = true;
      }
      impl.poke();
    }
  } ending{*this, *c, stream};
  std::optional<ServerResponse> refused;
  if (options->admit) refused = options->admit(c->fd.get());
  stream = options->wrap ? options->wrap(c->fd.get()) : std::make_unique<SocketStream>(c->fd.get());
  // The wrapper gave no stream, so the connection ends without an answer; `ending` still closes
  // the socket and reports the task.
  if (!stream) return;
  ConnectionLoop loop(*this, *options, *c, *stream);
  loop.run(*router, *keep_alive, refused);
}

// Runs the acceptor until stop() or a failed poll. Either way it shuts down the connections and
// joins their tasks before it returns.
Status HttpServer::serve() {
  auto& impl = *impl_;
  Status result;
  running_ = true;
  for (;;) {
    pollfd fds[2] = {{.fd = impl.listener.get(), .events = POLLIN, .revents = 0},
                     {.fd = impl.wake[0].get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = fail(last_os_error());
      break;
    }
    if (fds[1].revents != 0) {
      char drain[256];
      // The pipe is emptied before the reaping. A task that ends in between writes a new byte and
      // wakes the next round; in the reverse order its byte could be swallowed and the task left
      // unjoined.
      while (::read(impl.wake[0].get(), drain, sizeof drain) > 0) {
      }
      impl.reap(false);
    }
    if (impl.stopped()) break;
    if (fds[0].revents & POLLIN) impl.accept_waiting();
  }
  impl.shut_down_all();
  impl.changed.notify_all();
  impl.reap(true);
  running_ = false;
  return result;
}

// Takes in all the connections that are pending, then returns to the poll. The accepted sockets
// are blocking ones, unlike the listener, as SOCK_NONBLOCK is not passed on.
void HttpServer::Impl::accept_waiting() {
  auto& impl = *this;
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    UniqueFd fd(
        ::accept4(impl.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // An interrupted call or a client that left before being accepted says nothing about the
      // others in the queue. Any other error, an empty queue included, ends the round.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    std::string peer = text;
    std::lock_guard lock(impl.mu);
    std::size_t open = std::count_if(impl.conns.begin(), impl.conns.end(), [&](const auto& c) {
      return c->peer == peer && !c->evicted && !c->finished;
    });
    if (open >= options->limits.connections_per_client) {
      auto* victim = impl.victim_for(peer);
      // All the client's connections are busy, so the new one is dropped: `fd` closes it at the
      // end of this pass.
      if (!victim) continue;
      victim->evicted = true;
      if (victim->fd.valid()) ::shutdown(victim->fd.get(), SHUT_RDWR);
    }
    auto c = std::make_shared<Impl::Conn>();
    c->fd = std::move(fd);
    c->peer = std::move(peer);
    c->serial = ++impl.serial;
    c->opened = c->since = Clock::now();
    impl.conns.push_back(c);
    // The lock is still held here, so reap() cannot find the connection before its task handle is
    // stored, even if the task ends at once.
    c->task = spawn_task(options->name, [this, c] { run_connection(c); });
  }
}

}  // namespace vexmora::http
