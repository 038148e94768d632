/*
 * Implements the byte-stream layer under the flasher: errno values become typed errors, and loops
 * built on the virtual read, write and seek turn partial transfers into whole ones. The two
 * POSIX-backed classes supply those primitives for a read-write image file and a read-only image
 * source. Their calls each make a single system call and may transfer less than asked or report an
 * interruption; retrying is left to the loops above them. Positional reads and writes bypass the
 * shared file offset that the stream calls move.
 */
#include "vexmora/flasher-core/card_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "card_device_internal.hpp"
#include "vexmora/base/os_error.hpp"

namespace vexmora {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::Cancelled:
      return "Cancelled";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators; with no default case above, the compiler can
  // warn when a new kind lacks a name.
  return "Other";
}

// Folds related codes into one kind, so callers can branch on the kind while the text keeps the
// exact cause: EROFS and EACCES are both PermissionDenied but read differently. A code not listed,
// such as EIO, becomes Other.
IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case EINTR:
      kind = IoErrorKind::Interrupted;
      break;
    case ENOENT:
    case ENXIO:
    case ENODEV:
      kind = IoErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      kind = IoErrorKind::PermissionDenied;
      break;
    case ENOSPC:
    case EFBIG:
      kind = IoErrorKind::StorageFull;
      break;
    case EINVAL:
      kind = IoErrorKind::InvalidInput;
      break;
    case ETIMEDOUT:
      kind = IoErrorKind::TimedOut;
      break;
    case ENOTSUP:
      kind = IoErrorKind::Unsupported;
      break;
    case ECANCELED:
      kind = IoErrorKind::Cancelled;
      break;
    default:
      break;
  }
  return IoError{kind, os_error_text(code)};
}

// Has to be called right after the failing system call, since any later library call may overwrite
// errno.
IoError IoError::last_os_error() {
  return from_errno(errno);
}

std::string step_error(std::string_view step, const IoError& error) {
  return fmt::format("{}: {}", step, error.text);
}

// Shrinks the span by what each read delivers: for 10 bytes, reads of 4 and 6 finish it. On
// failure the bytes already read stay in the buffer and the position has moved past them. An empty
// buffer succeeds without a read.
IoResult<void> ByteStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = read(buffer);
    if (!n) {
      if (n.error().interrupted()) continue;
      return std::unexpected(n.error());
    }
    // Zero bytes for a non-empty buffer means the end of the stream; without this check the loop
    // would spin forever.
    if (*n == 0) return io_fail(IoErrorKind::UnexpectedEof, std::string(kFillWholeBufferText));
    buffer = buffer.subspan(*n);
  }
  return {};
}

IoResult<void> ByteStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      if (n.error().interrupted()) continue;
      return std::unexpected(n.error());
    }
    // A write that accepts nothing would repeat endlessly, so it is turned into an error.
    if (*n == 0) return io_fail(IoErrorKind::WriteZero, std::string(kWriteWholeBufferText));
    data = data.subspan(*n);
  }
  return {};
}

IoResult<std::uint64_t> ByteStream::stream_position() {
  return seek(SeekOrigin::Current, 0);
}

// Finds the length by seeking to the end and then back to where the stream stood. If the way back
// fails, that error is returned and the position stays at the end.
IoResult<std::uint64_t> ByteStream::stream_length() {
  auto here = stream_position();
  if (!here) return here;
  auto end = seek(SeekOrigin::End, 0);
  if (!end) return end;
  if (*end != *here) {
    auto back = seek_to(*here);
    if (!back) return std::unexpected(back.error());
  }
  return end;
}

IoResult<void> ByteStream::seek_relative(std::int64_t offset) {
  auto r = seek(SeekOrigin::Current, offset);
  if (!r) return std::unexpected(r.error());
  return {};
}

IoResult<std::uint64_t> ByteStream::seek_to(std::uint64_t absolute) {
  // seek takes a signed offset, so a value of 2^63 or more would turn negative in the cast below.
  if (absolute > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
  }
  return seek(SeekOrigin::Start, static_cast<std::int64_t>(absolute));
}

namespace {

IoResult<int> open_fd(const std::string& path, int flags) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts. No flag creates
  // a file, so a missing path fails as NotFound.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

// One read call: a short count is normal, and 0 for a non-empty buffer means end of file. EINTR
// comes back as an Interrupted error, which read_exact retries.
IoResult<std::size_t> fd_read(int fd, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

}  // namespace

IoResult<std::unique_ptr<ImageFileDevice>> ImageFileDevice::open(const std::string& path) {
  auto fd = open_fd(path, O_RDWR);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<ImageFileDevice>(new ImageFileDevice(*fd));
}

ImageFileDevice::~ImageFileDevice() = default;

IoResult<std::size_t> ImageFileDevice::read(std::span<std::uint8_t> buffer) {
  return fd_read(fd_.get(), buffer);
}

IoResult<std::size_t> ImageFileDevice::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  ssize_t n = ::write(fd_.get(), data.data(), data.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

// Writes go straight to the file; there is nothing buffered here.
IoResult<void> ImageFileDevice::flush() {
  return {};
}

IoResult<std::uint64_t> ImageFileDevice::seek(SeekOrigin origin, std::int64_t offset) {
  // Caught here so that a negative absolute offset gives the same error text as seek_to. A
  // relative seek that would land before the start is refused by lseek with EINVAL, which also
  // maps to InvalidInput.
  if (origin == SeekOrigin::Start && offset < 0) {
    return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
  }
  int whence = origin == SeekOrigin::Start     ? SEEK_SET
               : origin == SeekOrigin::Current ? SEEK_CUR
                                               : SEEK_END;
  off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (r < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(r);
}

// write leaves data in the kernel's cache; fsync waits until it has been handed to the storage,
// and can report a write error that no earlier call showed.
IoResult<void> ImageFileDevice::sync() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// pread neither uses nor moves the file offset, so several threads can read at different places on
// one descriptor without disturbing each other or the stream calls.
IoResult<std::size_t> ImageFileDevice::read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

// May write fewer bytes than given; the caller has to continue at offset plus the returned count.
IoResult<std::size_t> ImageFileDevice::write_at(std::uint64_t offset,
                                                std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

IoResult<std::unique_ptr<FileImageSource>> FileImageSource::open(const std::string& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileImageSource>(new FileImageSource(*fd));
}

std::unique_ptr<FileImageSource> FileImageSource::adopt(UniqueFd fd) {
  // release gives up the caller's ownership, so the descriptor is not closed when fd goes out of
  // scope here.
  return std::unique_ptr<FileImageSource>(new FileImageSource(fd.release()));
}

FileImageSource::~FileImageSource() = default;

IoResult<std::size_t> FileImageSource::read(std::span<std::uint8_t> buffer) {
  return fd_read(fd_.get(), buffer);
}

// Asks for the size through fstat rather than by seeking, so the read position stays put and the
// method can be const.
IoResult<std::uint64_t> FileImageSource::length() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vexmora
