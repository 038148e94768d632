#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-core/card_device.hpp"

namespace vexmora {

// Every transfer to a drive has an offset and length that are multiples of this, whatever the
// drive's sector size, and goes through memory aligned to it (direct I/O needs both).
inline constexpr std::uint64_t kDriveAlignment = 4096;

inline constexpr std::string_view kNegativeSeekText = "seek to a negative position";
inline constexpr std::string_view kWritePastEndText = "write past the end of the device";

// An open whole disk used as a CardDevice. The position is the object's own; transfers use
// explicit offsets. Unaligned edges are read, patched and written back whole; a read always
// returns its full length and yields zeros past the end of the drive.
class DriveFile final : public CardDevice, public PositionalIo {
 public:
  // Takes ownership of fd, a descriptor opened with O_DIRECT, of a device of size bytes.
  DriveFile(int fd, std::string path, std::uint64_t size);
  ~DriveFile() override;
  DriveFile(const DriveFile&) = delete;
  DriveFile& operator=(const DriveFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Fails at or past the end of the drive; a write that crosses the end is cut short there.
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override;
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override;
  IoResult<void> sync() override;
  PositionalIo* positional() override { return this; }
  // As read and write, at offset, leaving the position alone.
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) override;
  [[nodiscard]] IoResult<std::size_t> write_at(std::uint64_t offset,
                                               std::span<const std::uint8_t> data) override;

 private:
  [[nodiscard]] IoResult<void> read_span(std::uint64_t offset, std::span<std::uint8_t> out);
  IoResult<void> write_span(std::uint64_t offset, std::span<const std::uint8_t> data);

  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_;
  std::int64_t position_ = 0;
};

}  // namespace vexmora
