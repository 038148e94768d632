/*
 * Checks USB helpers against a made-up sysfs tree and fixed inputs, then runs a real LibusbHost on
 * whatever the machine offers. The tree lives in a temporary folder whose path is passed in as the
 * root, so the name and manufacturer checks need no hardware.
 */
#include "vexmora/platform/usb_host_libusb.hpp"

#include "usb_host_libusb_internal.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;

namespace {

TEST(UsbHostLibusbTest, ManufacturerComesFromTheSysfsTree) {
  test::files::TempDir scratch("vexmora-sysfs");
  auto root = scratch.path();
  auto devices = root / "bus" / "usb" / "devices";
  std::filesystem::create_directories(devices / "1-2.3");
  std::filesystem::create_directories(devices / "1-4");
  std::ofstream(devices / "1-2.3" / "manufacturer") << "Radxa\n";

  EXPECT_EQ(read_usb_manufacturer(root, "1-2.3"), "Radxa");
  EXPECT_EQ(read_usb_manufacturer(root, "1-4"), "");  // no manufacturer string
  EXPECT_EQ(read_usb_manufacturer(root, "9-9"), "");
  // A name that climbs out of the devices folder gives the empty string, like an absent device.
  EXPECT_EQ(read_usb_manufacturer(root, "../../.."), "");
}

TEST(UsbHostLibusbTest, SysfsNames) {
  const std::uint8_t ports[] = {2, 3};
  EXPECT_EQ(usb_sysfs_name(1, ports), "1-2.3");
  EXPECT_EQ(usb_sysfs_name(2, {}), "usb2");
}

TEST(UsbHostLibusbTest, RequestTypeMapping) {
  struct Case {
    std::uint8_t in, out;
  };
  // The upper bits hold direction and type, the low five the recipient. 0x60 has the reserved type
  // and falls back to 0x00, 0x45 loses its reserved recipient 5, and 0xC0 loses its direction bit.
  Case cases[] = {{0x40, 0x40}, {0x41, 0x41}, {0x60, 0x00},
                  {0x45, 0x40}, {0xC0, 0x40}, {0x23, 0x23}};
  for (auto c : cases) EXPECT_EQ(control_out_request_type(c.in), c.out) << int{c.in};
}

// This machine has no USB: listing must not fail in a way that hurts, and opening a device that is
// not there is an ordinary error.
TEST(UsbHostLibusbTest, SmokeWithoutUsb) {
  LibusbHost host;
  auto list = host.list_devices();
  if (list) {
    for (const auto& d : *list) EXPECT_FALSE(d.location.empty());
  } else {
    EXPECT_FALSE(list.error().empty());
  }
  auto opened = host.open(
      usb::UsbDeviceRecord{.vendor_id = 0x2207, .product_id = 0x350A, .location = "99-1"});
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().debug.empty());
}

}  // namespace
