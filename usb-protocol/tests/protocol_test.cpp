/*
 * Checks the protocol layer with no device attached: command blocks are encoded and decoded,
 * operations are stepped by hand, and boot downloads are cut into control transfers. The tests
 * play the board's part: each usb_operation_step call hands back the next transfer, the test fills
 * the buffer of a ReadBulk, and the following step reads what was put there. The order is command,
 * data when the transfer length is not zero, status, then Finished. A status block must echo the
 * tag of its operation, so the tests build it after the operation exists.
 */
#include "vexmora/usb-protocol/protocol.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vexmora::usb;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes wire_of(const UsbOperation& op) {
  std::array<std::uint8_t, kCommandBlockSize> out{};
  encode_command_block(op.command, out);
  return Bytes(out.begin(), out.end());
}

// Steps an operation through command, data and status, answering with `status`.
OperationResult answer(UsbOperation& op, const Bytes& status) {
  auto first = usb_operation_step(op);
  EXPECT_TRUE(std::holds_alternative<WriteBulk>(first));
  // A command without data goes straight from command to status, so an extra step here would use
  // up the status read that the next lines expect.
  if (op.command.transfer_length != 0) usb_operation_step(op);
  auto read = usb_operation_step(op);
  auto* target = std::get_if<ReadBulk>(&read);
  EXPECT_NE(target, nullptr);
  EXPECT_EQ(target->buffer.size(), kStatusBlockSize);
  // A status shorter than 13 bytes leaves the rest of the buffer as the operation had it, and an
  // empty one changes nothing.
  std::copy_n(status.begin(), std::min(status.size(), target->buffer.size()),
              target->buffer.begin());
  // The status is parsed only in this step, so the buffer has to be filled before it. std::get
  // throws if the operation has not finished.
  auto done = usb_operation_step(op);
  return std::get<Finished>(done).result;
}

// Lays out 13 bytes: signature at 0, tag at 4 with the high byte first, residue at 8 with the low
// byte first, status at 12. A residue of 512 becomes 00 02 00 00, while a tag of 512 would become
// 00 00 02 00.
Bytes status_block(std::uint32_t tag, std::uint32_t residue, std::uint8_t status,
                   const char* signature = "USBS") {
  Bytes b(13);
  std::memcpy(b.data(), signature, 4);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(tag >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(residue >> (8 * i));
  b[12] = status;
  return b;
}

TEST(CommandBlockTest, ReadSectorsWireFormUsesBigEndianTagAddressAndCount) {
  Bytes buffer(128 * 512);
  UsbOperation op = read_sectors_command(0x12345678, buffer);
  // A fixed tag replaces the builder's own, so that the expected bytes can be written out.
  op.command.tag = 0xA1B2C3D4;
  // The transfer length is the one little-endian field: 128 * 512 = 0x00010000 gives 00 00 01 00
  // at offset 8. The address at 17 and the count at 22 have the high byte first, and zeros fill
  // the block up to 31 bytes.
  Bytes expected = {0x55, 0x53, 0x42, 0x43, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x01,
                    0x00, 0x80, 0x00, 0x0A, 0x14, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00,
                    0x00, 0x80, 0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(wire_of(op), expected);
  auto decoded = decode_command_block(expected);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->address, 0x12345678u);
  EXPECT_EQ(decoded->count, 128);
  EXPECT_EQ(decoded->tag, 0xA1B2C3D4u);
}

TEST(CommandBlockTest, BuildersFillTheCommandTable) {
  Bytes sectors(1024);
  struct Case {
    UsbOperation op;
    std::uint8_t opcode, subcode, cb_length, flags;
    std::uint32_t transfer_length, address;
    std::uint16_t count;
  };
  // The count comes from the buffer size, 1024 / 512 = 2, and the argument of a reset lands in the
  // subcode. Flag 0x80 marks the commands whose data comes from the board.
  Case cases[] = {
      {read_flash_info_command(), 0x1A, 0, 6, 0x80, 11, 0, 0},
      {read_sectors_command(7, sectors), 0x14, 0, 10, 0x80, 1024, 7, 2},
      {write_sectors_command(9, sectors), 0x15, 0, 10, 0x00, 1024, 9, 2},
      {reset_command(3), 0xFF, 3, 6, 0x00, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.opcode});
    EXPECT_EQ(c.op.command.opcode, c.opcode);
    EXPECT_EQ(c.op.command.subcode, c.subcode);
    EXPECT_EQ(c.op.command.cb_length, c.cb_length);
    EXPECT_EQ(c.op.command.flags, c.flags);
    EXPECT_EQ(c.op.command.transfer_length, c.transfer_length);
    EXPECT_EQ(c.op.command.address, c.address);
    EXPECT_EQ(c.op.command.count, c.count);
    EXPECT_EQ(c.op.command.lun, 0);
    EXPECT_EQ(c.op.stage, 0);
  }
}

TEST(CommandBlockTest, StepsFollowTheDataDirection) {
  Bytes out(512, 0xAB);
  UsbOperation write = write_sectors_command(0, out);
  ASSERT_TRUE(std::holds_alternative<WriteBulk>(usb_operation_step(write)));
  auto data = usb_operation_step(write);
  ASSERT_TRUE(std::holds_alternative<WriteBulk>(data));
  // Compares pointers, not contents: the data stage hands out the caller's own memory, so that
  // memory has to outlive the operation.
  EXPECT_EQ(std::get<WriteBulk>(data).bytes.data(), out.data());

  UsbOperation reset = reset_command(0);
  usb_operation_step(reset);
  auto status = usb_operation_step(reset);  // no data stage
  ASSERT_TRUE(std::holds_alternative<ReadBulk>(status));
  EXPECT_EQ(std::get<ReadBulk>(status).buffer.size(), 13u);
}

TEST(StatusBlockTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  // The maker takes the tag as an argument because it is known only once the operation has been
  // built. An empty value means that an error with the given debug text is expected.
  struct Case {
    const char* name;
    Bytes (*make)(std::uint32_t tag);
    std::optional<std::uint32_t> value;
    std::string debug;
  };
  // Several rows carry more than one error to pin the order: the signature is checked before the
  // status byte, and the status byte before the tag. A good status yields the length minus the
  // residue, 4096 - 512 = 3584, and a residue of 4097 is more than was asked for.
  Case cases[] = {
      {"passed", [](std::uint32_t t) { return status_block(t, 0, 0); }, 4096, ""},
      {"residue", [](std::uint32_t t) { return status_block(t, 512, 0); }, 3584, ""},
      {"residue too big", [](std::uint32_t t) { return status_block(t, 4097, 0); }, std::nullopt,
       "ReplyParseFailure"},
      {"failed beats tag", [](std::uint32_t t) { return status_block(t + 1, 0, 1); }, std::nullopt,
       "FailedStatus"},
      {"signature beats all", [](std::uint32_t t) { return status_block(t + 1, 9999, 2, "USBC"); },
       std::nullopt, "InvalidStatusSignature([85, 83, 66, 67])"},
      {"status 2", [](std::uint32_t t) { return status_block(t + 1, 0, 2); }, std::nullopt,
       "InvalidStatusStatus(2)"},
      {"tag", [](std::uint32_t t) { return status_block(t ^ 0x80000000, 0, 0); }, std::nullopt,
       "TagMismatch"},
  };
  Bytes bytes(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbOperation op = write_sectors_command(0, bytes);
    auto result = answer(op, c.make(op.command.tag));
    if (c.value) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(std::get<std::uint32_t>(*result), *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().debug(), c.debug);
    }
  }
}

TEST(StatusBlockTest, FlashInfoIgnoresResidueAndKeepsTheReply) {
  UsbOperation op = read_flash_info_command();
  usb_operation_step(op);
  auto data = usb_operation_step(op);
  auto& buffer = std::get<ReadBulk>(data).buffer;
  ASSERT_EQ(buffer.size(), 11u);
  Bytes reply = {0x00, 0x00, 0x3A, 0x00, 1, 2, 3};  // a short reply: the rest stays zero
  std::copy(reply.begin(), reply.end(), buffer.begin());
  auto read = usb_operation_step(op);
  // A residue this far above the 11 bytes asked for would fail a sector write, but here it must
  // make no difference.
  auto status = status_block(op.command.tag, 0xFFFFFFFF, 0);
  std::copy(status.begin(), status.end(), std::get<ReadBulk>(read).buffer.begin());
  auto result = std::get<Finished>(usb_operation_step(op)).result;
  ASSERT_TRUE(result.has_value());
  const auto& info = std::get<FlashInfo>(*result);
  // The first four reply bytes are the sector count, low byte first: 00 00 3A 00 is 0x3A0000.
  EXPECT_EQ(info.sector_count(), 0x3A0000u);
  EXPECT_EQ(info.size_bytes(), 0x3A0000ull * 512);
  EXPECT_THAT(info.bytes, testing::ElementsAre(0, 0, 0x3A, 0, 1, 2, 3, 0, 0, 0, 0));
}

TEST(StatusBlockTest, ShortStatusBlockKeepsCommandBytesAndFailsTheSignature) {
  UsbOperation op = reset_command(0);
  // With nothing copied in, the error shows 85, 83, 66, 67, which is "USBC", the start of the
  // command block. The status is thus read into memory that still holds the command.
  auto result = answer(op, Bytes{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Incorrect status Signature receveived: [85, 83, 66, 67]");
}

TEST(ErrorTextTest, DisplayAndDebugForms) {
  EXPECT_EQ(UsbFlashError::invalid_status(2).text(), "Invalid status status: 2");
  EXPECT_EQ(UsbFlashError::invalid_length().text(), "Invalid status data length");
  EXPECT_EQ(UsbFlashError::tag_mismatch().text(), "Tag mismatch between command and status");
  EXPECT_EQ(UsbFlashError::reply_parse_failure().text(), "Failed to parse reply");

  // The conversion to UsbExchangeError is what adds the "Operation error" prefix to the text and
  // the OperationError wrapper to the debug form.
  UsbExchangeError failed = UsbFlashError::failed_status();
  EXPECT_EQ(failed.text(), "Operation error: Device indicated operation failed");
  EXPECT_EQ(failed.debug(), "OperationError(FailedStatus)");
  UsbExchangeError signature = UsbFlashError::invalid_signature({1, 2, 3, 4});
  EXPECT_EQ(signature.debug(), "OperationError(InvalidStatusSignature([1, 2, 3, 4]))");

  using K = TransferError::Kind;
  struct Case {
    TransferError error;
    const char* text;
    const char* debug;
  };
  Case cases[] = {
      {{K::Cancelled}, "Usb error: transfer was cancelled", "UsbError(Cancelled)"},
      {{K::Stall}, "Usb error: endpoint stalled", "UsbError(Stall)"},
      {{K::Disconnected}, "Usb error: device disconnected", "UsbError(Disconnected)"},
      {{K::Fault}, "Usb error: hardware fault or protocol violation", "UsbError(Fault)"},
      {{K::InvalidArgument},
       "Usb error: invalid or unsupported argument",
       "UsbError(InvalidArgument)"},
      {{K::Unknown, -7}, "Usb error: unknown (-7)", "UsbError(Unknown(-7))"},
  };
  for (const auto& c : cases) {
    UsbExchangeError e = c.error;
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

TEST(CommandBlockDeathTest, PartialSectorIsAProgrammingError) {
  Bytes odd(100);
  // EXPECT_EXIT runs the call in a child process, so the exit with code 101 does not end the test
  // run.
  EXPECT_EXIT(read_sectors_command(0, odd), testing::ExitedWithCode(101),
              "Not a multiple of 512: 100");
}

TEST(BootDownloadTest, CrcOfTheCheckInput) {
  const char* digits = "123456789";
  EXPECT_EQ(crc16_ccitt({reinterpret_cast<const std::uint8_t*>(digits), 9}), 0x29B1);
}

TEST(BootDownloadTest, ChunkingAndCrcPlacement) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> transfers;
  };
  // Two CRC bytes follow the payload. 4094 + 2 fills a chunk exactly, so a lone byte follows to
  // end the download; 4095 leaves room for one CRC byte only, so the CRC moves to a transfer of
  // its own. 10000 + 2 - 2 * 4096 leaves 1810.
  Case cases[] = {
      {0, {2}},          {4094, {4096, 1}},       {4095, {4096, 2}},
      {4096, {4096, 2}}, {8190, {4096, 4096, 1}}, {10000, {4096, 4096, 1810}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes payload(c.size);
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so shifted
    // bytes show up.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto download = boot_download_chunks(payload, 0x472);
    std::vector<std::size_t> lengths;
    Bytes stream;
    std::vector<Bytes> transfers;
    while (auto t = download.next()) {
      EXPECT_EQ(t->request_type, 0x40);
      EXPECT_EQ(t->request, 0x0C);
      EXPECT_EQ(t->value, 0);
      EXPECT_EQ(t->index, 0x472);
      lengths.push_back(t->data.size());
      transfers.emplace_back(t->data.begin(), t->data.end());
      stream.insert(stream.end(), t->data.begin(), t->data.end());
    }
    EXPECT_EQ(lengths, c.transfers);
    EXPECT_FALSE(download.next().has_value());
    // The payload comes first, unchanged.
    ASSERT_GE(stream.size(), c.size);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), stream.begin()));
    // The CRC, high byte first, covers everything sent before it.
    std::size_t crc_at = c.size == 4095 ? 4096 : c.size;
    std::uint16_t crc = crc16_ccitt(std::span(stream).first(crc_at));
    EXPECT_EQ(stream[crc_at], crc >> 8);
    EXPECT_EQ(stream[crc_at + 1], crc & 0xFF);
    if (c.size == 4095) {
      EXPECT_EQ(stream[4095], 0);
    }
    if (lengths.back() == 1) {
      EXPECT_EQ(transfers.back(), Bytes{0});
    }
  }
  Bytes empty;
  auto download = boot_download_chunks(empty, 0x471);
  auto only = download.next();
  ASSERT_TRUE(only);
  // With no payload the CRC keeps its start value 0xFFFF, and it is still sent.
  EXPECT_EQ(Bytes(only->data.begin(), only->data.end()), (Bytes{0xFF, 0xFF}));
}

}  // namespace
