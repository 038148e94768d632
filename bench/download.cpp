// bench_download FOLDER URL CHECKSUM_URL [fresh|resume|cached]: one download into FOLDER the way
// download_image runs it (progress callback, cancel flag polled, SHA-256 while downloading,
// verified at the end). Exits 1 unless the call succeeded the way asked: "fresh" (the default)
// fetched every byte, "resume" continued after a ".part" marker, "cached" was a cache hit.
// Prints the nanoseconds the call took, without the start of the process. download.sh times it
// against curl.
// bench_download --hash FILE: the nanoseconds one core takes to hash FILE's bytes, read into
// memory first: the least a download that hashes every byte can take.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vexmora/base/sha256.hpp"
#include "vexmora/flasher-ops/images/download.hpp"

namespace {

long long nanoseconds_since(std::chrono::steady_clock::time_point started) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
}

int hash_floor(const char* path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::vector<char> bytes(ec ? 0 : size);
  std::ifstream in(path, std::ios::binary);
  if (bytes.empty() || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  vexmora::Sha256 sha;
  // The download's own block size.
  for (std::size_t at = 0; at < bytes.size(); at += 1 << 20)
    sha.update(std::span<const char>(bytes).subspan(
        at, std::min<std::size_t>(1 << 20, bytes.size() - at)));
  (void)sha.finish();
  std::printf("%lld\n", nanoseconds_since(started));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hash") return hash_floor(argv[2]);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER URL CHECKSUM_URL [fresh|resume|cached]\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argc == 5 ? argv[4] : "fresh";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  vexmora::DownloadStats stats;
  std::uint64_t reports = 0;
  auto started = std::chrono::steady_clock::now();
  auto r = vexmora::download_file(
      argv[1], argv[2], argv[3], [&](const vexmora::DownloadProgress&) { ++reports; }, cancel,
      stats);
  std::printf("%lld\n", nanoseconds_since(started));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  bool as_asked = mode == "cached"   ? r->cached
                  : mode == "resume" ? !r->cached && stats.resumed_bytes > 0 && stats.restarts == 0
                                     : !r->cached && reports > 0 && stats.resumed_bytes == 0;
  if (!as_asked) std::fprintf(stderr, "not a %.*s download\n", int(mode.size()), mode.data());
  return as_asked ? 0 : 1;
}
