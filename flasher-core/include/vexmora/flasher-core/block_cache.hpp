#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vexmora/flasher-core/card_device.hpp"

namespace vexmora {

inline constexpr std::uint64_t kCacheBlockSize = 1 << 20;

// A write-back cache of the whole card in 1 MiB blocks. Nothing reaches the card until
// write_back; dropping the cache leaves the card as it was. Blocks are never evicted.
class BlockCache final : public ByteStream {
 public:
  // length is the card's size; the cache never asks the device for it.
  BlockCache(CardDevice& device, std::uint64_t length) : device_(device), length_(length) {}

  // A read or write never crosses a block boundary; callers loop (read_exact, write_all).
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // At or past the card's end: WriteZero "write past the end of the card".
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override { return {}; }
  // Only sets the position; never touches the device. Fails only for a negative result.
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override;

  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return position_; }

  struct DirtyBlock {
    std::uint64_t index;
    std::span<std::uint8_t> data;  // the whole block, writable in place
  };
  // The dirty blocks in ascending index.
  std::vector<DirtyBlock> dirty_blocks();
  // Number of blocks held, clean ones included.
  std::size_t block_count() const { return blocks_.size(); }

  // Writes every dirty block whole, in ascending order, then syncs the device once (also when
  // nothing was dirty). Stops at the first failure. Empties the cache either way.
  [[nodiscard]] IoResult<void> write_back() &&;

 private:
  struct Block {
    std::vector<std::uint8_t> data;
    bool dirty = false;
  };
  [[nodiscard]] IoResult<Block*> block_at_position();

  CardDevice& device_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::map<std::uint64_t, Block> blocks_;
};

// A view of one byte range of a seekable layer, starting at offset 0. It must be the inner
// layer's only user while it exists: the inner offset is always start + position.
class PartitionWindow final : public ByteStream {
 public:
  // Seeks the inner layer to start; its failure is returned and no window is made.
  [[nodiscard]] static IoResult<PartitionWindow> open(ByteStream& inner, std::uint64_t start,
                                                      std::uint64_t size);

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // At the end of the range returns 0, which write_all turns into "failed to write whole buffer".
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override { return inner_->flush(); }
  // Outside 0..size: InvalidInput "invalid seek", nothing changes.
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override;

  std::uint64_t start() const { return start_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }

 private:
  PartitionWindow(ByteStream& inner, std::uint64_t start, std::uint64_t size)
      : inner_(&inner), start_(start), size_(size) {}
  ByteStream* inner_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace vexmora
