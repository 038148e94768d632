// bench_flash IMAGE DRIVE EVENTS_DIR HELPER: one whole flash job onto DRIVE (a loop device, with
// the loop switch on): checks, target list, launch, ready marker, progress tail
// and usage event, with verification on. HELPER is started in place of this program in helper
// mode (flash.sh gives a wrapper around the application's executable).
#include <cstdio>
#include <string>

#include "vexmora/flasher-ops/jobs/flash_job.hpp"

int main(int argc, char** argv) {
  using namespace vexmora;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IMAGE DRIVE EVENTS_DIR HELPER\n", argv[0]);
    return 2;
  }
  FlashJobOptions options;
  options.app_version = "bench";
  options.events_dir = argv[3];
  options.launch.helper_program = argv[4];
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
