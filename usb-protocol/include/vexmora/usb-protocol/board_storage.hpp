#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/usb-protocol/transport.hpp"

namespace vexmora::usb {

inline constexpr std::size_t kMaxTransferBytes = 65536;  // 128 sectors per command

// A byte stream over sectors 0 .. size/512 - 1 of a board, with a one-sector buffer for the
// unaligned head and tail of a transfer. Each call moves at most one piece: a direct transfer of
// whole sectors (at most 64 KiB) or the part of one buffered sector.
class AreaAdapter {
 public:
  AreaAdapter(UsbFlashTransport transport, std::uint64_t size);

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset);
  // A changed sector in the buffer is on the board afterwards.
  [[nodiscard]] IoResult<void> flush();

  std::uint64_t position() const { return position_; }
  std::uint64_t size() const { return size_; }
  UsbFlashTransport& transport() { return transport_; }

 private:
  enum class Buffer { Empty, Clean, Dirty };

  [[nodiscard]] IoResult<void> fill_buffer();
  [[nodiscard]] IoResult<void> write_back();
  [[nodiscard]] IoResult<void> advance(std::size_t count, std::size_t offset);
  [[nodiscard]] IoResult<std::size_t> read_piece(std::span<std::uint8_t> buffer);
  [[nodiscard]] IoResult<std::size_t> write_piece(std::span<const std::uint8_t> bytes);

  UsbFlashTransport transport_;
  std::array<std::uint8_t, kSectorSize> sector_{};
  Buffer buffer_ = Buffer::Empty;
  std::uint64_t position_ = 0;
  std::uint64_t size_;
  // Set while an operation runs; a second caller meanwhile is refused, not interleaved.
  std::atomic<bool> busy_{false};
};

// A board's whole storage as a card device. Reads and writes fail with "Cancelled" once the flag
// is raised; a transfer under way when it is raised ends as cancelled too.
class BoardStorage final : public CardDevice {
 public:
  BoardStorage(UsbFlashTransport transport, std::uint64_t size,
               std::shared_ptr<std::atomic<bool>> cancel);

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult<void> flush() override;
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override;
  [[nodiscard]] IoResult<void> sync() override;

  AreaAdapter& adapter() { return adapter_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  AreaAdapter adapter_;
};

}  // namespace vexmora::usb
