/*
 * Finds a newer release, downloads it and puts it in the executable's place. check reads the
 * manifest from the configured endpoint, and offered_update turns it into an Update or nothing.
 * download_and_install takes that Update, compares its signed comment and version, streams the
 * package into a StagedFile and verifies the file before renaming it over the target. Both go
 * through fetch, which follows redirects itself and holds each hop to check_update_address. What
 * admits a package is its signature under the configured public key, not the manifest's word.
 */
#include "vexmora/desktop/updater/updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/semver.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/desktop/updater/minisign.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/platform/restart.hpp"

namespace vexmora::updater {
namespace {

namespace fs = std::filesystem;

// A missing header gives nothing, which started_event_json then writes as null.
std::optional<std::uint64_t> parse_length(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

Result<fs::path> resolve_executable(const fs::path& configured) {
  fs::path path = configured;
  // An empty setting means the program now running.
  if (path.empty()) {
    auto running = running_executable();
    if (!running) return fail(running.error());
    path = *running;
  }
  // Replace the file itself, not a link to it.
  std::error_code ec;
  // canonical needs the file to exist, so a configured path that leads nowhere ends the update
  // here, before anything is downloaded.
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), os_error_text(ec.value())));
  return real;
}

// The downloaded file beside the executable; removed unless it was moved into place.
class StagedFile {
 public:
  // The file is made in the target's own folder because rename cannot cross filesystems. O_EXCL
  // refuses a name that is already taken, and mode 0600 keeps the unverified download private and
  // not executable. For a target named app the name is ".app.update-" and a random part.
  static Result<StagedFile> create(const fs::path& target) {
    StagedFile f;
    f.path_ = target.parent_path() /
              fmt::format(".{}.update-{}", target.filename().string(), random_hex(8));
    f.fd_.reset(::open(f.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f.fd_.valid()) {
      return fail(fmt::format("Failed to create {}: {}", f.path_.string(), last_os_error()));
    }
    return f;
  }
  // The destructor goes by the descriptor, so a move has to leave the source's fd_ empty;
  // otherwise the source would delete the file its new owner still uses.
  StagedFile(StagedFile&& o) noexcept = default;
  ~StagedFile() {
    if (fd_.valid()) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Moves the file over the target; after this the destructor leaves it alone.
  Status commit(const fs::path& target) {
    // The mode is set before the rename, so the target's name never stands for a file that cannot
    // be run.
    if (::fchmod(fd_.get(), 0755) != 0) {
      return fail("Failed to make it executable: " + last_os_error());
    }
    // The contents are flushed before the rename; otherwise a power cut could leave the new name
    // on a file whose data never reached the disk.
    if (::fsync(fd_.get()) != 0) return fail("Failed to flush it: " + last_os_error());
    // rename swaps the name in one step: whoever opens the target gets the whole old file or the
    // whole new one. A process already running the old file keeps it.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(fmt::format("Failed to replace {}: {}", target.string(), last_os_error()));
    }
    // An empty descriptor is what tells the destructor that the file is no longer its to remove.
    fd_.reset();
    UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      ::fsync(dir.get());  // the rename is done; a failed flush of the folder changes nothing
    }
    return {};
  }

 private:
  StagedFile() = default;
  fs::path path_;
  UniqueFd fd_;
};

// Counts requests, the first included: the tenth may be sent, but if it too answers with a
// redirect, fetch gives up. So nine redirects are followed at most.
constexpr int kMaxRedirects = 10;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
  // does not have gives nothing.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// This computer by the URL's parsed host: an address of 127.0.0.0/8 in dotted form, ::1, or the
// name localhost, which libcurl resolves to those itself. A name that only begins with "127."
// is any machine's.
bool is_loopback_host(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A URL's IPv6 host comes with its brackets, which inet_pton does not take: "[::1]" is tested as
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return equals_ascii_ci(host, "localhost");
}

// The absolute address of location, read relative to base.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // Setting a URL on a handle that already holds one resolves it against the first: with a base
  // path of /a/b, the location "c" gives /a/c. An absolute location replaces the base.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("the redirect to \"{}\" is no address", location));
  }
  auto whole = url_part(url.get(), CURLUPART_URL);
  if (!whole) return fail(fmt::format("the redirect to \"{}\" is no address", location));
  return *whole;
}

// One request with every redirect followed here, so that each hop is checked before it is
// asked for. on_head sees only the final answer.
http::HttpResult<http::Response> fetch(const http::Client& client, http::Request request,
                                       const http::OnHead& on_head, const http::OnData& on_data,
                                       std::optional<std::string>& refused) {
  // refused is set when an address or a redirect breaks the rules, so that the caller can tell
  // this from a failed transfer. The same request goes out at each hop with only its url changed,
  // so its timeout, body limit and cancel flag apply to each one.
  for (int hop = 0;; ++hop) {
    if (auto ok = check_update_address(request.url); !ok) {
      refused = ok.error();
      return std::unexpected(http::Error{http::ErrorKind::Other, ok.error()});
    }
    // Fresh for each hop, so an earlier redirect cannot be taken for this answer's.
    std::optional<std::string> location;
    auto head = [&](const http::Response& r) {
      // A 3xx answer without a Location header is not followed; it goes to the caller as the final
      // answer.
      if (r.status >= 300 && r.status <= 399 && r.header("Location")) {
        location = r.header("Location");
        return false;
      }
      // A client that follows redirects itself: its last address counts.
      if (!r.url.empty()) {
        if (auto ok = check_update_address(r.url); !ok) {
          refused = ok.error();
          return false;
        }
      }
      return on_head ? on_head(r) : true;
    };
    auto answer = client.stream(
        request, head, on_data ? on_data : [](std::span<const char>) { return true; });
    // Looked at before the answer, since head ends the transfer by returning false and the answer
    // then need not tell why. The refusal's own text is the one to report.
    if (refused) return std::unexpected(http::Error{http::ErrorKind::Other, *refused});
    if (!location) return answer;
    if (hop + 1 >= kMaxRedirects) {
      return std::unexpected(http::Error{http::ErrorKind::TooManyRedirects, "too many redirects"});
    }
    // The client's own rule for every redirect it follows: from https only to https.
    if (auto refusal = http::redirect_refusal(request.url, *location)) {
      refused = *refusal;
      return std::unexpected(http::Error{http::ErrorKind::RedirectRefused, *refusal});
    }
    // Location may be relative, and the next pass of the loop checks the address that comes out of
    // it, not the header's text.
    auto next = resolve_location(request.url, *location);
    if (!next) {
      refused = next.error();
      return std::unexpected(http::Error{http::ErrorKind::Other, next.error()});
    }
    request.url = *next;
  }
}

}  // namespace

// Takes https to any host, and plain http only to this computer, as for a local test server. The
// address is split by libcurl's own URL parser instead of by comparing prefixes, so user names or
// odd spellings in it cannot pose as the host. Text without a scheme is refused, since no flag
// lets the parser guess one.
Status check_update_address(std::string_view address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  std::string text(address);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("\"{}\" is no address", address));
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (scheme == "https") return {};
  if (scheme == "http" && host && is_loopback_host(*host)) return {};
  return fail(fmt::format("{} is not an HTTPS address", address));
}

// The exact trusted comment a release must be signed with. download_and_install compares it as a
// whole, so a change of wording or spacing here makes it turn down packages signed with the
// earlier form.
std::string release_comment(std::string_view version, std::string_view target) {
  return fmt::format("vexmora-flasher {} {}", version, target);
}

http::Client& updater_http_client() {
  // The client follows no redirects, so each one reaches fetch and its checks. The one client is
  // built on first use and shared by later callers.
  static http::Client client{http::ClientOptions{.max_redirects = 0}};
  return client;
}

std::string_view compiled_in_endpoint() {
  // A test or staging server replaces the manifest address; the signing key never changes.
  if (const char* env = std::getenv(kUpdaterEndpointEnv); env != nullptr && *env != '\0') {
    return env;
  }
  return build::kUpdaterEndpoint;
}
std::string_view compiled_in_pubkey() {
  return build::kUpdaterPubkey;
}

// Chosen when the program is built, not from the machine: a 32-bit x86 build on a 64-bit system
// still gives linux-i686. An architecture without a key stops the build.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update platform key for this architecture"
#endif
}

void PlatformEntry::describe(json::Fields<PlatformEntry>& f) {
  f.name("PlatformEntry");
  f("url", &PlatformEntry::url);
  f("signature", &PlatformEntry::signature);
}

// These names are the manifest's JSON keys, so renaming one breaks the reading of manifests
// already published. A manifest gives either platforms or a single url and signature;
// offered_update decides which counts.
void Manifest::describe(json::Fields<Manifest>& f) {
  f.name("Manifest");
  f("version", &Manifest::version);
  f("notes", &Manifest::notes);
  f("pub_date", &Manifest::pub_date);
  f("platforms", &Manifest::platforms);
  f("url", &Manifest::url);
  f("signature", &Manifest::signature);
}

// Has three outcomes: an error for versions or a manifest it cannot use, nothing when the offer is
// not newer, and otherwise the Update for this target.
Result<std::optional<Update>> offered_update(const Manifest& manifest,
                                             std::string_view current_version,
                                             std::string_view target) {
  auto current = SemVer::parse(current_version);
  if (!current) {
    return fail(
        fmt::format("the running version \"{}\" is not a semantic version", current_version));
  }
  auto offered = SemVer::parse(manifest.version);
  if (!offered) {
    return fail(fmt::format("the update manifest's version \"{}\" is not a semantic version",
                            manifest.version));
  }
  // Tested before the versions are compared, so a manifest without a package is an error even when
  // it offers nothing newer. A platform missing from the list is an error only for a newer
  // version.
  if (!manifest.platforms && !(manifest.url && manifest.signature)) {
    return fail("the update manifest has neither \"platforms\" nor \"url\" and \"signature\"");
  }
  if (compare_precedence(*offered, *current) <= 0) return std::nullopt;
  std::string url = manifest.url.value_or("");
  std::string signature = manifest.signature.value_or("");
  // When the manifest has platforms, the entry found there replaces the top-level url and
  // signature. There is no falling back to them when the target is not listed.
  if (manifest.platforms) {
    auto it = manifest.platforms->find(std::string(target));
    if (it == manifest.platforms->end()) {
      return fail(fmt::format("the update manifest has no entry for {}", target));
    }
    url = it->second.url;
    signature = it->second.signature;
  }
  return Update{.current_version = std::string(current_version),
                .version = manifest.version,
                .notes = manifest.notes,
                .pub_date = manifest.pub_date,
                .url = std::move(url),
                .signature = std::move(signature)};
}

Result<std::optional<Update>> check(const UpdaterConfig& config, const http::Client& client) {
  auto failed = [](std::string cause) { return fail("Failed to check for updates: " + cause); };
  if (config.endpoint.empty()) return failed("no update address is configured");
  // An update that could never pass the signature check is not offered.
  if (auto key = minisign::parse_public_key(config.pubkey); !key) {
    return failed("the update key is not usable: " + key.error());
  }
  // fetch hands the body over in pieces, so it is gathered here and put into the answer once the
  // transfer has ended.
  std::string body;
  std::optional<std::string> refused;
  auto answer = fetch(
      client,
      http::Request{
          .url = config.endpoint, .timeout = kManifestDeadline, .max_body = kManifestBodyLimit},
      nullptr,
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      },
      refused);
  // A timeout with a known cause gets a message naming the server; it must come before the general
  // case, which would catch it too.
  if (!answer && answer.error().is_timeout() && !answer.error().timeout_cause.empty()) {
    return failed(fmt::format("the update server at {} {}; the next check tries again",
                              http::server_of(config.endpoint), answer.error().timeout_cause));
  }
  if (!answer) return failed(answer.error().message);
  answer->body = std::move(body);
  // The status is tested before the JSON is read, so an error page is reported by its HTTP status
  // and not as a broken manifest.
  if (!answer->success()) return failed("HTTP " + http::status_text(answer->status));
  auto manifest = json::read<Manifest>(answer->body);
  if (!manifest) return failed("the update manifest is not valid: " + manifest.error().display());
  auto update = offered_update(*manifest, config.current_version, config.target);
  if (!update) return failed(update.error());
  return update;
}

std::string started_event_json(std::optional<std::uint64_t> content_length) {
  // Doubled braces are fmt's escape for single ones. A length of 1024 gives
  // {"event":"Started","data":{"contentLength":1024}}.
  return fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})",
                     content_length ? std::to_string(*content_length) : "null");
}

// chunk_length is the size of this one piece, not a running total, so the receiver adds them up.
std::string progress_event_json(std::size_t chunk_length) {
  return fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", chunk_length);
}

// Returns success only once the new file is in the target's place. A return before that leaves the
// target as it was, and the StagedFile removes its download. The cancel flag goes to the request
// alone, so it has no effect on verifying or installing.
Status download_and_install(const UpdaterConfig& config, const Update& update,
                            const DownloadEvents& events, const std::atomic<bool>* cancel,
                            const http::Client& client) {
  // Everything that can be checked without the file is checked before downloading.
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return fail("The update key is not usable: " + key.error());
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return fail("The update's signature is not valid: " + signature.error());
  // The signed comment names the release: a build the key signed once cannot pass for another
  // version or platform. Its own signature is checked with the file's below.
  const std::string wanted = release_comment(update.version, config.target);
  if (signature->trusted_comment != wanted) {
    return fail(fmt::format(
        "The update's signature is not valid: it is for \"{}\", but the update offered is \"{}\"",
        signature->trusted_comment, wanted));
  }
  // Compared again although offered_update has done so, because the Update comes in as an argument
  // and need not be from a fresh check. A version that does not parse is refused with the same
  // message.
  auto running = SemVer::parse(config.current_version);
  auto offered = SemVer::parse(update.version);
  if (!running || !offered || compare_precedence(*offered, *running) <= 0) {
    return fail(fmt::format("The update {} is not newer than the running version {}",
                            update.version, config.current_version));
  }
  auto target = resolve_executable(config.executable);
  if (!target) return fail("Failed to install the update: " + target.error());
  // Made before the request, so a folder that cannot be written to is reported without downloading
  // anything.
  auto staged = StagedFile::create(*target);
  if (!staged) return fail("Failed to install the update: " + staged.error());

  // A callback can only answer true or false, so it leaves the reason for stopping in these. They
  // are read before the general error below, which would hide the HTTP status or the write
  // failure.
  std::optional<long> refused_status;
  std::optional<std::string> write_error;
  auto on_head = [&](const http::Response& head) {
    if (!head.success()) {
      refused_status = head.status;
      return false;
    }
    // Sent only after a success status, so a refused download has no Started event.
    if (events.started) events.started(parse_length(head.header("Content-Length")));
    return true;
  };
  auto on_data = [&](std::span<const char> piece) {
    if (auto ok = write_all(staged->fd(), std::string_view(piece.data(), piece.size())); !ok) {
      write_error = ok.error();
      return false;
    }
    if (events.progress) events.progress(piece.size());
    return true;
  };
  std::optional<std::string> refused_address;
  auto answer = fetch(
      client, http::Request{.url = update.url, .cancel = cancel, .max_body = kUpdatePackageLimit},
      on_head, on_data, refused_address);
  if (refused_address) return fail("Failed to download the update: " + *refused_address);
  if (refused_status) {
    return fail("Failed to download the update: HTTP " + http::status_text(*refused_status));
  }
  if (write_error) {
    return fail(fmt::format("Failed to write {}: {}", staged->path().string(), *write_error));
  }
  if (!answer) return fail("Failed to download the update: " + answer.error().message);
  if (!answer->success()) {
    return fail("Failed to download the update: HTTP " + http::status_text(answer->status));
  }

  // Reads back what on_data wrote, through the same descriptor. This must stay ahead of commit: it
  // is the only check of the package's bytes, and it also proves the trusted comment compared
  // above.
  if (auto ok = minisign::verify_fd(*key, *signature, staged->fd()); !ok) {
    return fail("The update's signature is not valid: " + ok.error());
  }
  if (auto ok = staged->commit(*target); !ok) {
    return fail("Failed to install the update: " + ok.error());
  }
  return {};
}

}  // namespace vexmora::updater
