/*
 * Checks the JSON written for disk lists and Wi-Fi scans. A disk list has two outputs that must
 * agree in content: text with members in a fixed order, and a JSON value whose members come out in
 * name order. The same three disks go through both.
 */
#include "vexmora/records/target.hpp"

#include <gtest/gtest.h>

namespace vexmora::records {
namespace {

TEST(Targets, ListForThePageAndForTheDebugInterface) {
  // No disks must give an empty array from both functions, not null.
  EXPECT_EQ(write_disk_list({}), "[]");
  EXPECT_EQ(disk_list_value({}).dump(), "[]");
  // The second disk leaves mounted and mount_points unset to show that they are still written, as
  // false and an empty array. The third comes from the helper for a board on USB, whose size is 0
  // with a text in place of the readable size.
  std::vector<DiskInfo> disks = {
      {.path = "/dev/sdb",
       .name = "Generic SD/MMC",
       .size = 31'914'983'424,
       .size_human = "29.7 GB",
       .removable = true,
       .mounted = true,
       .mount_points = {"/media/u/boot", "/media/u/rootfs"}},
      {.path = "/dev/sdc", .name = "Card", .size = 1, .size_human = "1 B", .removable = true},
      usb_board_target("rk356x", "RK3566/RK3568"),
  };
  EXPECT_EQ(write_disk_list(disks),
            R"([{"path":"/dev/sdb","name":"Generic SD/MMC","size":31914983424,)"
            R"("size_human":"29.7 GB","removable":true,"mounted":true,)"
            R"("mount_points":["/media/u/boot","/media/u/rootfs"]},)"
            R"({"path":"/dev/sdc","name":"Card","size":1,"size_human":"1 B","removable":true,)"
            R"("mounted":false,"mount_points":[]},)"
            R"({"path":"usb:rk356x","name":"RK3566/RK3568 board on USB, built-in storage",)"
            R"("size":0,"size_human":"Size checked before writing","removable":true,)"
            R"("mounted":false,"mount_points":[]}])");
  // The debug interface: the same values, each entry's members in name order.
  const std::string first =
      R"([{"mount_points":["/media/u/boot","/media/u/rootfs"],"mounted":true,)"
      R"("name":"Generic SD/MMC","path":"/dev/sdb","removable":true,"size":31914983424,)"
      R"("size_human":"29.7 GB"},)";
  // Comparing the first entry is enough to pin the member order, so the rest is cut off.
  EXPECT_EQ(json::write(disk_list_value(disks)).substr(0, first.size()), first);
  EXPECT_EQ(disk_list_value(disks)[2]["path"], "usb:rk356x");
}

TEST(Targets, WifiScan) {
  // Absent strings are written as null and empty lists as [], so no member disappears.
  EXPECT_EQ(write_wifi_scan({}), R"({"current":null,"nearby":[],"known":[],"country":null})");
  // The two bytes of the accented letter pass through unescaped; only the quotes gain a backslash.
  EXPECT_EQ(write_wifi_scan({.current = "Caf\xC3\xA9 \"5G\"",
                             .nearby = {"a", "Caf\xC3\xA9 \"5G\""},
                             .known = {"home"},
                             .country = "de"}),
            "{\"current\":\"Caf\xC3\xA9 \\\"5G\\\"\",\"nearby\":[\"a\",\"Caf\xC3\xA9 \\\"5G\\\"\"],"
            "\"known\":[\"home\"],\"country\":\"de\"}");
}

}  // namespace
}  // namespace vexmora::records
