// A FAT12/16/32 file system on a byte stream: opening it, its sector cache, the FAT, folders and
// files.
#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "fat/names.hpp"
#include "vexmora/base/bytes.hpp"
#include "vexmora/flasher-core/fat.hpp"

namespace vexmora::fat {

namespace {

constexpr std::size_t kEntrySize = 32;
[[maybe_unused]] constexpr std::uint8_t kAttrReadOnly = 0x01;
constexpr std::uint8_t kAttrVolume = 0x08;
constexpr std::uint8_t kAttrDir = 0x10;
constexpr std::uint8_t kAttrArchive = 0x20;
// The four low attribute bits together mark a slot as part of a long name. The value contains
// kAttrVolume, so a slot has to be tested for it, under the mask 0x3F, before the volume bit can
// mean a label.
constexpr std::uint8_t kAttrLongName = 0x0F;
// A soft limit, checked by trim_cache() between operations: 4096 sectors are 2 MiB at 512 bytes
// per sector and 16 MiB at 4096. A single operation may go past it.
constexpr std::size_t kMaxCachedSectors = 4096;

std::unexpected<IoError> bad_data(std::string text) {
  return io_fail(IoErrorKind::InvalidData, std::move(text));
}

std::unexpected<IoError> with_context(std::string_view context, const IoError& e) {
  return io_fail(e.kind, fmt::format("{}: {}", context, e.text));
}

// Empty parts and "." are dropped, so "/a//./b/" gives a and b, and "/" gives nothing. ".." is
// kept as a part, and walk_to_dir refuses it among the folders.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// The default clock, used when the options bring none. localtime_r fills the local struct, so no
// static buffer is shared between threads.
std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// date and time are packed the way a folder entry stores them. tenths carries the odd second,
// which the two-second time field cannot express, in units of 10 ms.
struct FatStamp {
  std::uint16_t date, time;
  std::uint8_t tenths;
};

FatStamp fat_stamp(const std::tm& tm) {
  // The year takes 7 bits counted from 1980, so 2107 (127) is the last that fits; a clock outside
  // the range is moved to its nearer end.
  int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  auto date = static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  // Hours start at bit 11, minutes at bit 5, and seconds are halved: 13:45:31 gives 13 << 11 | 45
  // << 5 | 15 = 0x6DAF, and the second lost in halving becomes 100 in tenths.
  auto time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | (tm.tm_sec / 2));
  return {date, time, static_cast<std::uint8_t>((tm.tm_sec % 2) * 100)};
}

// Calls fn(bytes in the cached sector, offset in the caller's buffer, count) for every cached
// sector that overlaps [offset, offset + length).
template <typename Cache, typename Fn>
void for_each_cached_overlap(Cache& cache, std::uint64_t sector_size, std::uint64_t offset,
                             std::uint64_t length, Fn fn) {
  // Needs a cache ordered by sector number. With 512-byte sectors, offset 1000 and length 600,
  // sector 1 takes part with its last 24 bytes at buffer offset 0, sector 2 with all 512 at offset
  // 24, and sector 3 with its first 64 at offset 536.
  for (auto it = cache.lower_bound(offset / sector_size);
       it != cache.end() && it->first * sector_size < offset + length; ++it) {
    std::uint64_t s_start = it->first * sector_size;
    std::uint64_t from = std::max(s_start, offset);
    std::uint64_t to = std::min(s_start + sector_size, offset + length);
    fn(it->second.data.data() + (from - s_start), static_cast<std::size_t>(from - offset),
       static_cast<std::size_t>(to - from));
  }
}

}  // namespace

std::string_view fat_type_name(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return "FAT12";
    case FatType::Fat16:
      return "FAT16";
    case FatType::Fat32:
      return "FAT32";
  }
  // Reached only with a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new type is not handled.
  return "FAT";
}

// Where a folder's entries start, as passed between the folder functions. is_root is kept apart
// from first_cluster because the FAT32 root has a real cluster number, yet ".." in its subfolders
// must store 0.
struct FileSystem::Dir {
  std::uint32_t first_cluster = 0;  // 0: the fixed root of FAT12/16
  bool is_root = false;
  std::string name;  // for messages
};

// One folder entry with its long-name parts already joined to it. offset is a byte position in the
// file system, which File keeps so that it can rewrite the size and first cluster on close.
struct FileSystem::Entry {
  std::string long_name;
  ShortName raw{};
  std::uint8_t nt_case = 0;
  std::uint8_t attributes = 0;
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;  // of the short entry

  bool is_dir() const { return attributes & kAttrDir; }
  std::string shown_short() const { return short_name_display(raw, nt_case); }
  std::string name() const { return long_name.empty() ? shown_short() : long_name; }
  EntryInfo info() const { return {name(), shown_short(), is_dir(), size, first_cluster}; }
};

// ---- opening ----

IoResult<std::unique_ptr<FileSystem>> FileSystem::open(ByteStream& stream, Options options) {
  // Reads the boot sector and refuses a layout that later code could not address. The offset
  // arithmetic of the FAT and cluster functions relies on these checks and does not repeat them,
  // so loosening one here affects them all.
  auto length = stream.stream_length();
  if (!length) return with_context("measure the partition", length.error());
  std::uint8_t bs[512];
  if (*length < sizeof bs) {
    return bad_data(
        fmt::format("the partition is too small for a boot sector ({} bytes)", *length));
  }
  if (auto s = stream.seek_to(0); !s) return with_context("read boot sector", s.error());
  if (auto r = stream.read_exact(bs); !r) return with_context("read boot sector", r.error());

  auto invalid = [](std::string why) { return bad_data("invalid boot sector: " + why); };
  if (bs[510] != 0x55 || bs[511] != 0xAA) return invalid("missing signature 0x55 0xAA");

  Geometry g;
  g.bytes_per_sector = le16(bs + 11);
  if (g.bytes_per_sector != 512 && g.bytes_per_sector != 1024 && g.bytes_per_sector != 2048 &&
      g.bytes_per_sector != 4096) {
    return invalid(fmt::format("{} bytes per sector", g.bytes_per_sector));
  }
  g.sectors_per_cluster = bs[13];
  // A power of two has a single bit set, so n & (n - 1) is 0: 8 & 7 passes, while 12 & 11 leaves 8
  // and is refused.
  if (g.sectors_per_cluster == 0 || (g.sectors_per_cluster & (g.sectors_per_cluster - 1)) != 0) {
    return invalid(fmt::format("{} sectors per cluster", g.sectors_per_cluster));
  }
  g.cluster_size = g.bytes_per_sector * g.sectors_per_cluster;
  g.reserved_sectors = le16(bs + 14);
  if (g.reserved_sectors == 0) return invalid("no reserved sectors");
  g.fat_count = bs[16];
  if (g.fat_count == 0) return invalid("no FAT");
  g.root_entries = le16(bs + 17);
  // The sector count has a 16-bit and a 32-bit field, and zero in the short one means that the
  // long one holds the value. The FAT size below works the same way.
  g.total_sectors = le16(bs + 19) ? le16(bs + 19) : le32(bs + 32);
  if (g.total_sectors == 0) return invalid("no sectors");
  std::uint32_t fat16_sectors = le16(bs + 22);
  g.fat_sectors = fat16_sectors ? fat16_sectors : le32(bs + 36);
  if (g.fat_sectors == 0) return invalid("empty FAT");
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. With 0
  // entries, as FAT32 must have, there is no fixed root area.
  g.root_dir_sectors = (g.root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  g.first_data_sector = static_cast<std::uint64_t>(g.reserved_sectors) +
                        static_cast<std::uint64_t>(g.fat_count) * g.fat_sectors +
                        g.root_dir_sectors;
  if (g.first_data_sector >= g.total_sectors) return invalid("no room for data clusters");
  std::uint64_t clusters = (g.total_sectors - g.first_data_sector) / g.sectors_per_cluster;
  if (clusters == 0) return invalid("no data clusters");
  // Cluster numbers run from 2 to the count plus 1, so this limit keeps the highest at 0x0FFFFFF6,
  // just below the FAT32 mark for a bad cluster, 0x0FFFFFF7.
  if (clusters > 0x0FFFFFF5) return invalid(fmt::format("{} clusters", clusters));
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  // The type follows from the cluster count alone: 4084 clusters are FAT12, 4085 to 65524 are
  // FAT16, and 65525 or more are FAT32. The branches below then refuse a header whose other fields
  // do not fit that type.
  g.type = g.cluster_count < 4085    ? FatType::Fat12
           : g.cluster_count < 65525 ? FatType::Fat16
                                     : FatType::Fat32;

  if (g.type == FatType::Fat32) {
    if (g.root_entries != 0 || fat16_sectors != 0) {
      return invalid("a FAT32 cluster count with a FAT12/16 layout");
    }
    if (le16(bs + 42) != 0) return invalid(fmt::format("FAT32 version {}", le16(bs + 42)));
    std::uint16_t ext_flags = le16(bs + 40);
    // Bit 7 turns mirroring off: a single FAT copy, numbered in the low four bits, is in use.
    // Otherwise active_fat stays unset, which makes flush() write all copies.
    if (ext_flags & 0x80) {
      std::uint32_t active = ext_flags & 0x0F;
      if (active >= g.fat_count)
        return invalid(fmt::format("active FAT {} of {}", active, g.fat_count));
      g.active_fat = active;
    }
    g.root_cluster = le32(bs + 44);
    if (g.root_cluster < 2 || g.root_cluster > g.cluster_count + 1) {
      return invalid(fmt::format("root folder at cluster {}", g.root_cluster));
    }
    g.fsinfo_sector = le16(bs + 48);
  } else if (g.root_entries == 0) {
    return invalid("a FAT12/16 cluster count without a root folder");
  }
  // Later bounds checks compare with total_sectors and not with the stream, so it has to be
  // settled here that all those sectors lie inside the partition.
  std::uint64_t fs_bytes = g.total_sectors * g.bytes_per_sector;
  if (fs_bytes > *length) {
    return invalid(fmt::format("the file system ({} bytes) is larger than its partition ({} bytes)",
                               fs_bytes, *length));
  }

  std::uint64_t bits = g.type == FatType::Fat12 ? 12 : g.type == FatType::Fat16 ? 16 : 32;
  // Each cluster number up to the count plus 1 needs an entry, or fat_get and fat_set would run
  // out of the FAT. For 65524 clusters of FAT16 that is 65526 entries, 131052 bytes, hence 256
  // sectors of 512 bytes.
  if (static_cast<std::uint64_t>(g.fat_sectors) * g.bytes_per_sector * 8 <
      (static_cast<std::uint64_t>(g.cluster_count) + 2) * bits) {
    return invalid(fmt::format("the FAT of {} sectors is too small for {} clusters", g.fat_sectors,
                               g.cluster_count));
  }
  if (!options.clock) options.clock = local_now;
  std::unique_ptr<FileSystem> fs(new FileSystem(stream, std::move(options), g));

  // FSInfo's hint for the next free cluster, when it looks sane; its count is not trusted.
  if (g.type == FatType::Fat32 && g.fsinfo_sector != 0 && g.fsinfo_sector < g.reserved_sectors) {
    auto info = fs->sector(g.fsinfo_sector);
    if (!info) return with_context("read FSInfo", info.error());
    const std::uint8_t* p = *info;
    if (le32(p) == 0x41615252 && le32(p + 484) == 0x61417272) {
      std::uint32_t hint = le32(p + 492);
      if (hint >= 2 && hint <= g.cluster_count + 1) fs->next_free_ = hint;
    }
  }
  return fs;
}

FileSystem::~FileSystem() {
  // A destructor cannot report a failed write, so a caller that needs to know calls close()
  // itself.
  if (!closed_) (void)close();
}

// ---- sector cache ----

IoResult<std::uint8_t*> FileSystem::sector(std::uint64_t index) {
  // Returns a pointer into the cached copy. It holds until the cache is cleared, and a change made
  // through it reaches the stream only after mark_dirty() and a flush. A cached sector is returned
  // without reading, which keeps unflushed changes visible.
  auto it = cache_.find(index);
  if (it != cache_.end()) return it->second.data.data();
  if (index >= geo_.total_sectors) {
    return bad_data(fmt::format("sector {} lies past the end of the file system", index));
  }
  // Read ahead up to 4 KiB of uncached sectors: drives work in 4096-byte units anyway.
  const std::uint32_t bps = geo_.bytes_per_sector;
  std::uint64_t run = 1;
  auto next = cache_.upper_bound(index);
  // The run stops at 4 KiB, at the end of the file system or at the next cached sector, whose copy
  // may be newer than the stream. Sectors of 512 bytes thus come in runs of up to 8, those of 4096
  // bytes one by one.
  while (run * bps < 4096 && index + run < geo_.total_sectors &&
         (next == cache_.end() || next->first != index + run)) {
    ++run;
  }
  std::vector<std::uint8_t> buf(run * bps);
  if (auto r = stream_.seek_to(index * bps); !r) return std::unexpected(r.error());
  if (auto r = stream_.read_exact(buf); !r) return std::unexpected(r.error());
  for (std::uint64_t k = 0; k < run; ++k) {
    cache_.emplace(index + k, Sector{std::vector<std::uint8_t>(buf.begin() + k * bps,
                                                               buf.begin() + (k + 1) * bps),
                                     false});
  }
  return cache_.find(index)->second.data.data();
}

void FileSystem::mark_dirty(std::uint64_t index) {
  // The sector must be in the cache already, because operator[] would otherwise add one that has
  // no data.
  cache_[index].dirty = true;
}

IoResult<void> FileSystem::trim_cache() {
  // Changes are written out before the cache is dropped, and if that fails the cache stays.
  // Pointers from sector() are invalid afterwards, so this is called at the start of a public
  // operation or after a scan, when none is held.
  if (cache_.size() <= kMaxCachedSectors) return {};
  if (auto f = flush(); !f) return f;
  cache_.clear();
  return {};
}

IoResult<void> FileSystem::read_cached(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The range is split at sector borders, so a caller may ask for bytes that straddle two sectors,
  // as a FAT12 entry can.
  while (!out.empty()) {
    std::uint64_t index = offset / geo_.bytes_per_sector;
    std::size_t within = offset % geo_.bytes_per_sector;
    std::size_t n = std::min<std::size_t>(out.size(), geo_.bytes_per_sector - within);
    auto s = sector(index);
    if (!s) return std::unexpected(s.error());
    std::memcpy(out.data(), *s + within, n);
    out = out.subspan(n);
    offset += n;
  }
  return {};
}

IoResult<void> FileSystem::write_cached(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Only the cached copies change here; FAT and folder updates wait for flush(). When a later
  // sector cannot be loaded, the earlier ones have already been changed.
  while (!data.empty()) {
    std::uint64_t index = offset / geo_.bytes_per_sector;
    std::size_t within = offset % geo_.bytes_per_sector;
    std::size_t n = std::min<std::size_t>(data.size(), geo_.bytes_per_sector - within);
    auto s = sector(index);
    if (!s) return std::unexpected(s.error());
    std::memcpy(*s + within, data.data(), n);
    mark_dirty(index);
    data = data.subspan(n);
    offset += n;
  }
  return {};
}

// File data goes straight to the stream; cached sectors it overlaps see the same bytes.
IoResult<void> FileSystem::read_bytes(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset + out.size() > geo_.total_sectors * geo_.bytes_per_sector) {
    return bad_data("read past the end of the file system");
  }
  if (auto r = stream_.seek_to(offset); !r) return std::unexpected(r.error());
  if (auto r = stream_.read_exact(out); !r) return r;
  // A dirty cached sector is newer than the stream, so its bytes replace those just read.
  for_each_cached_overlap(cache_, geo_.bytes_per_sector, offset, out.size(),
                          [&](std::uint8_t* sector, std::size_t at_buffer, std::size_t n) {
                            std::memcpy(out.data() + at_buffer, sector, n);
                          });
  return {};
}

IoResult<void> FileSystem::write_bytes(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (offset + data.size() > geo_.total_sectors * geo_.bytes_per_sector) {
    return bad_data("write past the end of the file system");
  }
  if (auto r = stream_.seek_to(offset); !r) return std::unexpected(r.error());
  if (auto r = stream_.write_all(data); !r) return r;
  // Read-ahead can have cached sectors of file data. Without this update they would go stale, and
  // a later read would bring the old bytes back.
  for_each_cached_overlap(cache_, geo_.bytes_per_sector, offset, data.size(),
                          [&](std::uint8_t* sector, std::size_t at_buffer, std::size_t n) {
                            std::memcpy(sector, data.data() + at_buffer, n);
                          });
  return {};
}

IoResult<void> FileSystem::flush() {
  // The FAT copy that fat_get and fat_set work on: the active one, or the first when the copies
  // are mirrored. Only sectors of this copy count as FAT sectors below.
  const std::uint64_t fat_start =
      geo_.reserved_sectors +
      static_cast<std::uint64_t>(geo_.active_fat.value_or(0)) * geo_.fat_sectors;
  auto in_fat = [&](std::uint64_t i) { return i >= fat_start && i < fat_start + geo_.fat_sectors; };
  const std::uint32_t bps = geo_.bytes_per_sector;
  // Runs of consecutive dirty sectors go out as one write; FAT sectors to every mirrored copy.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (!it->second.dirty) {
      ++it;
      continue;
    }
    const std::uint64_t first = it->first;
    const bool fat = in_fat(first);
    std::vector<std::uint8_t> run;
    auto end = it;
    // run.size() / bps is the number of sectors gathered so far, so the test on first finds a gap.
    // The run also ends at the border of the FAT, because FAT sectors may go to several places and
    // their neighbours go to one.
    while (end != cache_.end() && end->second.dirty && end->first == first + run.size() / bps &&
           in_fat(end->first) == fat) {
      run.insert(run.end(), end->second.data.begin(), end->second.data.end());
      ++end;
    }
    std::vector<std::uint64_t> targets;
    if (fat && !geo_.active_fat) {
      // With 32 reserved sectors and two FATs of 1000 sectors, dirty sector 37 is written at 37
      // and at 1037.
      for (std::uint32_t k = 0; k < geo_.fat_count; ++k) {
        targets.push_back(geo_.reserved_sectors + static_cast<std::uint64_t>(k) * geo_.fat_sectors +
                          (first - fat_start));
      }
    } else {
      targets.push_back(first);
    }
    for (std::uint64_t t : targets) {
      if (auto r = stream_.seek_to(t * bps); !r) {
        return with_context("write FAT and folders", r.error());
      }
      if (auto r = stream_.write_all(run); !r) {
        return with_context("write FAT and folders", r.error());
      }
    }
    // Cleared only once all targets are written, so after a failure the run is still dirty and the
    // next flush writes it again.
    for (; it != end; ++it) it->second.dirty = false;
  }
  return {};
}

IoResult<void> FileSystem::close() {
  if (closed_) return {};
  // Set before the work, so that the destructor does not try again after a close that failed.
  closed_ = true;
  // FSInfo is renewed before flush(), which then writes it with the rest. The free count may need
  // a scan of the whole FAT, so this is skipped when no FAT entry was set. A sector without both
  // signatures is left alone.
  if (fat_changed_ && geo_.type == FatType::Fat32 && geo_.fsinfo_sector != 0 &&
      geo_.fsinfo_sector < geo_.reserved_sectors) {
    auto count = free_clusters();
    if (!count) return with_context("update FSInfo", count.error());
    auto info = sector(geo_.fsinfo_sector);
    if (!info) return with_context("update FSInfo", info.error());
    std::uint8_t* p = *info;
    if (le32(p) == 0x41615252 && le32(p + 484) == 0x61417272) {
      store_le32(p + 488, *count);
      store_le32(p + 492, next_free_);
      mark_dirty(geo_.fsinfo_sector);
    }
  }
  if (auto f = flush(); !f) return f;
  cache_.clear();
  if (auto f = stream_.flush(); !f) return f;
  return {};
}

// ---- the FAT ----

std::uint32_t FileSystem::end_of_chain() const {
  return geo_.type == FatType::Fat12 ? 0xFFF : geo_.type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
}

bool FileSystem::is_end(std::uint32_t value) const {
  // The top eight values all end a chain, for example 0xFF8 to 0xFFF on FAT12.
  return value >= (end_of_chain() & ~7u);
}

std::uint64_t FileSystem::cluster_offset(std::uint32_t cluster) const {
  // Cluster 2 is the first one of the data area, and a smaller number would wrap around in the
  // subtraction. Callers pass numbers that come from chain_of() or allocate(); cluster_start() is
  // the form that checks.
  return (geo_.first_data_sector +
          static_cast<std::uint64_t>(cluster - 2) * geo_.sectors_per_cluster) *
         geo_.bytes_per_sector;
}

std::optional<std::uint64_t> FileSystem::cluster_start(std::uint32_t cluster) const {
  if (cluster < 2 || cluster - 2 >= geo_.cluster_count) return std::nullopt;
  return cluster_offset(cluster);
}

IoResult<std::uint32_t> FileSystem::fat_get(std::uint32_t cluster) {
  const std::uint64_t base =
      (geo_.reserved_sectors +
       static_cast<std::uint64_t>(geo_.active_fat.value_or(0)) * geo_.fat_sectors) *
      geo_.bytes_per_sector;
  std::uint8_t b[4] = {};
  switch (geo_.type) {
    case FatType::Fat12: {
      // FAT12 packs two entries into three bytes: entry 4 starts at byte 6 and has the low 12
      // bits, entry 5 starts at byte 7 and has the high 12. Entry 341 starts at byte 511, so its
      // two bytes can lie in different sectors.
      if (auto r = read_cached(base + cluster + cluster / 2, std::span(b, 2)); !r) {
        return std::unexpected(r.error());
      }
      std::uint32_t v = le16(b);
      return cluster & 1 ? v >> 4 : v & 0xFFF;
    }
    case FatType::Fat16:
      if (auto r = read_cached(base + 2ull * cluster, std::span(b, 2)); !r) {
        return std::unexpected(r.error());
      }
      return le16(b);
    case FatType::Fat32:
      if (auto r = read_cached(base + 4ull * cluster, std::span(b, 4)); !r) {
        return std::unexpected(r.error());
      }
      // An entry has 28 bits. Without the mask, reserved bits left set by another system would
      // spoil the comparisons with 0 and with the end marks.
      return le32(b) & 0x0FFFFFFF;
  }
  return 0u;
}

IoResult<void> FileSystem::fat_set(std::uint32_t cluster, std::uint32_t value) {
  const std::uint64_t base =
      (geo_.reserved_sectors +
       static_cast<std::uint64_t>(geo_.active_fat.value_or(0)) * geo_.fat_sectors) *
      geo_.bytes_per_sector;
  // Makes close() renew FSInfo.
  fat_changed_ = true;
  std::uint8_t b[4] = {};
  switch (geo_.type) {
    case FatType::Fat12: {
      std::uint64_t off = base + cluster + cluster / 2;
      if (auto r = read_cached(off, std::span(b, 2)); !r) return r;
      std::uint32_t v = le16(b);
      // The 16 bits read also hold 4 bits of the neighbouring entry, which must survive: the low
      // four for an odd cluster, the high four for an even one.
      v = cluster & 1 ? (v & 0x000F) | (value & 0xFFF) << 4 : (v & 0xF000) | (value & 0xFFF);
      store_le16(b, v);
      return write_cached(off, std::span(b, 2));
    }
    case FatType::Fat16:
      store_le16(b, value);
      return write_cached(base + 2ull * cluster, std::span(b, 2));
    case FatType::Fat32: {
      std::uint64_t off = base + 4ull * cluster;
      if (auto r = read_cached(off, std::span(b, 4)); !r) return r;
      store_le32(b, (le32(b) & 0xF0000000) | (value & 0x0FFFFFFF));  // the top bits are reserved
      return write_cached(off, std::span(b, 4));
    }
  }
  return {};
}

IoResult<std::vector<std::uint32_t>> FileSystem::chain_of(std::uint32_t first,
                                                          std::string_view what) {
  // Follows the links from the first cluster and checks each number before it is used, so the
  // clusters returned can go straight to cluster_offset(). A first cluster of 0 stands for a file
  // without data and gives an empty list.
  std::vector<std::uint32_t> out;
  if (first == 0) return out;
  const std::uint32_t max_cluster = geo_.cluster_count + 1;
  std::uint32_t c = first;
  while (true) {
    if (c < 2 || c > max_cluster) {
      return bad_data(
          fmt::format("the cluster chain of {} points past the end of the file system "
                      "(cluster {})",
                      what, c));
    }
    // A chain cannot have more clusters than the file system, so one that reaches the count
    // without an end must pass through some cluster twice.
    if (out.size() >= geo_.cluster_count) {
      return bad_data(fmt::format("the cluster chain of {} loops", what));
    }
    out.push_back(c);
    auto next = fat_get(c);
    if (!next) return with_context("read FAT", next.error());
    if (is_end(*next)) return out;
    // The mark of a bad cluster is the end value without bit 3: 0xFF7, 0xFFF7 or 0x0FFFFFF7.
    if (*next == (end_of_chain() & ~8u)) {
      return bad_data(fmt::format("the cluster chain of {} runs into a bad cluster", what));
    }
    if (*next == 0) {
      return bad_data(fmt::format("the cluster chain of {} runs into a free cluster", what));
    }
    c = *next;
  }
}

IoResult<std::uint32_t> FileSystem::free_clusters() {
  // The FAT is scanned once, and from then on allocate() and free_chain_from() keep the number
  // current. The scan can pull the whole FAT into the cache, hence the trim at its end.
  if (free_count_) return *free_count_;
  std::uint32_t count = 0;
  for (std::uint32_t c = 2; c <= geo_.cluster_count + 1; ++c) {
    auto v = fat_get(c);
    if (!v) return with_context("read FAT", v.error());
    if (*v == 0) ++count;
  }
  free_count_ = count;
  if (auto t = trim_cache(); !t) return std::unexpected(t.error());
  return count;
}

// Takes the first free cluster from next_free_ on, wraps from the last cluster to 2 and tries each
// one once before it reports a full file system. With after given, the new cluster is linked
// behind it; otherwise the caller must record the number, or the cluster stays in use without an
// owner. Its old contents are not cleared.
IoResult<std::uint32_t> FileSystem::allocate(std::optional<std::uint32_t> after) {
  const std::uint32_t max_cluster = geo_.cluster_count + 1;
  std::uint32_t start = std::clamp(next_free_, 2u, max_cluster);
  std::uint32_t c = start;
  for (std::uint32_t tried = 0; tried < geo_.cluster_count; ++tried) {
    auto v = fat_get(c);
    if (!v) return with_context("read FAT", v.error());
    if (*v == 0) {
      // Marked as an end before anything links to it, so the chain does not lead to a cluster that
      // still reads as free.
      if (auto r = fat_set(c, end_of_chain()); !r) return std::unexpected(r.error());
      if (after) {
        if (auto r = fat_set(*after, c); !r) return std::unexpected(r.error());
      }
      if (free_count_ && *free_count_ > 0) --*free_count_;
      next_free_ = c == max_cluster ? 2 : c + 1;
      return c;
    }
    c = c == max_cluster ? 2 : c + 1;
  }
  return io_fail(IoErrorKind::StorageFull, "no free space left on the file system");
}

IoResult<void> FileSystem::free_chain_from(std::uint32_t cluster) {
  // The chain is read in full before its first entry is cleared, so a broken chain is reported
  // with nothing freed. Whatever pointed to this cluster is left for the caller to mend.
  auto chain = chain_of(cluster, "a truncated file");
  if (!chain) return std::unexpected(chain.error());
  for (std::uint32_t c : *chain) {
    if (auto r = fat_set(c, 0); !r) return r;
    if (free_count_) ++*free_count_;
  }
  return {};
}

// ---- directories ----

FileSystem::Dir FileSystem::root_dir() {
  return Dir{geo_.type == FatType::Fat32 ? geo_.root_cluster : 0, true, "the root folder"};
}

// Gives the byte offsets of all slots of a folder, used or not, in folder order. The FAT12/16 root
// lies between the last FAT and the data area and has a fixed number of slots; other folders are
// cluster chains.
IoResult<std::vector<std::uint64_t>> FileSystem::slots_of(const Dir& dir) {
  std::vector<std::uint64_t> slots;
  if (dir.first_cluster == 0) {
    std::uint64_t start =
        (geo_.reserved_sectors + static_cast<std::uint64_t>(geo_.fat_count) * geo_.fat_sectors) *
        geo_.bytes_per_sector;
    for (std::uint32_t i = 0; i < geo_.root_entries; ++i) slots.push_back(start + i * kEntrySize);
    return slots;
  }
  auto chain = chain_of(dir.first_cluster, dir.name);
  if (!chain) return std::unexpected(chain.error());
  for (std::uint32_t c : *chain) {
    std::uint64_t off = cluster_offset(c);
    for (std::uint32_t i = 0; i < geo_.cluster_size / kEntrySize; ++i) {
      slots.push_back(off + i * kEntrySize);
    }
  }
  return slots;
}

// Collects long-name parts until the short entry they precede, and joins the two. A deleted slot,
// a part out of order or a checksum that does not match discards the collected text, and the entry
// then goes by its short name.
IoResult<std::vector<FileSystem::Entry>> FileSystem::entries_of(const Dir& dir) {
  auto slots = slots_of(dir);
  if (!slots) return std::unexpected(slots.error());
  std::vector<Entry> out;
  std::u16string lfn;
  int lfn_next = 0;  // the order number expected next; 0 when no long name is pending
  std::uint8_t lfn_sum = 0;
  for (std::uint64_t off : *slots) {
    std::uint8_t e[kEntrySize];
    if (auto r = read_cached(off, e); !r) return with_context("read " + dir.name, r.error());
    // A zero first byte ends the folder. Slots behind it may hold old bytes and are not looked at.
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      lfn.clear();
      lfn_next = 0;
      continue;
    }
    if ((e[11] & 0x3F) == kAttrLongName) {
      int order = e[0] & 0x1F;
      if (e[0] & 0x40) {
        if (order == 0) {
          lfn.clear();
          lfn_next = 0;
          continue;
        }
        // The last part is stored first and carries the flag 0x40. Order 3 makes room for 39 units
        // and fills 26 to 38; parts 2 and 1 must then follow, with the same checksum.
        lfn.assign(static_cast<std::size_t>(order) * 13, u'\0');
        lfn_next = order;
        lfn_sum = e[13];
      } else if (order != lfn_next || e[13] != lfn_sum || order == 0) {
        lfn.clear();
        lfn_next = 0;
        continue;
      }
      static constexpr int kChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int k = 0; k < 13; ++k) {
        lfn[static_cast<std::size_t>(order - 1) * 13 + k] =
            static_cast<char16_t>(le16(e + kChars[k]));
      }
      lfn_next = order - 1;
      continue;
    }
    // lfn_next is 0 both when nothing is pending and after part 1 has arrived, so the text must
    // also be non-empty for the name to be complete.
    bool had_lfn = lfn_next == 0 && !lfn.empty();
    Entry entry;
    std::copy_n(e, 11, entry.raw.begin());
    // The checksum ties the parts to this short entry. A mismatch means that they belonged to
    // another one, for example after a system without long names reused the slot.
    if (had_lfn && lfn_checksum(entry.raw) == lfn_sum) {
      // A name that fills its parts exactly, such as one of 26 units, has no terminator; end is
      // then npos and substr takes the whole text.
      auto end = lfn.find(u'\0');
      entry.long_name = utf16_to_utf8(std::u16string_view(lfn).substr(0, end));
    }
    lfn.clear();
    lfn_next = 0;
    // Volume labels and the "." and ".." entries are left out of the result, so listings and
    // find() do not meet them.
    if (e[11] & kAttrVolume) continue;
    if (entry.raw[0] == '.' &&
        (entry.raw[1] == ' ' || (entry.raw[1] == '.' && entry.raw[2] == ' '))) {
      continue;
    }
    entry.nt_case = e[12];
    entry.attributes = e[11];
    // FAT32 keeps the upper 16 bits of the cluster number at offset 20. On FAT12/16 that field is
    // not part of the number and is ignored.
    entry.first_cluster = geo_.type == FatType::Fat32
                              ? (static_cast<std::uint32_t>(le16(e + 20)) << 16 | le16(e + 26))
                              : le16(e + 26);
    entry.size = le32(e + 28);
    entry.offset = off;
    out.push_back(std::move(entry));
  }
  return out;
}

IoResult<std::optional<FileSystem::Entry>> FileSystem::find(const Dir& dir, std::string_view name) {
  auto entries = entries_of(dir);
  if (!entries) return std::unexpected(entries.error());
  // Both names are compared with case folded, so an entry can be found by its long name or its
  // short one, and the first match in folder order wins.
  std::u32string key = fold_case(name);
  for (Entry& e : *entries) {
    if ((!e.long_name.empty() && fold_case(e.long_name) == key) ||
        fold_case(e.shown_short()) == key) {
      return std::move(e);
    }
  }
  return std::nullopt;
}

IoResult<FileSystem::Dir> FileSystem::walk_to_dir(std::span<const std::string> components,
                                                  std::string_view) {
  // Goes down from the root one folder at a time; without components the result is the root
  // itself. The name put into each Dir ends up in the messages about a broken chain.
  Dir dir = root_dir();
  for (const std::string& part : components) {
    if (part == "..") return io_fail(IoErrorKind::InvalidInput, "\"..\" is not allowed in a path");
    auto found = find(dir, part);
    if (!found) return std::unexpected(found.error());
    if (!*found)
      return io_fail(IoErrorKind::NotFound, fmt::format("folder \"{}\" not found", part));
    if (!(*found)->is_dir()) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("\"{}\" is not a folder", part));
    }
    // slots_of() takes cluster 0 for the fixed root, so a damaged subfolder entry would show the
    // contents of the root if it were let through.
    if ((*found)->first_cluster == 0) {
      return bad_data(fmt::format("folder \"{}\" has no clusters", part));
    }
    dir = Dir{(*found)->first_cluster, false, fmt::format("folder \"{}\"", part)};
  }
  return dir;
}

void FileSystem::stamp(std::uint8_t* e, bool created) {
  // Works on a 32-byte entry in memory, which the caller writes back. The creation fields are set
  // only for a new entry; later changes touch the access date only when the options ask for it.
  FatStamp s = fat_stamp(options_.clock());
  if (created) {
    e[13] = s.tenths;
    store_le16(e + 14, s.time);
    store_le16(e + 16, s.date);
    store_le16(e + 18, s.date);
  }
  if (options_.update_accessed) store_le16(e + 18, s.date);
  store_le16(e + 22, s.time);
  store_le16(e + 24, s.date);
}

// Links one more cluster to the folder, appends its slots to the caller's list and returns the
// index of the first new one. The cluster is zeroed because old file bytes in it would be read as
// entries, while a zero first byte ends the folder. The fixed root cannot grow.
IoResult<std::uint64_t> FileSystem::grow_dir(const Dir& dir, std::vector<std::uint64_t>& slots) {
  if (dir.first_cluster == 0) return io_fail(IoErrorKind::StorageFull, "the root folder is full");
  auto chain = chain_of(dir.first_cluster, dir.name);
  if (!chain) return std::unexpected(chain.error());
  auto c = allocate(chain->back());
  if (!c) return std::unexpected(c.error());
  std::vector<std::uint8_t> zeros(geo_.bytes_per_sector, 0);
  std::uint64_t off = cluster_offset(*c);
  for (std::uint32_t i = 0; i < geo_.sectors_per_cluster; ++i) {
    if (auto r = write_cached(off + static_cast<std::uint64_t>(i) * geo_.bytes_per_sector, zeros);
        !r) {
      return std::unexpected(r.error());
    }
  }
  std::uint64_t first_new = slots.size();
  for (std::uint32_t i = 0; i < geo_.cluster_size / kEntrySize; ++i)
    slots.push_back(off + i * kEntrySize);
  return first_new;
}

// Writes the long-name parts and the short entry into adjoining slots. It does not check whether
// the name exists already, so callers run find() first. The changes stay in the cache until a
// flush, and a first cluster of 0 means no data yet.
IoResult<FileSystem::Entry> FileSystem::add_entry(const Dir& dir, std::string_view name,
                                                  std::uint8_t attributes,
                                                  std::uint32_t first_cluster) {
  auto slots = slots_of(dir);
  if (!slots) return std::unexpected(slots.error());

  // Collects the short names in use, so that the new one can differ from them; deleted slots and
  // long-name parts do not count.
  std::set<ShortName> taken;
  std::size_t end = slots->size();  // index of the end marker
  for (std::size_t i = 0; i < slots->size(); ++i) {
    std::uint8_t e[kEntrySize];
    if (auto r = read_cached((*slots)[i], e); !r) return std::unexpected(r.error());
    if (e[0] == 0x00) {
      end = i;
      break;
    }
    if (e[0] != 0xE5 && (e[11] & 0x3F) != kAttrLongName) {
      ShortName raw;
      std::copy_n(e, 11, raw.begin());
      taken.insert(raw);
    }
  }
  auto choice = choose_short_name(name, taken);
  if (!choice) return io_fail(IoErrorKind::InvalidInput, fmt::format("invalid name \"{}\"", name));
  std::u16string units = *utf8_to_utf16(name);
  // A part holds 13 units, rounded up: a name of 30 units takes 3 parts and, with the short entry,
  // 4 slots.
  std::size_t lfn_count = choice->needs_long_name ? (units.size() + 12) / 13 : 0;
  std::size_t need = lfn_count + 1;

  // The first run of free slots long enough, else slots added at the end.
  std::size_t run_start = 0, run = 0;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < end; ++i) {
    std::uint8_t b0;
    if (auto r = read_cached((*slots)[i], std::span(&b0, 1)); !r) return std::unexpected(r.error());
    if (b0 == 0xE5) {
      if (run == 0) run_start = i;
      if (++run == need) {
        at = run_start;
        break;
      }
    } else {
      run = 0;
    }
  }
  if (!at) {
    // Free slots right before the end marker are used too: if there are 2 and 4 are needed, only 2
    // beyond the marker are taken.
    std::size_t from = run > 0 && run_start + run == end ? run_start : end;
    while (slots->size() - from < need) {
      if (auto g = grow_dir(dir, *slots); !g) return std::unexpected(g.error());
    }
    at = from;
    // Past the end marker every slot must read as free; mark the one after ours as the end.
    std::size_t after = from + need;
    // When the new entry fills the folder's very last slot, no marker is needed, since the list of
    // slots ends there.
    if (after < slots->size()) {
      std::uint8_t zero = 0;
      if (auto r = write_cached((*slots)[after], std::span(&zero, 1)); !r)
        return std::unexpected(r.error());
    }
  }

  std::uint8_t sum = lfn_checksum(choice->raw);
  for (std::size_t k = 0; k < lfn_count; ++k) {
    std::size_t order = lfn_count - k;  // stored last part first
    std::uint8_t e[kEntrySize] = {};
    e[0] = static_cast<std::uint8_t>(order | (k == 0 ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = sum;
    static constexpr int kChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int j = 0; j < 13; ++j) {
      std::size_t idx = (order - 1) * 13 + j;
      // One 0 unit ends the name and 0xFFFF fills what is left: for 30 units in 39 places, place
      // 30 is 0 and places 31 to 38 are 0xFFFF. A name that fills its parts gets neither.
      std::uint16_t unit = idx < units.size() ? units[idx] : idx == units.size() ? 0 : 0xFFFF;
      store_le16(e + kChars[j], unit);
    }
    if (auto r = write_cached((*slots)[*at + k], e); !r) return std::unexpected(r.error());
  }
  std::uint8_t e[kEntrySize] = {};
  std::copy(choice->raw.begin(), choice->raw.end(), e);
  if (e[0] == 0xE5) e[0] = 0x05;
  e[11] = attributes;
  e[12] = choice->nt_case;
  stamp(e, true);
  store_le16(e + 20, geo_.type == FatType::Fat32 ? first_cluster >> 16 : 0);
  store_le16(e + 26, first_cluster & 0xFFFF);
  // The short entry must directly follow its parts, because entries_of() gives the collected text
  // to the next short entry it meets.
  std::uint64_t off = (*slots)[*at + lfn_count];
  if (auto r = write_cached(off, e); !r) return std::unexpected(r.error());

  Entry entry;
  entry.long_name = choice->needs_long_name ? std::string(name) : std::string();
  entry.raw = choice->raw;
  entry.nt_case = choice->nt_case;
  entry.attributes = attributes;
  entry.first_cluster = first_cluster;
  entry.offset = off;
  return entry;
}

// ---- public operations ----

namespace {
struct SplitPath {
  std::vector<std::string> folders;
  std::string leaf;
};
// A path without parts, such as "/", is an error here, so the root folder cannot be created,
// opened or passed to stat().
IoResult<SplitPath> leaf_of(std::string_view path) {
  auto parts = split_path(path);
  if (parts.empty()) return io_fail(IoErrorKind::InvalidInput, "an empty path");
  SplitPath s;
  s.leaf = parts.back();
  parts.pop_back();
  s.folders = std::move(parts);
  return s;
}

// How many of `want` bytes from `within` bytes into cluster `index` of the chain lie in
// consecutive clusters, so that they can be moved in one transfer.
std::size_t contiguous_run(const std::vector<std::uint32_t>& clusters, std::size_t index,
                           std::uint32_t within, std::size_t want, std::uint32_t cs) {
  // With clusters 7, 8, 9, 20 of 4096 bytes, index 0, within 1000 and want 15000, n grows from
  // 3096 to 7192 and 11288. Cluster 20 does not follow 9, so the run stops there, and the other
  // 3712 bytes are left for the next call.
  std::size_t n = std::min<std::size_t>(want, cs - within);
  while (n < want && (within + n) % cs == 0 && index + (within + n) / cs < clusters.size() &&
         clusters[index + (within + n) / cs] == clusters[index] + (within + n) / cs) {
    n = std::min<std::size_t>(want, n + cs);
  }
  return n;
}

// Walks `length` bytes of a file from `position` over its clusters in one transfer per run of
// consecutive clusters: `move(cluster, within, done, n)` moves the n bytes that lie `within`
// bytes into `cluster`, `done` bytes after `position`.
template <typename Move>
IoResult<void> walk_runs(const std::vector<std::uint32_t>& clusters, std::uint32_t cs,
                         std::uint64_t position, std::size_t length, Move move) {
  // clusters must cover position + length, because clusters[index] is not checked. chain() assures
  // that for existing data, and write_all() extends the list first. The walk stops at the first
  // failure, with earlier runs already moved.
  std::size_t done = 0;
  while (done < length) {
    std::uint64_t pos = position + done;
    std::size_t index = static_cast<std::size_t>(pos / cs);
    std::uint32_t within = static_cast<std::uint32_t>(pos % cs);
    std::size_t n = contiguous_run(clusters, index, within, length - done, cs);
    if (auto r = move(clusters[index], within, done, n); !r) return r;
    done += n;
  }
  return {};
}
}  // namespace

IoResult<File> FileSystem::create_file(std::string_view path) {
  // An existing file is opened with its contents kept, so a caller that wants to replace them must
  // truncate, as write_file() does. A new entry starts without clusters and stays in the cache
  // until the next flush; File::close() fills in its cluster and size after a write.
  if (auto t = trim_cache(); !t) return std::unexpected(t.error());
  auto split = leaf_of(path);
  if (!split) return std::unexpected(split.error());
  auto dir = walk_to_dir(split->folders, path);
  if (!dir) return std::unexpected(dir.error());
  auto found = find(*dir, split->leaf);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    if ((*found)->is_dir()) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("\"{}\" is a folder", split->leaf));
    }
    return File(*this, (*found)->offset, (*found)->first_cluster, (*found)->size, (*found)->name());
  }
  auto entry = add_entry(*dir, split->leaf, kAttrArchive, 0);
  if (!entry) return std::unexpected(entry.error());
  return File(*this, entry->offset, 0, 0, std::string(split->leaf));
}

IoResult<File> FileSystem::open_file(std::string_view path) {
  if (auto t = trim_cache(); !t) return std::unexpected(t.error());
  auto split = leaf_of(path);
  if (!split) return std::unexpected(split.error());
  auto dir = walk_to_dir(split->folders, path);
  if (!dir) return std::unexpected(dir.error());
  auto found = find(*dir, split->leaf);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return io_fail(IoErrorKind::NotFound, fmt::format("file \"{}\" not found", split->leaf));
  if ((*found)->is_dir()) {
    return io_fail(IoErrorKind::InvalidInput, fmt::format("\"{}\" is a folder", split->leaf));
  }
  return File(*this, (*found)->offset, (*found)->first_cluster, (*found)->size, (*found)->name());
}

IoResult<void> FileSystem::create_dir(std::string_view path) {
  if (auto t = trim_cache(); !t) return t;
  auto split = leaf_of(path);
  if (!split) return std::unexpected(split.error());
  auto parent = walk_to_dir(split->folders, path);
  if (!parent) return std::unexpected(parent.error());
  auto found = find(*parent, split->leaf);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    // A folder that exists already counts as success, so the call can be repeated.
    if ((*found)->is_dir()) return {};
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("a file named \"{}\" is in the way", split->leaf));
  }
  // Checked before a cluster is allocated, so that a bad name changes nothing.
  if (!valid_long_name(split->leaf)) {
    return io_fail(IoErrorKind::InvalidInput, fmt::format("invalid name \"{}\"", split->leaf));
  }

  auto cluster = allocate(std::nullopt);
  if (!cluster) return std::unexpected(cluster.error());
  // Covers the whole cluster: zeros after the two dot entries keep old bytes from being read as
  // entries. The block is written before add_entry() makes the parent point to it.
  std::vector<std::uint8_t> block(geo_.cluster_size, 0);
  auto dot = [&](std::uint8_t* e, std::string_view name, std::uint32_t first) {
    std::memset(e, ' ', 11);
    std::memcpy(e, name.data(), name.size());
    e[11] = kAttrDir;
    stamp(e, true);
    store_le16(e + 20, geo_.type == FatType::Fat32 ? first >> 16 : 0);
    store_le16(e + 26, first & 0xFFFF);
  };
  dot(block.data(), ".", *cluster);
  // For a parent that is the root, ".." stores 0 even on FAT32, where the root has a cluster
  // number of its own.
  dot(block.data() + kEntrySize, "..", parent->is_root ? 0 : parent->first_cluster);
  if (auto r = write_cached(cluster_offset(*cluster), block); !r) return r;
  auto entry = add_entry(*parent, split->leaf, kAttrDir, *cluster);
  if (!entry) {
    // Give the cluster back so a failed create leaves the FAT as it was.
    if (fat_set(*cluster, 0) && free_count_) ++*free_count_;
    return std::unexpected(entry.error());
  }
  // Unlike create_file(), this sends the FAT, the new cluster and the parent's entry to the stream
  // before it returns.
  return flush();
}

IoResult<std::vector<EntryInfo>> FileSystem::list_dir(std::string_view path) {
  if (auto t = trim_cache(); !t) return std::unexpected(t.error());
  // Uses split_path and not leaf_of, so an empty path or "/" lists the root.
  auto dir = walk_to_dir(split_path(path), path);
  if (!dir) return std::unexpected(dir.error());
  auto entries = entries_of(*dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<EntryInfo> out;
  for (const Entry& e : *entries) out.push_back(e.info());
  return out;
}

IoResult<std::optional<EntryInfo>> FileSystem::stat(std::string_view path) {
  auto split = leaf_of(path);
  if (!split) return std::unexpected(split.error());
  auto dir = walk_to_dir(split->folders, path);
  if (!dir) {
    // If a folder on the way is missing, the entry does not exist either, which is an empty result
    // and no error. A file in the place of a folder is still reported as an error.
    if (dir.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(dir.error());
  }
  auto found = find(*dir, split->leaf);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return (*found)->info();
}

IoResult<std::vector<std::uint8_t>> FileSystem::read_file(std::string_view path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  auto data = file->read_to_end();
  if (!data) return data;
  if (auto c = file->close(); !c) return std::unexpected(c.error());
  return data;
}

IoResult<void> FileSystem::write_file(std::string_view path,
                                      std::span<const std::uint8_t> contents) {
  auto file = create_file(path);
  if (!file) return std::unexpected(file.error());
  // Frees what an existing file held; otherwise shorter contents would leave the old tail in
  // place.
  if (auto t = file->truncate(); !t) return t;
  if (auto w = file->write_all(contents); !w) return w;
  return file->close();
}

// ---- files ----

File::File(FileSystem& fs, std::uint64_t entry_offset, std::uint32_t first_cluster,
           std::uint32_t size, std::string name)
    : fs_(&fs),
      entry_offset_(entry_offset),
      first_cluster_(first_cluster),
      size_(size),
      name_("file \"" + name + "\"") {}

File::File(File&& o) noexcept
    : fs_(o.fs_),
      entry_offset_(o.entry_offset_),
      first_cluster_(o.first_cluster_),
      size_(o.size_),
      position_(o.position_),
      name_(std::move(o.name_)),
      changed_(o.changed_),
      closed_(o.closed_) {
  // Only the object moved to may write the folder entry, so the source must look closed to its
  // destructor.
  o.closed_ = true;
}

File::~File() {
  // An error is lost here, so callers that care use close(). The FileSystem must still exist at
  // this point, since close() works through fs_.
  if (!closed_) (void)close();
}

std::uint64_t File::seek_to(std::uint64_t position) {
  // Limiting the position to the size means that a write cannot leave a gap and that size_ -
  // position_ in read_to_end() does not go below zero.
  position_ = std::min<std::uint64_t>(position, size_);
  return position_;
}

IoResult<std::vector<std::uint32_t>> File::chain() {
  // Reads the chain anew from the FAT and checks that it covers the size: 10000 bytes in clusters
  // of 4096 need 3. A longer chain is accepted, and write_all() uses its spare clusters before it
  // takes new ones.
  auto chain = fs_->chain_of(first_cluster_, name_);
  if (!chain) return chain;
  std::uint64_t needed =
      (static_cast<std::uint64_t>(size_) + fs_->geo_.cluster_size - 1) / fs_->geo_.cluster_size;
  if (chain->size() < needed) {
    return bad_data(
        fmt::format("the cluster chain of {} is shorter than its size of {} bytes", name_, size_));
  }
  return chain;
}

IoResult<void> File::cut_chain(const std::vector<std::uint32_t>& clusters, std::size_t keep) {
  // keep must be below the number of clusters. The tail is freed first, while the FAT still links
  // it, and then the last cluster kept becomes the end. With none kept there is no cluster to
  // mark, and the file has first cluster 0.
  if (auto r = fs_->free_chain_from(clusters[keep]); !r) return r;
  if (keep == 0) {
    first_cluster_ = 0;
    return {};
  }
  return fs_->fat_set(clusters[keep - 1], fs_->end_of_chain());
}

IoResult<void> File::truncate() {
  // At the end of the file there is nothing to cut, except when an empty file still owns clusters;
  // at position 0 these are freed too.
  if (position_ >= size_ && !(position_ == 0 && first_cluster_ != 0)) {
    return {};
  }
  auto clusters = chain();
  if (!clusters) return std::unexpected(clusters.error());
  const std::uint32_t cs = fs_->geo_.cluster_size;
  // Counts the clusters that hold bytes to keep, rounded up: position 5000 with clusters of 4096
  // keeps 2, position 0 keeps none.
  std::size_t keep = static_cast<std::size_t>((position_ + cs - 1) / cs);
  if (keep < clusters->size()) {
    if (auto r = cut_chain(*clusters, keep); !r) return r;
  }
  size_ = static_cast<std::uint32_t>(position_);
  changed_ = true;
  return {};
}

IoResult<void> File::write_all(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // The size field of a folder entry has 32 bits, so the largest file is one byte short of 4 GiB.
  if (position_ + data.size() > 0xFFFFFFFFull) {
    return io_fail(IoErrorKind::StorageFull, "a FAT file cannot exceed 4 GiB");
  }
  auto clusters = chain();
  if (!clusters) return std::unexpected(clusters.error());
  const std::uint32_t cs = fs_->geo_.cluster_size;
  std::uint64_t end = position_ + data.size();
  const std::size_t had = clusters->size();
  // The chain is extended for the whole write before any data goes out, so a full file system
  // shows up before old contents are overwritten.
  while (static_cast<std::uint64_t>(clusters->size()) * cs < end) {
    std::optional<std::uint32_t> after;
    if (!clusters->empty()) after = clusters->back();
    auto c = fs_->allocate(after);
    if (!c) {
      // Give back what this write took, so the chain still matches the size.
      if (clusters->size() > had) {
        if (auto r = cut_chain(*clusters, had); !r) return r;
      }
      return std::unexpected(c.error());
    }
    // The first cluster has no predecessor in the FAT to link it, so its number is kept here and
    // goes into the folder entry on close.
    if (clusters->empty()) first_cluster_ = *c;
    clusters->push_back(*c);
    changed_ = true;
  }
  auto written = walk_runs(
      *clusters, cs, position_, data.size(),
      [&](std::uint32_t cluster, std::uint32_t within, std::size_t done, std::size_t n) {
        return fs_->write_bytes(fs_->cluster_offset(cluster) + within, data.subspan(done, n));
      });
  // position_ and size_ still have their old values here, so the size does not cover bytes from a
  // failed write. Clusters added for it stay in the chain, which chain() allows.
  if (!written) return with_context("write " + name_, written.error());
  position_ = end;
  if (end > size_) size_ = static_cast<std::uint32_t>(end);
  changed_ = true;
  return {};
}

IoResult<std::vector<std::uint8_t>> File::read_to_end() {
  // Reads from the current position and not from the start, so a second call gives an empty
  // vector. The position moves only when the whole read succeeds.
  auto clusters = chain();
  if (!clusters) return std::unexpected(clusters.error());
  const std::uint32_t cs = fs_->geo_.cluster_size;
  std::vector<std::uint8_t> out(size_ - position_);
  auto read =
      walk_runs(*clusters, cs, position_, out.size(),
                [&](std::uint32_t cluster, std::uint32_t within, std::size_t done, std::size_t n) {
                  return fs_->read_bytes(fs_->cluster_offset(cluster) + within,
                                         std::span(out).subspan(done, n));
                });
  if (!read) return with_context("read " + name_, read.error());
  position_ += out.size();
  return out;
}

IoResult<void> File::close() {
  if (closed_) return {};
  closed_ = true;
  if (!changed_) return {};
  std::uint8_t e[kEntrySize];
  // The entry is read back and changed in place, which keeps its name and creation time. File data
  // went straight to the stream in write_all(), so it is already written when this flush sends out
  // the FAT and the entry that lead to it.
  if (auto r = fs_->read_cached(entry_offset_, e); !r) return r;
  e[11] |= kAttrArchive;
  fs_->stamp(e, false);
  if (fs_->geo_.type == FatType::Fat32) store_le16(e + 20, first_cluster_ >> 16);
  store_le16(e + 26, first_cluster_ & 0xFFFF);
  store_le32(e + 28, size_);
  if (auto r = fs_->write_cached(entry_offset_, e); !r) return r;
  return fs_->flush();
}

}  // namespace vexmora::fat
