#include "vexmora/flasher-ops/jobs/unpacking.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora {

namespace {

constexpr std::size_t kInputBuffer = 1 << 20;
constexpr std::size_t kChunk = 1 << 20;

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  // Reads into buf; -1 on error with errno set.
  ssize_t read(char* buf, std::size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

 private:
  UniqueFd fd_;
};

class GzipDecoder final : public ImageDecoder {
 public:
  explicit GzipDecoder(int fd) : file_(fd), in_(kInputBuffer) {
    // 16 + MAX_WBITS: gzip wrapper only.
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

  Result<std::size_t> read(std::span<char> out) override {
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out > 0 && !done_) {
      if (z_.avail_in == 0 && !eof_) {
        ssize_t n = file_.read(in_.data(), in_.size());
        if (n < 0) return fail(last_os_error());
        if (n == 0) eof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      if (z_.avail_in == 0 && eof_) {
        // An empty file is no gzip file at all, and a member cut short is no image.
        if (in_member_ || members_ == 0) return fail("unexpected end of file");
        done_ = true;
        break;
      }
      // Bytes after a member that do not start another one are ignored, as gzip -dc does.
      if (!in_member_ && members_ > 0 && z_.avail_in > 0 && *z_.next_in != 0x1f) {
        done_ = true;
        break;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_member_ = true;
      if (rc == Z_STREAM_END) {
        // Another member may follow (as gzip -dc reads concatenated files).
        in_member_ = false;
        ++members_;
        inflateReset(&z_);
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) return fail(z_.msg ? z_.msg : "corrupt deflate stream");
    }
    return out.size() - z_.avail_out;
  }

 private:
  File file_;
  std::vector<char> in_;
  z_stream z_{};
  bool eof_ = false;
  bool done_ = false;
  bool in_member_ = false;
  int members_ = 0;
};

const char* lzma_message(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "Memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "File format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "Unsupported options";
    case LZMA_DATA_ERROR:
      return "Compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "Unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK:
      return "Unsupported type of integrity check";
    default:
      return "Internal error (bug)";
  }
}

class XzDecoder final : public ImageDecoder {
 public:
  explicit XzDecoder(int fd) : file_(fd), in_(kInputBuffer) {
    // Every stream of the file is part of the image, as xz -dc reads it. On every core, within
    // the memory xz -T0 itself allows its threads (a quarter of the RAM); past that the decoder
    // falls back to one thread rather than fail, since no limit stops it.
    std::uint64_t ram = lzma_physmem();
    if (ram == 0) ram = std::uint64_t{128} << 20;  // xz's assumption when it cannot tell
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::max<std::uint32_t>(lzma_cputhreads(), 1);
    mt.memlimit_threading = ram / 4;
    mt.memlimit_stop = UINT64_MAX;
    init_ = lzma_stream_decoder_mt(&s_, &mt);
  }
  ~XzDecoder() override { lzma_end(&s_); }

  Result<std::size_t> read(std::span<char> out) override {
    if (init_ != LZMA_OK) return fail(lzma_message(init_));
    s_.next_out = reinterpret_cast<uint8_t*>(out.data());
    s_.avail_out = out.size();
    while (s_.avail_out > 0 && !done_) {
      if (s_.avail_in == 0 && !eof_) {
        ssize_t n = file_.read(in_.data(), in_.size());
        if (n < 0) return fail(last_os_error());
        if (n == 0) eof_ = true;
        s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
        s_.avail_in = static_cast<std::size_t>(n);
      }
      lzma_ret rc = lzma_code(&s_, eof_ ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != LZMA_OK) return fail(lzma_message(rc));
    }
    return out.size() - s_.avail_out;
  }

 private:
  File file_;
  std::vector<char> in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_ret init_;
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_image_decoder(const std::filesystem::path& source,
                                                         bool gzip) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open image: " + last_os_error());
  std::unique_ptr<ImageDecoder> d;
  if (gzip)
    d = std::make_unique<GzipDecoder>(fd);
  else
    d = std::make_unique<XzDecoder>(fd);
  return d;
}

Status unpack_image_file(const std::filesystem::path& source, const std::filesystem::path& target,
                         bool gzip, const std::atomic<bool>& stop, const UnpackProgress& progress) {
  auto decoder = open_image_decoder(source, gzip);
  if (!decoder) return fail(decoder.error());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed to create decompressed file: " + last_os_error());
  File out(fd);
  using Clock = std::chrono::steady_clock;
  auto last_report = Clock::now();
  std::uint64_t done = 0;
  std::vector<char> buf(kChunk);
  for (;;) {
    if (stop.load()) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      return fail("Flash cancelled");
    }
    auto n = (*decoder)->read(buf);
    if (!n) {
      // A cut-short image must never pass for a complete one.
      std::error_code ec;
      std::filesystem::remove(target, ec);
      return fail(fmt::format("Decompression error: {}: {}", source.string(), n.error()));
    }
    if (*n == 0) {
      if (progress) progress(done, true);
      return {};
    }
    if (auto w = write_all(out.fd(), std::string_view(buf.data(), *n)); !w) {
      // Most often a full disk: a part left behind would keep it full.
      std::error_code ec;
      std::filesystem::remove(target, ec);
      return fail("Write error: " + w.error());
    }
    done += *n;
    auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report).count() >= 100) {
      if (progress) progress(done, false);
      last_report = now;
    }
  }
}

bool FlashSlot::try_acquire() {
  int n = permits_.load();
  while (n > 0) {
    if (permits_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

FlashSlot::Guard FlashSlot::wait() {
  while (!try_acquire()) permits_.wait(0);
  return Guard(this);
}

void FlashSlot::release() {
  permits_.fetch_add(1);
  permits_.notify_all();
}

void FlashSlot::Guard::release() {
  if (slot_) slot_->release();
  slot_ = nullptr;
}

FlashSlot& flash_slot() {
  static FlashSlot slot;
  return slot;
}

Result<FlashSlot::Guard> acquire_flash_slot(const std::atomic<bool>& stop) {
  for (;;) {
    if (flash_slot().try_acquire()) return FlashSlot::Guard(&flash_slot());
    if (stop.load()) return fail("Flash cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void write_text_quietly(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) remove_quietly(path);
}

}  // namespace

std::string lower_path_text(const fs::path& path) {
  // Bytes that are not UTF-8 would be replaced in a text form; that never touches the ASCII tail
  // the callers look at, so the native bytes serve as they are.
  return ascii_lowercase(path.native());
}

std::optional<fs::path> unpacked_image_path(const fs::path& image, const Result<fs::path>& cache) {
  std::string lower = lower_path_text(image);
  if (!ends_with(lower, ".xz") && !ends_with(lower, ".gz")) return std::nullopt;
  if (!cache) return std::nullopt;
  std::error_code ec;
  auto folder = fs::canonical(*cache, ec);
  if (ec) return std::nullopt;
  auto parent =
      fs::canonical(image.parent_path().empty() ? fs::path(".") : image.parent_path(), ec);
  if (ec || parent != folder) return std::nullopt;
  // A name that is nothing but its extension (".xz") has no copy of its own: the compressed file
  // itself must never pass for the unpacked image.
  std::string name = image.filename().native();
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) return std::nullopt;
  return image.parent_path() / name.substr(0, dot);
}

std::optional<fs::path> unpacked_image_path(const fs::path& image) {
  return unpacked_image_path(image, images_cache_dir());
}

void scan_image_cache(const fs::path& folder, const fs::path& kept) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = lower_path_text(entry.path().filename());
    bool stamp = ends_with(name, kSourceStampSuffix);
    if (stamp) name.resize(name.size() - kSourceStampSuffix.size());
    if (!ends_with(name, ".img") && !ends_with(name, ".img.partial")) continue;
    if (entry.path() == kept || entry.path() == source_stamp_path(kept)) continue;
    // Only files are ours: a folder or a link that happens to carry the name stays.
    std::error_code ec;
    if (entry.symlink_status(ec).type() != fs::file_type::regular || ec) continue;
    remove_quietly(entry.path());
  }
}

fs::path source_stamp_path(const fs::path& unpacked) {
  fs::path out = unpacked;
  out += std::string(kSourceStampSuffix);
  return out;
}

std::optional<std::string> source_identity(const fs::path& source) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{} {} {} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

Result<bool> unpack_image(const fs::path& source, const fs::path& target, const FlashJobSink& sink,
                          const StopFlag& stop) {
  std::error_code target_ec, source_ec;
  auto target_size = fs::file_size(target, target_ec);
  auto source_size = fs::file_size(source, source_ec);
  const fs::path stamp = source_stamp_path(target);
  const auto identity = source_identity(source);
  // A copy is only reused for the very file it came from: a file republished under the same
  // name (or replaced by the user) is unpacked again.
  if (!target_ec && !source_ec && target_size >= source_size && identity &&
      read_text_file(stamp) == *identity)
    return false;

  if (!target.has_parent_path()) return fail("The image cache has no folder");
  scan_image_cache(target.parent_path(), target);
  remove_quietly(stamp);

  fs::path partial = target;
  partial.replace_extension("img.partial");
  if (auto done = run_unpack_job(source, partial, lower_path_text(source), sink, stop); !done) {
    return fail(done.error());
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return fail("Failed to keep the image: " + os_error_text(ec.value()));
  // Without a stamp the next job unpacks again, which costs time but never a wrong card.
  if (identity && source_identity(source) == identity) write_text_quietly(stamp, *identity);
  return true;
}

Status run_unpack_job(const fs::path& source, const fs::path& target, std::string_view lower_source,
                      const FlashJobSink& sink, const StopFlag& stop) {
  (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, 0, 0, 0, 0));
  bool gzip = ends_with(lower_source, ".gz");
  auto done = run_blocking([source, target, gzip, stop, sink]() -> Status {
    return unpack_image_file(source, target, gzip, *stop, [&sink](std::uint64_t bytes, bool last) {
      if (last) {
        (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, bytes, bytes, 100.0, 0));
      } else {
        (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, bytes, 0, 0, 0));
      }
    });
  });
  if (!done) return fail("Decompress task failed: " + done.error());
  return *done;
}

}  // namespace vexmora
