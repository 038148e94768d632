#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vexmora::usb {

inline constexpr std::uint16_t kRockchipVendorId = 0x2207;
inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kCommandBlockSize = 31;
inline constexpr std::size_t kStatusBlockSize = 13;
inline constexpr std::size_t kFlashInfoSize = 11;

inline constexpr std::uint8_t kOpReadFlashInfo = 0x1A;
inline constexpr std::uint8_t kOpReadSectors = 0x14;
inline constexpr std::uint8_t kOpWriteSectors = 0x15;
inline constexpr std::uint8_t kOpReset = 0xFF;

inline constexpr std::uint8_t kDirectionIn = 0x80;
inline constexpr std::uint8_t kDirectionOut = 0x00;

// Reset sub-codes: a plain restart, and back to maskrom mode.
inline constexpr std::uint8_t kResetRestart = 0;
inline constexpr std::uint8_t kResetToMaskrom = 3;

struct CommandBlock {
  std::uint32_t tag = 0;
  std::uint32_t transfer_length = 0;
  std::uint32_t address = 0;
  std::uint16_t count = 0;
  std::uint8_t lun = 0;
  std::uint8_t cb_length = 0;
  std::uint8_t subcode = 0;
  std::uint8_t opcode = 0;
  std::uint8_t flags = 0;
};

// Writes the 31-byte wrapper; the reserved bytes are left as they are (callers pass zeroed
// buffers). Returns 31.
std::size_t encode_command_block(const CommandBlock& command,
                                 std::span<std::uint8_t, kCommandBlockSize> out);

// The inverse, for the board side of the conversation (the simulated board). None when the bytes
// are not a command wrapper.
std::optional<CommandBlock> decode_command_block(std::span<const std::uint8_t> bytes);

// The next tag of the calling thread's generator.
std::uint32_t next_command_tag();

class UsbFlashError {
 public:
  enum class Kind {
    TagMismatch,
    InvalidStatusSignature,
    InvalidStatusStatus,
    InvalidStatusLength,
    ReplyParseFailure,
    FailedStatus,
  };

  static UsbFlashError tag_mismatch() { return UsbFlashError(Kind::TagMismatch); }
  static UsbFlashError invalid_signature(std::array<std::uint8_t, 4> received);
  static UsbFlashError invalid_status(std::uint8_t status);
  static UsbFlashError invalid_length() { return UsbFlashError(Kind::InvalidStatusLength); }
  static UsbFlashError reply_parse_failure() { return UsbFlashError(Kind::ReplyParseFailure); }
  static UsbFlashError failed_status() { return UsbFlashError(Kind::FailedStatus); }

  Kind kind() const { return kind_; }
  std::string text() const;
  // Variant name, with its value in parentheses for the two that carry one.
  std::string debug() const;

  bool operator==(const UsbFlashError&) const = default;

 private:
  explicit UsbFlashError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::array<std::uint8_t, 4> signature_{};
  std::uint8_t status_ = 0;
};

// A failed transfer as the host library reports it. TimedOut and Short are ours: a bulk transfer
// that ran out of time, or one that moved fewer bytes than asked.
struct TransferError {
  enum class Kind {
    Cancelled,
    Stall,
    Disconnected,
    Fault,
    InvalidArgument,
    TimedOut,
    Short,
    Unknown
  };
  Kind kind = Kind::Unknown;
  int code = 0;  // the system code, for Unknown

  std::string name() const;  // "Stall", "Unknown(-7)"
  std::string text() const;  // "endpoint stalled"
  bool operator==(const TransferError&) const = default;
};

// The failure of one command or control transfer.
class UsbExchangeError {
 public:
  UsbExchangeError(TransferError e) : error_(e) {}  // NOLINT: both convert implicitly
  UsbExchangeError(UsbFlashError e) : error_(e) {}  // NOLINT

  const TransferError* transfer() const { return std::get_if<TransferError>(&error_); }
  const UsbFlashError* operation() const { return std::get_if<UsbFlashError>(&error_); }

  // "Usb error: endpoint stalled", "Operation error: Device indicated operation failed".
  std::string text() const;
  // "UsbError(Stall)", "OperationError(FailedStatus)".
  std::string debug() const;

 private:
  std::variant<TransferError, UsbFlashError> error_;
};

// The read-flash-info reply as it arrived.
struct FlashInfo {
  std::array<std::uint8_t, kFlashInfoSize> bytes{};
  // Storage size in 512-byte sectors.
  std::uint32_t sector_count() const;
  std::uint64_t size_bytes() const { return std::uint64_t{sector_count()} * kSectorSize; }
};

// A command's value: nothing (reset), the flash info, or the bytes transferred.
using UsbValue = std::variant<std::monostate, FlashInfo, std::uint32_t>;
using OperationResult = std::expected<UsbValue, UsbFlashError>;

struct WriteBulk {
  std::span<const std::uint8_t> bytes;
};
struct ReadBulk {
  std::span<std::uint8_t> buffer;
};
struct ControlOut {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::span<const std::uint8_t> data;
};
struct Finished {
  OperationResult result;
};
using UsbStep = std::variant<WriteBulk, ReadBulk, ControlOut, Finished>;

// One command in progress. The data stage points into the operation itself for the small
// commands, so an operation is not copied or moved once it has been stepped.
struct UsbOperation {
  CommandBlock command;
  std::array<std::uint8_t, 16> inner{};
  std::span<std::uint8_t> fill;        // read sectors: the caller's buffer
  std::span<const std::uint8_t> send;  // write sectors: the caller's bytes
  int stage = 0;
  std::array<std::uint8_t, kCommandBlockSize> block{};
};

UsbOperation read_flash_info_command();
UsbOperation read_sectors_command(std::uint32_t first_sector, std::span<std::uint8_t> buffer);
UsbOperation write_sectors_command(std::uint32_t first_sector, std::span<const std::uint8_t> bytes);
UsbOperation reset_command(std::uint8_t subcode);

// The next step of the operation; call again after carrying it out, until Finished.
UsbStep usb_operation_step(UsbOperation& operation);

// CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, no reflection, no final XOR), continued from crc.
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF);

inline constexpr std::size_t kBootChunkSize = 4096;
inline constexpr std::uint8_t kBootRequestType = 0x40;
inline constexpr std::uint8_t kBootRequest = 0x0C;

// The maskrom download of one loader entry, one control transfer at a time.
class BootDownload {
 public:
  BootDownload(std::span<const std::uint8_t> payload, std::uint16_t index)
      : data_(payload), index_(index) {}
  BootDownload(const BootDownload&) = delete;
  BootDownload& operator=(const BootDownload&) = delete;

  // The next transfer (its data lives in this object until the next call), or none when done.
  std::optional<ControlOut> next();

 private:
  int phase_ = 0;
  std::uint16_t crc_ = 0xFFFF;
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  std::array<std::uint8_t, kBootChunkSize> chunk_{};
  std::uint16_t index_;
};

inline BootDownload boot_download_chunks(std::span<const std::uint8_t> payload,
                                         std::uint16_t entry_code) {
  return BootDownload(payload, entry_code);
}

}  // namespace vexmora::usb
