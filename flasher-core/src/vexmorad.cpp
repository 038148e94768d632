/*
 * Picks the vexmorad package that suits an image and puts its download on a card's boot partition.
 * The image name gives the suite; find_vexmorad_package cuts a package index into stanzas, has
 * parse_packages_stanza judge each one and keeps the highest version. install_vexmorad checks the
 * download, makes its FAT changes inside a BlockCache and writes that back as its last step. The
 * order there matters: the file system is closed before the folder's entries are patched, and both
 * come before the write-back.
 */
#include "vexmora/flasher-core/vexmorad.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "partition_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/fat.hpp"
#include "vexmora/flasher-core/partition.hpp"
#include "vexmorad_internal.hpp"

namespace vexmora {
namespace {

// Debian versions mark a pre-release with '~', which SemVer doesn't allow: 1.2.0~dev.3 becomes
// 1.2.0-dev.3.
std::string tilde_to_dash(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '~', '-');
  return s;
}

// Names are compared exactly, including case. The result is a view into the given line, and a
// field that is present but blank gives an empty view, not an absent one.
std::optional<std::string_view> stanza_field(std::span<const std::string_view> lines,
                                             std::string_view name) {
  for (std::string_view line : lines) {
    // An indented line continues the field above it, so text like "SHA256: ..." inside a long
    // description is not taken for a field.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    return trim_unicode_whitespace(line.substr(colon + 1));
  }
  return std::nullopt;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole parts are compared, so "pool/../x" is refused while "pool/a..b" passes.
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decimal megabytes with one digit after the point: 1,500,000 bytes give "1.5".
std::string mb(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'000'000.0);
}

// Compares the 11-byte short-name field, which has no dot and is padded with spaces, so name must
// have at least 11 characters.
bool name_is(const std::uint8_t* entry, std::string_view name) {
  return std::memcmp(entry, name.data(), 11) == 0;
}

// A folder whose first cluster starts long-name, ".", long-name, ".." is made to start with the
// plain "." and ".." entries (".." pointing at the root, cluster 0), which is what firmware and
// fsck expect of a folder in the root. Only the four entries at folder_at, the folder's first
// cluster inside the partition, are looked at: file data, other folders and the card outside the
// partition are never touched. A folder that already starts with "." and ".." is not rewritten.
IoResult<void> fix_dot_entries(ByteStream& partition, std::uint64_t folder_at) {
  // Four directory entries of 32 bytes each.
  std::array<std::uint8_t, 128> e;
  if (auto r = partition.seek_to(folder_at); !r) return std::unexpected(r.error());
  if (auto r = partition.read_exact(e); !r) return r;
  // Byte 11 of an entry holds its attributes, and 0x0F there marks a long-name entry. Bytes 11 and
  // 75 (64 + 11) therefore test the first and third entries.
  if (e[11] != 0x0F || !name_is(&e[32], ".          ") || e[75] != 0x0F ||
      !name_is(&e[96], "..         ")) {
    return {};
  }
  // The "." entry has to move to the front before the next copy overwrites its old place with
  // "..".
  std::memcpy(&e[0], &e[32], 32);
  std::memcpy(&e[32], &e[96], 32);
  // Offsets 20 and 26 hold the high and low halves of the entry's first cluster number.
  e[32 + 20] = e[32 + 21] = 0;
  e[32 + 26] = e[32 + 27] = 0;
  // 0xE5 marks an entry as deleted. A zero here would mean the end of the folder and hide the
  // files listed after these four entries.
  e[64] = 0xE5;
  e[96] = 0xE5;
  if (auto r = partition.seek_to(folder_at); !r) return std::unexpected(r.error());
  return partition.write_all(e);
}

}  // namespace

std::optional<std::string> vexmorad_suite_for_image(std::string_view image_path) {
  auto sep = image_path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? image_path : image_path.substr(sep + 1);
  // Cuts at the first ".img", so endings such as ".img.xz" go too; without one the whole name
  // stays.
  std::string_view stem = name.substr(0, name.find(".img"));
  std::string_view version_text;
  // The last "-v" counts. For example, "os-v1.2.0-dev.3.img.xz" gives "1.2.0-dev.3" and, if that
  // is not below the minimum, "development".
  if (auto v = stem.rfind("-v"); v != std::string_view::npos) {
    version_text = stem.substr(v + 2);
  } else if (stem.starts_with('v')) {
    version_text = stem.substr(1);
  } else {
    return std::nullopt;
  }
  auto version = SemVer::parse(version_text);
  if (!version) return std::nullopt;
  // Parsed once and dereferenced without a test, so kVexmoradMinImage must be a valid version.
  static const SemVer kMin = *SemVer::parse(kVexmoradMinImage);
  if (compare_precedence(*version, kMin) < 0) return std::nullopt;
  // Only the first pre-release identifier chooses the suite: 1.2.0-stage.4 is "staging", and one
  // that is neither stage nor dev, as in 1.2.0-rc.1, is "testing".
  if (version->pre.empty()) return "stable";
  if (version->pre.front() == "stage") return "staging";
  if (version->pre.front() == "dev") return "development";
  return "testing";
}

std::optional<VexmoradPackage> parse_packages_stanza(std::span<const std::string_view> lines) {
  // An absent field compares unequal to the text, so a missing name is refused just like a wrong
  // one.
  if (stanza_field(lines, "Package") != "vexmorad") return std::nullopt;
  if (stanza_field(lines, "Architecture") != "arm64") return std::nullopt;
  auto version_field = stanza_field(lines, "Version");
  if (!version_field) return std::nullopt;
  auto version = SemVer::parse(tilde_to_dash(*version_field));
  if (!version) return std::nullopt;
  auto sha = stanza_field(lines, "SHA256");
  if (!sha) return std::nullopt;
  auto digest = parse_sha256_hex(*sha);
  if (!digest) return std::nullopt;
  auto filename = stanza_field(lines, "Filename");
  if (!filename || !is_safe_relative_path(*filename)) return std::nullopt;

  VexmoradPackage entry;
  // Taken before the version is moved from on the next line. It holds the form with '-', not the
  // '~' of the index.
  entry.version_text = version->to_string();
  entry.version = std::move(*version);
  entry.sha256 = std::move(*digest);
  entry.filename.assign(filename->begin(), filename->end());
  return entry;
}

std::optional<VexmoradPackage> find_vexmorad_package(std::string_view index) {
  std::optional<VexmoradPackage> best;
  std::vector<std::string_view> stanza;
  // Called at every blank line and once after the loop; the empty test lets several blank lines in
  // a row pass. The stanza's views point into index and are dropped once parsed.
  auto finish_stanza = [&] {
    if (stanza.empty()) return;
    auto entry = parse_packages_stanza(stanza);
    stanza.clear();
    // With >=, the later of two equal versions wins.
    if (entry && (!best || compare_with_build(entry->version, best->version) >= 0))
      best = std::move(entry);
  };
  std::size_t start = 0;
  // After a final line feed start equals the size, which still gives one last empty line; the loop
  // then leaves through the break.
  while (start <= index.size()) {
    auto lf = index.find('\n', start);
    bool last = lf == std::string_view::npos;
    std::string_view line = index.substr(start, last ? std::string_view::npos : lf - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) {
      finish_stanza();
    } else {
      stanza.push_back(line);
    }
    if (last) break;
    start = lf + 1;
  }
  // The last stanza needs no blank line after it.
  finish_stanza();
  return best;
}

std::string vexmorad_version_label(std::string_view version_text) {
  std::string label(version_text);
  if (label.find('-') != std::string::npos) label += " (beta)";
  return label;
}

Result<VexmoradOutcome> install_vexmorad(CardDevice& device, std::span<const std::uint8_t> block0,
                                         const VexmoradUpdate& update) {
  // Found first because the cache needs the card's length as its bound.
  auto card_size = device.seek(SeekOrigin::End, 0);
  if (!card_size) return fail("open the card: " + card_size.error().text);

  auto package = read_file_bytes(update.deb);
  if (!package) {
    return VexmoradOutcome::skipped(
        fmt::format("couldn't read the vexmorad download ({})", package.error()));
  }
  // A plain text comparison, so the expected digest must use the same letter case as sha256_hex.
  if (sha256_hex(*package) != update.sha256)
    return VexmoradOutcome::skipped("the vexmorad download doesn't match its checksum");

  auto location = find_boot_partition(block0);
  if (!location)
    return VexmoradOutcome::skipped("the image has no boot partition to carry vexmorad");

  // Everything goes into the cache first; a skip drops it and the card never sees a byte.
  BlockCache cache(device, *card_size);
  {
    auto open_failed = [](const IoError& e) {
      return VexmoradOutcome::skipped(
          fmt::format("couldn't open the card's boot partition ({})", e.text));
    };
    auto write_failed = [](const IoError& e) {
      return VexmoradOutcome::skipped(
          fmt::format("couldn't write vexmorad to the boot partition ({})", e.text));
    };

    auto window = PartitionWindow::open(cache, location->offset, location->length);
    if (!window) return open_failed(window.error());
    auto fs = fat::FileSystem::open(*window);
    if (!fs) return open_failed(fs.error());

    const std::uint64_t cluster = (*fs)->cluster_size();
    auto free = (*fs)->free_clusters();
    if (!free) return open_failed(free.error());
    // Rounds the package up to whole clusters and adds two, one for the folder and one for the
    // checksum file. With 4,096-byte clusters, a package of 10,000 bytes needs 3 + 2 = 5.
    const std::uint64_t needed = (package->size() + cluster - 1) / cluster + 2;
    if (needed > *free) {
      return VexmoradOutcome::skipped(fmt::format(
          "the card's boot partition has no room for vexmorad ({} MB free, {} MB needed)",
          mb(*free * cluster), mb(needed * cluster)));
    }

    if (auto r = (*fs)->create_dir(kVexmoradFolder); !r) return write_failed(r.error());
    if (auto r = (*fs)->write_file(kVexmoradDebPath, *package); !r) return write_failed(r.error());
    std::string checksum = update.sha256 + "\n";
    if (auto r = (*fs)->write_file(kVexmoradChecksumPath, as_bytes(checksum)); !r)
      return write_failed(r.error());
    auto folder = (*fs)->stat(kVexmoradFolder);
    if (!folder) return write_failed(folder.error());
    std::optional<std::uint64_t> folder_at;
    // Looked up while the file system is still open; the patch itself waits until close has
    // finished the file system's own writes.
    if (*folder && (*folder)->is_dir) folder_at = (*fs)->cluster_start((*folder)->first_cluster);
    if (auto r = (*fs)->close(); !r) return write_failed(r.error());
    // Through the window, so nothing outside the partition can change.
    if (folder_at) {
      if (auto r = fix_dot_entries(*window, *folder_at); !r) return write_failed(r.error());
    }
  }

  // The window and the file system, which work on the cache, went out of scope above. From here on
  // the card may have been partly written, so an error is a failure and no longer a skip.
  if (auto r = std::move(cache).write_back(); !r)
    return fail("write vexmorad to the card: " + r.error().text);
  return VexmoradOutcome::added(update.version);
}

}  // namespace vexmora
