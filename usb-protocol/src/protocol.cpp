/*
 * Turns flash commands into USB transfers without doing any I/O itself. A command builder fills a
 * UsbOperation with a freshly tagged command block and, for sector data, a view of the caller's
 * buffer. The caller then asks usb_operation_step for one transfer at a time, carries it out and
 * asks again, until the step has judged the status block and hands back a value or a
 * UsbFlashError. BootDownload is pulled in the same way, but yields control transfers that carry
 * an image in chunks and close it with a CRC.
 */
#include "vexmora/usb-protocol/protocol.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "vexmora/base/bytes.hpp"
#include "vexmora/base/panic.hpp"

namespace vexmora::usb {
namespace {

// Each entry is the CRC of one byte, worked out most significant bit first with polynomial 0x1021.
// For i = 1 the value starts as 0x0100, seven shifts bring the bit to 0x8000, and the eighth drops
// it and leaves 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

// Two clocks make the seed differ between runs, and the thread id hash separates threads that seed
// on the same clock tick.
std::uint64_t seed_tag_state() {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^
             std::chrono::system_clock::now().time_since_epoch().count();
  std::size_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ h;
}

UsbOperation make_operation(std::uint8_t opcode, std::uint8_t cb_length, std::uint8_t flags,
                            std::uint32_t transfer_length, std::uint32_t address,
                            std::uint16_t count, std::uint8_t subcode) {
  UsbOperation op;
  op.command = CommandBlock{.tag = next_command_tag(),
                            .transfer_length = transfer_length,
                            .address = address,
                            .count = count,
                            .lun = 0,
                            .cb_length = cb_length,
                            .subcode = subcode,
                            .opcode = opcode,
                            .flags = flags};
  return op;
}

// The command's count field has 16 bits, so 65535 sectors is the limit and a longer or unaligned
// buffer panics instead of being cut. 65536 bytes give 128; an empty buffer passes and gives 0.
std::uint16_t sector_count_of(std::size_t length) {
  if (length % kSectorSize != 0) panic(fmt::format("Not a multiple of 512: {}", length));
  if (length / kSectorSize > 0xFFFF) panic(fmt::format("Too many sectors: {}", length));
  return static_cast<std::uint16_t>(length / kSectorSize);
}

}  // namespace

// Byte order is mixed: tag, address and count are big-endian, but the transfer length is
// little-endian. Byte 21 and the bytes from 24 on are not written, so they keep what the buffer
// held before. decode_command_block reads the same offsets, and the two must change together.
std::size_t encode_command_block(const CommandBlock& c,
                                 std::span<std::uint8_t, kCommandBlockSize> out) {
  std::memcpy(out.data(), "USBC", 4);
  store_be32(&out[4], c.tag);
  store_le32(&out[8], c.transfer_length);
  out[12] = c.flags;
  out[13] = c.lun;
  out[14] = c.cb_length;
  out[15] = c.opcode;
  out[16] = c.subcode;
  store_be32(&out[17], c.address);
  store_be16(&out[22], c.count);
  return kCommandBlockSize;
}

std::optional<CommandBlock> decode_command_block(std::span<const std::uint8_t> b) {
  // The size is tested first, which keeps the comparison and the fixed offsets below inside b.
  if (b.size() != kCommandBlockSize || std::memcmp(b.data(), "USBC", 4) != 0) return std::nullopt;
  return CommandBlock{.tag = be32(&b[4]),
                      .transfer_length = le32(&b[8]),
                      .address = be32(&b[17]),
                      .count = be16(&b[22]),
                      .lun = b[13],
                      .cb_length = b[14],
                      .subcode = b[16],
                      .opcode = b[15],
                      .flags = b[12]};
}

// The state is per thread, so no lock is needed. Each call steps it by an odd constant, multiplies
// it by a masked copy of itself to 128 bits, folds the two halves together and keeps the low 32
// bits. Tags may therefore repeat in the long run; they serve to match a status block to the
// command just sent.
std::uint32_t next_command_tag() {
  thread_local std::uint64_t state = seed_tag_state();
  state += 0x2d358dccaa6c78a5ull;
  __extension__ using u128 = unsigned __int128;
  u128 product = static_cast<u128>(state) * (state ^ 0x8bb84b93962eacc9ull);
  std::uint64_t mixed =
      static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  return static_cast<std::uint32_t>(mixed);
}

UsbFlashError UsbFlashError::invalid_signature(std::array<std::uint8_t, 4> received) {
  UsbFlashError e(Kind::InvalidStatusSignature);
  e.signature_ = received;
  return e;
}

UsbFlashError UsbFlashError::invalid_status(std::uint8_t status) {
  UsbFlashError e(Kind::InvalidStatusStatus);
  e.status_ = status;
  return e;
}

// The switch has no default, which lets the compiler warn when a new Kind lacks a case. The empty
// string at the end is reached just for a value outside the enum.
std::string UsbFlashError::text() const {
  switch (kind_) {
    case Kind::TagMismatch:
      return "Tag mismatch between command and status";
    case Kind::InvalidStatusSignature:
      return fmt::format("Incorrect status Signature receveived: [{}]",
                         fmt::join(signature_, ", "));
    case Kind::InvalidStatusStatus:
      return fmt::format("Invalid status status: {}", status_);
    case Kind::InvalidStatusLength:
      return "Invalid status data length";
    case Kind::ReplyParseFailure:
      return "Failed to parse reply";
    case Kind::FailedStatus:
      return "Device indicated operation failed";
  }
  return {};
}

std::string UsbFlashError::debug() const {
  switch (kind_) {
    case Kind::TagMismatch:
      return "TagMismatch";
    case Kind::InvalidStatusSignature:
      return fmt::format("InvalidStatusSignature([{}])", fmt::join(signature_, ", "));
    case Kind::InvalidStatusStatus:
      return fmt::format("InvalidStatusStatus({})", status_);
    case Kind::InvalidStatusLength:
      return "InvalidStatusLength";
    case Kind::ReplyParseFailure:
      return "ReplyParseFailure";
    case Kind::FailedStatus:
      return "FailedStatus";
  }
  return {};
}

std::string TransferError::name() const {
  switch (kind) {
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Stall:
      return "Stall";
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::Fault:
      return "Fault";
    case Kind::InvalidArgument:
      return "InvalidArgument";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Short:
      return "Short";
    case Kind::Unknown:
      return fmt::format("Unknown({})", code);
  }
  return {};
}

std::string TransferError::text() const {
  switch (kind) {
    case Kind::Cancelled:
      return "transfer was cancelled";
    case Kind::Stall:
      return "endpoint stalled";
    case Kind::Disconnected:
      return "device disconnected";
    case Kind::Fault:
      return "hardware fault or protocol violation";
    case Kind::InvalidArgument:
      return "invalid or unsupported argument";
    case Kind::TimedOut:
      return "transfer timed out";
    case Kind::Short:
      return "transfer moved fewer bytes than asked";
    case Kind::Unknown:
      return fmt::format("unknown ({})", code);
  }
  return {};
}

// An error holds either a transfer failure or an operation failure. When transfer() gives null,
// operation() is dereferenced unchecked, so one of the two has to be set.
std::string UsbExchangeError::text() const {
  if (auto* t = transfer()) return "Usb error: " + t->text();
  return "Operation error: " + operation()->text();
}

std::string UsbExchangeError::debug() const {
  if (auto* t = transfer()) return "UsbError(" + t->name() + ")";
  return "OperationError(" + operation()->debug() + ")";
}

std::uint32_t FlashInfo::sector_count() const {
  return le32(bytes.data());
}

// Neither fill nor send is set, so the reply lands in op.inner, from where usb_operation_step
// copies it into a FlashInfo.
UsbOperation read_flash_info_command() {
  return make_operation(kOpReadFlashInfo, 6, kDirectionIn, kFlashInfoSize, 0, 0, 0);
}

// The operation keeps just a view of the buffer, which must stay alive until the command has
// finished. The byte length cannot overflow 32 bits, as 65535 sectors of 512 bytes come to
// 33553920.
UsbOperation read_sectors_command(std::uint32_t first_sector, std::span<std::uint8_t> buffer) {
  std::uint16_t count = sector_count_of(buffer.size());
  UsbOperation op =
      make_operation(kOpReadSectors, 10, kDirectionIn, count * kSectorSize, first_sector, count, 0);
  op.fill = buffer;
  return op;
}

UsbOperation write_sectors_command(std::uint32_t first_sector,
                                   std::span<const std::uint8_t> bytes) {
  std::uint16_t count = sector_count_of(bytes.size());
  UsbOperation op = make_operation(kOpWriteSectors, 10, kDirectionOut, count * kSectorSize,
                                   first_sector, count, 0);
  op.send = bytes;
  return op;
}

UsbOperation reset_command(std::uint8_t subcode) {
  return make_operation(kOpReset, 6, kDirectionOut, 0, 0, 0, subcode);
}

// Stage 0 sends the command, 1 moves data, 2 asks for the status and 3 judges it. The stage moves
// on before the transfer is returned, so the caller must complete that transfer before calling
// again, and sees the number of the next stage in op.stage. The returned views may point into op
// itself, which must therefore stay in place meanwhile.
UsbStep usb_operation_step(UsbOperation& op) {
  const CommandBlock& c = op.command;
  switch (op.stage) {
    case 0:
      encode_command_block(c, op.block);
      // Without data, as for a reset or zero sectors, the data stage is skipped and the status is
      // read next.
      op.stage = c.transfer_length != 0 ? 1 : 2;
      return WriteBulk{op.block};
    case 1: {
      op.stage = 2;
      const std::size_t n = c.transfer_length;
      if (c.flags == kDirectionIn) {
        std::span<std::uint8_t> target =
            op.fill.empty() ? std::span<std::uint8_t>(op.inner) : op.fill;
        return ReadBulk{target.first(n)};
      }
      std::span<const std::uint8_t> source =
          op.send.empty() ? std::span<const std::uint8_t>(op.inner) : op.send;
      return WriteBulk{source.first(n)};
    }
    case 2:
      // The status is read over the command block in op.block. The checks below compare it with
      // op.command, which still holds the tag and length that were sent.
      op.stage = 3;
      return ReadBulk{std::span<std::uint8_t>(op.block).first(kStatusBlockSize)};
    default:
      break;
  }
  const auto& b = op.block;
  if (std::memcmp(b.data(), "USBS", 4) != 0) {
    return Finished{std::unexpected(UsbFlashError::invalid_signature({b[0], b[1], b[2], b[3]}))};
  }
  // Status 0 is success and 1 a failure reported by the device; larger values are rejected. Both
  // are settled before the tag is compared, so a failed status is reported as such whatever its
  // tag.
  if (b[12] > 1) return Finished{std::unexpected(UsbFlashError::invalid_status(b[12]))};
  if (b[12] == 1) return Finished{std::unexpected(UsbFlashError::failed_status())};
  if (be32(&b[4]) != c.tag) return Finished{std::unexpected(UsbFlashError::tag_mismatch())};
  switch (c.opcode) {
    case kOpReadSectors:
    case kOpWriteSectors: {
      // The residue is the number of bytes the device did not process: 512 left of 65536 gives
      // 65024. A residue above the requested length would wrap the subtraction, so it is refused.
      std::uint32_t residue = le32(&b[8]);
      if (residue > c.transfer_length) {
        return Finished{std::unexpected(UsbFlashError::reply_parse_failure())};
      }
      return Finished{UsbValue(std::uint32_t{c.transfer_length - residue})};
    }
    case kOpReadFlashInfo: {
      FlashInfo info;
      std::copy_n(op.inner.begin(), kFlashInfoSize, info.bytes.begin());
      return Finished{UsbValue(info)};
    }
    default:
      return Finished{UsbValue(std::monostate{})};
  }
}

// Passing the previous result as crc continues a running checksum, so data fed in pieces gives the
// same value as in one pass. Starting from 0, the single byte 0x01 gives kCrcTable[1], which is
// 0x1021.
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

// The returned data points into chunk_, which the next call overwrites, so each transfer must be
// sent before asking for another. Phase 0 sends image data, 1 owes a single closing byte and 2 is
// finished.
std::optional<ControlOut> BootDownload::next() {
  auto transfer = [this](std::size_t length) {
    return ControlOut{.request_type = kBootRequestType,
                      .request = kBootRequest,
                      .value = 0,
                      .index = index_,
                      .data = std::span<const std::uint8_t>(chunk_).first(length)};
  };
  if (phase_ == 1) {
    phase_ = 2;
    chunk_[0] = 0;
    return transfer(1);
  }
  if (phase_ != 0) return std::nullopt;
  std::size_t n = std::min(data_.size() - position_, kBootChunkSize);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, chunk_.begin());
  position_ += n;
  if (n == kBootChunkSize) {
    crc_ = crc16_ccitt(chunk_, crc_);
    return transfer(kBootChunkSize);
  }
  // One free byte cannot hold the two CRC bytes. It is filled with a zero that counts towards the
  // CRC, and the next call finds no data left and sends the CRC alone.
  if (n == kBootChunkSize - 1) {
    chunk_[n] = 0;
    crc_ = crc16_ccitt(chunk_, crc_);
    return transfer(kBootChunkSize);
  }
  crc_ = crc16_ccitt(std::span<const std::uint8_t>(chunk_).first(n), crc_);
  store_be16(&chunk_[n], crc_);
  // Data two bytes short of a chunk is filled up exactly by its CRC. Phase 1 then adds a one-byte
  // transfer, so that the download still ends with less than a full chunk.
  phase_ = n + 2 == kBootChunkSize ? 1 : 2;
  return transfer(n + 2);
}

}  // namespace vexmora::usb
