/*
 * Mounts arbitrary bytes as a FAT image and runs the same reads and writes on it twice, to show
 * that no write leaves the image's own range. The image sits between two runs of 0xA5 in one
 * memory buffer. The first pass writes straight to the buffer; the second goes through a block
 * cache and starts from whatever the first left behind. The guards are compared last, once the
 * cache has been written back.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/fat.hpp"

namespace {

using namespace vexmora;

// The card: the image followed by guard bytes that must never change.
class MemoryCard : public CardDevice {
 public:
  explicit MemoryCard(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    // A seek may leave pos_ past the end, where size minus pos_ would wrap to a huge count; that
    // case yields 0 instead.
    std::size_t n = pos_ >= bytes_.size() ? 0 : std::min(b.size(), bytes_.size() - pos_);
    std::memcpy(b.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> d) override {
    std::size_t n = pos_ >= bytes_.size() ? 0 : std::min(d.size(), bytes_.size() - pos_);
    std::memcpy(bytes_.data() + pos_, d.data(), n);
    pos_ += n;
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<std::uint64_t> seek(SeekOrigin o, std::int64_t off) override {
    std::int64_t base = o == SeekOrigin::Start     ? 0
                        : o == SeekOrigin::Current ? pos_
                                                   : bytes_.size();
    if (base + off < 0) return io_fail(IoErrorKind::InvalidInput, "invalid seek");
    pos_ = static_cast<std::size_t>(base + off);
    return pos_;
  }
  IoResult<void> sync() override { return {}; }
  std::vector<std::uint8_t> bytes_;

 private:
  std::size_t pos_ = 0;
};

constexpr std::size_t kGuard = 4096;

void exercise(fat::FileSystem& fs) {
  (void)fs.free_clusters();
  auto root = fs.list_dir("");
  if (root) {
    int seen = 0;
    for (const auto& e : *root) {
      if (++seen > 16) break;
      if (e.is_dir) {
        (void)fs.list_dir(e.name);
      } else {
        (void)fs.read_file(e.name);
      }
    }
  }
  (void)fs.create_dir("vexmora-update");
  (void)fs.write_file("vexmora-update/vexmorad.deb", std::vector<std::uint8_t>(3000, 0x42));
  (void)fs.write_file("cmdline.txt", std::vector<std::uint8_t>{'o', 'k'});
  (void)fs.write_file("A Longer Name For A File.json", std::vector<std::uint8_t>(10, 1));
  (void)fs.read_file("cmdline.txt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With both guards the card is at most 1 MiB + 8192 bytes, so the cache never holds more than
  // two blocks.
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes(kGuard + size + kGuard, 0xA5);
  std::copy_n(data, size, bytes.begin() + kGuard);
  MemoryCard card(bytes);
  {
    // Straight on the card through a window, as the boot-partition files are written.
    auto window = PartitionWindow::open(card, kGuard, size);
    // Opening only seeks to 4096, which this card accepts, so a failure here is a bug and not bad
    // input.
    if (!window) __builtin_trap();
    auto fs = fat::FileSystem::open(*window);
    if (fs) {
      exercise(**fs);
      (void)(*fs)->close();
    }
  }
  {
    // And through the block cache, as the daemon package is.
    BlockCache cache(card, card.bytes_.size());
    auto window = PartitionWindow::open(cache, kGuard, size);
    if (!window) __builtin_trap();
    auto fs = fat::FileSystem::open(*window);
    if (fs) {
      exercise(**fs);
      (void)(*fs)->close();
    }
    // Dirty blocks go back whole, so guard bytes sharing a block with the image are rewritten from
    // the cache, and a stray write there shows up below.
    if (!std::move(cache).write_back()) __builtin_trap();
  }
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (card.bytes_[i] != 0xA5 || card.bytes_[card.bytes_.size() - 1 - i] != 0xA5) __builtin_trap();
  }
  return 0;
}
