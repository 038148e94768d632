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

std::string host_of(std::string_view base) {
  auto scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Writes the whole body to a new file (never over an existing entry or through a link).
Status write_new_file(const fs::path& path, std::string_view body) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  if (auto written = write_all(fd, body); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

VexmoradPreparation fetch_vexmorad_package(std::string_view image_path,
                                           const VexmoradPrepOptions& options) {
  auto suite = vexmorad_suite_for_image(image_path);
  if (!suite) return VexmoradOutcome::built_in();

  std::string base = options.repository;
  if (base.empty()) {
    const char* env = std::getenv(kVexmoradRepositoryEnv);
    base = env != nullptr && *env != '\0' ? env : std::string(kVexmoradRepository);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string host = host_of(base);
  const http::Client& client = options.client ? *options.client : http::shared_http_client();

  // An answer that arrived and then broke is an unreadable index, not an unreachable host.
  std::optional<long> status;
  std::string body;
  auto index = client.stream(
      {.url = fmt::format("{}/dists/{}/main/binary-arm64/Packages", base, *suite)},
      [&](const http::Response& head) {
        status = head.status;
        return head.success();
      },
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });
  if (status && !(*status >= 200 && *status <= 299))
    return skipped(fmt::format("{} has no {} vexmorad (HTTP {})", host, *suite, *status));
  if (!index && !status) return skipped("couldn't reach " + host);
  if (!index || !is_valid_utf8(body))
    return skipped(fmt::format("couldn't read the {} vexmorad index", *suite));

  auto package = find_vexmorad_package(body);
  if (!package) return skipped(fmt::format("{} has no arm64 vexmorad in {}", host, *suite));

  auto cache = options.cache_dir ? options.cache_dir() : app_cache_dir();
  if (!cache) return skipped(cache.error());
  fs::path folder = *cache / "vexmorad";
  fs::path target = folder / fmt::format("vexmorad_{}_{}.deb", package->version_text,
                                         package->sha256.substr(0, 16));

  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) {
    const std::string no_download =
        fmt::format("couldn't download vexmorad {}", package->version_text);
    auto deb = client.send({.url = fmt::format("{}/{}", base, package->filename)});
    if (!deb || (deb->status >= 400 && deb->status <= 599)) return skipped(no_download);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(deb->body.data());
    if (sha256_hex({bytes, deb->body.size()}) != package->sha256) {
      return skipped(
          fmt::format("the vexmorad {} download didn't match its checksum", package->version_text));
    }
    auto keep_failed = [](const std::string& why) {
      return skipped(fmt::format("couldn't keep the vexmorad download ({})", why));
    };
    fs::create_directories(folder, ec);
    if (ec) return keep_failed(os_error_text(ec.value()));
    fs::path part = folder / fmt::format("{}.part", random_hex(4));
    if (auto written = write_new_file(part, deb->body); !written)
      return keep_failed(written.error());
    fs::rename(part, target, ec);
    if (ec) return keep_failed(os_error_text(ec.value()));
    if (options.on_stored) options.on_stored(target);
  }

  return VexmoradUpdate{.version = vexmorad_version_label(package->version_text),
                        .sha256 = package->sha256,
                        .deb = target.string()};
}

}  // namespace vexmora
