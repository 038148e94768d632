#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers{};
  std::optional<std::string> body{};
  // Polled while the request runs; raising it ends the request with ErrorKind::Aborted.
  const std::atomic<bool>* cancel = nullptr;
  // Limit for this whole request, in place of the client's total_timeout.
  std::optional<std::chrono::milliseconds> timeout{};
  // Most bytes of body this answer may bring, in place of the client's max_body.
  std::optional<std::size_t> max_body{};
  // Bytes libcurl receives at most per read, and so per piece handed to a stream's OnData, in
  // place of libcurl's 16 KiB. Large bodies read in fewer, larger pieces cost fewer calls.
  std::optional<long> receive_buffer{};
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, after redirects
  std::string body;             // empty when streamed
  std::string url;              // the address that answered
  std::string peer_ip;          // of the connection that carried the answer; empty when unknown
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool success() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  Connect,
  Timeout,
  Tls,
  TooManyRedirects,
  RedirectRefused,  // a redirect that would leave https, or re-send the request without its body
  TooLarge,         // the answer passed its size limit
  Aborted,
  Other
};

struct Error {
  ErrorKind kind;
  std::string message;
  // For a timeout, what the server did, as the end of a sentence about it: "sent nothing for
  // 20 s", "did not finish its answer within 60 s". Empty otherwise.
  std::string timeout_cause{};
  bool is_connect() const { return kind == ErrorKind::Connect; }
  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

template <typename T>
using HttpResult = std::expected<T, Error>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait for the next data (the answer's head, then between pieces of the body).
  std::optional<std::chrono::milliseconds> read_timeout{20'000};
  // Fewer bytes than this within a read_timeout count as no data: a server that sends a byte now
  // and then holds a request as long as a silent one would, and is treated as one.
  std::size_t min_read_bytes = 512;
  // Limit for the whole request; none by default.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // 0: redirects are handed back as answers, not followed.
  long max_redirects = 10;
  // Connect over IPv4 only.
  bool ipv4_only = false;
  // Most bytes of body an answer may bring; none by default. Peers we do not control get one.
  std::optional<std::size_t> max_body{};
  // Extra trusted roots in PEM, added to the compiled-in set (used by tests).
  std::string extra_ca_pem{};
};

// Called once with the final answer's status and headers, as soon as they have arrived and
// before any body data; false stops the request (ErrorKind::Aborted).
using OnHead = std::function<bool(const Response& head)>;
// Called for each piece of the body; false stops the request (ErrorKind::Aborted).
using OnData = std::function<bool(std::span<const char> piece)>;

// An HTTP(S) client over libcurl: only http and https, certificates verified against the
// compiled-in roots, proxy taken from the environment. A path is sent as written, "%2E%2E" and
// ".." included, so that an escaped segment stays one segment. An answer whose body comes in a
// transfer coding other than chunked is refused (a gzip coding would be inflated past any bound). A
// redirect from https is followed only to https (redirect_refusal). A request with a body follows
// only the redirects that keep it (307, 308); any other is refused rather than re-sent without it.
// An answer's head may hold at most kMaxHeadBytes. Safe to use from many threads at once;
// the requests of one client share connections, DNS answers and TLS sessions.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // The whole answer, body included.
  HttpResult<Response> send(const Request& request) const;
  // The body is handed to on_data piece by piece and not kept.
  HttpResult<Response> stream(const Request& request, const OnHead& on_head,
                              const OnData& on_data) const;

 private:
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// An answer whose body is read only when its status is a success (200-299).
struct SuccessBody {
  // The answer's status once its head arrived; none when no head did.
  std::optional<long> status;
  // What arrived of a success's body.
  std::string body;
  // How the request ended: ErrorKind::Aborted for a status outside 200-299.
  HttpResult<Response> result;
};

// Sends the request and reads a success's body into memory, within the request's bounds; the
// body of any other answer is not read. Tells an answer that never came from one that came and
// then broke off.
SuccessBody read_success_body(const Client& client, const Request& request);

// The one client the operations share: 10 s to connect, 20 s read gap, up to 10 redirects.
Client& shared_http_client();

// Why a redirect from the address `from` to `location` (read relative to `from`) must not be
// followed, or none when it may: a request made over https stays on https, so that no plain hop
// can answer for the server the request was meant for. `status` (0: not known) is named in the
// text. Plain http may go anywhere http and https reach. Every client applies it; a caller that
// follows redirects itself applies it to each hop.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view location,
                                            long status = 0);

// Adds roots that every client trusts from now on, besides the compiled-in set and its own
// extra_ca_pem; the shared client too. For tests that serve HTTPS on loopback to code that
// builds its own client; nothing in the product calls it.
void trust_test_roots(std::string pem);

// "https://host[:port]" of an address, as a sentence names the server; the address itself when it
// cannot be read as one.
std::string server_of(std::string_view url);

// The standard reason phrase, or empty when the code has none.
std::string_view reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// The text of a body that could not be read as the expected record.
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// The compiled-in trusted roots (PEM).
std::string_view compiled_in_ca_bundle();

}  // namespace vexmora::http
