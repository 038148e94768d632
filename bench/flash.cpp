// bench_flash IMAGE DRIVE EVENTS_DIR: one whole flash job onto DRIVE (a loop device under
// VEXMORA_FLASHER_TEST_ALLOW_LOOP=1): checks, target list, launch, ready marker, progress tail
// and usage event, with verification on. The helper is this program started with
// "--flash-helper": it waits for the marker and runs the engine as the helper mode does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-ops/flash_job.hpp"
#include "vexmora/platform/drives.hpp"

namespace {

std::string arg_after(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  return {};
}

int helper(int argc, char** argv) {
  using namespace vexmora;
  // The launch gives the helper a minimal environment; the loop device is admitted here again.
  ::setenv(kAllowLoopTargetsEnv, "1", 1);
  std::string marker = arg_after(argc, argv, "--image-ready-file");
  std::ofstream progress(arg_after(argc, argv, "--progress-file"), std::ios::app);
  auto drive = open_physical_drive(arg_after(argc, argv, "--device"));
  if (!drive) return 1;
  for (int i = 0;; ++i) {
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() == "ok") break;
    if (text.str() == "abort" || i > 6000) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto image = FileImageSource::open(arg_after(argc, argv, "--image"));
  if (!image) return 1;
  auto length = (*image)->length();
  if (!length) return 1;
  ProvisionConfig config;
  auto r = flash_to_device(**drive, **image, {*length, true}, config,
                           [&](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
                             static const char* names[] = {"write", "verify", "customize"};
                             progress << "{\"stage\":\"" << names[phase] << "\",\"done\":" << done
                                      << ",\"total\":" << total << "}\n"
                                      << std::flush;
                           });
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexmora;
  if (argc > 1 && std::string_view(argv[1]) == "--flash-helper") return helper(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE DRIVE EVENTS_DIR\n", argv[0]);
    return 2;
  }
  FlashJobOptions options;
  options.app_version = "bench";
  options.events_dir = argv[3];
  options.launch.helper_program = std::filesystem::read_symlink("/proc/self/exe");
  FlashFlags flags{std::make_shared<std::atomic<bool>>(false),
                   std::make_shared<std::atomic<bool>>(false)};
  FlashJobRequest request{.job_id = "bench", .image_path = argv[1], .target_disk = argv[2]};
  auto r = run_flash_job(request, flags, nullptr, options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
