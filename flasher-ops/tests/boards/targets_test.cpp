/*
 * Checks how write targets are gathered from two sources, disks described by a fake sysfs and
 * boards on a simulated USB bus, and how they are turned into JSON. The Desk fixture sets up one
 * machine whose disks sit on either side of the rules for being offered; list_targets and
 * list_block_devices then run over the same sources. The remaining tests exercise the steps by
 * themselves: naming a disk, writing a list, matching USB devices to table rows and picking out
 * running boards.
 */
#include "vexmora/flasher-ops/boards/targets.hpp"

#include <gtest/gtest.h>

#include "../../platform/tests/fake_sysfs.hpp"
#include "boards/targets_internal.hpp"
#include "simulated_board.hpp"

namespace vexmora {
namespace {

using test::FakeSystem;

// The port number fills the host, target and device parts too, so disks on different ports get
// distinct paths: port 2 ends in host2/target2:0:0/2:0:0:0.
std::string usb_path(int port) {
  return fmt::format("pci0000:00/0000:00:14.0/usb1/1-{0}/1-{0}:1.0/host{0}/target{0}:0:0/{0}:0:0:0",
                     port);
}

// Builds the entry expected for a board. Its capacity is not known at listing time, so size is 0
// and the text says so instead of showing a number.
records::DiskInfo board(std::string key, std::string label) {
  return records::DiskInfo{.path = "usb:" + key,
                           .name = label + " board on USB, built-in storage",
                           .size = 0,
                           .size_human = "Size checked before writing",
                           .removable = true};
}

TEST(DiskTarget, NamesTheBusUnlessItIsOther) {
  struct Case {
    std::string bus;
    std::string name;
  };
  // The bus is appended in brackets only when it tells the user something; "Other" and an empty
  // bus leave the name as it is.
  const Case cases[] = {
      {"USB", "Generic SD/MMC Reader (USB)"},
      {"SD", "Generic SD/MMC Reader (SD)"},
      {"Other", "Generic SD/MMC Reader"},
      {"", "Generic SD/MMC Reader"},
  };
  for (const auto& c : cases) {
    DriveRecord drive{.path = "/dev/sdb",
                      .name = "Generic SD/MMC Reader",
                      .bus = c.bus,
                      .size = 31'914'983'424,
                      .removable = true};
    EXPECT_EQ(disk_target(drive), (records::DiskInfo{.path = "/dev/sdb",
                                                     .name = c.name,
                                                     .size = 31'914'983'424,
                                                     .size_human = "31.9 GB",
                                                     .removable = true}))
        << c.bus;
  }
}

// Root on a SATA disk, a USB stick holding /boot, card readers and sticks of the sizes at the
// edge, and a card in a built-in SD slot.
class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Disk sizes are given in 512-byte sectors. This one has the removable flag off and also
    // carries the root file system.
    sys.disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 976773168, false,
             {{"vendor", "ATA"}, {"model", "Samsung SSD 860"}});
    sys.partition("sda", "sda2");
    sys.mount("/dev/sda2", "/");
    // 62333952 sectors * 512 = 31914983424 bytes, shown as 31.9 GB because the units are powers of
    // ten.
    sys.disk("sdb", usb_path(2), 62333952, true, {{"vendor", "Generic-"}, {"model", "SD/MMC"}});
    // A reader slot with no card reports zero sectors and is not offered.
    sys.disk("sdc", usb_path(3), 0, true, {{"vendor", "Generic-"}, {"model", "MS/MS-Pro"}});
    // 3906250000 * 512 is exactly 2000000000000 bytes, which is still offered; the next disk is
    // one sector larger and is not.
    sys.disk("sdd", usb_path(4), 3906250000, true, {{"vendor", "Edge"}, {"model", "2TB"}});
    sys.disk("sde", usb_path(5), 3906250001, true, {{"vendor", "Over"}, {"model", "2TB"}});
    // Removable and of ordinary size, but left out because its partition is mounted at /boot.
    sys.disk("sdf", usb_path(6), 15269888, true, {{"vendor", "Boot"}, {"model", "Stick"}});
    sys.partition("sdf", "sdf1");
    sys.mount("/dev/sdf1", "/boot");
    // Removable without being on USB: it is offered, and its name carries no bus.
    sys.disk("sdg", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", 2048, true,
             {{"model", "Removable Bay"}});
    // The removable flag is off here, yet the card is offered and reported as removable; its type
    // is SD.
    sys.disk("mmcblk0", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa", 31116288, false,
             {{"name", "SD16G"}, {"type", "SD"}});
  }

  FakeSystem sys;
};

TEST_F(Desk, ListsTheOfferedDisksThenTheBoards) {
  auto boards = [] {
    return std::vector{board("rk356x", "RK3566/RK3568"), board("rk3588", "RK3588")};
  };
  auto listed = list_targets(boards, sys.sources());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& t : *listed) paths.push_back(t.path);
  // The card was added to the fake system last but comes first, so the order does not follow the
  // order of setup. Boards follow the disks in the order their source returns them. Missing are
  // sda, sdc, sde and sdf.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/mmcblk0", "/dev/sdb", "/dev/sdd", "/dev/sdg",
                                             "usb:rk356x", "usb:rk3588"}));

  auto json = list_block_devices(boards, sys.sources());
  ASSERT_TRUE(json) << json.error();
  // The whole text is compared, so a change in key order, spacing or number format fails here.
  // Boards have the same keys as disks, with a size of 0.
  EXPECT_EQ(*json,
            "["
            "{\"path\":\"/dev/mmcblk0\",\"name\":\"SD16G (SD)\",\"size\":15931539456,"
            "\"size_human\":\"15.9 GB\",\"removable\":true,\"mounted\":false,\"mount_points\":[]},"
            "{\"path\":\"/dev/sdb\",\"name\":\"Generic- SD/MMC (USB)\",\"size\":31914983424,"
            "\"size_human\":\"31.9 GB\",\"removable\":true,\"mounted\":false,\"mount_points\":[]},"
            "{\"path\":\"/dev/sdd\",\"name\":\"Edge 2TB (USB)\",\"size\":2000000000000,"
            "\"size_human\":\"2.0 TB\",\"removable\":true,\"mounted\":false,\"mount_points\":[]},"
            "{\"path\":\"/dev/sdg\",\"name\":\"Removable Bay\",\"size\":1048576,"
            "\"size_human\":\"1.0 MB\",\"removable\":true,\"mounted\":false,\"mount_points\":[]},"
            "{\"path\":\"usb:rk356x\",\"name\":\"RK3566/RK3568 board on USB, built-in storage\","
            "\"size\":0,\"size_human\":\"Size checked before writing\",\"removable\":true,"
            "\"mounted\":false,\"mount_points\":[]},"
            "{\"path\":\"usb:rk3588\",\"name\":\"RK3588 board on USB, built-in storage\","
            "\"size\":0,\"size_human\":\"Size checked before writing\",\"removable\":true,"
            "\"mounted\":false,\"mount_points\":[]}]");
}

TEST_F(Desk, WithoutBoardsOnlyDisks) {
  // An empty board source is accepted and adds nothing, so the last entry is the last disk.
  auto listed = list_targets({}, sys.sources());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->back().path, "/dev/sdg");
}

TEST(ListBlockDevices, NothingOfferedIsAnEmptyArray) {
  FakeSystem sys;
  // Nothing is mounted here, so the disk is left out for being fixed and not for holding the root.
  sys.disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 976773168, false);
  auto json = list_block_devices([] { return std::vector<records::DiskInfo>{}; }, sys.sources());
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, "[]");
}

TEST(WriteDiskInfos, EscapesTextsAndListsMountPoints) {
  // Quotes and backslashes are escaped, while the non-ASCII letter goes through unchanged. Mount
  // points keep their spaces and their order.
  EXPECT_EQ(records::write_disk_list({records::DiskInfo{.path = "/dev/sdb",
                                                        .name = "Card \"Pilot\" \\ Kärtchen",
                                                        .size = 1,
                                                        .size_human = "1.0 B",
                                                        .removable = true,
                                                        .mounted = true,
                                                        .mount_points = {"/media/a b", "/mnt"}}}),
            "[{\"path\":\"/dev/sdb\",\"name\":\"Card \\\"Pilot\\\" \\\\ Kärtchen\",\"size\":1,"
            "\"size_human\":\"1.0 B\",\"removable\":true,\"mounted\":true,"
            "\"mount_points\":[\"/media/a b\",\"/mnt\"]}]");
}

usb::UsbDeviceRecord device(std::uint16_t vid, std::uint16_t pid, std::string manufacturer = "") {
  return usb::UsbDeviceRecord{.vendor_id = vid, .product_id = pid, .manufacturer = manufacturer};
}

TEST(UsbTargetsTest, BoardTargetRecord) {
  EXPECT_EQ(usb_board_target(*soc_for_key("rk356x")),
            (records::DiskInfo{.path = "usb:rk356x",
                               .name = "RK3566/RK3568 board on USB, built-in storage",
                               .size = 0,
                               .size_human = "Size checked before writing",
                               .removable = true,
                               .mounted = false,
                               .mount_points = {}}));
}

TEST(UsbTargetsTest, OneEntryPerFamilyInTableOrder) {
  struct Case {
    const char* name;
    std::vector<usb::UsbDeviceRecord> devices;
    std::vector<std::string> paths;
  };
  // Both ids have to match: 0x350A under vendor 0x046D is ignored, and so is 0x1234 under 0x2207,
  // which has no row. Two boards with the same id share one entry, since the path names the family
  // and not the device.
  Case cases[] = {
      {"two boards of one family",
       {device(0x2207, 0x350B), device(0x2207, 0x350B)},
       {"usb:rk3588"}},
      {"table order whatever the enumeration order",
       {device(0x2207, 0x350B), device(0x046D, 0x350A), device(0x2207, 0x1234),
        device(0x2207, 0x350A)},
       {"usb:rk356x", "usb:rk3588"}},
      {"another vendor with a table product id", {device(0x1D6B, 0x350A)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usb::sim::SimulatedBus bus;
    for (const auto& d : c.devices) bus.add_device(d);
    std::vector<std::string> paths;
    for (const auto& t : list_usb_board_targets(bus)) paths.push_back(t.path);
    EXPECT_EQ(paths, c.paths);
  }
  usb::sim::SimulatedBus failing;
  failing.add_device(device(0x2207, 0x350A));
  // A failed listing gives an empty result, so the caller sees no error and disks can still be
  // shown.
  failing.listing_error = "no USB";
  EXPECT_TRUE(list_usb_board_targets(failing).empty());
}

TEST(UsbTargetsTest, BoardsFoundInAnyRowField) {
  // A row counts as found only when all its fields equal a found row's.
  SocTableEntry altered = soc_table()[1];
  altered.loader_sha256 = "0";
  const SocTableEntry* found[] = {&altered, &soc_table()[0]};
  auto entries = collect_usb_board_targets(soc_table(), found);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "usb:rk356x");
}

TEST(UsbTargetsTest, RunningBoardsByManufacturer) {
  usb::sim::SimulatedBus bus;
  bus.add_device(device(0x2207, 0x350A, "Rockchip"));  // in flashing mode: not running
  bus.add_device(device(0x1D6B, 0x0002, "Linux Foundation"));
  bus.add_device(device(0x1234, 0x0001, "Radxa"));
  bus.add_device(device(0x1234, 0x0002, "SHENZHEN XUNLONG SOFTWARE CO.,LTD"));
  bus.add_device(device(0x1234, 0x0003, "Orangeade"));
  bus.add_device(device(0x1234, 0x0004, ""));
  bus.add_device(device(0x1234, 0x0005, "ROC\u212ACHIP"));  // KELVIN SIGN lower-cases to k
  bus.add_device(device(0x1234, 0x0001, "Radxa"));
  // The result keeps bus order, the original spelling and repeats: two Radxa devices give two
  // names, unlike the one entry per family above. The empty manufacturer and the Linux Foundation
  // device are left out.
  EXPECT_EQ(list_running_boards(bus),
            (std::vector<std::string>{"Radxa", "SHENZHEN XUNLONG SOFTWARE CO.,LTD", "Orangeade",
                                      "ROC\u212ACHIP", "Radxa"}));
  bus.listing_error = "no USB";
  EXPECT_TRUE(list_running_boards(bus).empty());
}

TEST(UsbTargetsTest, SystemHostWithoutUsbHasNoBoards) {
  // Without an argument no simulated bus is involved, so this relies on the test machine having no
  // matching board attached.
  EXPECT_TRUE(list_usb_board_targets().empty());
  EXPECT_TRUE(list_running_boards().empty());
}

}  // namespace
}  // namespace vexmora
