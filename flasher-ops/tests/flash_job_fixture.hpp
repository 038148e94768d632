#pragma once

// Real peers of the flash job's tests: a loop device, a package repository made by dpkg-deb and
// dpkg-scanpackages served on 127.0.0.1, and a stand-in for the elevated helper.

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vexmora::testing_support {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int sh(const std::string& command) {
  return std::system(command.c_str());
}

// Output of a shell command, trailing line end dropped.
inline std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A loop device over a fresh backing file, detached when dropped.
class LoopDevice {
 public:
  LoopDevice(const fs::path& backing, std::uint64_t bytes) {
    std::ofstream(backing).close();
    fs::resize_file(backing, bytes);
    path_ = sh_out(fmt::format("losetup -f --show '{}'", backing.string()));
  }
  ~LoopDevice() {
    if (!path_.empty()) sh(fmt::format("losetup -d '{}'", path_));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
    server_.set_mount_point("/vexmorad", root_.string());
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PackageRepository() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/vexmorad", port_); }
  const fs::path& deb() const { return deb_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  fs::path root_;
  fs::path deb_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Stands in for this executable in helper mode. It notes that it ran and keeps its provisioning
// file, then behaves like the helper: reports the device, waits for the ready marker, copies the
// image onto the device, compares it, and reports the package it was given as added. A file
// "exit" beside it makes it end at once with that status.
inline constexpr const char* kStandInHelper = R"sh(#!/bin/sh
rec="$(dirname "$0")"
: > "$rec/started"
while [ $# -gt 0 ]; do
  case "$1" in
    --device) dev="$2" ;;
    --image) img="$2" ;;
    --progress-file) progress="$2" ;;
    --provision-file) provision="$2" ;;
    --image-ready-file) marker="$2" ;;
  esac
  shift
done
cp "$provision" "$rec/provision"
[ -f "$rec/exit" ] && exit "$(cat "$rec/exit")"
line() { printf '%s\n' "$1" >> "$progress"; }
line '{"stage":"device","done":0,"total":0}'
i=0
while [ ! -s "$marker" ]; do
  i=$((i + 1))
  if [ $i -gt 400 ]; then line '{"error":"the image was never ready"}'; exit 1; fi
  sleep 0.05
done
if [ "$(cat "$marker")" != ok ]; then line '{"error":"image preparation aborted"}'; exit 1; fi
size=$(stat -c %s "$img")
line "{\"stage\":\"write\",\"done\":0,\"total\":$size}"
sleep 0.3
dd if="$img" of="$dev" bs=1M conv=fsync status=none || { line '{"error":"write to device failed"}'; exit 1; }
line "{\"stage\":\"write\",\"done\":$size,\"total\":$size}"
sleep 0.3
line "{\"stage\":\"verify\",\"done\":0,\"total\":$size}"
cmp -n "$size" "$img" "$dev" >/dev/null || { line '{"error":"read back from device: mismatch"}'; exit 1; }
sleep 0.3
line "{\"stage\":\"verify\",\"done\":$size,\"total\":$size}"
line '{"stage":"customize","done":0,"total":0}'
sleep 0.2
version=$(base64 -d "$provision" | sed -n 's/.*"vexmorad":{"version":"\([^"]*\)".*/\1/p')
[ -n "$version" ] && line "{\"vexmorad\":{\"added\":\"$version\"}}"
line '{"stage":"done"}'
exit 0
)sh";

}  // namespace vexmora::testing_support
