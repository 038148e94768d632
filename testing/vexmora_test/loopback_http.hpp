#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmora/base/task.hpp"
#include "vexmora/net/http_server.hpp"

// The product's HTTP server (net/) on 127.0.0.1 (an ephemeral port) without its time and size
// limits, a task per connection. Each answer can misbehave in the ways real servers and networks
// do, so that the clients' handling of them can be tested without any outside peer.
struct ssl_ctx_st;

namespace vexmora::test::loopback {

// Header fields in the order given; names are looked up without regard to case.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  std::string value(std::string_view name) const { return get(name).value_or(""); }
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1"
  std::string path;    // "/a/b"
  std::string query;   // "x=1" (without the '?'; empty when none)
  Headers headers;
  std::string body;            // chunked bodies arrive decoded
  std::size_t connection = 0;  // serial of the connection that carried it, from 1

  std::string header(std::string_view name) const { return headers.value(name); }
  bool has_header(std::string_view name) const { return headers.has(name); }
  // A parameter of the query, or of a form body (application/x-www-form-urlencoded), decoded.
  std::optional<std::string> param(std::string_view name) const;
};

// Pauses the answer: before anything is sent (`after_body_bytes` empty), or once that many body
// bytes are out. `forever` holds it until the server stops; otherwise the answer goes on after.
struct Stall {
  static constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();
  std::optional<std::uint64_t> after_body_bytes;
  std::chrono::milliseconds duration = forever;
  // Run as the pause begins (on the connection's thread): a test can act at that point.
  std::function<void()> on_begin;
};

// Sends the body `bytes` at a time with a pause of `every` between pieces.
struct Trickle {
  std::size_t bytes = 1;
  std::chrono::milliseconds every{10};
};

// Produces the body piece by piece: the piece that starts at `offset`, or empty at the end. Lets
// a test send huge or endless bodies without holding them.
using BodyGenerator = std::function<std::string(std::uint64_t offset)>;

struct Response {
  enum class Framing {
    Auto,     // Content-Length for `body`, chunked for a generator unless `content_length` is set
    Chunked,  // Transfer-Encoding: chunked
    Close,    // neither: the body ends when the connection closes
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;
  std::string body;
  BodyGenerator generator;  // used in place of `body` when set
  Framing framing = Framing::Auto;
  // Declared in Content-Length in place of the real length; a body shorter than it is followed by
  // a close (over-declared length).
  std::optional<std::uint64_t> content_length;

  // Misbehaviour.
  std::optional<Stall> stall;
  std::optional<Trickle> trickle;
  // Sends only the first N body bytes (the declared length stays), then closes.
  std::optional<std::uint64_t> truncate_at;
  // A chunked body without its terminating chunk, then a close.
  bool drop_terminator = false;
  // Closes the connection after this answer.
  bool close = false;

  Response& set_header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }

  static Response text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Response json(std::string body, int status = 200) {
    return text(std::move(body), status, "application/json");
  }
  static Response with_status(int status, std::string reason = {});
  static Response redirect(std::string location, int status = 302);
  // `size` bytes (endless when empty) of the generated filler; "abc..." when not given.
  static Response generated(std::optional<std::uint64_t> size, BodyGenerator generator = {});
};

// Serves bytes or a file as a static server does: `Range: bytes=N-` and `bytes=N-M` get 206 with
// Content-Range; a range starting at or past the end gets 416 with "bytes */SIZE". With
// `ignore_range` the whole body comes back with 200. A wrong Content-Range is a set_header away.
Response serve_bytes(const Request& request, std::string data, bool ignore_range = false);
// The file is read piece by piece while the answer goes out; 404 when it cannot be read.
Response serve_file(const Request& request, const std::filesystem::path& file,
                    bool ignore_range = false);

// A file below `root` named by the rest of the request's path after `prefix` (percent-decoded),
// as serve_file answers it; 404 for a folder, a missing file or a path that climbs out of root.
Response serve_directory(const Request& request, const std::filesystem::path& root,
                         std::string_view prefix, bool ignore_range = false);

// A port of 127.0.0.1 that nothing listens on: the system's pick, released again, so that a
// connection to it is refused.
int unused_port();

using Handler = std::function<Response(const Request&)>;

// A certificate and its key (PEM files) for a server that speaks HTTPS.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() : LoopbackHttpServer(std::nullopt) {}
  // With `tls`, every connection is HTTPS (and url() says so).
  explicit LoopbackHttpServer(std::optional<TlsFiles> tls) : LoopbackHttpServer("127.0.0.1", tls) {}
  // On another IPv4 address: one in a network namespace the test made.
  explicit LoopbackHttpServer(std::string address, std::optional<TlsFiles> tls = std::nullopt);
  // Stops: closes every connection, ends every stall and trickle, joins every thread. A handler
  // that blocks on something of the test's own must be released by the test first.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // An exact path (the query is not part of it). Method "*" takes every method. A later route
  // for the same method and path replaces the earlier one.
  LoopbackHttpServer& route(std::string method, std::string path, Handler handler);
  // Every path starting with `prefix`; the longest prefix wins, exact routes before any prefix.
  LoopbackHttpServer& route_prefix(std::string method, std::string prefix, Handler handler);
  // Answers what no route takes (404 "Not Found" otherwise).
  LoopbackHttpServer& fallback(Handler handler);
  // `base/1` .. `base/hops` each redirect (302) one step down; `base/1` goes to `target`.
  LoopbackHttpServer& redirect_chain(const std::string& base, int hops, std::string target,
                                     int status = 302);
  // Off: every answer closes its connection.
  void set_keep_alive(bool on);

  int port() const { return port_; }
  std::string base_url() const;
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:PORT/path"
  bool tls() const { return tls_ != nullptr; }

  // The requests seen so far, in order; each is recorded before its handler runs.
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  std::optional<Request> last_request() const;
  void clear_requests();
  // For clients that run on their own: true once `n` requests have come.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connection_count() const;

  // Idempotent; the destructor calls it.
  void stop();

 private:
  // The handler's answer, with the request recorded before it runs.
  http::Handler answering(Handler handler);
  bool send_answer(http::Exchange& link, const Request& request, const Response& response,
                   bool& close_after);

  std::string address_;
  ssl_ctx_st* tls_ = nullptr;
  int port_ = 0;
  std::unique_ptr<http::HttpServer> server_;
  JoinHandle<Status> serving_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
};

}  // namespace vexmora::test::loopback
