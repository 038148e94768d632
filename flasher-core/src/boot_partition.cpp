/*
 * Builds the first-boot and extra files from a provisioning configuration and puts them into the
 * card's FAT boot partition. The payloads come first, then the partition is located from block 0,
 * wrapped in a window on the device and opened as FAT. File writes all end in one helper that
 * replaces the whole content. The FAT layer has to be closed before the device is synced, because
 * closing still writes. The first failing step ends the run; files written before it stay as they
 * are.
 */
#include "vexmora/flasher-core/boot_partition.hpp"

#include <string>
#include <variant>
#include <vector>

#include "boot_partition_internal.hpp"
#include "extra_boot_internal.hpp"
#include "first_boot_internal.hpp"
#include "partition_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/partition.hpp"

namespace vexmora {
namespace {

// Borrows the characters without copying, so the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string fmt_step(std::string_view verb, std::string_view path) {
  std::string s(verb);
  s += ' ';
  s += path;
  return s;
}

// Create-or-open, empty, write whole, close. The close writes the file's directory entry and
// the FAT, so its failure is the write's failure: ignoring it would report a file that never
// reached the card.
Status replace_file(fat::FileSystem& root, std::string_view path, std::string_view label,
                    std::span<const std::uint8_t> contents) {
  auto file = root.create_file(path);
  if (!file) return fail(step_error(fmt_step("create", label), file.error()));
  // An existing file is opened as it is, so its old content has to go: 10 new bytes over 30 old
  // ones would otherwise leave 20 stale bytes at the end.
  file->seek_to(0);
  if (auto r = file->truncate(); !r)
    return fail(step_error(fmt_step("truncate", label), r.error()));
  if (auto r = file->write_all(contents); !r)
    return fail(step_error(fmt_step("write", label), r.error()));
  if (auto r = file->close(); !r) return fail(step_error(fmt_step("write", label), r.error()));
  return {};
}

}  // namespace

Status write_boot_file(fat::FileSystem& root, const BootFile& file) {
  return replace_file(root, file.path, file.path, file.contents);
}

Status append_cmdline(fat::FileSystem& root, std::string_view addition) {
  std::string existing;
  if (auto file = root.open_file(kCmdlinePath)) {
    auto data = file->read_to_end();
    if (!data) return fail(step_error("read cmdline.txt", data.error()));
    existing.assign(data->begin(), data->end());
    // Checked before anything is written, so a file that is not text is left untouched.
    if (!is_valid_utf8(existing)) {
      return fail(step_error("read cmdline.txt", IoError{IoErrorKind::InvalidData,
                                                         "stream did not contain valid UTF-8"}));
    }
    (void)file->close();
  } else if (file.error().kind != IoErrorKind::NotFound) {
    // Only a missing file starts from nothing; any other error would have us overwrite the
    // kernel's own arguments.
    return fail(step_error("read cmdline.txt", file.error()));
  }

  // Trimmed for the search only. What gets appended further down is the untrimmed addition, so the
  // space that separates it from the existing arguments has to come with it.
  std::string_view needle = trim_unicode_whitespace(addition);
  if (needle.empty() || existing.find(needle) != std::string::npos) return {};

  // Joins the addition to the last line: "quiet\n" plus " x=1" becomes "quiet x=1". The dropped
  // line end is not put back.
  while (!existing.empty() && (existing.back() == '\r' || existing.back() == '\n'))
    existing.pop_back();
  existing += addition;
  return replace_file(root, kCmdlinePath, kCmdlinePath, as_bytes(existing));
}

Status customize_boot_partition(CardDevice& device, std::span<const std::uint8_t> block0,
                                const ProvisionConfig& config,
                                const PasswordHasher& hash_password) {
  FirstBootPayload first = build_first_boot_files(config, hash_password);
  std::vector<BootFile> extra = build_extra_boot_files(config);
  // Decided before block 0 is even parsed, so a configuration without files succeeds on a card
  // that has no usable boot partition.
  if (std::holds_alternative<NoFirstBootFiles>(first) && extra.empty()) return {};

  auto location = find_boot_partition(block0);
  if (!location) return fail(location.error());

  auto window = PartitionWindow::open(device, location->offset, location->length);
  if (!window) return fail(step_error("slice boot partition", window.error()));

  {
    auto fs = fat::FileSystem::open(*window);
    if (!fs) return fail(step_error("open FAT filesystem", fs.error()));

    if (auto* list = std::get_if<CloudInitPayload>(&first)) {
      for (const auto& file : list->files) {
        if (auto r = write_boot_file(**fs, file); !r) return r;
      }
    } else if (auto* run = std::get_if<FirstRunPayload>(&first)) {
      // The script goes first: if writing it fails, cmdline.txt has not been changed yet.
      if (auto r = write_boot_file(**fs, run->script); !r) return r;
      if (auto r = append_cmdline(**fs, run->cmdline_addition); !r) return r;
    }
    for (const auto& file : extra) {
      if (auto r = write_boot_file(**fs, file); !r) return r;
    }
    // Closing writes the FSInfo counts and whatever the FAT layer still holds: a failure here
    // means files that are not on the card.
    if (auto r = (*fs)->close(); !r) return fail(step_error("close FAT filesystem", r.error()));
  }

  // Runs after the block above has closed and destroyed the FAT layer, so its last writes are
  // covered too.
  if (auto r = device.sync(); !r) return fail(step_error("sync after customize", r.error()));
  return {};
}

}  // namespace vexmora
