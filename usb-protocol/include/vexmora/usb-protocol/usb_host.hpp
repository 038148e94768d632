#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vexmora/usb-protocol/protocol.hpp"

namespace vexmora::usb {

// One entry of the host's device list.
struct UsbDeviceRecord {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // The manufacturer string descriptor as reported at enumeration; empty when there is none.
  std::string manufacturer;
  // Each configuration descriptor with everything that follows it (interfaces, endpoints).
  std::vector<std::vector<std::uint8_t>> configurations;
  // Where the host finds the device again (bus and port path); opaque to callers.
  std::string location;
};

// A host library failure outside a transfer (open, claim), in the library's own debug words.
struct UsbHostError {
  std::string debug;
};

// An opened device. Destroying it releases the claimed interface and closes the device.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  [[nodiscard]] virtual std::expected<void, UsbHostError> claim_interface(std::uint8_t number) = 0;

  // One bulk transfer each. A raised cancel flag ends a transfer under way with Cancelled;
  // running out of time ends it with TimedOut. The count is what actually moved.
  [[nodiscard]] virtual std::expected<std::size_t, TransferError> bulk_out(
      std::uint8_t endpoint, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
      const std::atomic<bool>* cancel) = 0;
  // The buffer's length is a whole number of the endpoint's packets.
  [[nodiscard]] virtual std::expected<std::size_t, TransferError> bulk_in(
      std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
      const std::atomic<bool>* cancel) = 0;

  [[nodiscard]] virtual std::expected<std::size_t, TransferError> control_out(
      std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
      std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;
};

// Access to the computer's USB devices: the libusb layer in the product, a simulated bus in tests.
class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // Every attached device, in enumeration order. The error is a readable description.
  [[nodiscard]] virtual std::expected<std::vector<UsbDeviceRecord>, std::string> list_devices() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<UsbDevice>, UsbHostError> open(
      const UsbDeviceRecord& record) = 0;
};

}  // namespace vexmora::usb
