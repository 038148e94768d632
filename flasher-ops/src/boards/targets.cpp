/*
 * Builds the list of places an image can be written to: the drives on offer, followed by chips
 * found in USB flashing mode. list_targets runs the drive enumeration as a task, filters and
 * converts its records, then appends the board entries; list_block_devices turns that list into
 * text. Separately, list_running_boards picks out devices whose manufacturer text names a board
 * maker, which needs the small Unicode lower-casing helpers at the top.
 */
#include "vexmora/flasher-ops/boards/targets.hpp"

#include <algorithm>
#include <cwctype>
#include <locale>

#include <fmt/format.h>

#include "boards/targets_internal.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

// Compared with lower-cased text, so a new word must be in lower case or it will never match.
constexpr std::string_view kBoardVendorWords[] = {"radxa", "orange", "xunlong", "rockchip"};

// Code points of well-formed UTF-8.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow, and the shifted mask strips its length bits. For
    // C3 A9, extra is 1 and the mask 0x1F, so cp starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// The reverse of decode: 0xE9 is below 0x800, so it is written as 0xC0 | 3 and 0x80 | 0x29, giving
// C3 A9 again.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower-cased by the Unicode tables of the C.UTF-8 locale (ASCII only if it is missing).
std::string unicode_lower(std::string_view text) {
  // Built on first use and kept until exit. The constructor throws when the system lacks the
  // locale; the null pointer then makes non-ASCII characters pass through unchanged.
  static const std::locale* utf8 = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }();
  std::string out;
  // decode relies on well-formed input, so stray bytes in a device's text are replaced first.
  for (char32_t cp : decode(utf8_lossy(text))) {
    if (cp < 0x80) {
      cp = static_cast<char32_t>(ascii_lower(static_cast<char>(cp)));
    } else if (utf8 != nullptr) {
      cp = static_cast<char32_t>(
          std::use_facet<std::ctype<wchar_t>>(*utf8).tolower(static_cast<wchar_t>(cp)));
    }
    encode(cp, out);
  }
  return out;
}

}  // namespace

records::DiskInfo usb_board_target(const SocTableEntry& soc) {
  return records::usb_board_target(soc.key, soc.label);
}

std::vector<usb::UsbDeviceRecord> keep_rockchip_devices(
    std::span<const usb::UsbDeviceRecord> records) {
  std::vector<usb::UsbDeviceRecord> out;
  for (const auto& r : records) {
    if (r.vendor_id == usb::kRockchipVendorId) out.push_back(r);
  }
  return out;
}

// Walks the table and not the found rows, which merges duplicates: two attached boards of one chip
// give a single entry. Rows are compared by value, and null pointers are skipped.
std::vector<records::DiskInfo> collect_usb_board_targets(
    std::span<const SocTableEntry> table, std::span<const SocTableEntry* const> found) {
  std::vector<records::DiskInfo> out;
  for (const auto& row : table) {
    bool present = std::any_of(found.begin(), found.end(),
                               [&](const SocTableEntry* f) { return f != nullptr && *f == row; });
    if (present) out.push_back(usb_board_target(row));
  }
  return out;
}

// A failed listing gives an empty list, so USB trouble does not hide the drives in list_targets.
// The vendor filter must run before soc_for_maskrom_pid, which looks at product ids alone.
std::vector<records::DiskInfo> list_usb_board_targets(usb::UsbHost& host) {
  auto listed = host.list_devices();
  if (!listed) return {};
  auto boards = keep_rockchip_devices(*listed);
  auto rows = soc_for_maskrom_pid(boards);
  return collect_usb_board_targets(soc_table(), rows);
}

std::vector<std::string> keep_board_devices(std::span<const usb::UsbDeviceRecord> records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    // Devices with the Rockchip vendor id are left to the flashing-mode list, even if their
    // manufacturer text would match.
    if (r.vendor_id == usb::kRockchipVendorId) continue;
    std::string lower = unicode_lower(r.manufacturer);
    // A word may stand anywhere in the text, so "Orange Pi" matches "orange". The original
    // spelling is what gets returned, once per device.
    bool maker =
        std::any_of(std::begin(kBoardVendorWords), std::end(kBoardVendorWords),
                    [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (maker) out.push_back(r.manufacturer);
  }
  return out;
}

std::vector<std::string> list_running_boards(usb::UsbHost& host) {
  auto listed = host.list_devices();
  if (!listed) return {};
  return keep_board_devices(*listed);
}

records::DiskInfo disk_target(const DriveRecord& drive) {
  std::string name = drive.name;
  if (!drive.bus.empty() && drive.bus != "Other")
    name = fmt::format("{} ({})", drive.name, drive.bus);
  return records::DiskInfo{.path = drive.path,
                           .name = std::move(name),
                           .size = drive.size,
                           .size_human = human_size(drive.size),
                           .removable = true,
                           .mounted = false,
                           .mount_points = {}};
}

std::vector<records::DiskInfo> collect_disk_targets(std::vector<records::DiskInfo> disks,
                                                    std::vector<records::DiskInfo> boards) {
  disks.insert(disks.end(), std::make_move_iterator(boards.begin()),
               std::make_move_iterator(boards.end()));
  return disks;
}

// Fails only if the drive enumeration does. An empty boards function means the real USB listing is
// used.
Result<std::vector<records::DiskInfo>> list_targets(const BoardTargets& boards,
                                                    const DriveSources& sources) {
  // A fault in the enumeration ends its own task, not the caller's.
  auto drives = run_blocking([&] { return enumerate_drives(sources); }, "disk-enumeration");
  if (!drives) return fail(fmt::format("Disk enumeration task failed: {}", drives.error()));

  std::vector<records::DiskInfo> disks;
  for (const auto& d : *drives) {
    // Drives that is_offered_drive turns down are dropped here, before they can become targets.
    if (is_offered_drive(d)) disks.push_back(disk_target(d));
  }
  return collect_disk_targets(std::move(disks), boards ? boards() : list_usb_board_targets());
}

Result<std::string> list_block_devices(const BoardTargets& boards, const DriveSources& sources) {
  auto targets = list_targets(boards, sources);
  if (!targets) return fail(targets.error());
  return records::write_disk_list(*targets);
}

}  // namespace vexmora
