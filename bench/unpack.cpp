// bench_unpack SOURCE TARGET GZIP(0|1): unpacks SOURCE into TARGET the way a flash job does (1 MiB
// pieces, progress at most every 100 ms, stop flag polled). unpack.sh times it against xz and
// gzip.
#include <atomic>
#include <cstdio>
#include <string>

#include "vexmora/flasher-ops/jobs/unpacking.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET GZIP(0|1)\n", argv[0]);
    return 2;
  }
  std::atomic<bool> stop{false};
  std::uint64_t reports = 0;
  auto r = vexmora::unpack_image_file(argv[1], argv[2], std::string(argv[3]) == "1", stop,
                                      [&](std::uint64_t, bool) { ++reports; });
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return reports > 0 ? 0 : 1;
}
