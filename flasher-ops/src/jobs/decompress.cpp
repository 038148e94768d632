/*
 * Unpacks a gzip or xz image into a plain file. Both decoders work as a pull stream: the caller
 * passes a buffer, the decoder refills its own input from the file when that runs dry, and a count
 * of 0 marks the end of the data. unpack_image_file drives one of them in a loop, writing each
 * piece out before asking for the next, so memory use does not grow with the size of the image.
 */
#include "vexmora/flasher-ops/jobs/decompress.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"

namespace vexmora {
namespace {

constexpr std::size_t kInputBuffer = 1 << 20;
constexpr std::size_t kChunk = 1 << 20;

// Owns the descriptor and closes it on every way out, including the early error returns. Copying
// is disabled because two owners would close the same descriptor twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Reads into buf; -1 on error with errno set.
  ssize_t read(char* buf, std::size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      // A signal that arrives before any data is not an error, so the read is tried again.
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

 private:
  int fd_;
};

class GzipDecoder final : public ImageDecoder {
 public:
  explicit GzipDecoder(int fd) : file_(fd), in_(kInputBuffer) {
    // 16 + MAX_WBITS: gzip wrapper only.
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

  // Fills the buffer as far as it can, across refills and member boundaries, so a short count
  // means the data has ended. An error replaces the count, and bytes decoded earlier in the same
  // call are not reported.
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
        // Input that ends inside a member is a cut-off file; an end between members is the normal
        // finish.
        if (in_member_) return fail("unexpected end of file");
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
        // Readies zlib for a new header but leaves next_in and avail_in alone, so decoding goes on
        // with the bytes left in the input buffer.
        inflateReset(&z_);
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      // zlib does not set a message for every error, hence the fallback text.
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
    // UINT64_MAX switches the memory limit off. A constructor cannot return a Result, so the code
    // is kept and reported by the first read.
    init_ = lzma_stream_decoder(&s_, UINT64_MAX, 0);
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
      // LZMA_FINISH tells the library that no more input will come. A truncated file then ends in
      // LZMA_BUF_ERROR instead of a loop that waits for more.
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

// The decoder takes over the descriptor and closes it when destroyed. The format comes from the
// gzip flag alone; the file's name and content are not looked at here.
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

// Overwrites an existing target. Cancelling removes the partly written file, whereas a
// decompression or write error leaves it in place for the caller to deal with.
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
    // Looked at once per piece, so a cancel takes effect after at most one more read and write of
    // up to 1 MiB.
    if (stop.load()) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      return fail("Flash cancelled");
    }
    auto n = (*decoder)->read(buf);
    if (!n) return fail("Decompression error: " + n.error());
    if (*n == 0) {
      // The closing report is sent whatever the time since the last one, so the final byte count
      // always gets through.
      if (progress) progress(done, true);
      return {};
    }
    if (auto w = write_all(out.fd(), std::string_view(buf.data(), *n)); !w)
      return fail("Write error: " + w.error());
    done += *n;
    auto now = Clock::now();
    // At most one report per 100 ms: with pieces done at 40, 80 and 120 ms, only the third is
    // reported, and the next is due from 220 ms on.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report).count() >= 100) {
      if (progress) progress(done, false);
      last_report = now;
    }
  }
}

}  // namespace vexmora
