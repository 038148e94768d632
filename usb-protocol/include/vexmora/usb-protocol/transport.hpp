#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexmora/build_settings.hpp"
#include "vexmora/usb-protocol/protocol.hpp"
#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora::usb {

// The interface chosen for the protocol: the first with both a bulk OUT and a bulk IN endpoint.
struct BulkInterface {
  std::uint8_t interface_number = 0;
  std::uint8_t out_endpoint = 0;
  std::uint8_t in_endpoint = 0;
  std::uint16_t in_max_packet = 0;
  bool operator==(const BulkInterface&) const = default;
};

// Walks the configuration descriptors in order, alternate settings included.
std::optional<BulkInterface> find_bulk_interface(
    const std::vector<std::vector<std::uint8_t>>& configurations);

class UsbOpenError {
 public:
  static UsbOpenError not_found() { return UsbOpenError(std::nullopt); }
  static UsbOpenError usb_error(UsbHostError e) { return UsbOpenError(std::move(e)); }
  bool is_not_found() const { return !error_.has_value(); }
  // "NotFound", or "UsbError(" and the host library's description ")".
  std::string debug() const;

 private:
  explicit UsbOpenError(std::optional<UsbHostError> e) : error_(std::move(e)) {}
  std::optional<UsbHostError> error_;
};

// A board opened for the bulk protocol. Dropping it releases the interface and the device.
struct UsbFlashTransport {
  std::unique_ptr<UsbDevice> device;
  BulkInterface endpoints;
  // Limit of each bulk transfer, so a hung board cannot hold a job forever.
  std::chrono::milliseconds bulk_timeout = build::kUsbBulkTimeout;
  // When set and raised, a transfer under way ends as cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

using UsbOpenResult = std::expected<UsbFlashTransport, UsbOpenError>;
[[nodiscard]] UsbOpenResult open_usb_flash_transport(UsbHost& host, const UsbDeviceRecord& record);

template <typename T>
using ExchangeResult = std::expected<T, UsbExchangeError>;

// Drives the operation to its end. With a deadline, no transfer runs past it.
[[nodiscard]] ExchangeResult<UsbValue> run_bulk_command(
    UsbFlashTransport& transport, UsbOperation& operation,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// With a limit, the whole command must finish within it (a probe of a board that may not answer).
[[nodiscard]] ExchangeResult<FlashInfo> read_flash_info(
    UsbFlashTransport& transport, std::optional<std::chrono::milliseconds> limit = std::nullopt);
[[nodiscard]] ExchangeResult<std::uint32_t> read_lba(UsbFlashTransport& transport,
                                                     std::uint32_t first_sector,
                                                     std::span<std::uint8_t> buffer);
[[nodiscard]] ExchangeResult<std::uint32_t> write_lba(UsbFlashTransport& transport,
                                                      std::uint32_t first_sector,
                                                      std::span<const std::uint8_t> bytes);
[[nodiscard]] ExchangeResult<void> reset_device(UsbFlashTransport& transport, std::uint8_t subcode);

}  // namespace vexmora::usb
