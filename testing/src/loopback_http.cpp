/*
 * Runs an HTTP or HTTPS server for tests on a chosen IPv4 address. A request is recorded under the
 * mutex, given to the handler of its route, and answered by send_answer, which can also stall,
 * trickle or cut off the answer. Long bodies come from generators, called with the number of body
 * bytes already sent and ending the body with an empty piece. The constructor binds and starts a
 * serving task; stop ends that task before the server and the TLS context are released, and the
 * calls that use the server must come before it.
 */
#include "vexmora_test/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::test::loopback {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Gives nullopt when the text does not start with a digit of the base or when the number does not
// fit in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The first match wins when a name is repeated.
std::optional<std::string> find_param(std::string_view list, std::string_view name) {
  for (auto& [key, value] : http::decode_query(list))
    if (key == name) return std::move(value);
  return std::nullopt;
}

// HTTPS on one accepted socket. Reads wait for the socket only when OpenSSL holds nothing.
class TlsStream : public http::ByteStream {
 public:
  // Takes over the SSL object but not the descriptor: SSL_set_fd leaves closing the socket to its
  // owner.
  TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsStream() override {
    // The closing alert is sent here only if finish_writing has not already sent it.
    if (!finished_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  // Nullopt means the deadline passed, while 0 means the stream ended or failed, so callers must
  // keep the two apart.
  std::optional<std::size_t> read(std::span<char> buffer, Clock::time_point deadline) override {
    // Decrypted bytes may already sit inside OpenSSL with nothing left on the socket, and polling
    // then would wait for data that is already here. Without a deadline SSL_read does the waiting
    // itself.
    if (SSL_pending(ssl_) == 0 && deadline != Clock::time_point::max()) {
      // Rounding up keeps a remainder below one millisecond from becoming a zero timeout; a
      // deadline already past is clamped to 0, which still picks up data that is ready.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX))) == 0)
        return std::nullopt;
    }
    int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool write(std::string_view data) override {
    // Empty data counts as success without a call, because SSL_write does not report success for
    // zero bytes.
    return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }
  void finish_writing() override {
    // Sends the closing alert for this direction only, so the client's remaining bytes can still
    // be read.
    SSL_shutdown(ssl_);
    finished_ = true;
  }

 private:
  int fd_;
  SSL* ssl_;
  bool finished_ = false;
};

// The first byte asked for by "bytes=N-" or "bytes=N-M", and the last (inclusive) when given.
struct ByteRange {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};
// Gives nullopt for a form it does not handle, such as "bytes=-5" with no first byte, and the
// caller then answers with the whole content.
std::optional<ByteRange> parse_range(std::string_view value) {
  value = trim(value, kLineWhitespace);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = parse_u64(value.substr(0, dash));
  if (!first) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return ByteRange{*first, std::nullopt};
  auto last = parse_u64(rest);
  // A range that runs backwards, such as "bytes=9-4", is treated as if no range had been asked
  // for.
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// The part of a ranged answer both helpers share: which bytes go out, and the head for them.
struct Slice {
  std::uint64_t from = 0, length = 0;
};
// Sets the status and the range headers on the response. Nullopt means that the response is
// already a finished 416 without a body, so the caller returns it as it is.
std::optional<Slice> plan_range(const Request& request, std::uint64_t size, bool ignore_range,
                                Response& response) {
  std::optional<ByteRange> range;
  if (!ignore_range && request.has_header("Range")) range = parse_range(request.header("Range"));
  response.headers.set("Accept-Ranges", "bytes");
  if (!range) return Slice{0, size};
  // Empty content ends up here for any range, so size is at least 1 below and size - 1 cannot
  // wrap.
  if (range->first >= size) {
    response.status = 416;
    response.headers.set("Content-Range", fmt::format("bytes */{}", size));
    return std::nullopt;
  }
  // The end is inclusive and cut to the content: for size 10, "bytes=4-99" gives last 9, the
  // header "bytes 4-9/10" and a length of 6.
  std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  response.status = 206;
  response.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size));
  return Slice{range->first, last - range->first + 1};
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  return http::field(fields_, name);
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return equals_ascii_ci(f.first, name);
  }));
}

// Keeps fields of the same name, so a header can be sent or recorded more than once; set replaces
// them all.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // The name must be used for the removal before the next line moves it away.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equals_ascii_ci(f.first, name); });
}

// The query takes precedence; the body is searched only when it is declared as a form.
std::optional<std::string> Request::param(std::string_view name) const {
  if (auto v = find_param(query, name)) return v;
  if (header("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return find_param(body, name);
  return std::nullopt;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

Response Response::with_status(int status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.set("Location", std::move(location));
  return r;
}

// Without a generator the body is filler, and without a size it has no Content-Length and goes out
// chunked. Filler with no size never ends by itself: it runs until the client leaves or
// truncate_at cuts it.
Response Response::generated(std::optional<std::uint64_t> size, BodyGenerator generator) {
  Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  if (!generator) {
    generator = [](std::uint64_t offset) {
      std::string piece(kPiece, '\0');
      for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>('a' + (offset + i) % 26);
      return piece;
    };
  }
  if (size) {
    // Cuts the filler at the size.
    r.generator = [generator = std::move(generator), total = *size](std::uint64_t offset) {
      if (offset >= total) return std::string{};
      std::string piece = generator(offset);
      if (piece.size() > total - offset) piece.resize(static_cast<std::size_t>(total - offset));
      return piece;
    };
    r.content_length = *size;
  } else {
    r.generator = std::move(generator);
  }
  return r;
}

Response serve_bytes(const Request& request, std::string data, bool ignore_range) {
  Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  auto slice = plan_range(request, data.size(), ignore_range, r);
  if (!slice) return r;
  r.body =
      data.substr(static_cast<std::size_t>(slice->from), static_cast<std::size_t>(slice->length));
  return r;
}

Response serve_file(const Request& request, const std::filesystem::path& file, bool ignore_range) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return Response::text("not found", 404);
  Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  auto slice = plan_range(request, size, ignore_range, r);
  if (!slice) return r;
  // Shared because the stream cannot be copied while the generator, and with it the response, can
  // be.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  r.content_length = slice->length;
  r.generator = [in, from = slice->from, length = slice->length](std::uint64_t offset) {
    if (offset >= length) return std::string{};
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - offset)),
                      '\0');
    // Each piece seeks to its own place, as the offset counts from the start of the slice and not
    // of the file.
    in->seekg(static_cast<std::streamoff>(from + offset));
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // If the file has become shorter than its measured size, the piece shrinks to what was read.
    // An empty piece then ends the body, and send_answer closes because the declared length was
    // not reached.
    piece.resize(static_cast<std::size_t>(std::max<std::streamsize>(in->gcount(), 0)));
    return piece;
  };
  return r;
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back. The socket
// closes on return so that the caller can bind the port; nothing reserves it in between.
int unused_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("unused_port: cannot bind 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

Response serve_directory(const Request& request, const std::filesystem::path& root,
                         std::string_view prefix, bool ignore_range) {
  if (!request.path.starts_with(prefix)) return Response::text("not found", 404);
  // Decoding comes before the check of the parts, so that an encoded ".." is recognised as well.
  std::filesystem::path rest(percent_decode(std::string_view(request.path).substr(prefix.size())));
  for (const auto& part : rest)
    if (part == "..") return Response::text("not found", 404);
  // A leading slash is dropped because joining an absolute path would replace root instead of
  // extending it.
  std::filesystem::path file = root / rest.relative_path();
  if (!std::filesystem::is_regular_file(file)) return Response::text("not found", 404);
  return serve_file(request, file, ignore_range);
}

LoopbackHttpServer::LoopbackHttpServer(std::string address, std::optional<TlsFiles> tls)
    : address_(std::move(address)) {
  in_addr probe{};
  if (::inet_pton(AF_INET, address_.c_str(), &probe) != 1)
    throw std::runtime_error("loopback server: not an IPv4 address: " + address_);
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The destructor does not run when a constructor throws, so the context has to be freed by
      // hand on the failing paths.
      if (tls_) SSL_CTX_free(tls_);
      throw std::runtime_error("loopback server: cannot load the certificate and key");
    }
  }
  // No limits of time or size but the head's: a test decides how its clients misbehave.
  http::ServerOptions options{
      .address = address_,
      .limits = {.head_bytes = 1 << 20,
                 .body_bytes = SIZE_MAX,
                 .request_deadline = http::kNoTimeLimit,
                 .idle_limit = http::kNoTimeLimit,
                 .send_timeout = http::kNoTimeLimit,
                 .connections_per_client = SIZE_MAX},
      .chunked_bodies = true,
      .name = "loopback-http",
  };
  if (tls_) {
    options.wrap = [ctx = tls_](int fd) -> std::unique_ptr<http::ByteStream> {
      // OpenSSL writes with write(2): a client gone away must not raise SIGPIPE in the test
      // binary. The signal is directed at this connection's thread, and goes with it.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A failed handshake yields no stream, so only this connection is given up.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
      }
      return std::make_unique<TlsStream>(fd, ssl);
    };
  }
  auto bound = http::HttpServer::bind(std::move(options));
  if (!bound) {
    if (tls_) SSL_CTX_free(tls_);
    throw std::runtime_error("loopback server: cannot listen on " + address_ + ": " +
                             bound.error());
  }
  server_ = std::move(*bound);
  port_ = server_->port();
  // Registered before the serving task starts, so that a request arriving early already finds an
  // answer.
  fallback([](const Request&) { return Response::text("Not Found", 404); });
  serving_ = spawn_task("loopback-serve", [server = server_.get()] { return server->serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

// A second call does nothing, which lets a test stop the server early and the destructor call this
// again.
void LoopbackHttpServer::stop() {
  if (!server_) return;
  server_->stop();
  (void)serving_.join();
  // The order matters: the serving task uses a bare pointer to the server, so it is joined first,
  // and the wrap callback holds a bare pointer to the context, so that goes last.
  server_.reset();
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

// Wraps a test's handler for the router: it copies the request, records it, runs the handler and
// sends the result. The wrapper keeps a pointer to this object, which must outlive the serving.
http::Handler LoopbackHttpServer::answering(Handler handler) {
  return [this, handler = std::move(handler)](const http::ServerRequest& seen,
                                              http::Exchange& exchange) {
    Request request{.method = seen.method,
                    .target = seen.target,
                    .path = seen.path,
                    .query = seen.query,
                    .headers = {},  // below, one by one
                    .body = seen.body,
                    .connection = seen.connection};
    for (const auto& [name, value] : seen.headers) request.headers.add(name, value);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see a request whose handler is still busy
      // or throws.
      requests_.push_back(request);
    }
    changed_.notify_all();
    // A handler that throws answers 500 with what it threw, as a server framework would.
    Response response;
    try {
      response = handler(request);
    } catch (const std::exception& e) {
      response = Response::text(e.what(), 500);
    } catch (...) {
      response = Response::text("handler failed", 500);
    }
    bool close_after = response.close || exchange.closing();
    // send_answer must be evaluated first, because it may set close_after through the reference.
    if (!send_answer(exchange, request, response, close_after) || close_after)
      exchange.close_after();
  };
}

LoopbackHttpServer& LoopbackHttpServer::route(std::string method, std::string path,
                                              Handler handler) {
  server_->router().route(std::move(method), std::move(path), answering(std::move(handler)));
  return *this;
}

LoopbackHttpServer& LoopbackHttpServer::route_prefix(std::string method, std::string prefix,
                                                     Handler handler) {
  server_->router().route_prefix(std::move(method), std::move(prefix),
                                 answering(std::move(handler)));
  return *this;
}

LoopbackHttpServer& LoopbackHttpServer::fallback(Handler handler) {
  server_->router().fallback(answering(std::move(handler)));
  return *this;
}

// Each step leads to the one below it: with base "/r" and 3 hops, /r/3 goes to /r/2, then /r/1,
// then the target. Zero hops register nothing.
LoopbackHttpServer& LoopbackHttpServer::redirect_chain(const std::string& base, int hops,
                                                       std::string target, int status) {
  for (int i = 1; i <= hops; ++i) {
    std::string next = i == 1 ? target : fmt::format("{}/{}", base, i - 1);
    route("*", fmt::format("{}/{}", base, i),
          [next, status](const Request&) { return Response::redirect(next, status); });
  }
  return *this;
}

void LoopbackHttpServer::set_keep_alive(bool on) {
  server_->set_keep_alive(on);
}

std::string LoopbackHttpServer::base_url() const {
  // The scheme follows the TLS pointer, which stop clears, so take the URL while the server is
  // running.
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", address_, port_);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  if (!path.starts_with('/')) return fmt::format("{}/{}", base_url(), path);
  return base_url() + std::string(path);
}

std::vector<Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the path without the query, so requests that differ only in parameters are all
// returned, in order of arrival.
std::vector<Request> LoopbackHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::optional<Request> LoopbackHttpServer::last_request() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

// Also restarts the count that wait_for_requests looks at.
void LoopbackHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Returns at once if n requests are already recorded, and false if the time runs out first. The
// count is a total, not the number of new arrivals.
bool LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t LoopbackHttpServer::connection_count() const {
  return server_->connections_accepted();
}

// Sends the head and then the body, with the misbehaviour the response asks for. False means the
// connection cannot carry another answer and must close; close_after is also set here when the
// framing needs it.
bool LoopbackHttpServer::send_answer(http::Exchange& link, const Request& request,
                                     const Response& response, bool& close_after) {
  using Framing = Response::Framing;
  Framing framing = response.framing;
  // A generator with no stated length cannot be measured in advance, so it is sent in chunks.
  if (framing == Framing::Auto)
    framing = response.generator && !response.content_length ? Framing::Chunked : Framing::Auto;
  const bool chunked = framing == Framing::Chunked;
  if (framing == Framing::Close) close_after = true;

  std::optional<std::uint64_t> declared;
  if (framing == Framing::Auto)
    declared = response.content_length ? *response.content_length : response.body.size();
  // A Content-Length set by the handler wins over the real size and is sent unchanged, which lets
  // a test declare a wrong length.
  if (response.headers.has("Content-Length"))
    declared = parse_u64(trim(response.headers.value("Content-Length"), kLineWhitespace));

  http::Fields fields = response.headers.fields();
  if (!response.headers.has("Content-Length") && framing == Framing::Auto)
    fields.emplace_back("Content-Length", std::to_string(*declared));
  if (chunked && !response.headers.has("Transfer-Encoding"))
    fields.emplace_back("Transfer-Encoding", "chunked");
  if (close_after && !response.headers.has("Connection"))
    fields.emplace_back("Connection", "close");
  std::string head = http::response_head(response.status, response.reason, fields);

  const std::optional<Stall>& stall = response.stall;
  auto hold = [&] {
    if (stall->on_begin) stall->on_begin();
    return link.pause(stall->duration);
  };
  // A stall with no byte position holds back even the head, so the client sees an open connection
  // and no answer.
  if (stall && !stall->after_body_bytes && !hold()) return false;
  if (!link.send(head)) return false;
  // These answers end with the head whatever body the response carries, though the head can still
  // state its length.
  const bool no_body = request.method == "HEAD" || response.status == 204 ||
                       response.status == 304 || (response.status >= 100 && response.status < 200);
  if (no_body) return true;

  std::uint64_t sent = 0;
  // Starts as true when no stall in the body is left to happen, so the stall is not dereferenced
  // below.
  bool stalled = !stall || !stall->after_body_bytes;
  const std::uint64_t limit = response.truncate_at.value_or(UINT64_MAX);
  // Sends a piece of the body with its framing.
  auto emit = [&](std::string_view piece) {
    // An empty chunk would be read as the end of a chunked body, so nothing is sent for one.
    if (piece.empty()) return true;
    if (chunked && !link.send(fmt::format("{:x}\r\n", piece.size()))) return false;
    if (!link.send(piece)) return false;
    if (chunked && !link.send("\r\n")) return false;
    // Counts body bytes without the chunk framing, because generators, limits and stalls all
    // measure in body bytes.
    sent += piece.size();
    return true;
  };
  for (;;) {
    // Checked before asking for more, so a limit of 0 sends the head alone, and a limit equal to
    // the body's size still closes the connection.
    if (sent >= limit) {
      close_after = true;
      return false;
    }
    std::string piece;
    if (response.generator) {
      piece = response.generator(sent);
    } else if (sent < response.body.size()) {
      piece = response.body.substr(static_cast<std::size_t>(sent), kPiece);
    }
    if (piece.empty()) break;
    if (piece.size() > limit - sent) piece.resize(static_cast<std::size_t>(limit - sent));
    std::string_view left = piece;
    while (!left.empty()) {
      std::size_t n = left.size();
      // Ends the fragment exactly at the stall: with a stall after 10 bytes of 30, 10 go out, the
      // hold follows, then the other 20. A stall at 0 makes n zero, so the hold comes before any
      // body byte.
      if (!stalled && *stall->after_body_bytes < sent + n)
        n = static_cast<std::size_t>(*stall->after_body_bytes - sent);
      // At least one byte goes out per step, as a trickle of 0 bytes would never finish.
      if (response.trickle) n = std::min(n, std::max<std::size_t>(1, response.trickle->bytes));
      if (n > 0 && !emit(left.substr(0, n))) return false;
      left.remove_prefix(n);
      if (!stalled && sent == *stall->after_body_bytes) {
        stalled = true;
        if (!hold()) return false;
      }
      if (response.trickle && !left.empty() && !link.pause(response.trickle->every)) return false;
    }
    // Covers the pause after a piece's last fragment, which the inner loop skips: 10 bytes at 4 a
    // time go out as 4, 4 and 2, each followed by a pause.
    if (response.trickle && !link.pause(response.trickle->every)) return false;
  }
  // A stall placed at the very end of the body still holds the answer open.
  if (!stalled && sent == *stall->after_body_bytes && !hold()) return false;
  if (chunked) {
    // Closing without the final zero chunk leaves the client with a body that is visibly
    // incomplete.
    if (response.drop_terminator) return false;
    if (!link.send("0\r\n\r\n")) return false;
  }
  // An over-declared length leaves the client waiting for bytes that never come: close.
  if (declared && sent < *declared) return false;
  return true;
}

}  // namespace vexmora::test::loopback
