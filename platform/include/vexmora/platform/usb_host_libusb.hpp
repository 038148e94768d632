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

}  // namespace vexmora
