/*
 * Checks the USB side of target listing on a simulated bus, with no disks involved. Devices are
 * added to the bus, list_usb_board_targets matches them to SoC table rows and returns one DiskInfo
 * per family, and list_running_boards instead picks devices by their manufacturer text. Both give
 * an empty list when the bus cannot be listed.
 */
#include "vexmora/flasher-ops/boards/usb_targets.hpp"

#include <gtest/gtest.h>

#include "simulated_board.hpp"

using namespace vexmora;

namespace {

usb::UsbDeviceRecord device(std::uint16_t vid, std::uint16_t pid, std::string manufacturer = "") {
  return usb::UsbDeviceRecord{.vendor_id = vid, .product_id = pid, .manufacturer = manufacturer};
}

TEST(UsbTargetsTest, BoardTargetRecord) {
  // The key becomes the path after "usb:" and the label starts the name. Size stays 0, as the
  // capacity is not known yet.
  EXPECT_EQ(usb_board_target(*soc_for_key("rk356x")),
            (DiskInfo{.path = "usb:rk356x",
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
  // The second case puts 0x350B on the bus first and still expects rk356x first, so output follows
  // the table. A product id counts only together with vendor 0x2207.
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
  failing.listing_error = "no USB";
  EXPECT_TRUE(list_usb_board_targets(failing).empty());
}

TEST(UsbTargetsTest, BoardsFoundInAnyRowField) {
  // A row counts as found only when all its fields equal a found row's.
  MaskromSoc altered = maskrom_socs()[1];
  altered.loader_sha256 = "0";
  const MaskromSoc* found[] = {&altered, &maskrom_socs()[0]};
  auto entries = collect_usb_board_targets(maskrom_socs(), found);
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
  // Names come back as the devices report them, in bus order, so the Kelvin sign survives although
  // matching ignores case. The second Radxa is not merged with the first.
  EXPECT_EQ(list_running_boards(bus),
            (std::vector<std::string>{"Radxa", "SHENZHEN XUNLONG SOFTWARE CO.,LTD", "Orangeade",
                                      "ROC\u212ACHIP", "Radxa"}));
  bus.listing_error = "no USB";
  EXPECT_TRUE(list_running_boards(bus).empty());
}

TEST(UsbTargetsTest, SystemHostWithoutUsbHasNoBoards) {
  // These calls use the machine's own USB, so a matching board plugged into the test host would
  // make them fail.
  EXPECT_TRUE(list_usb_board_targets().empty());
  EXPECT_TRUE(list_running_boards().empty());
}

}  // namespace
