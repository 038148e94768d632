/*
 * Checks the exact byte order of the helpers that store, load and append integers. The raw bytes
 * are compared as well as the value read back, because a store and a load sharing one wrong order
 * would still agree with each other.
 */
#include "vexmora/base/bytes.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Bytes, WritersPutTheBytesTheReadersTakeBack) {
  std::array<std::uint8_t, 8> b{};
  store_le16(b.data(), 0xBEEF);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0xEF, 0xBE}));
  EXPECT_EQ(le16(b.data()), 0xBEEF);
  store_le32(b.data(), 0x12345678);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(le32(b.data()), 0x12345678u);
  store_le64(b.data(), 0x0102030405060708);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(le64(b.data()), 0x0102030405060708u);

  store_be16(b.data(), 0xBEEF);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(be16(b.data()), 0xBEEF);
  store_be32(b.data(), 0x12345678);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(be32(b.data()), 0x12345678u);

  // The leading 0xAA shows that appending keeps what is already there.
  Bytes out{0xAA};
  append_le16(out, 0x0102);
  append_be16(out, 0x0102);
  EXPECT_EQ(out, (Bytes{0xAA, 0x02, 0x01, 0x01, 0x02}));
}

// Every byte of the widest value is set, so a shift that lost a high byte shows.
TEST(Bytes, HighBytesSurvive) {
  std::array<std::uint8_t, 8> b{};
  // Byte 3 is 0xBB, with its top bit set: shifted as a signed 32-bit value and then widened, it
  // would fill the upper half with ones.
  store_le64(b.data(), 0xFFEEDDCCBBAA9988);
  EXPECT_EQ(le64(b.data()), 0xFFEEDDCCBBAA9988u);
  store_be32(b.data(), 0xFFEEDDCC);
  EXPECT_EQ(be32(b.data()), 0xFFEEDDCCu);
}

}  // namespace
}  // namespace vexmora
