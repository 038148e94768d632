#include "vexmora/flasher-ops/jobs/helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {
namespace fs = std::filesystem;
namespace {

// The application's marker holds a couple of bytes; anything longer is not "ok".
constexpr std::size_t kMarkerReadLimit = 4096;

std::optional<std::string> switch_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads at most limit + 1 bytes, so that a caller can tell a longer file.
std::optional<std::string> read_fd(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Why the strict decoder refused text; it says only that it did.
std::string base64_refusal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_base64_symbol(c) || c == '=') continue;
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x21 && b < 0x7f) return fmt::format("invalid symbol '{}' at offset {}", c, i);
    return fmt::format("invalid byte 0x{:02x} at offset {}", b, i);
  }
  if (text.size() % 4 != 0) {
    return fmt::format("invalid length {} (not a multiple of 4; padding missing?)", text.size());
  }
  auto pad = text.find('=');
  if (pad != std::string_view::npos &&
      (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos)) {
    return fmt::format("invalid padding at offset {}", pad);
  }
  return "non-canonical encoding (the last symbol has bits set past the data)";
}

std::string_view trim_text(std::string_view text) {
  return trim_unicode_whitespace(text);
}

enum class Marker { Undecided, Ready, Aborted };

Marker read_marker(const fs::path& path) {
  // Non-blocking: a FIFO put in its place must not hang the helper.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return Marker::Undecided;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Marker::Undecided;
  auto text = read_fd(fd.get(), kMarkerReadLimit);
  if (!text) return Marker::Undecided;
  if (text->size() > kMarkerReadLimit) return Marker::Aborted;
  if (!is_valid_utf8(*text)) return Marker::Undecided;
  std::string_view content = trim_text(*text);
  if (content.empty()) return Marker::Undecided;
  return content == "ok" ? Marker::Ready : Marker::Aborted;
}

Status wait_for_marker(const fs::path& path, const HelperOptions& options) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    switch (read_marker(path)) {
      case Marker::Ready:
        return {};
      case Marker::Aborted:
        return fail("Cancelled before writing (image preparation aborted)");
      case Marker::Undecided:
        break;
    }
    if (std::chrono::steady_clock::now() - start > options.marker_timeout) {
      return fail("Timed out waiting for the decompressed image");
    }
    std::this_thread::sleep_for(options.marker_interval);
  }
}

std::string read_failure(std::string_view cause) {
  return fmt::format("Failed to read provision file: {}", cause);
}

std::string describe_mode(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

}  // namespace

std::optional<HelperSwitches> read_helper_switches(std::span<const std::string> args) {
  auto device = switch_value(args, "--device");
  auto image = switch_value(args, "--image");
  auto progress = switch_value(args, "--progress-file");
  auto provision = switch_value(args, "--provision-file");
  if (!device || !image || !progress || !provision) return std::nullopt;
  bool no_verify = false;
  for (const auto& a : args) no_verify = no_verify || a == "--no-verify";
  return HelperSwitches{.device = std::move(*device),
                        .image = std::move(*image),
                        .progress_file = std::move(*progress),
                        .provision_file = std::move(*provision),
                        .image_ready_file = switch_value(args, "--image-ready-file"),
                        .no_verify = no_verify};
}

void HelperProgressFile::write_progress_line(std::string_view line) const {
  std::string text(line);
  text.push_back('\n');
  // Never through a link: the helper runs as root and the path comes from the caller.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.ok()) (void)write_whole(fd.get(), text);
  if (out_) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }
}

void HelperProgressFile::write_diag_line(std::string_view note) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  json::Writer w;
  w.begin_object();
  w.key("diag");
  w.string(fmt::format("+{}ms {}", ms, note));
  w.end_object();
  write_progress_line(w.text());
}

std::optional<std::string> stage_line(std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
  static constexpr std::array<std::string_view, 3> kStages = {"write", "verify", "customize"};
  if (phase >= kStages.size()) return std::nullopt;
  return fmt::format(R"({{"stage":"{}","done":{},"total":{}}})", kStages[phase], done, total);
}

void HelperProgressFile::write_stage_line(std::uint8_t phase, std::uint64_t done,
                                          std::uint64_t total) const {
  if (auto line = stage_line(phase, done, total)) write_progress_line(*line);
}

void HelperProgressFile::write_outcome_line(const VexmoradOutcome& outcome) const {
  json::Writer w;
  w.begin_object();
  w.key("vexmorad");
  w.value(vexmorad_outcome_to_value(outcome));
  w.end_object();
  write_progress_line(w.text());
}

void HelperProgressFile::write_done_line() const {
  write_progress_line(R"({"stage":"done"})");
}

void HelperProgressFile::write_error_line(std::string_view text) const {
  std::string line = R"({"error":)";
  json::append_quoted(line, text);
  line.push_back('}');
  write_progress_line(line);
}

uid_t helper_invoking_uid() {
  if (const char* v = std::getenv("PKEXEC_UID")) {
    auto uid = parse_decimal(v);
    if (uid && *uid <= static_cast<std::uint64_t>(static_cast<uid_t>(-1) - 1)) {
      return static_cast<uid_t>(*uid);
    }
  }
  return ::getuid();
}

Result<std::string> take_provision_file(const fs::path& path, uid_t owner) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(read_failure(fmt::format("{} names no file", path.string())));
  }

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.ok()) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return fail(read_failure(
          fmt::format("its folder {} is not a folder (or is a symbolic link)", dir.string())));
    }
    return fail(read_failure(os_error_text(err)));
  }
  struct stat ds {};
  if (::fstat(dir_fd.get(), &ds) != 0) return fail(read_failure(last_os_error()));
  if (ds.st_uid != owner || (ds.st_mode & 0777) != 0700) {
    return fail(read_failure(fmt::format(
        "its folder {} is not private (mode {}, owner uid {}; expected mode 0700 and owner uid {})",
        dir.string(), describe_mode(ds.st_mode), ds.st_uid, owner)));
  }

  Fd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    int err = errno;
    if (err == ELOOP) {
      return fail(read_failure(fmt::format("{} is a symbolic link", path.string())));
    }
    return fail(read_failure(os_error_text(err)));
  }
  struct stat fs_ {};
  if (::fstat(fd.get(), &fs_) != 0) return fail(read_failure(last_os_error()));
  if (!S_ISREG(fs_.st_mode)) {
    return fail(read_failure(fmt::format("{} is not a regular file", path.string())));
  }
  if (fs_.st_uid != owner) {
    return fail(read_failure(
        fmt::format("{} is owned by uid {}, expected uid {}", path.string(), fs_.st_uid, owner)));
  }
  auto text = read_fd(fd.get(), static_cast<std::size_t>(-2));
  int read_err = errno;

  // It holds secrets: gone as soon as it was read, whatever it holds.
  (void)::unlinkat(dir_fd.get(), name.c_str(), 0);

  if (!text) return fail(read_failure(os_error_text(read_err)));
  if (!is_valid_utf8(*text)) return fail(read_failure("stream did not contain valid UTF-8"));
  return std::move(*text);
}

Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const fs::path& image_path,
    const std::optional<fs::path>& ready_marker, std::string_view provision_text, bool no_verify,
    const HelperLineSink& lines, const HelperDiagSink& diag, const HelperOptions& options) {
  auto bytes = base64_decode(provision_text);
  if (!bytes) {
    return fail(
        fmt::format("Failed to decode provision config: {}", base64_refusal(provision_text)));
  }
  auto config = parse_provision_config(*bytes);
  if (!config) return fail(fmt::format("Failed to parse provision config: {}", config.error()));

  lines(kDeviceLine);
  diag(fmt::format("opening device {}", device_path));
  // Checks again, itself, that the path is an offered whole disk and not the system disk.
  auto drive = open_physical_drive(device_path, options.drives);
  if (!drive) return fail(drive.error());

  auto size = (*drive)->seek(SeekOrigin::End, 0);
  if (!size) return fail(step_error("device probe: seek to end of device", size.error()));
  diag(fmt::format("device open, size {} bytes", *size));
  if (auto r = (*drive)->seek(SeekOrigin::Start, 0); !r) {
    return fail(step_error("device probe: seek to start of device", r.error()));
  }

  if (ready_marker) {
    diag("waiting for image (decompressing in main process)");
    if (auto ready = wait_for_marker(*ready_marker, options); !ready) return fail(ready.error());
    diag("image ready");
  }

  auto image = FileImageSource::open(image_path.string());
  if (!image) return fail(fmt::format("Failed to open image: {}", image.error().text));
  auto length = (*image)->length();
  if (!length) return fail(fmt::format("Failed to stat image: {}", length.error().text));
  diag(fmt::format("image open, {} bytes", *length));

  EngineProgress progress = [&](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
    if (auto line = stage_line(phase, done, total)) lines(*line);
  };
  FlashOptions flash{.image_length = *length, .verify = !no_verify};
  auto result = flash_to_device(**drive, **image, flash, *config, progress);

  // The image first, then the drive.
  image->reset();
  drive->reset();
  return result;
}

int run_flash_helper(std::span<const std::string> args, const HelperOptions& options) {
  auto switches = read_helper_switches(args);
  if (!switches) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kHelperUsageText.size()),
                 kHelperUsageText.data());
    std::fflush(stderr);
    return kHelperExitUsage;
  }
  HelperProgressFile progress(switches->progress_file);

  uid_t owner = options.invoking_uid ? *options.invoking_uid : helper_invoking_uid();
  auto text = take_provision_file(switches->provision_file, owner);
  if (!text) {
    progress.write_error_line(text.error());
    return kHelperExitFailed;
  }

  std::optional<fs::path> marker;
  if (switches->image_ready_file) marker = *switches->image_ready_file;
  auto result = run_helper_flash(
      switches->device, switches->image, marker, trim_text(*text), switches->no_verify,
      [&](std::string_view line) { progress.write_progress_line(line); },
      [&](std::string_view note) { progress.write_diag_line(note); }, options);
  if (!result) {
    progress.write_error_line(result.error());
    return kHelperExitFailed;
  }
  if (*result) progress.write_outcome_line(**result);
  progress.write_done_line();
  return kHelperExitDone;
}

void run_flash_helper(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  int status = run_flash_helper(args);
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace vexmora
