#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "card_fixtures.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora::test {

inline std::string trimmed(std::string s) {
  return std::string(trim_end(s, " \r\n"));
}

// A loop device over a file, detached when it goes (as root).
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& backing, const std::string& options = "") {
    auto r = run(tool("losetup") + " -f --show " + options + " " + q(backing));
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status == 0) path_ = trimmed(r.output);
  }
  ~LoopDevice() {
    if (!path_.empty()) run(tool("losetup") + " -d " + path_);
  }
  LoopDevice(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A FAT file system at an offset of a file or block device, read with mtools and fsck.fat.
struct FatAt {
  std::string path;  // image file or /dev/loopN
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::string mtools() const { return q(path) + fmt::format("@@{}", offset); }

  // The file's bytes through mcopy, or none when mtools cannot read it.
  std::optional<std::vector<std::uint8_t>> file(const std::string& name) const {
    TempDir out;
    auto r = run("mcopy -n -i " + mtools() + " '::" + name + "' " + q(out / "f"));
    if (r.status != 0) return std::nullopt;
    return read_bytes(out / "f");
  }
  std::optional<std::string> text(const std::string& name) const {
    auto f = file(name);
    if (!f) return std::nullopt;
    return std::string(f->begin(), f->end());
  }

  // fsck.fat -n on a copy of the file system's bytes (it has no offset option); a copy, not a
  // loop device windowed onto them, needs no root.
  Run fsck() const {
    TempDir out;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream copy(out / "fs.img", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t left = length; left > 0 && in;) {
      auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
      in.read(block.data(), n);
      copy.write(block.data(), in.gcount());
      left -= static_cast<std::uint64_t>(in.gcount());
    }
    copy.close();
    if (std::filesystem::file_size(out / "fs.img") != length) return {-1, "could not copy " + path};
    return run(tool("fsck.fat") + " -n " + q(out / "fs.img"));
  }
};

struct BootImageSpec {
  std::uint64_t boot_start_sector = 2048;
  std::uint64_t boot_mib = 40;  // FAT32 with 512-byte clusters needs at least ~33 MiB
  int fat_bits = 32;
  std::string mkfs_options = "-s 1";
  std::optional<std::string> cmdline;  // cmdline.txt when set
  std::uint64_t rootfs_mib = 4;        // a Linux partition after the boot one, patterned
};

// An image made by sfdisk and mkfs.vfat: an MBR with a FAT boot partition (type 0x0C) and a
// Linux partition filled with a pattern, so that bytes outside the boot partition can be compared.
class BootImage {
 public:
  explicit BootImage(const BootImageSpec& spec = {}) : path_(dir_ / "image.img") { make(spec); }

  // False when a tool failed making it (the test was told why): the test stops there.
  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  const FatAt& boot() const { return boot_; }
  std::vector<std::uint8_t> bytes_now() const { return read_bytes(path_); }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  void make(const BootImageSpec& spec) {
    const std::uint64_t boot_sectors = spec.boot_mib * 2048;
    const std::uint64_t root_start = (spec.boot_start_sector + boot_sectors + 2047) / 2048 * 2048;
    const std::uint64_t root_sectors = spec.rootfs_mib * 2048;
    size_ = (root_start + root_sectors) * 512;
    boot_ = {path_.string(), spec.boot_start_sector * 512, boot_sectors * 512};

    write_bytes(path_, std::vector<std::uint8_t>(size_, 0));
    auto r = run(fmt::format(
        "printf 'label: dos\\nstart={},size={},type=c\\nstart={},size={},type=83\\n' | "
        "{} -q {}",
        spec.boot_start_sector, boot_sectors, root_start, root_sectors, tool("sfdisk"), q(path_)));
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(fmt::format("{} -F {} {} --offset {} {} {}", tool("mkfs.vfat"), spec.fat_bits,
                        spec.mkfs_options, spec.boot_start_sector, q(path_), boot_sectors / 2));
    ASSERT_EQ(r.status, 0) << r.output;
    if (spec.cmdline) {
      write_bytes(dir_ / "cmdline.txt", bytes(*spec.cmdline));
      r = run("mcopy -i " + boot_.mtools() + " " + q(dir_ / "cmdline.txt") + " ::cmdline.txt");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    auto fill = pattern(root_sectors * 512, 99);
    f.seekp(static_cast<std::streamoff>(root_start * 512));
    f.write(reinterpret_cast<const char*>(fill.data()), static_cast<std::streamsize>(fill.size()));
    ok_ = true;
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  FatAt boot_;
  bool ok_ = false;
};

// A tiny arm64 vexmorad package built by dpkg-deb; payload bytes make it about that large.
inline std::filesystem::path build_vexmorad_deb(const std::filesystem::path& dir,
                                                const std::string& version,
                                                std::size_t payload_bytes = 20000,
                                                const std::string& arch = "arm64",
                                                const std::string& package = "vexmorad") {
  auto root = dir / fmt::format("{}-{}-{}", package, version, arch);
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/lib/vexmorad");
  std::ofstream(root / "DEBIAN/control")
      << "Package: " << package << "\nVersion: " << version << "\nArchitecture: " << arch
      << "\nMaintainer: Vexmora Tests <tests@example.invalid>\nDescription: device daemon\n";
  write_bytes(root / "usr/lib/vexmorad/payload",
              pattern(payload_bytes, static_cast<std::uint32_t>(payload_bytes)));
  auto deb = dir / fmt::format("{}_{}_{}.deb", package, version, arch);
  auto r = run("dpkg-deb -Znone --root-owner-group --build " + q(root) + " " + q(deb));
  EXPECT_EQ(r.status, 0) << r.output;
  std::filesystem::remove_all(root);
  return deb;
}

}  // namespace vexmora::test
