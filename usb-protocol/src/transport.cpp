/*
 * Finds a device's bulk endpoints, claims their interface and runs flash commands over them.
 * run_bulk_command is the centre: it pulls steps from usb_operation_step, performs each on the
 * device and stops at the first failure or the final result. The functions for flash info, sector
 * reads, sector writes and reset each build one operation, pass it through that loop and unwrap
 * the value its opcode produces. A transfer error leaves the loop at once, without reading the
 * status of the broken command.
 */
#include "vexmora/usb-protocol/transport.hpp"

#include <algorithm>
#include <cstring>

#include "vexmora/base/bytes.hpp"

namespace vexmora::usb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;

// Time left for one transfer: the transport's limit, cut to the command's deadline.
std::expected<std::chrono::milliseconds, TransferError> transfer_timeout(
    const UsbFlashTransport& t, std::optional<Clock::time_point> deadline) {
  auto limit = t.bulk_timeout;
  if (deadline) {
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms timeout. A deadline that has already
    // passed is reported here as TimedOut, before a transfer is started.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return std::unexpected(TransferError{TransferError::Kind::TimedOut});
    }
    limit = std::min(limit, left);
  }
  return limit;
}

}  // namespace

// Walks the raw descriptors and returns the first interface that has a bulk endpoint in both
// directions. Endpoints are collected until the next interface descriptor, where the set is judged
// and cleared, so endpoints of two interfaces are not paired.
std::optional<BulkInterface> find_bulk_interface(
    const std::vector<std::vector<std::uint8_t>>& configurations) {
  for (const auto& config : configurations) {
    // -1: not seen yet in the current interface.
    int interface = -1, out = -1, in = -1;
    std::uint16_t in_packet = 0;
    auto finish = [&]() -> std::optional<BulkInterface> {
      if (interface < 0 || out < 0 || in < 0) return std::nullopt;
      return BulkInterface{static_cast<std::uint8_t>(interface), static_cast<std::uint8_t>(out),
                           static_cast<std::uint8_t>(in), in_packet};
    };
    std::size_t pos = 0;
    while (pos + 2 <= config.size()) {
      const std::size_t length = config[pos];
      const std::uint8_t type = config[pos + 1];
      // A length of 0 would keep the walk on the same spot forever, and one past the end would
      // read outside the configuration. Either ends this configuration, but what was gathered so
      // far is still judged after the loop.
      if (length < 2 || pos + length > config.size()) break;
      const std::uint8_t* d = &config[pos];
      if (type == kInterfaceDescriptor) {
        if (auto found = finish()) return found;
        // An interface descriptor that is too short sets -1, which makes the walk ignore the
        // endpoints that follow it.
        interface = length >= 9 ? d[2] : -1;
        out = in = -1;
      } else if (type == kEndpointDescriptor && length >= 7 && interface >= 0) {
        const std::uint8_t address = d[2];
        // The low two attribute bits are 2 for bulk, and bit 7 of the address gives the direction:
        // 0x81 is an IN endpoint, 0x02 an OUT endpoint. The first of each direction is kept.
        const bool bulk = (d[3] & 0x03) == 2;
        if (bulk && (address & 0x80) == 0 && out < 0) out = address;
        if (bulk && (address & 0x80) != 0 && in < 0) {
          in = address;
          // The packet size is in the low 11 bits; the bits above it carry other information.
          in_packet = static_cast<std::uint16_t>(le16(d + 4) & 0x7FF);
        }
      }
      pos += length;
    }
    // The last interface has no descriptor after it to trigger the check inside the loop.
    if (auto found = finish()) return found;
  }
  return std::nullopt;
}

std::string UsbOpenError::debug() const {
  if (!error_) return "NotFound";
  return "UsbError(" + error_->debug + ")";
}

UsbOpenResult open_usb_flash_transport(UsbHost& host, const UsbDeviceRecord& record) {
  auto device = host.open(record);
  if (!device) return std::unexpected(UsbOpenError::usb_error(device.error()));
  auto chosen = find_bulk_interface(record.configurations);
  if (!chosen) return std::unexpected(UsbOpenError::not_found());
  if (auto claimed = (*device)->claim_interface(chosen->interface_number); !claimed) {
    return std::unexpected(UsbOpenError::usb_error(claimed.error()));
  }
  return UsbFlashTransport{.device = std::move(*device), .endpoints = *chosen};
}

// The deadline covers the whole command: each transfer gets the time still left, capped by the
// transport's own limit. Without a deadline that limit applies to each transfer separately.
ExchangeResult<UsbValue> run_bulk_command(UsbFlashTransport& t, UsbOperation& op,
                                          std::optional<Clock::time_point> deadline) {
  std::vector<std::uint8_t> rounded;
  for (;;) {
    UsbStep step = usb_operation_step(op);
    if (auto* w = std::get_if<WriteBulk>(&step)) {
      auto timeout = transfer_timeout(t, deadline);
      if (!timeout) return std::unexpected(timeout.error());
      auto moved = t.device->bulk_out(t.endpoints.out_endpoint, w->bytes, *timeout, t.cancel);
      if (!moved) return std::unexpected(moved.error());
      if (*moved < w->bytes.size()) {
        return std::unexpected(TransferError{TransferError::Kind::Short});
      }
    } else if (auto* r = std::get_if<ReadBulk>(&step)) {
      // The step has already advanced op.stage, so 2 here means the data read and 3 the status
      // read.
      const bool data_stage = op.stage == 2;
      const bool status_stage = op.stage == 3;
      const std::size_t n = r->buffer.size();
      const std::size_t packet = t.endpoints.in_max_packet ? t.endpoints.in_max_packet : 1;
      // Reads are rounded up to whole packets, since a device may send a full packet where fewer
      // bytes were asked for. With 512-byte packets a 13-byte read asks for 512 through the side
      // buffer, while 65536 bytes go straight to the caller. An unknown packet size of 0 counts as
      // 1, which avoids dividing by zero and leaves n as it is.
      const std::size_t whole = (n + packet - 1) / packet * packet;
      std::span<std::uint8_t> target = r->buffer;
      if (whole != n) {
        rounded.assign(whole, 0);
        target = rounded;
      }
      auto timeout = transfer_timeout(t, deadline);
      if (!timeout) return std::unexpected(timeout.error());
      auto got = t.device->bulk_in(t.endpoints.in_endpoint, target, *timeout, t.cancel);
      if (!got) return std::unexpected(got.error());
      // Bytes beyond the n requested are dropped, so the copy cannot overrun the step's buffer.
      const std::size_t k = std::min(*got, n);
      if (whole != n) std::copy_n(rounded.begin(), k, r->buffer.begin());
      // Sector data that did not all arrive must not pass for a whole read.
      if (data_stage && op.command.opcode == kOpReadSectors && k < n) {
        return std::unexpected(TransferError{TransferError::Kind::Short});
      }
      // A partial status block would be judged on the command block's bytes still behind it.
      if (status_stage && k < n) {
        return std::unexpected(TransferError{TransferError::Kind::Short});
      }
    } else if (auto* c = std::get_if<ControlOut>(&step)) {
      auto sent = t.device->control_out(c->request_type, c->request, c->value, c->index, c->data,
                                        std::chrono::seconds(5));
      if (!sent) return std::unexpected(sent.error());
    } else {
      auto& finished = std::get<Finished>(step);
      if (!finished.result) return std::unexpected(finished.result.error());
      return *finished.result;
    }
  }
}

ExchangeResult<FlashInfo> read_flash_info(UsbFlashTransport& t,
                                          std::optional<std::chrono::milliseconds> limit) {
  std::optional<Clock::time_point> deadline;
  // The limit becomes a fixed point in time, shared by the command, data and status transfers.
  if (limit) deadline = Clock::now() + *limit;
  UsbOperation op = read_flash_info_command();
  auto value = run_bulk_command(t, op, deadline);
  if (!value) return std::unexpected(value.error());
  return std::get<FlashInfo>(*value);
}

// The result is the number of bytes moved, not sectors. It is the length less the device's
// residue, so a caller has to compare it with the buffer size.
ExchangeResult<std::uint32_t> read_lba(UsbFlashTransport& t, std::uint32_t first_sector,
                                       std::span<std::uint8_t> buffer) {
  UsbOperation op = read_sectors_command(first_sector, buffer);
  auto value = run_bulk_command(t, op);
  if (!value) return std::unexpected(value.error());
  return std::get<std::uint32_t>(*value);
}

ExchangeResult<std::uint32_t> write_lba(UsbFlashTransport& t, std::uint32_t first_sector,
                                        std::span<const std::uint8_t> bytes) {
  UsbOperation op = write_sectors_command(first_sector, bytes);
  auto value = run_bulk_command(t, op);
  if (!value) return std::unexpected(value.error());
  return std::get<std::uint32_t>(*value);
}

ExchangeResult<void> reset_device(UsbFlashTransport& t, std::uint8_t subcode) {
  UsbOperation op = reset_command(subcode);
  auto value = run_bulk_command(t, op);
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace vexmora::usb
