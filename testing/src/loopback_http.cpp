#include "vexmora_test/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "vexmora/base/text.hpp"

namespace vexmora::test_http {
namespace {

constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kPiece = 64 * 1024;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::optional<std::string> find_param(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view{} : list.substr(amp + 1);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string{}
                                          : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string_view standard_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// The first byte asked for by "bytes=N-" or "bytes=N-M", and the last (inclusive) when given.
struct ByteRange {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};
std::optional<ByteRange> parse_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = parse_u64(value.substr(0, dash));
  if (!first) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return ByteRange{*first, std::nullopt};
  auto last = parse_u64(rest);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// The part of a ranged answer both helpers share: which bytes go out, and the head for them.
struct Slice {
  std::uint64_t from = 0, length = 0;
};
std::optional<Slice> plan_range(const Request& request, std::uint64_t size, bool ignore_range,
                                Response& response) {
  std::optional<ByteRange> range;
  if (!ignore_range && request.has_header("Range")) range = parse_range(request.header("Range"));
  response.headers.set("Accept-Ranges", "bytes");
  if (!range) return Slice{0, size};
  if (range->first >= size) {
    response.status = 416;
    response.headers.set("Content-Range", fmt::format("bytes */{}", size));
    return std::nullopt;
  }
  std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  response.status = 206;
  response.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size));
  return Slice{range->first, last - range->first + 1};
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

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
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  r.content_length = slice->length;
  r.generator = [in, from = slice->from, length = slice->length](std::uint64_t offset) {
    if (offset >= length) return std::string{};
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - offset)),
                      '\0');
    in->seekg(static_cast<std::streamoff>(from + offset));
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(std::max<std::streamsize>(in->gcount(), 0)));
    return piece;
  };
  return r;
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("unused_port: cannot bind 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Response serve_directory(const Request& request, const std::filesystem::path& root,
                         std::string_view prefix, bool ignore_range) {
  if (!request.path.starts_with(prefix)) return Response::text("not found", 404);
  std::filesystem::path rest(percent_decode(std::string_view(request.path).substr(prefix.size())));
  for (const auto& part : rest)
    if (part == "..") return Response::text("not found", 404);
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
      if (tls_) SSL_CTX_free(tls_);
      throw std::runtime_error("loopback server: cannot load the certificate and key");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    if (tls_) SSL_CTX_free(tls_);
    throw std::runtime_error("loopback server: cannot listen on " + address_);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::stop() {
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes accept, and every recv/send blocked on a connection.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : connections_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

LoopbackHttpServer& LoopbackHttpServer::route(std::string method, std::string path,
                                              Handler handler) {
  std::lock_guard lock(routes_mutex_);
  std::erase_if(routes_,
                [&](const Route& r) { return !r.prefix && r.method == method && r.path == path; });
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler)});
  return *this;
}

LoopbackHttpServer& LoopbackHttpServer::route_prefix(std::string method, std::string prefix,
                                                     Handler handler) {
  std::lock_guard lock(routes_mutex_);
  std::erase_if(routes_,
                [&](const Route& r) { return r.prefix && r.method == method && r.path == prefix; });
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
  return *this;
}

LoopbackHttpServer& LoopbackHttpServer::fallback(Handler handler) {
  std::lock_guard lock(routes_mutex_);
  fallback_ = std::move(handler);
  return *this;
}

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
  std::lock_guard lock(routes_mutex_);
  keep_alive_ = on;
}

std::string LoopbackHttpServer::base_url() const {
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

void LoopbackHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t LoopbackHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connection_serial_;
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ends the threads of closed connections, so that a long test does not pile them up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    std::size_t serial = ++connection_serial_;
    c->thread = std::thread([this, raw, serial] { serve(raw, serial); });
    connections_.push_back(std::move(c));
  }
}

bool LoopbackHttpServer::pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  if (d == Stall::forever) {
    changed_.wait(lock, [this] { return stopping_; });
    return false;
  }
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

long LoopbackHttpServer::Link::read(char* buf, std::size_t n) const {
  if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool LoopbackHttpServer::Link::write(std::string_view data) const {
  if (ssl) return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Handler LoopbackHttpServer::find_handler(const Request& request) const {
  std::lock_guard lock(routes_mutex_);
  auto method_matches = [&](const Route& r) {
    return r.method == "*" || r.method == request.method;
  };
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
    if (!it->prefix && it->path == request.path && method_matches(*it)) return it->handler;
  const Route* best = nullptr;
  for (const auto& r : routes_)
    if (r.prefix && request.path.starts_with(r.path) && method_matches(r) &&
        (!best || r.path.size() >= best->path.size()))
      best = &r;
  if (best) return best->handler;
  if (fallback_) return fallback_;
  return [](const Request&) { return Response::text("Not Found", 404); };
}

void LoopbackHttpServer::serve(Connection* connection, std::size_t serial) {
  // OpenSSL writes with write(2): a client gone away must not raise SIGPIPE in the test binary.
  // The signal is directed at this thread, and goes with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Link link{connection->fd, nullptr};
  if (tls_) {
    link.ssl = SSL_new(tls_);
    SSL_set_fd(link.ssl, link.fd);
    if (SSL_accept(link.ssl) != 1) {
      SSL_free(link.ssl);
      link.ssl = nullptr;
      std::lock_guard lock(mutex_);
      ::close(connection->fd);
      connection->fd = -1;
      connection->done = true;
      return;
    }
  }
  std::string buffer;
  char chunk[16 * 1024];
  // Reads until `buffer` holds `n` bytes; false when the peer or the server ended.
  auto fill = [&](std::size_t n) {
    while (buffer.size() < n) {
      long got = link.read(chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };
  auto read_line = [&](std::string& line) {
    for (;;) {
      auto eol = buffer.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer.substr(0, eol);
        buffer.erase(0, eol + 2);
        return true;
      }
      if (buffer.size() > kMaxHead || !fill(buffer.size() + 1)) return false;
    }
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        link.write(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        head_end = std::string::npos;
        break;
      }
      if (!fill(buffer.size() + 1)) break;
    }
    if (head_end == std::string::npos) break;

    Request request;
    request.connection = serial;
    std::string_view head(buffer.data(), head_end);
    auto first_eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, first_eol);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      link.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::string_view rest =
        first_eol == std::string_view::npos ? std::string_view{} : head.substr(first_eol + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.add(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
    }
    buffer.erase(0, head_end + 4);

    // A client that waits for leave to send its body is given it at once.
    if (iequals(request.header("Expect"), "100-continue") &&
        !link.write("HTTP/1.1 100 Continue\r\n\r\n"))
      break;
    bool body_ok = true;
    if (iequals(request.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string size_line;
        if (!read_line(size_line)) {
          body_ok = false;
          break;
        }
        auto size = parse_u64(trim(size_line.substr(0, size_line.find(';'))), 16);
        if (!size) {
          body_ok = false;
          break;
        }
        if (*size == 0) {
          std::string trailer;
          do {
            if (!read_line(trailer)) body_ok = false;
          } while (body_ok && !trailer.empty());
          break;
        }
        if (!fill(*size + 2)) {
          body_ok = false;
          break;
        }
        request.body.append(buffer, 0, *size);
        buffer.erase(0, *size + 2);
      }
    } else if (request.has_header("Content-Length")) {
      auto length = parse_u64(trim(request.header("Content-Length")));
      if (!length || !fill(*length)) {
        body_ok = false;
      } else {
        request.body = buffer.substr(0, *length);
        buffer.erase(0, *length);
      }
    }
    if (!body_ok) break;

    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    // A handler that throws answers 500 with what it threw, as a server framework would.
    Response response;
    try {
      response = find_handler(request)(request);
    } catch (const std::exception& e) {
      response = Response::text(e.what(), 500);
    } catch (...) {
      response = Response::text("handler failed", 500);
    }
    bool close_after = response.close || http10 || iequals(request.header("Connection"), "close");
    {
      std::lock_guard lock(routes_mutex_);
      if (!keep_alive_) close_after = true;
    }
    if (!send_answer(link, request, response, close_after) || close_after) break;
  }

  if (link.ssl) {
    SSL_shutdown(link.ssl);
    SSL_free(link.ssl);
  }
  std::lock_guard lock(mutex_);
  ::close(connection->fd);
  connection->fd = -1;
  connection->done = true;
}

bool LoopbackHttpServer::send_answer(const Link& link, const Request& request,
                                     const Response& response, bool& close_after) {
  using Framing = Response::Framing;
  Framing framing = response.framing;
  if (framing == Framing::Auto)
    framing = response.generator && !response.content_length ? Framing::Chunked : Framing::Auto;
  const bool chunked = framing == Framing::Chunked;
  if (framing == Framing::Close) close_after = true;

  std::optional<std::uint64_t> declared;
  if (framing == Framing::Auto)
    declared = response.content_length ? *response.content_length : response.body.size();
  if (response.headers.has("Content-Length"))
    declared = parse_u64(trim(response.headers.value("Content-Length")));

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                 response.reason.empty() ? standard_reason(response.status)
                                                         : std::string_view(response.reason));
  for (const auto& [name, value] : response.headers.fields()) head += name + ": " + value + "\r\n";
  if (!response.headers.has("Content-Length") && framing == Framing::Auto)
    head += fmt::format("Content-Length: {}\r\n", *declared);
  if (chunked && !response.headers.has("Transfer-Encoding"))
    head += "Transfer-Encoding: chunked\r\n";
  if (close_after && !response.headers.has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";

  const std::optional<Stall>& stall = response.stall;
  auto hold = [&] {
    if (stall->on_begin) stall->on_begin();
    return pause(stall->duration);
  };
  if (stall && !stall->after_body_bytes && !hold()) return false;
  if (!link.write(head)) return false;
  const bool no_body = request.method == "HEAD" || response.status == 204 ||
                       response.status == 304 || (response.status >= 100 && response.status < 200);
  if (no_body) return true;

  std::uint64_t sent = 0;
  bool stalled = !stall || !stall->after_body_bytes;
  const std::uint64_t limit = response.truncate_at.value_or(UINT64_MAX);
  // Sends a piece of the body with its framing.
  auto emit = [&](std::string_view piece) {
    if (piece.empty()) return true;
    if (chunked && !link.write(fmt::format("{:x}\r\n", piece.size()))) return false;
    if (!link.write(piece)) return false;
    if (chunked && !link.write("\r\n")) return false;
    sent += piece.size();
    return true;
  };
  for (;;) {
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
      if (!stalled && *stall->after_body_bytes < sent + n)
        n = static_cast<std::size_t>(*stall->after_body_bytes - sent);
      if (response.trickle) n = std::min(n, std::max<std::size_t>(1, response.trickle->bytes));
      if (n > 0 && !emit(left.substr(0, n))) return false;
      left.remove_prefix(n);
      if (!stalled && sent == *stall->after_body_bytes) {
        stalled = true;
        if (!hold()) return false;
      }
      if (response.trickle && !left.empty() && !pause(response.trickle->every)) return false;
    }
    if (response.trickle && !pause(response.trickle->every)) return false;
  }
  // A stall placed at the very end of the body still holds the answer open.
  if (!stalled && sent == *stall->after_body_bytes && !hold()) return false;
  if (chunked) {
    if (response.drop_terminator) return false;
    if (!link.write("0\r\n\r\n")) return false;
  }
  // An over-declared length leaves the client waiting for bytes that never come: close.
  if (declared && sent < *declared) return false;
  return true;
}

}  // namespace vexmora::test_http
