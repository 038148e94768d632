#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "simulated_board.hpp"
#include "vexmora/flasher-ops/boards/board_session.hpp"

namespace vexmora::test::loader {

// Asks a simulated maskrom board for its USB loader from `base`/rkbin, as the USB road does, on a
// clock of its own so that only the server's pace counts. The loader's digest never matches: the
// tests that use this end before it is checked, or on that check.
inline std::string fetch_loader(const std::string& base, const std::filesystem::path& storage,
                                const std::filesystem::path& cache,
                                const std::atomic<bool>* cancel = nullptr) {
  using namespace std::chrono_literals;
  usb::sim::SimulatedBus bus;
  bus.add_board({.storage = storage});
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  const SocTableEntry soc{
      .key = "rk356x",
      .label = "RK3566/RK3568",
      .loader_file = "rk356x_loader.bin",
      .loader_sha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
      .product_id = 0x350A};
  BoardSessionOptions options{
      .host = &bus,
      .cache_dir = [cache]() -> Result<std::filesystem::path> { return cache; },
      .loader_base_url = base + "/rkbin",
      .now = [&now] { return now; },
      .sleep = [&now](std::chrono::milliseconds d) { now += d; },
      .cancel = cancel};
  auto got = prepare_board_over_usb(now + 20s, soc, options);
  return got ? std::string("ok") : got.error();
}

}  // namespace vexmora::test::loader
