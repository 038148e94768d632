/*
 * Gives byte-stream access to a card through blocks held in memory, and narrows a stream to one
 * partition's bytes. Cache reads and writes load the block under the current position on first
 * use, then work on that copy. Changes go to the device in write_back, which writes the dirty
 * blocks and then syncs once. The window relies on the inner stream's position moving in step with
 * its own, so nothing else may move that stream between calls.
 */
#include "vexmora/flasher-core/block_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vexmora {

namespace {
// Splits a position together with kBlockShift, so kCacheBlockSize has to stay the power of two
// that kBlockShift names: 0x123456 gives index 1 and offset 0x23456.
constexpr std::uint64_t kOffsetMask = kCacheBlockSize - 1;
constexpr int kBlockShift = 20;

IoResult<std::uint64_t> offset_position(std::uint64_t base, std::int64_t offset) {
  if (offset < 0) {
    // Adding 1 before negating keeps the most negative offset from overflowing; -5 becomes 4, then
    // 5.
    auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
    return base - back;
  }
  auto fwd = static_cast<std::uint64_t>(offset);
  if (fwd > std::numeric_limits<std::uint64_t>::max() - base) {
    return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
  }
  return base + fwd;
}
}  // namespace

// Callers must first check that position_ is below length_, or the length subtraction could wrap.
// A block is stored only once read in full, so a failed read leaves no entry.
IoResult<BlockCache::Block*> BlockCache::block_at_position() {
  std::uint64_t index = position_ >> kBlockShift;
  auto it = blocks_.find(index);
  if (it != blocks_.end()) return &it->second;

  std::uint64_t block_start = position_ & ~kOffsetMask;
  // The last block ends with the card: with 1 MiB blocks and a 2.5 MiB card, block 2 holds 0.5
  // MiB.
  std::uint64_t block_length = std::min(kCacheBlockSize, length_ - block_start);
  Block block{std::vector<std::uint8_t>(block_length, 0), false};
  if (auto s = device_.seek_to(block_start); !s) return std::unexpected(s.error());
  if (auto r = device_.read_exact(block.data); !r) return std::unexpected(r.error());
  return &blocks_.emplace(index, std::move(block)).first->second;
}

IoResult<std::size_t> BlockCache::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= length_) return 0;
  auto block = block_at_position();
  if (!block) return std::unexpected(block.error());
  std::size_t in_block = position_ & kOffsetMask;
  std::size_t n = std::min(buffer.size(), (*block)->data.size() - in_block);
  std::memcpy(buffer.data(), (*block)->data.data() + in_block, n);
  position_ += n;
  return n;
}

IoResult<std::size_t> BlockCache::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (position_ >= length_)
    return io_fail(IoErrorKind::WriteZero, "write past the end of the card");
  auto block = block_at_position();
  if (!block) return std::unexpected(block.error());
  std::size_t in_block = position_ & kOffsetMask;
  // Stops at the block's end, so a write can be short: 4096 bytes at 0xFFF00 store 256 and leave
  // the rest to the caller's next call.
  std::size_t n = std::min(data.size(), (*block)->data.size() - in_block);
  std::memcpy((*block)->data.data() + in_block, data.data(), n);
  (*block)->dirty = true;
  position_ += n;
  return n;
}

IoResult<std::uint64_t> BlockCache::seek(SeekOrigin origin, std::int64_t offset) {
  std::uint64_t base = origin == SeekOrigin::Start     ? 0
                       : origin == SeekOrigin::Current ? position_
                                                       : length_;
  auto target = offset_position(base, offset);
  if (!target) return target;
  position_ = *target;
  return position_;
}

std::vector<BlockCache::DirtyBlock> BlockCache::dirty_blocks() {
  std::vector<DirtyBlock> out;
  for (auto& [index, block] : blocks_) {
    if (block.dirty) out.push_back({index, block.data});
  }
  return out;
}

// Empties the cache even on failure: a failed write drops the blocks still waiting and skips the
// sync.
IoResult<void> BlockCache::write_back() && {
  auto blocks = std::move(blocks_);
  blocks_.clear();
  for (auto& [index, block] : blocks) {
    if (!block.dirty) continue;
    if (auto s = device_.seek_to(index << kBlockShift); !s) return std::unexpected(s.error());
    if (auto w = device_.write_all(block.data); !w) return w;
    block.data = {};
  }
  blocks.clear();
  return device_.sync();
}

IoResult<PartitionWindow> PartitionWindow::open(ByteStream& inner, std::uint64_t start,
                                                std::uint64_t size) {
  if (auto s = inner.seek_to(start); !s) return std::unexpected(s.error());
  return PartitionWindow(inner, start, size);
}

IoResult<std::size_t> PartitionWindow::read(std::span<std::uint8_t> buffer) {
  // seek keeps position_ at or below size_, so this subtraction cannot wrap.
  std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - position_));
  if (n == 0) return 0;
  auto r = inner_->read(buffer.first(n));
  if (!r) return r;
  position_ += *r;
  return r;
}

IoResult<std::size_t> PartitionWindow::write(std::span<const std::uint8_t> data) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size_ - position_));
  if (n == 0) return 0;
  auto r = inner_->write(data.first(n));
  if (!r) return r;
  position_ += *r;
  return r;
}

IoResult<std::uint64_t> PartitionWindow::seek(SeekOrigin origin, std::int64_t offset) {
  std::uint64_t base = origin == SeekOrigin::Start     ? 0
                       : origin == SeekOrigin::Current ? position_
                                                       : size_;
  auto target = offset_position(base, offset);
  if (!target || *target > size_) {
    return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
  }
  // The inner stream moves first; position_ follows only if that succeeded.
  if (auto s = inner_->seek_to(start_ + *target); !s) return std::unexpected(s.error());
  position_ = *target;
  return position_;
}

}  // namespace vexmora
