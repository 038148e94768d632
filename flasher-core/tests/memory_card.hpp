/*
 * Gives tests a card and an image held in vectors, so code that uses these interfaces runs without
 * hardware and can be checked afterwards. The card's read, write and seek share one position, and
 * an injected fault strikes before position or bytes change. Reads and writes are logged ahead of
 * that, so transfers shows what was asked and writes what was stored.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {
// GoogleTest finds PrintTo through the argument's namespace, which is why it sits outside
// vexmora::test.
inline void PrintTo(const VexmoradOutcome& o, std::ostream* os) {
  *os << write_vexmorad_outcome(o);
}
}  // namespace vexmora

namespace vexmora::test {

// A card in memory that can fail one chosen operation and counts what was done to it.
class MemoryCard final : public CardDevice {
 public:
  explicit MemoryCard(std::size_t size, std::uint8_t fill = 0xAA) : bytes(size, fill) {}

  enum class Op { Read, Write, Seek, Sync };
  // Fails the n-th call (0-based) of op.
  void fail_on(Op op, int nth) { fault_ = {op, nth}; }
  // Every read returns Interrupted once before it succeeds.
  bool interrupt_reads = false;

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    record(false, buf.data(), buf.size());
    if (auto f = fault(Op::Read)) return std::unexpected(*f);
    // flip_ starts false, so the first read passes, the second is interrupted, the third passes,
    // and so on. An interruption leaves the position alone, so a retry gets the same bytes.
    if (interrupt_reads && !(flip_ = !flip_)) return io_fail(IoErrorKind::Interrupted, "again");
    std::size_t n = pos_ >= bytes.size() ? 0 : std::min(buf.size(), bytes.size() - pos_);
    std::memcpy(buf.data(), bytes.data() + pos_, n);
    pos_ += n;
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> d) override {
    record(true, d.data(), d.size());
    if (auto f = fault(Op::Write)) return std::unexpected(*f);
    // Only a write that starts at the end fails. With 10 bytes and position 8, writing 4 stores 2
    // and returns 2; the next write reports StorageFull.
    if (pos_ >= bytes.size())
      return io_fail(IoErrorKind::StorageFull, "No space left on device (os error 28)");
    std::size_t n = std::min(d.size(), bytes.size() - pos_);
    std::memcpy(bytes.data() + pos_, d.data(), n);
    writes.emplace_back(pos_, n);
    pos_ += n;
    return n;
  }
  IoResult<void> flush() override { return {}; }
  // Seeking past the end is accepted; a read there returns 0 bytes.
  IoResult<std::uint64_t> seek(SeekOrigin o, std::int64_t off) override {
    if (auto f = fault(Op::Seek)) return std::unexpected(*f);
    std::int64_t base = o == SeekOrigin::Start ? 0 : o == SeekOrigin::Current ? pos_ : bytes.size();
    pos_ = static_cast<std::size_t>(base + off);
    return pos_;
  }
  IoResult<void> sync() override {
    if (auto f = fault(Op::Sync)) return std::unexpected(*f);
    ++syncs;
    return {};
  }

  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> writes;
  int syncs = 0;
  // Calls made so far, by Op, failed ones included.
  int calls[4] = {};
  int count(Op op) const { return calls[static_cast<int>(op)]; }

  // Every read and write asked of the card, in order.
  struct Transfer {
    bool write;
    std::size_t position;
    std::size_t length;
    bool memory_aligned;  // to 4096, as direct I/O wants
  };
  std::vector<Transfer> transfers;

 private:
  void record(bool write, const void* memory, std::size_t length) {
    transfers.push_back(
        {write, pos_, length, reinterpret_cast<std::uintptr_t>(memory) % 4096 == 0});
  }
  std::optional<IoError> fault(Op op) {
    ++calls[static_cast<int>(op)];
    // The countdown runs only on calls of the chosen op made after fail_on: with 2, two calls pass
    // and the third fails. The reset then lets later calls succeed.
    if (fault_ && fault_->first == op && fault_->second-- == 0) {
      fault_.reset();
      return IoError{IoErrorKind::Other, "injected"};
    }
    return std::nullopt;
  }
  std::optional<std::pair<Op, int>> fault_;
  std::size_t pos_ = 0;
  bool flip_ = false;
};

class MemoryImage final : public ImageSource {
 public:
  explicit MemoryImage(std::vector<std::uint8_t> d) : data(std::move(d)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (fail_reads) return io_fail(IoErrorKind::Other, "image gone");
    // Short reads, as pipes and some files give.
    std::size_t n = std::min({buf.size(), data.size() - pos_, std::size_t{300'000}});
    std::memcpy(buf.data(), data.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::vector<std::uint8_t> data;
  bool fail_reads = false;

 private:
  std::size_t pos_ = 0;
};

}  // namespace vexmora::test
