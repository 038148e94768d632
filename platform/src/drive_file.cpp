/*
 * Gives byte-granular reads and writes on a block device whose transfers must be aligned in
 * memory, offset and length. The cursor calls delegate to the positional ones and move position_
 * only on success. An aligned request goes straight to the transfer loops; any other passes
 * through a zeroed, aligned buffer, and a write first reads in the partly covered edge blocks so
 * that neighbouring bytes survive. The size given at construction bounds every transfer: reads
 * past it yield zeros, writes are cut short or refused.
 */
#include "vexmora/platform/drive_file.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace vexmora {
namespace {

constexpr std::uint64_t kAlign = kDriveAlignment;

// With an alignment of 4096, 5000 rounds down to 4096 and up to 8192; a multiple stays as it is in
// both directions.
std::uint64_t round_down(std::uint64_t v) {
  return v / kAlign * kAlign;
}
std::uint64_t round_up(std::uint64_t v) {
  return (v + kAlign - 1) / kAlign * kAlign;
}

bool memory_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % kAlign == 0;
}

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Zeroed memory aligned for direct I/O; size is a multiple of the alignment.
class AlignedBuffer {
 public:
  // The size is rounded up because aligned_alloc wants a multiple of the alignment. The spare room
  // also lets write_at read a full block where the drive ends inside one.
  explicit AlignedBuffer(std::size_t size) : size_(round_up(size)) {
    void* p = std::aligned_alloc(kAlign, size_);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, size_);
    data_.reset(static_cast<std::uint8_t*>(p));
  }
  std::uint8_t* data() { return data_.get(); }
  // The caller keeps from + count within the rounded size.
  std::span<std::uint8_t> span(std::size_t from, std::size_t count) {
    return {data_.get() + from, count};
  }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t, FreeDeleter> data_;
};

}  // namespace

DriveFile::DriveFile(int fd, std::string path, std::uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

// The body runs before fd_ is destroyed, so the descriptor is still usable here.
DriveFile::~DriveFile() {
  // Let the kernel see the partitions that were written; a failure only means it will see them
  // at the next plug-in.
  ::ioctl(fd_.get(), BLKRRPART);
}

// Fills out (aligned memory, aligned offset) from the drive; what lies past the drive's end
// stays zero.
IoResult<void> DriveFile::read_span(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && offset + done < size_) {
    ssize_t n =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // The device ended before size_; the rest is zero-filled below instead of being reported as an
    // error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);
  return {};
}

// Writes data (aligned memory, aligned offset, length aligned or ending at the drive's end).
IoResult<void> DriveFile::write_span(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return io_fail(IoErrorKind::WriteZero, std::string(kWriteWholeBufferText));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::size_t> DriveFile::read(std::span<std::uint8_t> buffer) {
  auto n = read_at(static_cast<std::uint64_t>(position_), buffer);
  if (n) position_ += static_cast<std::int64_t>(*n);
  return n;
}

// On success the count is the full buffer size, even past the drive's end, so a caller can't
// detect the end by waiting for a short or zero count.
IoResult<std::size_t> DriveFile::read_at(std::uint64_t p, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (p >= size_) {
    std::fill(buffer.begin(), buffer.end(), 0);
    return buffer.size();
  }
  std::uint64_t start = round_down(p);
  std::uint64_t end = round_up(p + buffer.size());
  if (p == start && end == p + buffer.size() && memory_aligned(buffer.data())) {
    auto r = read_span(p, buffer);
    if (!r) return std::unexpected(r.error());
  } else {
    // With an alignment of 4096, 100 bytes at 5000 read the block 4096 to 8192, then copy from 904
    // bytes into it.
    AlignedBuffer span(end - start);
    auto r = read_span(start, span.span(0, end - start));
    if (!r) return std::unexpected(r.error());
    std::memcpy(buffer.data(), span.data() + (p - start), buffer.size());
  }
  return buffer.size();
}

IoResult<std::size_t> DriveFile::write(std::span<const std::uint8_t> data) {
  auto n = write_at(static_cast<std::uint64_t>(position_), data);
  if (n) position_ += static_cast<std::int64_t>(*n);
  return n;
}

// Transfers at different offsets may run at once: each touches only the sectors it covers, and
// the engine's chunks share none.
IoResult<std::size_t> DriveFile::write_at(std::uint64_t p, std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (p >= size_) return io_fail(IoErrorKind::StorageFull, std::string(kWritePastEndText));
  // A write crossing the end is shortened, so the caller must check the count; a further write at
  // the end fails with StorageFull.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size_ - p));
  std::uint64_t stop = p + n;
  std::uint64_t start = round_down(p);
  // The drive's own end counts as aligned: nothing lies beyond it to preserve.
  std::uint64_t end = std::min(round_up(stop), size_);
  bool head_aligned = p == start;
  bool tail_aligned = stop == end;

  if (head_aligned && tail_aligned && memory_aligned(data.data())) {
    auto r = write_span(p, data.first(n));
    if (!r) return std::unexpected(r.error());
  } else {
    std::size_t len = static_cast<std::size_t>(end - start);
    AlignedBuffer span(len);
    if (!head_aligned) {
      auto r = read_span(start, span.span(0, static_cast<std::size_t>(kAlign)));
      if (!r) return std::unexpected(r.error());
    }
    std::uint64_t last = round_down(stop);
    // The last block needs no second read if it is also the first and was read for the head. With
    // an alignment of 4096, 200 bytes at 100 need one read, for the head; 200 bytes at 0 need one,
    // for the tail; 5000 bytes at 4000 need both, while the middle block is wholly overwritten.
    if (!tail_aligned && !(last == start && !head_aligned)) {
      auto r = read_span(last, span.span(static_cast<std::size_t>(last - start),
                                         static_cast<std::size_t>(kAlign)));
      if (!r) return std::unexpected(r.error());
    }
    // Must follow both reads, which would otherwise put old bytes over the new data.
    std::memcpy(span.data() + (p - start), data.data(), n);
    auto r = write_span(start, std::span<const std::uint8_t>(span.data(), len));
    if (!r) return std::unexpected(r.error());
  }
  return n;
}

IoResult<void> DriveFile::flush() {
  return sync();
}

IoResult<void> DriveFile::sync() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<std::uint64_t> DriveFile::seek(SeekOrigin origin, std::int64_t offset) {
  std::int64_t base = 0;
  switch (origin) {
    case SeekOrigin::Start:
      base = 0;
      break;
    case SeekOrigin::Current:
      base = position_;
      break;
    case SeekOrigin::End:
      base = static_cast<std::int64_t>(size_);
      break;
  }
  std::int64_t target = 0;
  // The sum is checked before it is stored, so a failed seek leaves position_ unchanged. A target
  // past the end is accepted: reads there give zeros and writes fail.
  if (__builtin_add_overflow(base, offset, &target)) {
    return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
  }
  if (target < 0) return io_fail(IoErrorKind::InvalidInput, std::string(kNegativeSeekText));
  position_ = target;
  return static_cast<std::uint64_t>(target);
}

}  // namespace vexmora
