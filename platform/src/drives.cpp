#include "vexmora/platform/drives.hpp"

#include "vexmora/build_settings.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "drives_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace fs = std::filesystem;
namespace {

// Stacks deeper than this are not followed (they do not occur; it also stops loops).
constexpr int kMaxStackDepth = 16;
// Covers the MBR, a GPT header and its entries at either sector size, and filesystem signatures
// on a disk without a table.
constexpr std::uint64_t kLayoutWipeBytes = 1 << 20;

// A sysfs attribute ends in a line feed, and some device texts are padded with blanks or NULs.
constexpr std::string_view kSysfsPadding{" \t\n\v\f\r\0", 7};

std::optional<std::string> read_text(const fs::path& p) {
  auto text = read_file_text(p);
  if (!text) return std::nullopt;
  return std::string(trim(*text, kSysfsPadding));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// Names compared with runs of digits taken as numbers: sdb < sdaa is not wanted, mmcblk2 <
// mmcblk10 is.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = is_ascii_digit(a[i]);
    bool db = is_ascii_digit(b[j]);
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && is_ascii_digit(a[ei])) ++ei;
      while (ej < b.size() && is_ascii_digit(b[ej])) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// /proc/mounts and /proc/swaps write blanks, tabs, newlines and backslashes as octal escapes.
std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

struct MountEntry {
  std::string source;
  std::string target;
};

std::vector<MountEntry> read_mounts(const fs::path& file) {
  std::vector<MountEntry> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    if (fields >> source >> target) out.push_back({unescape_octal(source), unescape_octal(target)});
  }
  return out;
}

std::vector<std::string> read_swaps(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    if (fields >> name) out.push_back(unescape_octal(name));
  }
  return out;
}

bool valid_disk_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool is_loop_name(std::string_view name) {
  if (!name.starts_with("loop") || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return is_ascii_digit(c); });
}

class Sysfs {
 public:
  explicit Sysfs(const DriveSources& sources) : src_(sources) {}

  // The device's own sysfs folder, for a disk or a partition.
  std::optional<fs::path> device_dir(const std::string& name) const {
    if (!valid_disk_name(name)) return std::nullopt;
    if (auto p = resolved(src_.sysfs / "class" / "block" / name)) return p;
    return resolved(src_.sysfs / "block" / name);
  }

  std::optional<std::string> name_for_devnum(dev_t dev) const {
    auto p = resolved(src_.sysfs / "dev" / "block" / fmt::format("{}:{}", major(dev), minor(dev)));
    if (!p) return std::nullopt;
    return p->filename().string();
  }

  // The kernel name of the block device behind a mount source or swap area.
  std::optional<std::string> name_for_source(const std::string& source) const {
    if (source.starts_with("/dev/")) {
      fs::path node = src_.dev / source.substr(5);
      struct stat st{};
      if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        if (auto n = name_for_devnum(st.st_rdev)) return n;
      }
      // /dev/mapper/<x> and /dev/disk/by-*/<x> are links to the kernel's node.
      if (auto real = resolved(node)) {
        if (device_dir(real->filename().string())) return real->filename().string();
      }
      std::string base = fs::path(source).filename().string();
      if (device_dir(base)) return base;
      if (source.starts_with("/dev/mapper/")) {
        for (const auto& n : dir_names(src_.sysfs / "block")) {
          if (read_text(src_.sysfs / "block" / n / "dm" / "name") == base) return n;
        }
      }
      return std::nullopt;
    }
    // A swap file: the device of the filesystem it lies on.
    struct stat st{};
    if (!source.empty() && source[0] == '/' && ::stat(source.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return name_for_devnum(st.st_dev);
    }
    return std::nullopt;
  }

  // name, the disk it is a partition of, and every device it is stacked on.
  void collect_lower(std::string name, std::set<std::string>& out, bool follow_loop,
                     int depth = 0) const {
    if (depth > kMaxStackDepth) return;
    auto dir = device_dir(name);
    if (!dir) return;
    if (present(*dir / "partition")) {
      dir = dir->parent_path();
      name = dir->filename().string();
    }
    if (!out.insert(name).second) return;
    for (const auto& s : dir_names(*dir / "slaves")) collect_lower(s, out, follow_loop, depth + 1);
    if (follow_loop) {
      if (auto backing = read_text(*dir / "loop" / "backing_file")) {
        struct stat st{};
        if (::stat(backing->c_str(), &st) == 0) {
          if (auto n = name_for_devnum(st.st_dev)) collect_lower(*n, out, follow_loop, depth + 1);
        }
      }
    }
  }

  const DriveSources& sources() const { return src_; }

 private:
  const DriveSources& src_;
};

// A descriptive attribute of the disk's device; virtio and NVMe controllers put bare numeric ids
// ("0x1af4") in "vendor", which name nothing.
std::string device_text(const fs::path& file) {
  std::string s = read_text(file).value_or("");
  if (s.size() > 2 && s.starts_with("0x") &&
      std::all_of(s.begin() + 2, s.end(), [](char c) { return is_ascii_hex_digit(c); })) {
    return "";
  }
  return s;
}

std::string drive_name(const fs::path& device) {
  std::string vendor = device_text(device / "vendor");
  std::string model = device_text(device / "model");
  // MMC and SD cards carry their product name in "name" and have no vendor text.
  if (model.empty()) model = device_text(device / "name");
  std::string name;
  if (!vendor.empty() && !model.empty()) {
    name = vendor + " " + model;
  } else {
    name = vendor.empty() ? model : vendor;
  }
  name = std::string(trim(name, kSysfsPadding));
  return name.empty() ? "Unknown Device" : name;
}

std::string drive_bus(const fs::path& real) {
  bool mmc = false;
  for (const auto& part : real) {
    std::string s = part.string();
    if (s.size() > 3 && s.starts_with("usb") &&
        std::all_of(s.begin() + 3, s.end(), [](char c) { return is_ascii_digit(c); })) {
      return "USB";
    }
    if (s == "mmc_host") mmc = true;
  }
  return mmc ? "SD" : "Other";
}

}  // namespace

std::string_view loop_switch_file() {
  return build::kLoopSwitchFile;
}

bool loop_targets_allowed(const fs::path& switch_file) {
  // Whoever may write the file or its folder could turn the switch on.
  auto root_only = [](const fs::path& p, bool folder) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    return kind && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (!switch_file.is_absolute()) return false;
  return root_only(switch_file.parent_path(), true) && root_only(switch_file, false);
}

std::set<std::string> system_disks(const DriveSources& sources) {
  Sysfs sys(sources);
  std::set<std::string> out;
  for (const auto& m : read_mounts(sources.mounts)) {
    if (m.target != "/" && m.target != "/boot" && m.target != "/boot/efi") continue;
    auto name = sys.name_for_source(m.source);
    if (!name) {
      // "/dev/root" and the like: the device of the mounted filesystem itself.
      struct stat st{};
      if (::stat(m.target.c_str(), &st) == 0) name = sys.name_for_devnum(st.st_dev);
    }
    if (name) sys.collect_lower(*name, out, true);
  }
  for (const auto& swap : read_swaps(sources.swaps)) {
    if (auto name = sys.name_for_source(swap)) sys.collect_lower(*name, out, true);
  }
  return out;
}

std::vector<DriveRecord> enumerate_drives(const DriveSources& sources) {
  bool allow_loop = loop_targets_allowed(sources.loop_switch);
  auto system = system_disks(sources);
  auto names = dir_names(sources.sysfs / "block");
  std::sort(names.begin(), names.end(), natural_less);

  std::vector<DriveRecord> out;
  for (const auto& n : names) {
    if (!valid_disk_name(n)) continue;
    fs::path dir = sources.sysfs / "block" / n;
    auto real = resolved(dir);
    if (!real) continue;
    bool loop = is_loop_name(n);
    bool is_virtual = real->string().find("/devices/virtual/") != std::string::npos;
    if (is_virtual && !(loop && allow_loop && present(dir / "loop" / "backing_file"))) continue;
    if (read_text(dir / "hidden") == "1") continue;

    DriveRecord r;
    r.path = "/dev/" + n;
    r.bus = drive_bus(*real);
    r.name = drive_name(dir / "device");
    if (auto sectors = read_text(dir / "size")) {
      // sysfs counts 512-byte units whatever the sector size.
      auto v = parse_decimal(*sectors, LeadingPlus::allowed);
      if (v && *v <= UINT64_MAX / 512) r.size = *v * 512;
    }
    r.removable = read_text(dir / "removable") == "1" ||
                  (r.bus == "SD" && read_text(dir / "device" / "type") == "SD") ||
                  (loop && allow_loop);
    r.system = system.contains(n);
    if (r.system) r.removable = false;
    out.push_back(std::move(r));
  }
  return out;
}

bool is_offered_drive(const DriveRecord& drive) {
  return drive.removable && !drive.system && drive.size >= 1 && drive.size <= kLargestListedDisk;
}

std::optional<std::string> whole_disk_name(std::string_view path, const fs::path& sysfs) {
  if (!path.starts_with("/dev/")) return std::nullopt;
  std::string name(path.substr(5));
  if (!valid_disk_name(name)) return std::nullopt;
  if (!present(sysfs / "block" / name)) return std::nullopt;
  return name;
}

std::vector<std::string> drive_mount_points(std::string_view disk_name,
                                            const DriveSources& sources) {
  Sysfs sys(sources);
  std::vector<std::string> out;
  for (const auto& m : read_mounts(sources.mounts)) {
    auto name = sys.name_for_source(m.source);
    if (!name) continue;
    std::set<std::string> lower;
    sys.collect_lower(*name, lower, false);
    if (lower.contains(std::string(disk_name))) out.push_back(m.target);
  }
  return out;
}

Result<DriveRecord> check_writable_drive(std::string_view path, const DriveSources& sources) {
  for (auto& d : enumerate_drives(sources)) {
    if (d.path == path && is_offered_drive(d)) return d;
  }
  return fail(fmt::format("Target disk {} is not a valid removable device", path));
}

Result<std::unique_ptr<DriveFile>> open_physical_drive(std::string_view path,
                                                       const DriveSources& sources) {
  auto name = whole_disk_name(path, sources.sysfs);
  if (!name) return fail(fmt::format("Invalid physical drive id: {}", path));
  auto record = check_writable_drive(path, sources);
  if (!record) return fail(record.error());

  // Innermost mounts go first so that the ones below them can follow. A mount that stays
  // busy makes the exclusive open below fail.
  auto mounts = drive_mount_points(*name, sources);
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    ::umount2(it->c_str(), UMOUNT_NOFOLLOW);
  }

  fs::path node = sources.dev / *name;
  UniqueFd fd(::open(node.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == EACCES || err == EPERM) {
      return fail(fmt::format("Failed to open {} for read/write (is the app elevated?)", path));
    }
    return fail(fmt::format("Failed to open {} for read/write: {}", path, os_error_text(err)));
  }
  // The node opened must be the disk that was checked, not something that took its name since.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      read_text(sources.sysfs / "block" / *name / "dev") !=
          fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev))) {
    return fail(fmt::format("Target disk {} is not a valid removable device", path));
  }
  std::uint64_t size = 0;
  if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
    return fail(fmt::format("Failed to query the size of {}", path));
  }
  // The drive owns the descriptor from here; this still asks the kernel to reread its table.
  const int held = fd.release();
  auto drive = std::make_unique<DriveFile>(held, std::string(path), size);

  // Clear the layout so that nothing on the card is mounted again while it is written. Failures
  // are left to the writes that follow.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(size, kLayoutWipeBytes)), 0);
  if (!zeros.empty()) {
    if (drive->seek(SeekOrigin::Start, 0)) (void)drive->write_all(zeros);
    std::uint64_t tail = size - zeros.size();
    if (drive->seek(SeekOrigin::Start, static_cast<std::int64_t>(tail))) {
      (void)drive->write_all(zeros);
    }
    (void)drive->sync();
  }
  ::ioctl(held, BLKRRPART);
  (void)drive->seek(SeekOrigin::Start, 0);
  return drive;
}

}  // namespace vexmora
