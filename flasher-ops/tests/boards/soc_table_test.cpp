/*
 * Checks the two lookups into the SoC table, from USB product ids and from keys, both of which
 * give pointers to the table's own rows.
 */
#include "vexmora/flasher-ops/boards/soc_table.hpp"

#include <gtest/gtest.h>

using namespace vexmora;

namespace {

usb::UsbDeviceRecord board(std::uint16_t pid) {
  return usb::UsbDeviceRecord{.vendor_id = 0x2207, .product_id = pid};
}

TEST(MaskromSocTest, ProductIdsMapToRowsInRecordOrder) {
  std::vector<usb::UsbDeviceRecord> records = {board(0x350B), board(0x1234), board(0x350A),
                                               board(0x350B)};
  auto rows = soc_for_maskrom_pid(records);
  // Four records give three rows: 0x1234 has no row and is skipped, while the repeated 0x350B is
  // kept.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->key, "rk3588");
  EXPECT_EQ(rows[1]->key, "rk356x");
  EXPECT_EQ(rows[0], rows[2]);  // the same row, not a copy
  EXPECT_EQ(rows[1], &soc_table()[0]);
}

TEST(MaskromSocTest, KeysMatchExactly) {
  ASSERT_NE(soc_for_key("rk356x"), nullptr);
  EXPECT_EQ(soc_for_key("rk356x")->label, "RK3566/RK3568");
  EXPECT_EQ(soc_for_key("rk3588")->product_id, 0x350B);
  // Near misses in case, length, trailing space and prefix give null, not the closest row.
  for (const char* key : {"RK356X", "rk356", "rk356x ", "", "usb:rk3588"}) {
    EXPECT_EQ(soc_for_key(key), nullptr) << key;
  }
}

}  // namespace
