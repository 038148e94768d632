#pragma once

// Real peers of the flash job's tests: a package repository made by dpkg-deb and
// dpkg-scanpackages served on 127.0.0.1, and a stand-in for the elevated helper.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexmora/base/text.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loop_device.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora::test::flash_jobs {

namespace fs = std::filesystem;
using test::files::LoopDevice;
using test::files::read_text;

inline int sh(const std::string& command) {
  return std::system(command.c_str());
}

using test::shell::output_of;

// A Debian-style repository with one arm64 vexmorad package in the suite, served from a folder.
class PackageRepository {
 public:
  PackageRepository(const fs::path& root, const std::string& version,
                    const std::string& suite = "stable")
      : root_(root) {
    fs::path pkg = root_ / "build";
    fs::create_directories(pkg / "DEBIAN");
    fs::create_directories(pkg / "usr/bin");
    std::ofstream(pkg / "usr/bin/vexmorad") << "#!/bin/sh\necho vexmorad\n";
    std::ofstream(pkg / "DEBIAN/control")
        << "Package: vexmorad\nVersion: " << version
        << "\nArchitecture: arm64\nMaintainer: Test <t@example.invalid>\nDescription: daemon\n";
    fs::create_directories(root_ / "pool/main");
    fs::create_directories(root_ / fmt::format("dists/{}/main/binary-arm64", suite));
    deb_ = root_ / "pool/main" / fmt::format("vexmorad_{}_arm64.deb", version);
    EXPECT_EQ(sh(fmt::format("dpkg-deb --root-owner-group -b '{}' '{}' >/dev/null", pkg.string(),
                             deb_.string())),
              0);
    EXPECT_EQ(sh(fmt::format("cd '{}' && dpkg-scanpackages --arch arm64 pool /dev/null 2>/dev/null "
                             "> dists/{}/main/binary-arm64/Packages",
                             root_.string(), suite)),
              0);
    fs::remove_all(pkg);
    for (const char* method : {"GET", "HEAD"})
      server_.route_prefix(method, "/vexmorad/", [this](const test::loopback::Request& req) {
        return test::loopback::serve_directory(req, root_, "/vexmorad/");
      });
  }
  std::string base() const { return server_.url("/vexmorad"); }
  const fs::path& deb() const { return deb_; }
  // The paths asked for, each noted before its answer goes out.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(percent_decode(r.path));
    return paths;
  }

 private:
  fs::path root_;
  fs::path deb_;
  test::loopback::LoopbackHttpServer server_;
};

// Starts the real executable in helper mode, as the launch does and with what the launch gives
// it. Before that it notes that it ran and keeps a copy of the provisioning file (the helper
// deletes it); a file "exit" beside it makes it end at once with that status instead.
inline std::string helper_wrapper(const fs::path& executable) {
  return fmt::format(R"sh(#!/bin/sh
rec="$(dirname "$0")"
: > "$rec/started"
prev=""
for a in "$@"; do
  [ "$prev" = --provision-file ] && cp "$a" "$rec/provision"
  prev="$a"
done
[ -f "$rec/exit" ] && exit "$(cat "$rec/exit")"
exec '{}' "$@" >/dev/null
)sh",
                     executable.string());
}

// An MBR image of total_mib MiB: a 16 MiB FAT16 boot partition from 1 MiB holding hello.txt,
// and half a MiB of random bytes after it (little, so that xz packs the image in a moment).
inline fs::path boot_image(const fs::path& path, int total_mib) {
  EXPECT_EQ(
      sh(fmt::format("head -c {} /dev/zero > '{}' && dd if=/dev/urandom of='{}' bs=512K seek=35 "
                     "count=1 conv=notrunc status=none && printf 'label: dos\\nstart=2048,"
                     "size=32768,type=c\\n' | {} -q '{}' && {} -F 16 --offset "
                     "2048 '{}' 16384 >/dev/null 2>&1",
                     total_mib << 20, path.string(), path.string(), tools::find("sfdisk"),
                     path.string(), tools::find("mkfs.vfat"), path.string())),
      0);
  fs::path hello = path.parent_path() / "hello.txt";
  std::ofstream(hello) << "hello card\n";
  EXPECT_EQ(sh(fmt::format("MTOOLS_SKIP_CHECK=1 mcopy -i '{}@@1048576' '{}' ::hello.txt",
                           path.string(), hello.string())),
            0);
  fs::remove(hello);
  return path;
}

inline constexpr std::uint64_t kBootOffset = 1 << 20;
inline constexpr std::uint64_t kBootEnd = 17 << 20;

}  // namespace vexmora::test::flash_jobs
