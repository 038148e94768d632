#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/result.hpp"

namespace vexmora {

// What went wrong in a read, write, seek or sync. Interrupted is special: the whole-buffer
// operations and the engine's loops retry it at once, without limit, so a device that wants to
// stop a run (cancellation above all) must report Cancelled or any other kind.
enum class IoErrorKind : std::uint8_t {
  Interrupted,
  UnexpectedEof,  // fewer bytes than needed: "failed to fill whole buffer"
  WriteZero,      // nothing more could be written: "failed to write whole buffer"
  InvalidInput,   // e.g. "invalid seek"
  InvalidData,
  NotFound,
  PermissionDenied,
  StorageFull,
  TimedOut,
  Unsupported,
  Cancelled,
  Other,
};

inline constexpr std::string_view kFillWholeBufferText = "failed to fill whole buffer";
inline constexpr std::string_view kWriteWholeBufferText = "failed to write whole buffer";
inline constexpr std::string_view kInvalidSeekText = "invalid seek";

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;  // finished text, e.g. "No space left on device (os error 28)"

  bool interrupted() const { return kind == IoErrorKind::Interrupted; }

  // Kind from the errno value, text as "<strerror> (os error N)".
  static IoError from_errno(int code);
  static IoError last_os_error();  // from errno read now
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
  return std::unexpected<IoError>(IoError{kind, std::move(text)});
}

// "<step>: <error text>", the form every I/O failure of the engine takes.
std::string step_error(std::string_view step, const IoError& error);

enum class SeekOrigin : std::uint8_t { Start, Current, End };

// A readable, writable, seekable byte stream: the card, a window over it, the block cache, a file.
// The FAT layer and the partition window work on this.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Up to buffer.size() bytes at the current position; 0 only at the end (or for an empty buffer).
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Fills the whole buffer; Interrupted is retried, an early end is UnexpectedEof
  // "failed to fill whole buffer".
  [[nodiscard]] virtual IoResult<void> read_exact(std::span<std::uint8_t> buffer);

  // Up to data.size() bytes; returns the count written.
  [[nodiscard]] virtual IoResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  virtual IoResult<void> flush() = 0;
  // Writes everything; Interrupted is retried, a write of 0 is WriteZero
  // "failed to write whole buffer".
  [[nodiscard]] virtual IoResult<void> write_all(std::span<const std::uint8_t> data);

  // New absolute position. For Start the offset must not be negative. Seeking to End with 0
  // yields the stream's size.
  [[nodiscard]] virtual IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) = 0;

  // Size in bytes; the position is put back where it was.
  [[nodiscard]] IoResult<std::uint64_t> stream_length();
  IoResult<std::uint64_t> stream_position();
  [[nodiscard]] IoResult<void> seek_relative(std::int64_t offset);
  IoResult<std::uint64_t> seek_to(std::uint64_t absolute);
};

// Transfers at explicit offsets, safe to run from several threads at once and leaving the
// stream's position alone: the engine keeps several of them in flight on a device that has them.
class PositionalIo {
 public:
  virtual ~PositionalIo() = default;
  // Up to buffer.size() bytes at offset; 0 only at the device's end.
  [[nodiscard]] virtual IoResult<std::size_t> read_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buffer) = 0;
  // Up to data.size() bytes at offset; returns the count written.
  [[nodiscard]] virtual IoResult<std::size_t> write_at(std::uint64_t offset,
                                                       std::span<const std::uint8_t> data) = 0;
};

// The device being written: a physical drive, a board's storage over USB, a plain image file.
class CardDevice : public ByteStream {
 public:
  // Makes everything written so far durable on the medium.
  [[nodiscard]] virtual IoResult<void> sync() = 0;
  // The device's positional transfers, when it has them (a drive, a file); none for a stream
  // that can only go in turn.
  virtual PositionalIo* positional() { return nullptr; }
};

// The image being written. Only read is used; Interrupted is retried by the caller.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Phases reported through EngineProgress.
inline constexpr std::uint8_t kPhaseWrite = 0;
inline constexpr std::uint8_t kPhaseVerify = 1;
inline constexpr std::uint8_t kPhaseCustomize = 2;

// (phase, done bytes, total bytes), called on the engine's own thread only.
using EngineProgress =
    std::function<void(std::uint8_t phase, std::uint64_t done, std::uint64_t total)>;

// One file for the boot partition; every folder on its path must already exist.
struct BootFile {
  std::string path;  // relative to the partition's root, "/"-separated
  std::vector<std::uint8_t> contents;

  static BootFile of_text(std::string_view path, std::string_view text) {
    return {std::string(path), std::vector<std::uint8_t>(text.begin(), text.end())};
  }
};

// A plain image file opened for reading and writing (customised in place before a USB write).
class ImageFileDevice final : public CardDevice, public PositionalIo {
 public:
  // Opens an existing file read-write. The error is the system's text.
  [[nodiscard]] static IoResult<std::unique_ptr<ImageFileDevice>> open(const std::string& path);
  ~ImageFileDevice() override;
  ImageFileDevice(const ImageFileDevice&) = delete;
  ImageFileDevice& operator=(const ImageFileDevice&) = delete;

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult<void> flush() override;
  IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override;
  // fsync of the file.
  [[nodiscard]] IoResult<void> sync() override;
  PositionalIo* positional() override { return this; }
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) override;
  [[nodiscard]] IoResult<std::size_t> write_at(std::uint64_t offset,
                                               std::span<const std::uint8_t> data) override;

 private:
  explicit ImageFileDevice(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// An image file opened for reading.
class FileImageSource final : public ImageSource {
 public:
  [[nodiscard]] static IoResult<std::unique_ptr<FileImageSource>> open(const std::string& path);
  // Over a descriptor the caller opened (with rights of its choosing); owned from then on.
  [[nodiscard]] static std::unique_ptr<FileImageSource> adopt(UniqueFd fd);
  ~FileImageSource() override;
  FileImageSource(const FileImageSource&) = delete;
  FileImageSource& operator=(const FileImageSource&) = delete;

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Size of the file in bytes.
  [[nodiscard]] IoResult<std::uint64_t> length() const;

 private:
  explicit FileImageSource(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace vexmora
