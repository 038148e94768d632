// The shared HTTP client over libcurl: requests with their limits, redirects, proxies and the CA
// bundle, and errors that say which step failed.
#include "vexmora/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"

// The two symbols mark where the linked-in PEM text begins and ends, so its length comes from
// their distance and not from a terminating zero.
extern "C" const char vexmora_ca_bundle_start[];
extern "C" const char vexmora_ca_bundle_end[];

namespace vexmora::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global setup has to come before its other calls. The first client built runs it, and
// clients built at the same moment on other threads wait in call_once until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      panic("http client: TLS backend failed to initialise");
  });
}

// A part of a header line as libcurl hands it over: its line break is still at the end.
std::string_view header_part(std::string_view s) {
  return trim_end(trim_start(s, kHttpWhitespace), kLineWhitespace);
}

// Lets a unique_ptr release the URL handle on every early return.
struct RedirectUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// `location` read relative to `base` (absolute), with its lower-cased scheme; none when either
// cannot be read as an address.
struct ResolvedAddress {
  std::string url;
  std::string scheme;
};
std::optional<ResolvedAddress> resolve_address(std::string_view base, std::string_view location) {
  std::unique_ptr<CURLU, RedirectUrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // Lets schemes parse that this libcurl does not support, so that a redirect to one can be
  // refused by its name and not as unreadable text.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!base.empty() &&
      curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  char* whole = nullptr;
  char* scheme = nullptr;
  std::optional<ResolvedAddress> out;
  if (curl_url_get(url.get(), CURLUPART_URL, &whole, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    out = ResolvedAddress{whole, ascii_lowercase(scheme)};
  // Both texts were copied into `out` above. curl_free ignores null, so this also holds when one
  // of the reads failed.
  curl_free(whole);
  curl_free(scheme);
  return out;
}

// "20 s", "0.5 s": a limit as a sentence names it.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

std::string coding_refusal(std::string_view coding) {
  return fmt::format(
      "the answer came in the transfer coding \"{}\", which is refused: only chunked is accepted",
      coding);
}

// The first coding of a Transfer-Encoding value that is not chunked, or none.
std::optional<std::string> foreign_transfer_coding(std::string_view value) {
  // Walks the comma-separated list: "chunked, gzip" passes over the first coding and returns
  // "gzip". Empty items are skipped.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view coding = trim(value.substr(0, comma), kHttpWhitespace);
    if (!coding.empty() && !equals_ascii_ci(coding, "chunked")) return std::string(coding);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// An address that cannot be read, such as one without a scheme, counts as not https.
bool starts_on_https(std::string_view url) {
  auto address = resolve_address({}, url);
  return address && address->scheme == "https";
}

// Roots that every client trusts besides its own (trust_test_roots).
std::mutex test_roots_mutex;
// Guarded by test_roots_mutex; PEM texts joined by line breaks.
std::string test_roots;

// Hands out a copy, so that the lock is not held during a transfer and a later addition cannot
// change text that libcurl is reading.
std::string current_test_roots() {
  std::lock_guard lock(test_roots_mutex);
  return test_roots;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  // Both are borrowed and have to outlive the transfer: the client's options and the caller's
  // request.
  const ClientOptions* options;
  const Request* request;
  // Points at the caller's function even when that function is empty, so deliver_head tests both.
  // on_data, in contrast, is left null when the body is to be kept in `response`.
  const OnHead* on_head = nullptr;
  const OnData* on_data = nullptr;
  Response response{};
  std::optional<std::size_t> max_body{};
  std::size_t body_bytes = 0;
  std::size_t head_bytes = 0;
  std::string location{};  // of the answer being read
  bool head_delivered = false;
  // libcurl reports only that a callback stopped the transfer. These flags and the texts below
  // keep the reason, from which Client::stream picks the error.
  bool stopped_by_caller = false;
  bool read_gap_exceeded = false;
  bool cancelled = false;
  std::string too_large{};         // why the answer was refused for its size
  std::string redirect_refused{};  // the redirect that would have lost the body
  std::string coding_refused{};    // a transfer coding libcurl would decode past the bound
  // Bytes moved (both ways) when the read gap last started, and how many came in the gap that
  // ended the request.
  curl_off_t gap_start_bytes = 0;
  curl_off_t gap_bytes = 0;
  // Start of the current read gap, not the time of the last byte: a trickle below min_read_bytes
  // leaves it unchanged.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_moved = 0;  // and when that figure last changed
  Clock::time_point last_moved_at = Clock::now();
  CURL* easy = nullptr;

  // Has to agree with the condition that sets CURLOPT_FOLLOWLOCATION in Client::stream; otherwise
  // the head of a redirect that libcurl does not follow would be held back from the caller.
  bool follows_redirects() const { return options->max_redirects > 0; }
  // An empty body counts as none, since a redirect that drops it loses nothing.
  bool has_body() const { return request->body && !request->body->empty(); }

  // Fills the response from the handle and tells the caller, once per transfer. The flag is set
  // first, so the later calls from on_body and Client::stream return at once. False means that the
  // transfer must end, with the reason already recorded.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      response.url = url;
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) response.peer_ip = ip;
    if (on_head && *on_head && !(*on_head)(response)) {
      stopped_by_caller = true;
      return false;
    }
    // A declared length over the limit is refused before anything of it is read.
    if (max_body && request->method != "HEAD") {
      // Stays -1 when no length was declared; such a body is bounded in on_body as it arrives.
      // HEAD is exempt because its answer may declare a length for a body that never comes.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
          declared > 0 && static_cast<std::uint64_t>(declared) > *max_body) {
        too_large = fmt::format("the answer is larger than the limit of {} bytes", *max_body);
        return false;
      }
    }
    return true;
  }

  // At the blank line that ends a head: the final answer's head goes to the caller at once, so
  // that a caller that needs only the status is not held up by a slow body.
  bool head_complete() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0 || code / 100 == 1) return true;  // a proxy's CONNECT answer, or 100 Continue
    // A 304 is no redirect, and a 3xx without a Location gives nothing to follow, so both go to
    // the caller as final answers.
    bool redirect = code / 100 == 3 && code != 304 && !location.empty();
    if (redirect && follows_redirects()) {
      // The effective URL is the hop that gave this answer, so a relative Location is read against
      // that hop and not against the first address of the chain.
      char* here = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &here);
      if (auto refusal = redirect_refusal(here ? here : request->url, location, code)) {
        redirect_refused = std::move(*refusal);
        return false;
      }
      // A POST with a body that meets a 302 ends here; with an empty body it is followed. 307 and
      // 308 keep the body and pass in both cases.
      if (has_body() && code != 307 && code != 308) {
        redirect_refused = fmt::format(
            "the answer {} to {} would send this request again without its body, so it was not "
            "followed",
            status_text(code), location);
        return false;
      }
      return true;  // libcurl follows it
    }
    return deliver_head();
  }
};

// libcurl hands over one complete header line per call, without a terminating zero. Any return
// value other than size * n ends the transfer, so each 0 below is a refusal whose reason was
// stored in the Transfer first.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after a redirect or 100 Continue)
    t->location.clear();
    t->head_bytes = 0;
  }
  // Added up before the line is stored, so the fields kept for one head stay within the limit. The
  // count restarts at each status line, so a chain of redirects is not summed.
  t->head_bytes += line.size();
  if (t->head_bytes > kMaxHeadBytes) {
    t->too_large =
        fmt::format("the answer's head is larger than the limit of {} bytes", kMaxHeadBytes);
    return 0;
  }
  if (line == "\r\n" || line == "\n") return t->head_complete() ? size * n : 0;
  // A status line must not reach the split below: a reason phrase with a colon in it would be
  // stored as a field.
  if (line.starts_with("HTTP/")) return size * n;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    Header h{std::string(header_part(line.substr(0, colon))),
             std::string(header_part(line.substr(colon + 1)))};
    if (equals_ascii_ci(h.name, "Location")) t->location = h.value;
    // libcurl decodes a gzip or deflate transfer coding whatever CURLOPT_ACCEPT_ENCODING says,
    // and its output, not the wire, would be counted against the bound.
    if (equals_ascii_ci(h.name, "Transfer-Encoding")) {
      if (auto coding = foreign_transfer_coding(h.value)) {
        t->coding_refused = coding_refusal(*coding);
        return 0;
      }
    }
    t->response.headers.push_back(std::move(h));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::span<const char> piece(data, size * n);
  // Makes sure that the caller has seen the head before any data; it does nothing when
  // head_complete has already delivered it.
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  // The count includes the new piece before it is passed on. With a limit of 100 bytes, pieces of
  // 60 and 50 make 110: the second is refused whole and the caller has received 60.
  t->body_bytes += piece.size();
  if (t->max_body && t->body_bytes > *t->max_body) {
    t->too_large = fmt::format("the answer is larger than the limit of {} bytes", *t->max_body);
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->on_data) {
    if (!(*t->on_data)(piece)) {
      t->stopped_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(piece.data(), piece.size());
  }
  return size * n;
}

// libcurl calls this during the whole transfer, also while nothing moves, which is how a cancel or
// a silent server is noticed without any data arriving. A nonzero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  auto now = Clock::now();
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // The gap counts only once connected; connecting has its own limit. A new gap starts once
  // enough has moved since the last one began; a byte now and then does not start one.
  const curl_off_t moved = dlnow + ulnow;
  if (pretransfer == 0 || moved != t->last_moved) {
    t->last_moved = moved;
    t->last_moved_at = now;
  }
  // At least 1: with a floor of 0, a gap without a single byte would count as progress and the
  // read timeout could never fire.
  const auto floor = static_cast<curl_off_t>(std::max<std::size_t>(t->options->min_read_bytes, 1));
  // With a floor of 512, 300 bytes followed by 300 more make 600 and start a new gap; the first
  // 300 alone do not. A total below the gap's start means that the counters began again, as for
  // the next request of a redirect, so the gap begins again too.
  if (pretransfer == 0 || moved < t->gap_start_bytes || moved - t->gap_start_bytes >= floor) {
    t->gap_start_bytes = moved;
    t->last_activity = now;
    return 0;
  }
  if (t->options->read_timeout && now - t->last_activity > *t->options->read_timeout) {
    t->read_gap_exceeded = true;
    // Decides the wording of the error. With a 20 s limit, 40 bytes at 5 s and then silence end
    // the request just after 20 s; the last byte is then some 15 s old, so 40 is reported. If the
    // last movement is itself older than the limit, the figure is 0 and the text says that nothing
    // was sent.
    t->gap_bytes =
        now - t->last_moved_at > *t->options->read_timeout ? 0 : moved - t->gap_start_bytes;
    return 1;
  }
  return 0;
}

// Names the address that was asked for, even when a redirect led elsewhere before the failure.
Error make_error(ErrorKind kind, const Request& req, std::string_view detail,
                 std::string timeout_cause = {}) {
  return Error{kind, fmt::format("error sending request for url ({}): {}", req.url, detail),
               std::move(timeout_cause)};
}

}  // namespace

// What the requests of one client have in common. libcurl does not lock a share object itself but
// calls lock and unlock, with one mutex per kind of data. The address of this object is given to
// libcurl, so it has to stay where it is until the share is cleaned up.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string ca_pem;

  // The kind of access is ignored: an exclusive lock satisfies shared access too, and unlock is
  // not told which kind it ends.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(new Shared) {
  global_init();
  shared_->ca_pem = std::string(compiled_in_ca_bundle());
  // The line break keeps the last PEM marker of one text from running into the first marker of the
  // next.
  if (!options_.extra_ca_pem.empty()) shared_->ca_pem += "\n" + options_.extra_ca_pem;
  shared_->share = curl_share_init();
  if (!shared_->share) panic("http client: TLS backend failed to initialise");
  // All share options are set before any request attaches to the share, because libcurl refuses to
  // change one that is in use.
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

// No request may still be running, since libcurl does not clean up a share that a handle uses. The
// cleanup itself calls the lock functions; the mutexes still exist then, because shared_ is
// destroyed after this body.
Client::~Client() {
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

// Two empty callbacks: nobody can stop the request at its head, and on_body gathers the body in
// the response.
HttpResult<Response> Client::send(const Request& request) const {
  return stream(request, nullptr, nullptr);
}

// The status is stored before the head is judged, so a 404 leaves status 404, an empty body and an
// Aborted result, while a failed connection leaves no status. If a 200 breaks off, the bytes that
// came stay in `body` beside the error. The lambdas may refer to `out` because stream returns only
// when the transfer is over.
SuccessBody read_success_body(const Client& client, const Request& request) {
  SuccessBody out;
  out.result = client.stream(
      request,
      [&](const Response& head) {
        out.status = head.status;
        return head.success();
      },
      [&](std::span<const char> piece) {
        out.body.append(piece.data(), piece.size());
        return true;
      });
  return out;
}

// Blocks the calling thread until the request has ended. Every call has its own handle and
// Transfer on this stack frame; concurrent calls meet only in the share, which has its locks, and
// in the options and PEM text, which are only read.
HttpResult<Response> Client::stream(const Request& request, const OnHead& on_head,
                                    const OnData& on_data) const {
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(make_error(ErrorKind::Other, request, "out of memory"));
  Transfer t{&options_, &request};
  t.easy = easy;
  t.on_head = &on_head;
  t.on_data = on_data ? &on_data : nullptr;
  // The request's own limit wins even when it is the larger one.
  t.max_body = request.max_body ? request.max_body : options_.max_body;

  // libcurl writes here while the handle exists. It starts empty, so that a failure that leaves no
  // text falls back to curl_easy_strerror below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  // Without this, libcurl would also accept other schemes it was built with, such as file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl's own guard behind the check of each Location in head_complete.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   starts_on_https(request.url) ? "https" : "http,https");
  // Keeps libcurl from using signals for its timeouts, since signals belong to the whole process
  // and requests run on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // The request's limit replaces the client's, even when longer. With neither set, only the
  // connect timeout and the read gap bound the time.
  const auto total = request.timeout ? request.timeout : options_.total_timeout;
  if (total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  // libcurl 8.14 and later would otherwise read "%2E%2E" as ".." and drop the segment before it.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (options_.ipv4_only) curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (options_.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
  }
  // Declared at this level because libcurl reads from it until the transfer ends.
  std::string with_test_roots;
  const std::string* ca_pem = &shared_->ca_pem;
  if (auto extra = current_test_roots(); !extra.empty()) {
    with_test_roots = shared_->ca_pem + "\n" + extra;
    ca_pem = &with_test_roots;
  }
  // NOCOPY leaves libcurl reading the string in place, so it must not change during the transfer.
  // shared_->ca_pem is not written after the constructor, and the test roots are joined in a local
  // string for the same reason.
  curl_blob ca{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_NOCOPY};
  // Clears the CA file and directory that libcurl may have as built-in defaults, so that the roots
  // come from the blob.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Null turns content decoding off: a compressed body is handed on as it came, and its size limit
  // counts those bytes. The handling of CURLE_BAD_CONTENT_ENCODING below rests on this too.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);

  // A HEAD set through CUSTOMREQUEST would change only the word sent, and libcurl would go on to
  // wait for a body.
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // A GET with a body needs its method named as well, because CURLOPT_POSTFIELDS turns the
    // request into a POST.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets a body with zero bytes in it go out whole. libcurl does not copy the
    // data, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Each append copies its text, so the temporary strings may go; the list itself is needed until
  // the transfer is over.
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers)
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  // A body without a type of its own is not form data.
  if (request.body &&
      std::none_of(request.headers.begin(), request.headers.end(),
                   [](const Header& h) { return equals_ascii_ci(h.name, "Content-Type"); }))
    headers = curl_slist_append(headers, "Content-Type:");
  // A name with nothing after the colon removes the header libcurl would add. Without "Expect:
  // 100-continue", a large body is sent without first waiting for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (request.receive_buffer) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, *request.receive_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // on_progress is called only with this switched off; otherwise neither `cancel` nor read_timeout
  // would have any effect.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(easy);
  // Fills in status, address and peer if no callback has done so, while the handle can still be
  // asked.
  if (rc == CURLE_OK) t.deliver_head();

  HttpResult<Response> result;
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // libcurl words this refusal differently from release to release; the cause is always ours.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) detail = "only http and https addresses are fetched";
  // Newer libcurl refuses a transfer coding itself, before the header reaches on_header: with
  // content decoding off, a bad encoding here can only be that, and it is told the same way.
  static constexpr std::string_view kUnsolicited = "Unsolicited Transfer-Encoding (";
  if (rc == CURLE_BAD_CONTENT_ENCODING && t.coding_refused.empty()) {
    std::string_view said = detail;
    std::string coding = "unknown";
    // "Unsolicited Transfer-Encoding (gzip)" gives "gzip"; any other wording leaves "unknown".
    if (auto at = said.find(kUnsolicited); at != std::string_view::npos) {
      said.remove_prefix(at + kUnsolicited.size());
      coding = std::string(said.substr(0, said.find(')')));
    }
    t.coding_refused = coding_refusal(coding);
  }
  // The reasons recorded by the callbacks are looked at before rc, because a stop by a callback
  // reaches rc only as a general write or abort error that does not tell one cause from another.
  if (rc == CURLE_OK) {
    result = std::move(t.response);
  } else if (!t.too_large.empty()) {
    result = std::unexpected(make_error(ErrorKind::TooLarge, request, t.too_large));
  } else if (!t.redirect_refused.empty()) {
    result = std::unexpected(make_error(ErrorKind::RedirectRefused, request, t.redirect_refused));
  } else if (!t.coding_refused.empty()) {
    result = std::unexpected(make_error(ErrorKind::Other, request, t.coding_refused));
  } else if (t.read_gap_exceeded) {
    // The limit is certain to be set here: on_progress raises the flag only after testing it.
    const auto gap = seconds_text(*options_.read_timeout);
    result = std::unexpected(
        make_error(ErrorKind::Timeout, request, "operation timed out",
                   t.gap_bytes == 0 ? fmt::format("sent nothing for {}", gap)
                                    : fmt::format("sent only {} bytes in {}", t.gap_bytes, gap)));
  } else if (t.cancelled || t.stopped_by_caller) {
    result = std::unexpected(make_error(ErrorKind::Aborted, request, "request cancelled"));
  } else {
    ErrorKind kind = ErrorKind::Other;
    // Only failures that libcurl found itself come this far. A name that does not resolve counts
    // as a failed connection.
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        kind = ErrorKind::Connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::Timeout;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
        kind = ErrorKind::Tls;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        kind = ErrorKind::TooManyRedirects;
        break;
      default:
        break;
    }
    std::string cause;
    if (kind == ErrorKind::Timeout) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      // No connection was ready when pretransfer is 0, and the shorter limit ran out first: with
      // 10 s to connect and 5 s in total, the text names 5 s.
      auto limit = options_.connect_timeout;
      if (total) limit = std::min(limit, *total);
      if (pretransfer == 0)
        cause = fmt::format("could not be reached within {}", seconds_text(limit));
      else if (total)
        cause = fmt::format("did not finish its answer within {}", seconds_text(*total));
    }
    result = std::unexpected(make_error(kind, request, detail, std::move(cause)));
  }
  // Freed only now, as the handle refers to the list and was still asked for its times above.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return result;
}

// The first field of that name wins when it is repeated. A field with an empty value gives an
// empty string, not none.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ascii_ci(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view location,
                                            long status) {
  auto origin = resolve_address({}, from);
  // Only a readable https origin is held to https; any other gets no refusal here.
  if (!origin || origin->scheme != "https") return std::nullopt;
  std::string answer = status ? "the redirect " + status_text(status) : std::string("the redirect");
  auto target = resolve_address(from, location);
  if (!target) {
    return fmt::format("{} to \"{}\" was not followed: it is no address", answer, location);
  }
  if (target->scheme == "https") return std::nullopt;
  return fmt::format(
      "{} from https to {} ({}) was not followed: a request made over https stays on "
      "https",
      answer, target->scheme, target->url);
}

std::string server_of(std::string_view url) {
  std::unique_ptr<CURLU, RedirectUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::string(url);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The fallback for the case that the address parses but its scheme or host cannot be read.
  std::string out(url);
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = fmt::format("{}://{}", scheme, host);
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK)
      out += ":" + std::string(port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

// Each request reads the list as it starts, so clients that already exist pick up the addition
// with their next request.
void trust_test_roots(std::string pem) {
  std::lock_guard lock(test_roots_mutex);
  if (!test_roots.empty()) test_roots += "\n";
  test_roots += pem;
}

// Built on the first call; the language makes this initialisation happen once even when several
// threads arrive together.
Client& shared_http_client() {
  static Client client{ClientOptions{}};
  return client;
}

// The view covers linked-in data that lasts as long as the program and has no terminating zero to
// rely on.
std::string_view compiled_in_ca_bundle() {
  return {vexmora_ca_bundle_start,
          static_cast<std::size_t>(vexmora_ca_bundle_end - vexmora_ca_bundle_start)};
}

// The views refer to string literals, so they stay valid. A code without a case, such as 306,
// gives the empty view that status_text tests for.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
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
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace vexmora::http
