// bench_engine IMAGE DRIVE VERIFY(0|1) [IN_FLIGHT]: writes IMAGE onto DRIVE (a whole disk or,
// with the loop switch on, a loop device) through the engine with direct I/O, IN_FLIGHT transfers
// at a time (default: the engine's own), and prints the seconds the pipeline took. engine.sh
// times the whole process against its baselines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_internal.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/platform/drives.hpp"

int main(int argc, char** argv) {
  using namespace vexmora;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s IMAGE DRIVE VERIFY(0|1) [IN_FLIGHT]\n", argv[0]);
    return 2;
  }
  EngineTuning tuning;
  if (argc == 5) tuning.in_flight = static_cast<unsigned>(std::max(1, std::atoi(argv[4])));
  auto image = FileImageSource::open(argv[1]);
  if (!image) {
    std::fprintf(stderr, "open image: %s\n", image.error().text.c_str());
    return 1;
  }
  auto length = (*image)->length();
  if (!length) {
    std::fprintf(stderr, "image length: %s\n", length.error().text.c_str());
    return 1;
  }
  auto drive = open_physical_drive(argv[2]);
  if (!drive) {
    std::fprintf(stderr, "%s\n", drive.error().c_str());
    return 1;
  }
  ProvisionConfig config;  // yields no boot files: the device sees only the image
  FlashOptions options{*length, std::string(argv[3]) == "1"};
  auto start = std::chrono::steady_clock::now();
  auto r = flash_to_device(**drive, **image, options, config, nullptr, tuning);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
