// bench_download FOLDER URL CHECKSUM_URL [fresh|resume|cached]: one download into FOLDER the way
// download_image runs it (progress callback, cancel flag polled, SHA-256 while downloading,
// verified at the end). Exits 1 unless the call succeeded the way asked: "fresh" (the default)
// fetched every byte, "resume" continued after a ".part" marker, "cached" was a cache hit.
// Prints the nanoseconds the call took, without the start of the process. download.sh times it
// against curl.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "vexmora/flasher-ops/images/download.hpp"

int main(int argc, char** argv) {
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
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()));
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
