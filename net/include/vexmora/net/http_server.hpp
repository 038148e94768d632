#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmora/base/result.hpp"

// A small HTTP/1.1 server: the debug interface and the tests' misbehaving server both stand on
// it. One task per connection; heads are read strictly and within limits, and connections that
// hold a place without asking are dropped, so idle or slow clients never lock the others out.
namespace vexmora::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first field of that name (names compared without regard to ASCII case).
std::optional<std::string> field(const Fields& fields, std::string_view name);

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1"
  std::string path;    // "/a/b"
  std::string query;   // "x=1" (without the '?'; empty when none)
  Fields headers;      // as received, in order
  std::string body;    // a chunked body arrives decoded
  bool http10 = false;
  std::size_t connection = 0;  // serial of the connection that carried it, from 1

  std::optional<std::string> header(std::string_view name) const { return field(headers, name); }
};

// The pairs of a query or form body, percent-decoded with "+" as a blank; empty pairs skipped.
Fields decode_query(std::string_view query);

// An answer the server gives on its own (plain text), for a request it does not hand on.
struct Refusal {
  int status;
  std::string text;
};

inline constexpr std::size_t kDefaultHeadLimit = 64 * 1024;

// A request head without the blank line that ends it, read strictly: a request line of a token
// method, an origin-form target and HTTP/1.0 or HTTP/1.1; fields "name: value" with token names,
// no folded lines and no bare CR or LF; at most one Host and one Content-Length (of digits
// only), and not both Content-Length and Transfer-Encoding. Anything else is a 400.
std::expected<ServerRequest, Refusal> parse_request_head(std::string_view head);

struct ServerResponse {
  int status = 200;
  std::string reason{};  // empty: the standard phrase
  Fields headers{};
  std::string body{};
};

// "HTTP/1.1 <status> <reason>\r\n", the fields in order, and the blank line.
std::string response_head(int status, std::string_view reason, const Fields& fields);

// One connection's byte stream: the socket itself, or a layer on it such as TLS.
class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ByteStream() = default;
  // What has arrived, waiting until `deadline` for it: its size, 0 at the peer's end or an
  // error, nothing when the deadline passed first.
  virtual std::optional<std::size_t> read(std::span<char> buffer, Clock::time_point deadline) = 0;
  virtual bool write(std::string_view data) = 0;
  // Says the answer is over (a half-close), before the last of the client's bytes are read.
  virtual void finish_writing() = 0;
};

struct ServerLimits {
  std::size_t head_bytes = kDefaultHeadLimit;  // 400 above it
  std::size_t body_bytes = 2 * 1024 * 1024;    // 413 above it
  // A request's head and body must have come by then, counted from the connection's opening
  // (on a kept-alive one, from the next request's first byte). A connection that sent nothing
  // is closed unanswered; one that sent part of its request gets 408.
  std::chrono::milliseconds request_deadline{5'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_limit{5'000};
  // How long an answer may wait for a client that does not read it.
  std::chrono::milliseconds send_timeout{10'000};
  // Connections open at once from one address. A new one past it takes the place of the one
  // that has waited longest without a whole request head (every local client shares 127.0.0.1,
  // so refusing newcomers would let idle holders lock the rest out); when every connection is
  // busy with a request, the new one is closed unanswered.
  std::size_t connections_per_client = 64;
};

inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

class Exchange;
using Handler = std::function<void(const ServerRequest& request, Exchange& exchange)>;

// Exact paths and path prefixes, each with a method or "*" for any; a route for GET also takes
// HEAD. A later route for the same method and path replaces the earlier one. May change while
// the server runs.
class Router {
 public:
  Router();
  ~Router();
  void route(std::string method, std::string path, Handler handler);
  // Every path starting with `prefix`: the longest prefix wins, exact routes before any prefix.
  void route_prefix(std::string method, std::string prefix, Handler handler);
  // Takes what no route does, wrong methods included; without it those get 404 and 405.
  void fallback(Handler handler);

  struct Match {
    Handler handler{};    // empty when refused
    int status = 0;       // 404 or 405 when refused
    std::string allow{};  // the path's methods, for 405
  };
  Match find(std::string_view method, std::string_view path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // IPv4
  std::uint16_t port = 0;             // 0: the system's pick, read back with port()
  ServerLimits limits{};
  bool keep_alive = true;       // off: every answer closes its connection
  bool chunked_bodies = false;  // decoded within body_bytes when on; 400 otherwise
  // Runs once per connection on its task, before anything is read from it (`fd` is the
  // accepted socket, for who is at its other end); an answer refuses the connection: its first
  // request gets that answer, ahead of `screen` and routing, and the connection closes.
  std::function<std::optional<ServerResponse>(int fd)> admit{};
  // Runs on every head before routing and before any body is read; an answer refuses it.
  std::function<std::optional<ServerResponse>(const ServerRequest& head)> screen{};
  // A layer on each accepted socket (run on the connection's task); nothing closes it.
  std::function<std::unique_ptr<ByteStream>(int fd)> wrap{};
  std::string name = "http";  // of the task threads
};

class HttpServer {
 public:
  // Listens on the address and port; the system's error text when it cannot.
  static Result<std::unique_ptr<HttpServer>> bind(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  Router& router() { return router_; }
  void set_keep_alive(bool on) { keep_alive_ = on; }

  // Accepts and serves until stop(), then waits for every connection's task; an error when
  // serving ended on its own.
  Status serve();
  bool running() const { return running_; }
  // Idempotent, from any thread: ends serve(), every connection and every pause.
  void stop();

  std::size_t connections_accepted() const;
  // What ended connection tasks that failed (a panic in a handler), oldest first.
  std::vector<std::string> failed_tasks() const;

  struct Impl;

 private:
  HttpServer(ServerOptions options, std::unique_ptr<Impl> impl);

  ServerOptions options_;
  Router router_;
  std::atomic<bool> keep_alive_;
  std::atomic<bool> running_{false};
  std::unique_ptr<Impl> impl_;
};

// One request's connection, for its handler: the answer goes out through it.
class Exchange {
 public:
  // Bytes on the wire as they are; false once the client is gone or the server stops.
  bool send(std::string_view bytes);
  // Waits `d` (kNoTimeLimit: until the server stops); false when it stopped meanwhile.
  bool pause(std::chrono::milliseconds d);
  // The connection ends after this answer.
  void close_after() { close_ = true; }
  bool closing() const { return close_; }
  // A whole answer: Content-Length unless the fields carry one, "Connection: close" when the
  // connection ends after it, no body for HEAD, 1xx, 204 and 304.
  bool answer(const ServerResponse& response);
  bool answered() const { return sent_; }

  Exchange(HttpServer::Impl& server, ByteStream& stream, const ServerRequest& request, bool close)
      : server_(server), stream_(stream), request_(request), close_(close) {}

 private:
  HttpServer::Impl& server_;
  ByteStream& stream_;
  const ServerRequest& request_;
  bool close_;
  bool sent_ = false;
};

}  // namespace vexmora::http
