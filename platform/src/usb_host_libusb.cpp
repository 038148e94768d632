/*
 * Lists the USB devices on the system and opens one of them for bulk and control transfers, all
 * through libusb. A host creates one shared libusb context; if that fails, the code is kept and
 * comes back from listing or opening, not from the constructor. Listing yields records with ids,
 * rebuilt configuration descriptors and a location, and opening searches the present device list
 * again for the device such a record describes. An opened device holds its own share of the
 * context, so it may outlive the host. Bulk transfers can be cancelled while they wait; control
 * transfers block until they end or time out.
 */
#include "vexmora/platform/usb_host_libusb.hpp"

#include "usb_host_libusb_internal.hpp"

#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "vexmora/base/bytes.hpp"
#include "vexmora/base/fd_io.hpp"

namespace vexmora {
namespace {

using usb::TransferError;

// Translates the codes libusb functions return. A code without a kind of its own keeps its number:
// LIBUSB_ERROR_NO_MEM, for example, ends as Unknown with that code attached.
TransferError transfer_error_of(int code) {
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
      return {TransferError::Kind::TimedOut};
    case LIBUSB_ERROR_PIPE:
      return {TransferError::Kind::Stall};
    case LIBUSB_ERROR_NO_DEVICE:
      return {TransferError::Kind::Disconnected};
    case LIBUSB_ERROR_INVALID_PARAM:
      return {TransferError::Kind::InvalidArgument};
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW:
      return {TransferError::Kind::Fault};
    case LIBUSB_ERROR_INTERRUPTED:
      return {TransferError::Kind::Cancelled};
    default:
      return {TransferError::Kind::Unknown, code};
  }
}

// Translates the final status of an asynchronous transfer, which is a separate enumeration from
// the return codes above, so the two must not be mixed. bulk() calls this only when the status is
// not COMPLETED.
TransferError transfer_status_error(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
      return {TransferError::Kind::TimedOut};
    case LIBUSB_TRANSFER_CANCELLED:
      return {TransferError::Kind::Cancelled};
    case LIBUSB_TRANSFER_STALL:
      return {TransferError::Kind::Stall};
    case LIBUSB_TRANSFER_NO_DEVICE:
      return {TransferError::Kind::Disconnected};
    case LIBUSB_TRANSFER_OVERFLOW:
    case LIBUSB_TRANSFER_ERROR:
      return {TransferError::Kind::Fault};
    default:
      return {TransferError::Kind::Unknown, static_cast<int>(status)};
  }
}

usb::UsbHostError host_error(int code) {
  return usb::UsbHostError{libusb_error_name(code)};
}

// libusb leaves descriptors it does not parse, such as class-specific ones, as raw bytes behind
// the descriptor they followed. Copying them in at that same point keeps the order; a null pointer
// or zero length adds nothing.
void append(std::vector<std::uint8_t>& out, const unsigned char* extra, int length) {
  if (extra != nullptr && length > 0) out.insert(out.end(), extra, extra + length);
}

// The descriptor set rebuilt from libusb's parsed form, in the order the device sent it.
std::vector<std::uint8_t> serialize_configuration(const libusb_config_descriptor& c) {
  // Bytes 2 and 3 are the total length of the set, which is known only once everything has been
  // appended, so they stay zero until the end.
  std::vector<std::uint8_t> out = {LIBUSB_DT_CONFIG_SIZE,
                                   LIBUSB_DT_CONFIG,
                                   0,
                                   0,
                                   c.bNumInterfaces,
                                   c.bConfigurationValue,
                                   c.iConfiguration,
                                   c.bmAttributes,
                                   c.MaxPower};
  append(out, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& interface = c.interface[i];
    // Each alternate setting has a full interface descriptor of its own, so an interface with
    // three settings contributes three of them, each followed by its endpoints.
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = interface.altsetting[a];
      out.insert(out.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, d.bInterfaceNumber,
                             d.bAlternateSetting, d.bNumEndpoints, d.bInterfaceClass,
                             d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
      append(out, d.extra, d.extra_length);
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        // Four bytes here, two for the packet size and one for the interval make up the 7 bytes
        // that LIBUSB_DT_ENDPOINT_SIZE announces.
        out.insert(out.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, ep.bEndpointAddress,
                               ep.bmAttributes});
        append_le16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
        append(out, ep.extra, ep.extra_length);
      }
    }
  }
  // One interface with two endpoints and no extra bytes gives 9 + 9 + 2 * 7 = 32, so bytes 2 and 3
  // become 32 and 0.
  store_le16(&out[2], static_cast<std::uint16_t>(out.size()));
  return out;
}

std::string location_of(libusb_device* device) {
  // USB allows at most seven tiers, so eight entries hold any port path. An error counts as an
  // empty path, which usb_sysfs_name() turns into the "usb<bus>" form.
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  if (n < 0) n = 0;
  return usb_sysfs_name(libusb_get_bus_number(device),
                        std::span<const std::uint8_t>(ports, static_cast<std::size_t>(n)));
}

// libusb runs this while some thread handles events. The flag it sets lives on the stack of
// bulk(), which therefore must not return before this has run.
void LIBUSB_CALL mark_done(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

}  // namespace

struct LibusbHost::Context {
  libusb_context* ctx = nullptr;
  int init_error = 0;
  Context() { init_error = libusb_init(&ctx); }
  ~Context() {
    // Only a successful libusb_init() may be paired with libusb_exit().
    if (init_error == 0) libusb_exit(ctx);
  }
};

namespace {

// An open device handle together with the interfaces claimed through it. It owns the handle and
// closes it on destruction.
class LibusbDevice final : public usb::UsbDevice {
 public:
  // The context arrives as a typeless shared pointer because it is held for its lifetime alone;
  // ctx is the raw pointer inside it and stays valid as long as that share is held.
  LibusbDevice(std::shared_ptr<void> context, libusb_context* ctx, libusb_device_handle* handle)
      : context_(std::move(context)), ctx_(ctx), handle_(handle) {}
  ~LibusbDevice() override {
    // Interfaces have to be released before the handle is closed. The share of the context is
    // dropped after this body, so libusb cannot shut down before the close.
    for (int number : claimed_) libusb_release_interface(handle_, number);
    libusb_close(handle_);
  }

  std::expected<void, usb::UsbHostError> claim_interface(std::uint8_t number) override {
    // With this set, libusb detaches a kernel driver when the interface is claimed and attaches it
    // again on release. The result is ignored, since platforms without the feature report an error
    // here and the claim itself decides.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    int rc = libusb_claim_interface(handle_, number);
    if (rc != 0) return std::unexpected(host_error(rc));
    // Recorded only after success, so the destructor releases nothing that was never claimed.
    claimed_.push_back(number);
    return {};
  }

  // libusb takes the direction from bit 7 of the endpoint address. Clearing it makes this an OUT
  // transfer whatever the caller passed: 0x81 becomes 0x01.
  std::expected<std::size_t, TransferError> bulk_out(std::uint8_t endpoint,
                                                     std::span<const std::uint8_t> data,
                                                     std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>* cancel) override {
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return bulk(endpoint & 0x7F, const_cast<std::uint8_t*>(data.data()), data.size(), timeout,
                cancel);
  }

  std::expected<std::size_t, TransferError> bulk_in(std::uint8_t endpoint,
                                                    std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel) override {
    // Setting bit 7 makes it an IN transfer: 0x01 becomes 0x81, and 0x81 stays as it is.
    return bulk(endpoint | 0x80, buffer.data(), buffer.size(), timeout, cancel);
  }

  std::expected<std::size_t, TransferError> control_out(
      std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
      std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
    // A single return value carries both outcomes: a negative error code, or the number of bytes
    // sent in the data stage, where zero is a success.
    int rc = libusb_control_transfer(handle_, control_out_request_type(request_type), request,
                                     value, index, const_cast<std::uint8_t*>(data.data()),
                                     static_cast<std::uint16_t>(data.size()),
                                     static_cast<unsigned>(timeout.count()));
    if (rc < 0) return std::unexpected(transfer_error_of(rc));
    return static_cast<std::size_t>(rc);
  }

 private:
  // An asynchronous transfer waited for in short slices, so a raised cancel flag ends it.
  std::expected<std::size_t, TransferError> bulk(std::uint8_t endpoint, std::uint8_t* data,
                                                 std::size_t length,
                                                 std::chrono::milliseconds timeout,
                                                 const std::atomic<bool>* cancel) {
    // The argument is the number of isochronous packets, and a bulk transfer has none.
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return std::unexpected(transfer_error_of(LIBUSB_ERROR_NO_MEM));
    int completed = 0;
    // libusb reads a limit of 0 as none at all.
    auto limit =
        static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
    // From submission until the callback, libusb holds on to the addresses of data and completed,
    // so both have to stay valid for all of that time.
    libusb_fill_bulk_transfer(transfer, handle_, endpoint, data, static_cast<int>(length),
                              mark_done, &completed, limit);
    int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
      // The callback never runs for a transfer that was not submitted, so waiting for it would not
      // end; the transfer is freed at once.
      libusb_free_transfer(transfer);
      return std::unexpected(transfer_error_of(rc));
    }
    // Cancelling is only a request. The transfer still belongs to libusb until its callback runs,
    // so the loop goes on after it, and this flag keeps the request from being made twice.
    bool cancelling = false;
    while (completed == 0) {
      // The slice is 100 ms, which bounds how long a raised cancel flag can go unnoticed. It is
      // set anew on each pass.
      timeval slice{0, 100'000};
      // Passing the flag lets the call return at once when another thread has already handled this
      // transfer's completion, instead of waiting out the slice.
      int events = libusb_handle_events_timeout_completed(ctx_, &slice, &completed);
      bool stop = cancel != nullptr && cancel->load();
      // An interrupted wait is simply repeated. Any other event error cancels the transfer,
      // because leaving the loop directly would free memory libusb still uses.
      if (!cancelling && (stop || (events < 0 && events != LIBUSB_ERROR_INTERRUPTED))) {
        libusb_cancel_transfer(transfer);
        cancelling = true;
      }
    }
    // Status and length are fields of the transfer and have to be read before it is freed.
    auto status = transfer->status;
    auto moved = static_cast<std::size_t>(transfer->actual_length);
    libusb_free_transfer(transfer);
    // Bytes moved before a timeout, stall or cancel are not reported: a transfer that ends after
    // 100 of 512 bytes by timing out yields just TimedOut.
    if (status != LIBUSB_TRANSFER_COMPLETED) return std::unexpected(transfer_status_error(status));
    return moved;
  }

  std::shared_ptr<void> context_;  // keeps libusb alive while a device is open
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  std::vector<int> claimed_;
};

}  // namespace

LibusbHost::LibusbHost(std::filesystem::path sysfs_root)
    : sysfs_root_(std::move(sysfs_root)), context_(std::make_shared<Context>()) {}

LibusbHost::~LibusbHost() = default;

std::expected<std::vector<usb::UsbDeviceRecord>, std::string> LibusbHost::list_devices() {
  if (context_->init_error != 0) {
    return std::unexpected(std::string("USB is not available: ") +
                           libusb_strerror(context_->init_error));
  }
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_->ctx, &list);
  if (count < 0) {
    // A negative count is the libusb error code itself.
    return std::unexpected(std::string("Could not list USB devices: ") +
                           libusb_strerror(static_cast<int>(count)));
  }
  std::vector<usb::UsbDeviceRecord> out;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor d{};
    // A device that cannot be read is left out, so one bad device does not fail the whole listing.
    if (libusb_get_device_descriptor(device, &d) != 0) continue;
    const std::string location = location_of(device);
    usb::UsbDeviceRecord record{.vendor_id = d.idVendor,
                                .product_id = d.idProduct,
                                .manufacturer = read_usb_manufacturer(sysfs_root_, location),
                                .configurations = {},
                                .location = location};
    for (std::uint8_t c = 0; c < d.bNumConfigurations; ++c) {
      libusb_config_descriptor* config = nullptr;
      // An unreadable configuration is skipped, so a position in the record's list need not equal
      // the device's configuration index.
      if (libusb_get_config_descriptor(device, c, &config) != 0) continue;
      record.configurations.push_back(serialize_configuration(*config));
      libusb_free_config_descriptor(config);
    }
    out.push_back(std::move(record));
  }
  // The 1 also drops the reference held on each device. The records hold copies of everything they
  // need, so nothing points into the list afterwards.
  libusb_free_device_list(list, 1);
  return out;
}

std::expected<std::unique_ptr<usb::UsbDevice>, usb::UsbHostError> LibusbHost::open(
    const usb::UsbDeviceRecord& record) {
  if (context_->init_error != 0) return std::unexpected(host_error(context_->init_error));
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_->ctx, &list);
  if (count < 0) return std::unexpected(host_error(static_cast<int>(count)));
  libusb_device_handle* handle = nullptr;
  // This value remains when no device matches, so a device unplugged since the listing is reported
  // as gone.
  int rc = LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != record.vendor_id || d.idProduct != record.product_id) continue;
    // Two identical devices share vendor and product ids, and only the location tells them apart.
    // A device moved to another port is therefore not found through its old record.
    if (location_of(list[i]) != record.location) continue;
    rc = libusb_open(list[i], &handle);
    // The search ends at the first match even if opening it failed, and that error is the one
    // returned.
    break;
  }
  // An opened handle keeps its own reference to the device, so the list can go before the handle
  // is used.
  libusb_free_device_list(list, 1);
  if (rc != 0) return std::unexpected(host_error(rc));
  return std::make_unique<LibusbDevice>(context_, context_->ctx, handle);
}

usb::UsbHost& system_usb_host() {
  // Created on the first call and shared by the whole process; the language makes this
  // initialization safe when several threads arrive at once.
  static LibusbHost host;
  return host;
}

// Bus 1 with ports 2 and 4 gives "1-2.4"; bus 3 without ports gives "usb3".
std::string usb_sysfs_name(std::uint8_t bus, std::span<const std::uint8_t> ports) {
  if (ports.empty()) return "usb" + std::to_string(bus);
  std::string name = std::to_string(bus) + "-";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) name += '.';
    name += std::to_string(ports[i]);
  }
  return name;
}

std::string read_usb_manufacturer(const std::filesystem::path& sysfs_root,
                                  const std::string& name) {
  // The name has to be a single path component, as a slash or ".." would lead out of the devices
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  auto read = read_file_text(sysfs_root / "bus" / "usb" / "devices" / name / "manufacturer");
  if (!read) return {};
  std::string value = std::move(*read);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// For example, 0xC0 becomes 0x40 because only the direction bit goes; 0x61 has kind 3 and becomes
// 0x01; 0x24 has recipient 4 and becomes 0x20.
std::uint8_t control_out_request_type(std::uint8_t request_type) {
  int kind = (request_type >> 5) & 0x03;
  if (kind == 3) kind = 0;
  int recipient = request_type & 0x1F;
  if (recipient > 3) recipient = 0;
  return static_cast<std::uint8_t>(LIBUSB_ENDPOINT_OUT | kind << 5 | recipient);
}

}  // namespace vexmora
