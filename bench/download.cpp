// bench_download FOLDER URL CHECKSUM_URL: one fresh download into FOLDER the way download_image
// runs it (progress callback, cancel flag polled, SHA-256 while downloading, verified at the end).
// download.sh times it against curl.
#include <atomic>
#include <cstdio>
#include <memory>

#include "vexmora/flasher-ops/images/download.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER URL CHECKSUM_URL\n", argv[0]);
    return 2;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  vexmora::DownloadStats stats;
  std::uint64_t reports = 0;
  auto r = vexmora::download_file(
      argv[1], argv[2], argv[3], [&](const vexmora::DownloadProgress&) { ++reports; }, cancel,
      stats);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return r->cached || reports == 0 ? 1 : 0;
}
