/*
 * Finds the vexmorad package that suits an image and makes sure a checked copy of it lies in the
 * app cache. The suite picked from the image path leads to a repository index, the index entry
 * gives the version, file name and checksum, and the package is downloaded only if the cache has
 * no file for that entry. Trouble on the way becomes a skipped outcome with a readable reason
 * instead of an error, so the caller can carry on without the package.
 */
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

VexmoradOutcome skipped(std::string reason) {
  return VexmoradOutcome::skipped(std::move(reason));
}

// Gives the bare host name for messages: "user@repo:81/debian" becomes "repo".
std::string host_of(std::string_view base) {
  auto scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  // The path is cut off before the search for '@', so an '@' inside the path cannot be taken for
  // the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut after the bracket and not at the
  // first colon.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string over_limit(std::size_t limit) {
  return fmt::format("larger than the limit of {} bytes", limit);
}

// What a package download left in its ".part" file.
struct StoredDownload {
  bool fetched = false;     // the answer came whole, with a status below 400
  bool too_large = false;   // it passed kVexmoradPackageLimit
  std::string refused;      // a redirect that was not followed, and why
  std::string slow;         // what a server too slow to wait for did
  std::string write_error;  // the file could not take it
  std::string sha256;       // of what was stored, once fetched
};

// Streams the package into a new file (never over an existing entry or through a link) while
// hashing it, so that no package is held in memory.
StoredDownload download_to_file(const http::Client& client, const std::string& url, int fd,
                                const std::atomic<bool>* cancel) {
  StoredDownload out;
  Sha256 sha;
  auto answer = client.stream(
      {.url = url,
       .cancel = cancel,
       .timeout = kVexmoradPackageDeadline,
       .max_body = kVexmoradPackageLimit},
      [](const http::Response& head) { return !(head.status >= 400 && head.status <= 599); },
      [&](std::span<const char> piece) {
        sha.update(piece);
        if (auto written = write_all(fd, {piece.data(), piece.size()}); !written) {
          // Returning false stops the transfer. The reason is kept here so that the caller can
          // tell a local disk problem from a network one.
          out.write_error = written.error();
          return false;
        }
        return true;
      });
  // A failure that fits none of these cases leaves the reasons empty and fetched false, which the
  // caller reports in general terms.
  if (!answer) {
    out.too_large = answer.error().kind == http::ErrorKind::TooLarge;
    if (answer.error().kind == http::ErrorKind::RedirectRefused)
      out.refused = answer.error().message;
    if (answer.error().is_timeout()) out.slow = answer.error().timeout_cause;
    return out;
  }
  // Some write errors surface only when the data is forced to disk, so the download does not count
  // as fetched until this succeeds.
  if (::fsync(fd) != 0) {
    out.write_error = last_os_error();
    return out;
  }
  out.fetched = true;
  out.sha256 = sha.finish_hex();
  return out;
}

}  // namespace

VexmoradPreparation fetch_vexmorad_package(std::string_view image_path,
                                           const VexmoradPrepOptions& options) {
  // An image with no matching suite keeps what it has; the network is not touched.
  auto suite = vexmorad_suite_for_image(image_path);
  if (!suite) return VexmoradOutcome::built_in();

  std::string base = options.repository;
  // The repository given in the options comes first, then a non-empty environment variable, then
  // the built-in default. Trailing slashes are dropped afterwards so that the joined paths do not
  // get a double one.
  if (base.empty()) {
    const char* env = std::getenv(kVexmoradRepositoryEnv);
    base = env != nullptr && *env != '\0' ? env : std::string(kVexmoradRepository);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string host = host_of(base);
  const http::Client& client = options.client ? *options.client : http::shared_http_client();

  // An answer that arrived and then broke is an unreadable index, not an unreachable host.
  auto index = http::read_success_body(
      client, {.url = fmt::format("{}/dists/{}/main/binary-arm64/Packages", base, *suite),
               .cancel = options.cancel,
               .timeout = kVexmoradIndexDeadline,
               .max_body = kVexmoradIndexLimit});
  // The status is judged first: a 404 means the host answered but has no such index, which needs
  // another message than a failed connection.
  if (index.status && !(*index.status >= 200 && *index.status <= 299))
    return skipped(fmt::format("{} has no {} vexmorad (HTTP {})", host, *suite, *index.status));
  // No status means that no answer came at all. The cases below this block had an answer, but its
  // body could not be used.
  if (!index.result && !index.status) {
    // A redirect off https is no unreachable host: say which way it went.
    if (index.result.error().kind == http::ErrorKind::RedirectRefused)
      return skipped(fmt::format("couldn't reach {} ({})", host, index.result.error().message));
    if (index.result.error().is_timeout() && !index.result.error().timeout_cause.empty())
      return skipped(
          fmt::format("couldn't reach {} (it {})", host, index.result.error().timeout_cause));
    return skipped("couldn't reach " + host);
  }
  if (!index.result && index.result.error().kind == http::ErrorKind::TooLarge) {
    return skipped(fmt::format("couldn't read the {} vexmorad index ({})", *suite,
                               over_limit(kVexmoradIndexLimit)));
  }
  if (!index.result && index.result.error().is_timeout() &&
      !index.result.error().timeout_cause.empty()) {
    return skipped(fmt::format("couldn't read the {} vexmorad index ({} {})", *suite, host,
                               index.result.error().timeout_cause));
  }
  // Also catches an index that arrived whole but is not valid UTF-8, before it is parsed.
  if (!index.result || !is_valid_utf8(index.body))
    return skipped(fmt::format("couldn't read the {} vexmorad index", *suite));

  auto package = find_vexmorad_package(index.body);
  if (!package) return skipped(fmt::format("{} has no arm64 vexmorad in {}", host, *suite));

  auto cache = options.cache_dir ? options.cache_dir() : app_cache_dir();
  if (!cache) return skipped(cache.error());
  fs::path folder = *cache / "vexmorad";
  // Part of the checksum is in the name, so a package republished under the same version with
  // other contents gets its own file and does not match the old one.
  fs::path target = folder / fmt::format("vexmorad_{}_{}.deb", package->version_text,
                                         package->sha256.substr(0, 16));

  std::error_code ec;
  // A file already present is used without hashing it again, since this function gives a download
  // that name only after its checksum has matched.
  if (!fs::is_regular_file(target, ec)) {
    auto keep_failed = [](const std::string& why) {
      return skipped(fmt::format("couldn't keep the vexmorad download ({})", why));
    };
    fs::create_directories(folder, ec);
    if (ec) return keep_failed(os_error_text(ec.value()));
    // The random name keeps two downloads running at once from writing to the same file, and
    // O_EXCL makes the open fail if the name is taken after all.
    fs::path part = folder / fmt::format("{}.part", random_hex(4));
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return keep_failed(last_os_error());
    auto stored = download_to_file(client, fmt::format("{}/{}", base, package->filename), fd.get(),
                                   options.cancel);
    // Closed before the file is removed or renamed, because closing can still report a failed
    // write. That error is recorded just for a fetched package, so it cannot hide an earlier
    // reason.
    const Status closed = fd.close();
    if (stored.fetched && !closed) stored.write_error = closed.error();
    // Only a whole, checked package stays; a broken or wrong one is not kept for anything.
    if (!stored.fetched || !stored.write_error.empty() || stored.sha256 != package->sha256)
      fs::remove(part, ec);
    // Tested ahead of the download reasons: a failed write also ends the transfer early, and would
    // otherwise be reported as a network failure.
    if (!stored.write_error.empty()) return keep_failed(stored.write_error);
    if (stored.too_large) {
      return skipped(fmt::format("couldn't download vexmorad {} ({})", package->version_text,
                                 over_limit(kVexmoradPackageLimit)));
    }
    if (!stored.refused.empty()) {
      return skipped(
          fmt::format("couldn't download vexmorad {} ({})", package->version_text, stored.refused));
    }
    if (!stored.slow.empty()) {
      return skipped(fmt::format("couldn't download vexmorad {} ({} {})", package->version_text,
                                 host, stored.slow));
    }
    if (!stored.fetched)
      return skipped(fmt::format("couldn't download vexmorad {}", package->version_text));
    if (stored.sha256 != package->sha256) {
      return skipped(
          fmt::format("the vexmorad {} download didn't match its checksum", package->version_text));
    }
    // Both names are in the same folder, so the rename puts the finished package in place in one
    // step and other readers do not see a half-written one.
    fs::rename(part, target, ec);
    if (ec) return keep_failed(os_error_text(ec.value()));
    // Called for a newly stored package, not for one found in the cache.
    if (options.on_stored) options.on_stored(target);
  }

  // Reached for a reused and for a new package alike; both are described by the index entry and
  // the path in the cache.
  return VexmoradUpdate{.version = vexmorad_version_label(package->version_text),
                        .sha256 = package->sha256,
                        .deb = target.string()};
}

}  // namespace vexmora
