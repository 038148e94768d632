/*
 * Turns byte reads, writes and seeks into sector commands to a board. Aligned runs of whole
 * sectors go straight between the caller's memory and the board, while smaller parts pass through
 * a one-sector buffer. That buffer belongs to the sector holding position_, so a changed one is
 * written back before the position leaves its sector. Destruction writes nothing back, so flush()
 * or sync() must come after the last partial write. BoardStorage adds the cancel check in front of
 * reads and writes.
 */
#include "vexmora/usb-protocol/board_storage.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vexmora::usb {
namespace {

constexpr std::string_view kInvalidStateText = "Invalid transport state";
constexpr std::string_view kPastEndText = "Trying to write past end of area";

std::unexpected<IoError> exchange_failure(const UsbExchangeError& e) {
  return io_fail(IoErrorKind::Other, e.text());
}

// A board that reports fewer bytes moved than asked has not done the piece.
IoResult<void> check_count(ExchangeResult<std::uint32_t> moved, std::size_t asked) {
  if (!moved) return exchange_failure(moved.error());
  if (*moved != asked) return exchange_failure(TransferError{TransferError::Kind::Short});
  return {};
}

// exchange() returns the earlier value, so just the caller that found false owns the flag. A
// refused guard must not clear it, or it would admit a third caller while the first still runs.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
  ~BusyGuard() {
    if (taken_) flag_.store(false);
  }
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_;
};

}  // namespace

// Rounds the size down to whole sectors, 1300 to 1024, so at least one full sector remains at any
// aligned position before the end.
AreaAdapter::AreaAdapter(UsbFlashTransport transport, std::uint64_t size)
    : transport_(std::move(transport)), size_(size / kSectorSize * kSectorSize) {}

IoResult<void> AreaAdapter::fill_buffer() {
  auto sector = static_cast<std::uint32_t>(position_ / kSectorSize);
  if (auto r = check_count(read_lba(transport_, sector, sector_), kSectorSize); !r) return r;
  buffer_ = Buffer::Clean;
  return {};
}

// The sector number comes from position_, so this must run before the position moves. On failure
// the buffer stays Dirty and a later call can try again.
IoResult<void> AreaAdapter::write_back() {
  if (buffer_ != Buffer::Dirty) return {};
  auto sector = static_cast<std::uint32_t>(position_ / kSectorSize);
  if (auto r = check_count(write_lba(transport_, sector, sector_), kSectorSize); !r) return r;
  buffer_ = Buffer::Clean;
  return {};
}

IoResult<void> AreaAdapter::advance(std::size_t count, std::size_t offset) {
  // From offset 500, 11 bytes stay in the sector and keep the buffer; 12 reach its end, so it is
  // written back if changed and then dropped.
  if (count < kSectorSize - offset) {
    position_ += count;
    return {};
  }
  if (auto r = write_back(); !r) return r;
  buffer_ = Buffer::Empty;
  position_ += count;
  return {};
}

IoResult<std::size_t> AreaAdapter::read_piece(std::span<std::uint8_t> buffer) {
  if (position_ >= size_ || buffer.empty()) return 0;
  const std::size_t offset = position_ % kSectorSize;
  if (offset == 0 && buffer.size() >= kSectorSize) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - position_, buffer.size()));
    // A 70000-byte read from position 0, with enough storage, takes three calls: 65536 bytes, then
    // 4096, then 368 through the buffer.
    n = std::min(n / kSectorSize * kSectorSize, kMaxTransferBytes);
    // After a seek back to the sector's start the buffer may hold newer bytes than the board; the
    // direct read must see them.
    if (auto r = write_back(); !r) return std::unexpected(r.error());
    auto sector = static_cast<std::uint32_t>(position_ / kSectorSize);
    if (auto r = check_count(read_lba(transport_, sector, buffer.first(n)), n); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = advance(n, 0); !r) return std::unexpected(r.error());
    return n;
  }
  // Stops at the sector boundary: at offset 500 a request for 100 bytes yields 12.
  const std::size_t m = std::min(kSectorSize - offset, buffer.size());
  if (buffer_ == Buffer::Empty) {
    if (auto r = fill_buffer(); !r) return std::unexpected(r.error());
  }
  std::memcpy(buffer.data(), sector_.data() + offset, m);
  if (auto r = advance(m, offset); !r) return std::unexpected(r.error());
  return m;
}

IoResult<std::size_t> AreaAdapter::write_piece(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // Writing at the end is an error, whereas reading there returns 0. An empty write has already
  // succeeded above.
  if (position_ >= size_) return io_fail(IoErrorKind::Other, std::string(kPastEndText));
  bytes = bytes.first(std::min(bytes.size(), kMaxTransferBytes));
  const std::size_t offset = position_ % kSectorSize;
  if (offset == 0 && bytes.size() >= kSectorSize) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - position_, bytes.size()));
    n = n / kSectorSize * kSectorSize;
    // Must come before the direct write: advance() also writes back at the old position, and a
    // buffer still Dirty would then overwrite the first new sector with old bytes.
    if (auto r = write_back(); !r) return std::unexpected(r.error());
    auto sector = static_cast<std::uint32_t>(position_ / kSectorSize);
    if (auto r = check_count(write_lba(transport_, sector, bytes.first(n)), n); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = advance(n, 0); !r) return std::unexpected(r.error());
    return n;
  }
  const std::size_t m = std::min(kSectorSize - offset, bytes.size());
  // A partial write needs the sector's current content, since the whole sector is sent back later.
  if (buffer_ == Buffer::Empty) {
    if (auto r = fill_buffer(); !r) return std::unexpected(r.error());
  }
  std::memcpy(sector_.data() + offset, bytes.data(), m);
  // Set before advance(), which writes the sector to the board at once when this part reaches its
  // end.
  buffer_ = Buffer::Dirty;
  if (auto r = advance(m, offset); !r) return std::unexpected(r.error());
  return m;
}

IoResult<std::size_t> AreaAdapter::read(std::span<std::uint8_t> buffer) {
  BusyGuard guard(busy_);
  if (!guard.taken()) return io_fail(IoErrorKind::Other, std::string(kInvalidStateText));
  return read_piece(buffer);
}

IoResult<std::size_t> AreaAdapter::write(std::span<const std::uint8_t> bytes) {
  BusyGuard guard(busy_);
  if (!guard.taken()) return io_fail(IoErrorKind::Other, std::string(kInvalidStateText));
  return write_piece(bytes);
}

IoResult<std::uint64_t> AreaAdapter::seek(SeekOrigin origin, std::int64_t offset) {
  BusyGuard guard(busy_);
  if (!guard.taken()) return io_fail(IoErrorKind::Other, std::string(kInvalidStateText));
  // Adding 1 before negating avoids overflow for the lowest int64 value: -5 gives 4, then 5.
  const std::uint64_t magnitude = offset < 0 ? static_cast<std::uint64_t>(-(offset + 1)) + 1
                                             : static_cast<std::uint64_t>(offset);
  auto back_from = [&](std::uint64_t from) { return magnitude > from ? 0 : from - magnitude; };
  std::uint64_t target = 0;
  switch (origin) {
    case SeekOrigin::Start:
      if (offset < 0) return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
      target = std::min(magnitude, size_);
      break;
    case SeekOrigin::End:
      target = offset > 0 ? size_ : back_from(size_);
      break;
    case SeekOrigin::Current:
      if (offset > 0) {
        // Compares with the room left instead of adding first, so a huge offset cannot wrap.
        // position_ never exceeds size_, so the subtraction cannot wrap either.
        target = magnitude >= size_ - position_ ? size_ : position_ + magnitude;
      } else {
        target = back_from(position_);
      }
      break;
  }
  // The XOR is below 512 just when both positions share a sector: 1000 and 600 give 432, 1000 and
  // 1030 give 2030. The buffer then stays valid, changes included.
  if ((target ^ position_) < kSectorSize) {
    position_ = target;
    return target;
  }
  if (auto r = write_back(); !r) return std::unexpected(r.error());
  buffer_ = Buffer::Empty;
  position_ = target;
  return target;
}

IoResult<void> AreaAdapter::flush() {
  BusyGuard guard(busy_);
  if (!guard.taken()) return io_fail(IoErrorKind::Other, std::string(kInvalidStateText));
  return write_back();
}

BoardStorage::BoardStorage(UsbFlashTransport transport, std::uint64_t size,
                           std::shared_ptr<std::atomic<bool>> cancel)
    : cancel_(std::move(cancel)), adapter_(std::move(transport), size) {
  // The transport holds a raw pointer. cancel_ keeps the flag alive and, declared before adapter_,
  // is destroyed after it. A null cancel_ means no cancelling.
  adapter_.transport().cancel = cancel_.get();
}

IoResult<std::size_t> BoardStorage::read(std::span<std::uint8_t> buffer) {
  // Tested before the adapter, so even bytes already in the buffer are refused once the flag is
  // raised.
  if (cancel_ && cancel_->load()) return io_fail(IoErrorKind::Cancelled, "Cancelled");
  return adapter_.read(buffer);
}

IoResult<std::size_t> BoardStorage::write(std::span<const std::uint8_t> data) {
  if (cancel_ && cancel_->load()) return io_fail(IoErrorKind::Cancelled, "Cancelled");
  return adapter_.write(data);
}

// Has no check of its own, but a write-back still runs with the transport's cancel pointer.
IoResult<void> BoardStorage::flush() {
  return adapter_.flush();
}

IoResult<std::uint64_t> BoardStorage::seek(SeekOrigin origin, std::int64_t offset) {
  return adapter_.seek(origin, offset);
}

IoResult<void> BoardStorage::sync() {
  return adapter_.flush();
}

}  // namespace vexmora::usb
