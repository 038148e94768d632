/*
 * Checks parse_loader_file against boot files built byte by byte in memory. header lays down the
 * tag and two table descriptors, record fills in one entry, and put32 writes their numbers; the
 * tests then compare the parsed entries or the exact error text. Entries of the first table come
 * out as 0x471 and precede the 0x472 entries of the second. One test takes its file from
 * make_loader_file instead.
 */
#include "vexmora/flasher-ops/boards/loader_file.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "simulated_board.hpp"

using namespace vexmora;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Lowest byte first: 0x471 is stored as 71 04 00 00. The buffer must already hold at + 4 bytes,
// since operator[] does not grow or check it.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A header with the two table descriptors, padded with zeros to `size` bytes.
Bytes header(std::size_t size, const char* tag, std::uint8_t count1, std::uint32_t offset1,
             std::uint8_t record1, std::uint8_t count2 = 0, std::uint32_t offset2 = 0,
             std::uint8_t record2 = 0) {
  Bytes b(size, 0);
  std::memcpy(b.data(), tag, std::min<std::size_t>(4, size));
  // A shorter buffer has no room for the full header and keeps just its tag, so the 101-byte case
  // carries a valid tag and fails on length alone.
  if (size < 102) return b;
  b[25] = count1;
  put32(b, 26, offset1);
  b[30] = record1;
  b[31] = count2;
  put32(b, 32, offset2);
  b[36] = record2;
  return b;
}

// A record at `at`: payload offset, size and delay.
void record(Bytes& b, std::size_t at, std::uint32_t offset, std::uint32_t size,
            std::uint32_t delay) {
  // The delay ends at byte 57 of the record, hence the record size of 57 used below. Bytes 0 to 44
  // are left as they were.
  put32(b, at + 45, offset);
  put32(b, at + 49, size);
  put32(b, at + 53, delay);
}

TEST(UsbLoaderTest, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  Bytes ldr_zero = header(102, "LDR ", 0, 0, 0);
  // The fourth tag character is a space; a zero in its place must not pass as the same tag.
  ldr_zero[3] = 0;
  Case cases[] = {
      {"101 bytes", header(101, "BOOT", 0, 0, 0), "The USB loader is too short"},
      {"lower-case tag", header(102, "boot", 0, 0, 0),
       "The USB loader is not a Rockchip boot file"},
      {"LDR with a zero byte", ldr_zero, "The USB loader is not a Rockchip boot file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_loader_file(c.file);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // With a valid tag and both counts at zero, the smallest file parses to an empty list rather
  // than an error.
  auto empty = parse_loader_file(header(102, "LDR ", 0, 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(UsbLoaderTest, EntriesInTableOrderWithCopiesOfTheirPayloads) {
  std::vector<usb::sim::LoaderFixtureEntry> fixture = {
      {.code = 0x472, .data = Bytes(300, 0xC2), .delay_ms = 7},
      {.code = 0x471, .data = Bytes(5000, 0xA1), .delay_ms = 1},
      {.code = 0x471, .data = {}, .delay_ms = 0},
  };
  // The fixture names its 0x472 entry first, yet it is expected last. The two 0x471 entries keep
  // their relative order, and the one without data is not dropped.
  auto parsed = parse_loader_file(usb::sim::make_loader_file(fixture));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0], (LoaderFileEntry{0x471, Bytes(5000, 0xA1), 1}));
  EXPECT_EQ((*parsed)[1], (LoaderFileEntry{0x471, {}, 0}));
  EXPECT_EQ((*parsed)[2], (LoaderFileEntry{0x472, Bytes(300, 0xC2), 7}));
}

TEST(UsbLoaderTest, RecordAndPayloadBounds) {
  // A record size of 0 repeats the record; records may overlap the header.
  Bytes repeat = header(200, "BOOT", 3, 40, 0);
  record(repeat, 40, 190, 10, 5);
  // The payload covers bytes 190 to 199, so byte 195 is index 5 in each of the three copies.
  repeat[195] = 0x55;
  auto three = parse_loader_file(repeat);
  ASSERT_TRUE(three.has_value()) << three.error();
  ASSERT_EQ(three->size(), 3u);
  for (const auto& e : *three) {
    EXPECT_EQ(e.data.size(), 10u);
    EXPECT_EQ(e.data[5], 0x55);
    EXPECT_EQ(e.delay_ms, 5u);
  }

  struct Case {
    const char* name;
    std::size_t file_size;
    std::uint32_t record_at, payload_at, payload_size;
    const char* error;  // null: parses
  };
  // A record at 102 needs 102 + 57 = 159 bytes. In the last case 0xFFFFFFF0 + 0x20 is 0x10 in 32
  // bits, which would seem to lie inside the 300-byte file.
  Case cases[] = {
      {"record ends at the end", 159, 102, 0, 0, nullptr},
      {"record one byte short", 158, 102, 0, 0, "The USB loader has a truncated entry"},
      {"payload ends at the end", 300, 102, 250, 50, nullptr},
      {"payload one byte long", 300, 102, 250, 51, "The USB loader has truncated data"},
      {"empty payload at the end", 300, 102, 300, 0, nullptr},
      {"empty payload past the end", 300, 102, 301, 0, "The USB loader has truncated data"},
      {"offset and size would wrap 32 bits", 300, 102, 0xFFFFFFF0u, 0x20,
       "The USB loader has truncated data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = header(c.file_size, "BOOT", 1, c.record_at, 57);
    // A record that does not fit is left unwritten, as put32 would run past the vector.
    if (c.record_at + 57 <= c.file_size) record(file, c.record_at, c.payload_at, c.payload_size, 0);
    auto parsed = parse_loader_file(file);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->at(0).data.size(), c.payload_size);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }

  // A bad 0x472 record after good 0x471 ones fails the whole file.
  Bytes mixed = header(400, "BOOT", 1, 102, 57, 1, 159, 57);
  record(mixed, 102, 300, 10, 0);
  // 390 + 11 = 401, one byte past the 400-byte file.
  record(mixed, 159, 390, 11, 0);
  auto parsed = parse_loader_file(mixed);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "The USB loader has truncated data");
}

}  // namespace
