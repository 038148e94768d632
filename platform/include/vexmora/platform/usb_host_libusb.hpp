#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora {

// The computer's USB devices through libusb-1.0. Manufacturer strings come from sysfs (readable
// without opening the device), found under sysfs_root.
class LibusbHost final : public usb::UsbHost {
 public:
  explicit LibusbHost(std::filesystem::path sysfs_root = "/sys");
  ~LibusbHost() override;
  LibusbHost(const LibusbHost&) = delete;
  LibusbHost& operator=(const LibusbHost&) = delete;

  std::expected<std::vector<usb::UsbDeviceRecord>, std::string> list_devices() override;
  std::expected<std::unique_ptr<usb::UsbDevice>, usb::UsbHostError> open(
      const usb::UsbDeviceRecord& record) override;

 private:
  struct Context;
  std::filesystem::path sysfs_root_;
  std::shared_ptr<Context> context_;
};

// The one host of the process, made on first use.
usb::UsbHost& system_usb_host();

// The kernel's name of a device: "<bus>-<port>.<port>...", or "usb<bus>" for a root hub.
std::string usb_sysfs_name(std::uint8_t bus, std::span<const std::uint8_t> ports);

// The device's manufacturer string from <root>/bus/usb/devices/<name>/manufacturer, without its
// line end; empty when there is none.
std::string read_usb_manufacturer(const std::filesystem::path& sysfs_root, const std::string& name);

// The request type as libusb takes it: kind from bits 5-6 (the reserved kind 3 goes as standard),
// recipient from bits 0-4 (values above 3 go to the device), host to device.
std::uint8_t control_out_request_type(std::uint8_t request_type);

}  // namespace vexmora
