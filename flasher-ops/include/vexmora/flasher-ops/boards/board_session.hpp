#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/boards/soc_table.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/usb-protocol/transport.hpp"
#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora {

inline constexpr std::string_view kBoardStoppedRespondingText =
    "The board stopped responding over USB. Unplug it, hold its BOOT button while plugging it "
    "back in, and try again";

// The most a USB loader download may hold: a loader is a few hundred KiB.
inline constexpr std::size_t kUsbLoaderLimit = 8 * 1024 * 1024;
// The longest the loader may take to arrive whole: its bound at about 70 KB/s.
inline constexpr std::chrono::seconds kUsbLoaderDeadline{120};

// Where the board session finds what it needs; every member left empty takes the product's own
// (the libusb host, the cache folder, the shared HTTP client, the built-in loader address and the
// steady clock).
struct BoardSessionOptions {
  usb::UsbHost* host = nullptr;
  std::function<Result<std::filesystem::path>()> cache_dir;
  const http::Client* http = nullptr;
  std::string loader_base_url;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds probe_limit{2000};
  std::chrono::milliseconds retry_pause{250};
  std::chrono::milliseconds control_timeout{5000};
  // Raised by the job the board is prepared for: the loader's download ends at once.
  const std::atomic<bool>* cancel = nullptr;
};

// The USB host the product uses (libusb).
usb::UsbHost& board_usb_host();

// The attached devices of the Rockchip vendor id, in enumeration order; empty when listing fails.
std::vector<usb::UsbDeviceRecord> list_usb_devices(usb::UsbHost& host = board_usb_host());

// The first listed board of the family, or none.
std::optional<usb::UsbDeviceRecord> find_usb_device(const SocTableEntry& soc,
                                                    usb::UsbHost& host = board_usb_host());

// "Could not open the board over USB: " and the open error's debug form.
[[nodiscard]] Result<usb::UsbFlashTransport> open_board(const usb::UsbDeviceRecord& record,
                                                        usb::UsbHost& host = board_usb_host());

// Brings a board of the family, in maskrom or loader mode, into loader mode with storage that
// reports a size, sending it the family's loader when it needs one. The deadline is looked at only
// between attempts.
[[nodiscard]] Result<usb::UsbFlashTransport> prepare_board_over_usb(
    std::chrono::steady_clock::time_point deadline, const SocTableEntry& soc,
    const BoardSessionOptions& options = {});

}  // namespace vexmora
