#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/flasher-core/card_device.hpp"

// A FAT12/16/32 file system on any seekable byte range (a window over a card, the block cache, a
// file). It reads and writes what the card writer needs: folders and files by path, created or
// replaced. It never deletes, renames or formats, and never touches bytes outside the file system
// that the boot sector describes.
namespace vexmora::fat {

enum class FatType : std::uint8_t { Fat12, Fat16, Fat32 };
std::string_view fat_type_name(FatType type);  // "FAT12", "FAT16", "FAT32"

struct Options {
  // Time stamped on new and changed entries; the current local time when empty.
  std::function<std::tm()> clock;
  // Access dates are left alone unless asked.
  bool update_accessed = false;
};

struct EntryInfo {
  std::string name;        // the long name when there is one, else the short name as shown
  std::string short_name;  // the 8.3 name as shown, e.g. "README~1.TXT" or "cmdline.txt"
  bool is_dir = false;
  std::uint32_t size = 0;
  std::uint32_t first_cluster = 0;
};

class FileSystem;

// An open file. Close it (or let it go) before its file system.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  std::uint32_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  // Positions past the end are clamped to the size.
  std::uint64_t seek_to(std::uint64_t position);

  // Cuts the file at its position and frees the clusters past it.
  [[nodiscard]] IoResult<void> truncate();
  // Writes all of data at the position, growing the file as needed.
  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> data);
  // From the position to the end.
  [[nodiscard]] IoResult<std::vector<std::uint8_t>> read_to_end();
  // Writes the directory entry (size, first cluster, time) and flushes the file system.
  [[nodiscard]] IoResult<void> close();

 private:
  friend class FileSystem;
  File(FileSystem& fs, std::uint64_t entry_offset, std::uint32_t first_cluster, std::uint32_t size,
       std::string name);
  [[nodiscard]] IoResult<std::vector<std::uint32_t>> chain();
  // Frees the clusters of the chain from index `keep` on and ends the chain before them.
  [[nodiscard]] IoResult<void> cut_chain(const std::vector<std::uint32_t>& clusters,
                                         std::size_t keep);

  FileSystem* fs_;
  std::uint64_t entry_offset_;
  std::uint32_t first_cluster_;
  std::uint32_t size_;
  std::uint64_t position_ = 0;
  std::string name_;
  bool changed_ = false;
  bool closed_ = false;
};

class FileSystem {
 public:
  // Reads and checks the boot sector. The stream must stay valid and unused by others while the
  // file system is open.
  [[nodiscard]] static IoResult<std::unique_ptr<FileSystem>> open(ByteStream& stream,
                                                                  Options options = {});
  ~FileSystem();  // closes, ignoring failures
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  FatType fat_type() const { return geo_.type; }
  std::uint32_t cluster_size() const { return geo_.cluster_size; }
  std::uint32_t cluster_count() const { return geo_.cluster_count; }
  // Counted by scanning the FAT once, then kept up to date.
  [[nodiscard]] IoResult<std::uint32_t> free_clusters();
  // Byte offset in the file system of a data cluster (as in EntryInfo::first_cluster); none for
  // a number outside the data area.
  std::optional<std::uint64_t> cluster_start(std::uint32_t cluster) const;

  // Paths are relative to the root, "/"-separated; names compare case-insensitively.
  // Opens an existing file as it is, or creates an empty one; its folder must exist.
  [[nodiscard]] IoResult<File> create_file(std::string_view path);
  IoResult<File> open_file(std::string_view path);
  // Creates the folder, or reuses an existing one; its parent must exist.
  [[nodiscard]] IoResult<void> create_dir(std::string_view path);
  IoResult<std::vector<EntryInfo>> list_dir(std::string_view path);
  [[nodiscard]] IoResult<std::optional<EntryInfo>> stat(std::string_view path);

  // Whole-file helpers over the above.
  [[nodiscard]] IoResult<std::vector<std::uint8_t>> read_file(std::string_view path);
  // Create-or-open, truncate, write, close.
  [[nodiscard]] IoResult<void> write_file(std::string_view path,
                                          std::span<const std::uint8_t> contents);

  // Writes cached sectors to every FAT copy and the directories.
  [[nodiscard]] IoResult<void> flush();
  // Flushes, writes the free-cluster count to FSInfo (FAT32) and flushes the stream.
  [[nodiscard]] IoResult<void> close();

  struct Geometry {
    FatType type = FatType::Fat12;
    std::uint32_t bytes_per_sector = 512;
    std::uint32_t sectors_per_cluster = 1;
    std::uint32_t cluster_size = 512;
    std::uint32_t reserved_sectors = 1;
    std::uint32_t fat_count = 2;
    std::uint32_t fat_sectors = 0;
    std::uint32_t root_entries = 0;  // fixed root (FAT12/16)
    std::uint32_t root_dir_sectors = 0;
    std::uint32_t root_cluster = 0;  // FAT32
    std::uint32_t fsinfo_sector = 0;
    std::uint64_t total_sectors = 0;
    std::uint64_t first_data_sector = 0;
    std::uint32_t cluster_count = 0;
    std::optional<std::uint32_t> active_fat;  // when mirroring is off (FAT32)
  };
  const Geometry& geometry() const { return geo_; }

 private:
  friend class File;
  struct Dir;
  struct Entry;
  struct Sector {
    std::vector<std::uint8_t> data;
    bool dirty = false;
  };

  FileSystem(ByteStream& stream, Options options, Geometry geo)
      : stream_(stream), options_(std::move(options)), geo_(geo) {}

  // Sector cache for the FAT and directories.
  [[nodiscard]] IoResult<std::uint8_t*> sector(std::uint64_t index);
  void mark_dirty(std::uint64_t index);
  [[nodiscard]] IoResult<void> trim_cache();
  IoResult<void> read_bytes(std::uint64_t offset, std::span<std::uint8_t> out);
  [[nodiscard]] IoResult<void> write_bytes(std::uint64_t offset,
                                           std::span<const std::uint8_t> data);
  IoResult<void> write_cached(std::uint64_t offset, std::span<const std::uint8_t> data);
  [[nodiscard]] IoResult<void> read_cached(std::uint64_t offset, std::span<std::uint8_t> out);

  // The FAT.
  [[nodiscard]] IoResult<std::uint32_t> fat_get(std::uint32_t cluster);
  IoResult<void> fat_set(std::uint32_t cluster, std::uint32_t value);
  [[nodiscard]] IoResult<std::vector<std::uint32_t>> chain_of(std::uint32_t first,
                                                              std::string_view what);
  IoResult<std::uint32_t> allocate(std::optional<std::uint32_t> after);
  [[nodiscard]] IoResult<void> free_chain_from(std::uint32_t cluster);
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
  std::uint32_t end_of_chain() const;
  bool is_end(std::uint32_t value) const;

  // Directories.
  Dir root_dir();
  [[nodiscard]] IoResult<std::vector<std::uint64_t>> slots_of(const Dir& dir);
  IoResult<std::vector<Entry>> entries_of(const Dir& dir);
  [[nodiscard]] IoResult<Dir> walk_to_dir(std::span<const std::string> components,
                                          std::string_view path);
  IoResult<std::optional<Entry>> find(const Dir& dir, std::string_view name);
  [[nodiscard]] IoResult<Entry> add_entry(const Dir& dir, std::string_view name,
                                          std::uint8_t attributes, std::uint32_t first_cluster);
  [[nodiscard]] IoResult<std::uint64_t> grow_dir(const Dir& dir, std::vector<std::uint64_t>& slots);
  void stamp(std::uint8_t* entry, bool created);

  ByteStream& stream_;
  Options options_;
  Geometry geo_;
  std::map<std::uint64_t, Sector> cache_;
  std::optional<std::uint32_t> free_count_;
  std::uint32_t next_free_ = 2;
  bool fat_changed_ = false;
  bool closed_ = false;
};

}  // namespace vexmora::fat
