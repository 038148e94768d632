#include "vexmora/desktop/updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/semver.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/desktop/updater/minisign.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/platform/restart.hpp"

#ifndef VEXMORA_UPDATER_ENDPOINT
#define VEXMORA_UPDATER_ENDPOINT ""
#endif
#ifndef VEXMORA_UPDATER_PUBKEY
#define VEXMORA_UPDATER_PUBKEY ""
#endif

namespace vexmora::updater {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_length(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

Result<fs::path> resolve_executable(const fs::path& configured) {
  fs::path path = configured;
  if (path.empty()) {
    auto running = running_executable();
    if (!running) return fail(running.error());
    path = *running;
  }
  // Replace the file itself, not a link to it.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), os_error_text(ec.value())));
  return real;
}

// The downloaded file beside the executable; removed unless it was moved into place.
class StagedFile {
 public:
  static Result<StagedFile> create(const fs::path& target) {
    StagedFile f;
    f.path_ = target.parent_path() /
              fmt::format(".{}.update-{}", target.filename().string(), random_hex(8));
    f.fd_ = ::open(f.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd_ < 0) {
      return fail(fmt::format("Failed to create {}: {}", f.path_.string(), last_os_error()));
    }
    return f;
  }
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  ~StagedFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Moves the file over the target; after this the destructor leaves it alone.
  Status commit(const fs::path& target) {
    if (::fchmod(fd_, 0755) != 0) return fail("Failed to make it executable: " + last_os_error());
    if (::fsync(fd_) != 0) return fail("Failed to flush it: " + last_os_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(fmt::format("Failed to replace {}: {}", target.string(), last_os_error()));
    }
    ::close(fd_);
    fd_ = -1;
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);  // the rename is done; a failed flush of the folder changes nothing
      ::close(dir);
    }
    return {};
  }

 private:
  StagedFile() = default;
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

std::string_view compiled_in_endpoint() {
  return VEXMORA_UPDATER_ENDPOINT;
}
std::string_view compiled_in_pubkey() {
  return VEXMORA_UPDATER_PUBKEY;
}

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

void Manifest::describe(json::Fields<Manifest>& f) {
  f.name("Manifest");
  f("version", &Manifest::version);
  f("notes", &Manifest::notes);
  f("pub_date", &Manifest::pub_date);
  f("platforms", &Manifest::platforms);
  f("url", &Manifest::url);
  f("signature", &Manifest::signature);
}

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
  if (!manifest.platforms && !(manifest.url && manifest.signature)) {
    return fail("the update manifest has neither \"platforms\" nor \"url\" and \"signature\"");
  }
  if (compare_precedence(*offered, *current) <= 0) return std::nullopt;
  Update update{.current_version = std::string(current_version),
                .version = manifest.version,
                .notes = manifest.notes,
                .pub_date = manifest.pub_date};
  if (manifest.platforms) {
    auto it = manifest.platforms->find(std::string(target));
    if (it == manifest.platforms->end()) {
      return fail(fmt::format("the update manifest has no entry for {}", target));
    }
    update.url = it->second.url;
    update.signature = it->second.signature;
  } else {
    update.url = *manifest.url;
    update.signature = *manifest.signature;
  }
  return update;
}

Result<std::optional<Update>> check(const UpdaterConfig& config, const http::Client& client) {
  auto failed = [](std::string cause) { return fail("Failed to check for updates: " + cause); };
  if (config.endpoint.empty()) return failed("no update address is configured");
  // An update that could never pass the signature check is not offered.
  if (auto key = minisign::parse_public_key(config.pubkey); !key) {
    return failed("the update key is not usable: " + key.error());
  }
  auto answer = client.send(http::Request{.url = config.endpoint});
  if (!answer) return failed(answer.error().message);
  if (!answer->success()) return failed("HTTP " + http::status_text(answer->status));
  auto manifest = json::read<Manifest>(answer->body);
  if (!manifest) return failed("the update manifest is not valid: " + manifest.error().display());
  auto update = offered_update(*manifest, config.current_version, config.target);
  if (!update) return failed(update.error());
  return update;
}

std::string started_event_json(std::optional<std::uint64_t> content_length) {
  return fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})",
                     content_length ? std::to_string(*content_length) : "null");
}

std::string progress_event_json(std::size_t chunk_length) {
  return fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", chunk_length);
}

Status download_and_install(const UpdaterConfig& config, const Update& update,
                            const DownloadEvents& events, const std::atomic<bool>* cancel,
                            const http::Client& client) {
  // Everything that can be checked without the file is checked before downloading.
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return fail("The update key is not usable: " + key.error());
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return fail("The update's signature is not valid: " + signature.error());
  auto target = resolve_executable(config.executable);
  if (!target) return fail("Failed to install the update: " + target.error());
  auto staged = StagedFile::create(*target);
  if (!staged) return fail("Failed to install the update: " + staged.error());

  std::optional<long> refused_status;
  std::optional<std::string> write_error;
  auto on_head = [&](const http::Response& head) {
    if (!head.success()) {
      refused_status = head.status;
      return false;
    }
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
  auto answer = client.stream(http::Request{.url = update.url, .cancel = cancel}, on_head, on_data);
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

  if (auto ok = minisign::verify_fd(*key, *signature, staged->fd()); !ok) {
    return fail("The update's signature is not valid: " + ok.error());
  }
  if (auto ok = staged->commit(*target); !ok) {
    return fail("Failed to install the update: " + ok.error());
  }
  return {};
}

}  // namespace vexmora::updater
