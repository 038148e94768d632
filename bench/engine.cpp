// bench_engine IMAGE DRIVE VERIFY(0|1) [IN_FLIGHT]: writes IMAGE onto DRIVE (a whole disk or,
// with the loop switch on, a loop device) through the engine with direct I/O, IN_FLIGHT transfers
// at a time (default: the engine's own), and prints the seconds the pipeline took. engine.sh
// times the whole process against its baselines.
// bench_engine --floor DRIVE MIB IN_FLIGHT: what the device itself takes: MIB direct 1 MiB writes
// of one buffer, IN_FLIGHT at a time, then one sync; nothing read, nothing hashed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/platform/drives.hpp"

namespace {

int device_floor(const char* drive, unsigned mib, unsigned depth) {
  vexmora::UniqueFd fd(::open(drive, O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!fd.valid()) {
    std::fprintf(stderr, "open %s: %s\n", drive, vexmora::last_os_error().c_str());
    return 1;
  }
  constexpr std::size_t block = vexmora::kEngineBlockSize;
  auto* raw = std::aligned_alloc(4096, block);
  std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  std::memset(raw, 0x5a, block);
  std::atomic<unsigned> next{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (unsigned i = 0; i < depth; ++i)
    writers.emplace_back([&] {
      for (unsigned n; (n = next++) < mib && !failed;)
        if (::pwrite(fd.get(), raw, block, static_cast<off_t>(n) * block) !=
            static_cast<ssize_t>(block))
          failed = true;
    });
  for (auto& w : writers) w.join();
  bool synced = ::fsync(fd.get()) == 0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed || !synced) {
    std::fprintf(stderr, "write to %s failed\n", drive);
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexmora;
  if (argc == 5 && std::string(argv[1]) == "--floor")
    return device_floor(argv[2], static_cast<unsigned>(std::max(1, std::atoi(argv[3]))),
                        static_cast<unsigned>(std::max(1, std::atoi(argv[4]))));
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s IMAGE DRIVE VERIFY(0|1) [IN_FLIGHT] | --floor DRIVE MIB IN_FLIGHT\n",
                 argv[0]);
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
