/*
 * Brings a Rockchip board attached over USB to the point where its flash can be read, and hands
 * back the open transport. prepare_board_over_usb drives the rest in a loop: it finds the device,
 * opens it, reads the flash info and, when that read fails, has Session send the loader before it
 * looks again. Session ties together the chip's table row, the caller's options and the USB host
 * for that one call. Loader bytes come from the cache folder or a download, and must match the
 * row's digest before they go to the board.
 */
#include "vexmora/flasher-ops/boards/board_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"
#include "vexmora/flasher-ops/boards/loader_file.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/usb_host_libusb.hpp"

namespace vexmora {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Rewrites the file in place. A write that breaks off can leave a partial file, which
// checked_loader turns down on its next run because the digest no longer matches.
Status write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(last_os_error());
  auto written = write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return written;
  // Closing can be the first call to report a write error, so its result is the function's result.
  return fd.close();
}

// Holds references only, so the row, the options and the host must outlive it. Time and sleeping
// go through the options when they are set there, which lets a caller run the retry loop without
// real waiting.
struct Session {
  const SocTableEntry& soc;
  const BoardSessionOptions& options;
  usb::UsbHost& host;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
  void sleep(std::chrono::milliseconds d) const {
    if (options.sleep) {
      options.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  // The loader's bytes, checked against the row's digest. These very bytes are what is sent.
  Result<Bytes> checked_loader() const {
    // Without a digest that parses nothing could be checked, so this ends before the cache or the
    // network is touched.
    auto digest = parse_sha256_hex(soc.loader_sha256);
    if (!digest) {
      return fail(fmt::format(
          "The {} USB loader has no known checksum in this build of the Flasher; not using it",
          soc.label));
    }
    auto cache = options.cache_dir ? options.cache_dir() : app_cache_dir();
    if (!cache) return fail(cache.error());
    const auto folder = *cache / "loaders";
    const auto path = folder / std::string(soc.loader_file);
    // A cached file counts only while its digest matches. One that is missing, cut off or from
    // another loader falls through to the download, which then overwrites it.
    if (auto cached = read_file_bytes(path); cached && sha256_hex(*cached) == *digest) {
      return std::move(*cached);
    }

    const http::Client& client = options.http ? *options.http : http::shared_http_client();
    std::string base = options.loader_base_url.empty() ? std::string(build::kUsbLoaderBaseUrl)
                                                       : options.loader_base_url;
    auto answer = client.send(http::Request{.url = base + "/" + std::string(soc.loader_file),
                                            .cancel = options.cancel,
                                            .timeout = kUsbLoaderDeadline,
                                            .max_body = kUsbLoaderLimit});
    auto download_failed = [&](const std::string& cause) {
      return fail(fmt::format("Failed to download the {} USB loader: {}", soc.label, cause));
    };
    // A timeout with a known cause gets a text that names the server; every other transport error,
    // including a timeout without a cause, takes the general path below.
    if (!answer && answer.error().is_timeout() && !answer.error().timeout_cause.empty()) {
      return download_failed(fmt::format("the server at {} {}; try again", http::server_of(base),
                                         answer.error().timeout_cause));
    }
    if (!answer) return download_failed(answer.error().message);
    // The client hands over HTTP error statuses as answers, so they are sorted out here: a 404 is
    // reported as such and not as a checksum mismatch. Statuses outside 400 to 599 are left to the
    // digest check.
    if (answer->status >= 400 && answer->status <= 599) {
      return download_failed("HTTP " + http::status_text(answer->status));
    }
    Bytes bytes(answer->body.begin(), answer->body.end());
    // Checked before saving, so a wrong body neither reaches the board nor replaces the cached
    // file.
    if (sha256_hex(bytes) != *digest) {
      return fail(
          fmt::format("The {} USB loader didn't match its checksum; not using it", soc.label));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return fail(
          fmt::format("Failed to create {}: {}", folder.string(), os_error_text(ec.value())));
    }
    if (auto saved = write_whole(path, bytes); !saved) {
      return fail("Failed to save the USB loader: " + saved.error());
    }
    return bytes;
  }

  // Gets the checked bytes before opening the board, so a failed download sends nothing. The
  // file's entries then go out in the order parse_loader_file returns them, each as a run of
  // control transfers.
  Status upload_loader(const usb::UsbDeviceRecord& record) const {
    auto bytes = checked_loader();
    if (!bytes) return fail(bytes.error());
    auto transport = open_board(record, host);
    if (!transport) return fail(transport.error());
    auto entries = parse_loader_file(*bytes);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      auto download = usb::boot_download_chunks(entry.data, entry.code);
      while (auto transfer = download.next()) {
        auto sent = transport->device->control_out(transfer->request_type, transfer->request,
                                                   transfer->value, transfer->index, transfer->data,
                                                   options.control_timeout);
        // A transfer that was accepted only in part counts as a failure too: 4000 of 4096 bytes
        // would leave a gap in the loader, so it becomes a Short error and ends the upload.
        std::optional<usb::TransferError> error;
        if (!sent) {
          error = sent.error();
        } else if (*sent < transfer->data.size()) {
          error = usb::TransferError{usb::TransferError::Kind::Short};
        }
        if (error) {
          return fail(fmt::format("{} ({})", kBoardStoppedRespondingText, error->name()));
        }
      }
      // The pause comes from the loader file itself and follows the entry's last transfer, before
      // the next entry starts.
      sleep(std::chrono::milliseconds(entry.delay_ms));
    }
    return {};
  }
};

}  // namespace

usb::UsbHost& board_usb_host() {
  return system_usb_host();
}

// A failed listing looks the same as no boards, so the loop in prepare_board_over_usb simply tries
// again until its deadline.
std::vector<usb::UsbDeviceRecord> list_usb_devices(usb::UsbHost& host) {
  std::vector<usb::UsbDeviceRecord> out;
  auto all = host.list_devices();
  if (!all) return out;
  for (auto& record : *all) {
    if (record.vendor_id == usb::kRockchipVendorId) out.push_back(std::move(record));
  }
  return out;
}

// With several boards of the same chip attached, the first one listed is taken. The record can be
// moved out because the list is a temporary that ends with the loop.
std::optional<usb::UsbDeviceRecord> find_usb_device(const SocTableEntry& soc, usb::UsbHost& host) {
  for (auto& record : list_usb_devices(host)) {
    if (record.product_id == soc.product_id) return std::move(record);
  }
  return std::nullopt;
}

Result<usb::UsbFlashTransport> open_board(const usb::UsbDeviceRecord& record, usb::UsbHost& host) {
  auto transport = usb::open_usb_flash_transport(host, record);
  if (!transport) return fail("Could not open the board over USB: " + transport.error().debug());
  return std::move(*transport);
}

// Returns a transport only after a flash info read reported a non-zero sector count. A device that
// is absent or cannot be opened is retried until the deadline, while a failed loader upload ends
// the call at once.
Result<usb::UsbFlashTransport> prepare_board_over_usb(Clock::time_point deadline,
                                                      const SocTableEntry& soc,
                                                      const BoardSessionOptions& options) {
  Session session{soc, options, options.host ? *options.host : board_usb_host()};
  bool loader_sent = false;
  bool reset_sent = false;
  for (;;) {
    if (auto record = find_usb_device(soc, session.host)) {
      if (auto transport = usb::open_usb_flash_transport(session.host, *record)) {
        auto info = usb::read_flash_info(*transport, options.probe_limit);
        if (info && info->sector_count() != 0) return std::move(*transport);
        // Flash info that reads well but reports zero sectors leads to one reset to maskrom.
        // Clearing loader_sent lets the loader go out again afterwards; reset_sent keeps this from
        // repeating, so a call uploads the loader at most twice.
        if (info) {
          if (!reset_sent) {
            (void)usb::reset_device(*transport, usb::kResetToMaskrom);
            loader_sent = false;
            reset_sent = true;
          }
        } else {
          // Each failed read resets the USB device, but the loader is sent only if it has not gone
          // out since the start or since the reset to maskrom.
          transport->device.reset();
          if (!loader_sent) {
            if (auto uploaded = session.upload_loader(*record); !uploaded) {
              return fail(uploaded.error());
            }
            loader_sent = true;
          }
        }
      }
    }
    // Tested after the attempt, so even a deadline already past allows one full try. It does not
    // interrupt an upload in progress.
    if (session.now() >= deadline) return fail(std::string(kBoardStoppedRespondingText));
    session.sleep(options.retry_pause);
  }
}

}  // namespace vexmora
