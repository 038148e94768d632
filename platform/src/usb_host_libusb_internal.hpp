#pragma once

// What only usb_host_libusb.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/platform/usb_host_libusb.hpp"

namespace vexmora {

// The request type as libusb takes it: kind from bits 5-6 (the reserved kind 3 goes as standard),
// recipient from bits 0-4 (values above 3 go to the device), host to device.
std::uint8_t control_out_request_type(std::uint8_t request_type);

// The device's manufacturer string from <root>/bus/usb/devices/<name>/manufacturer, without its
// line end; empty when there is none.
std::string read_usb_manufacturer(const std::filesystem::path& sysfs_root, const std::string& name);

// The kernel's name of a device: "<bus>-<port>.<port>...", or "usb<bus>" for a root hub.
std::string usb_sysfs_name(std::uint8_t bus, std::span<const std::uint8_t> ports);

}  // namespace vexmora
