// The write rate of the USB road on the simulated board: the engine, board storage, sector
// adapter, transport and protocol, with the board's storage in a file. The baseline is a memory
// copy of the same bytes in the same 1 MiB blocks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simulated_board.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/usb-protocol/board_storage.hpp"

using namespace vexmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1 << 20;

// Serves the image from memory, so that no file reading counts in the measured time. It keeps a
// reference, so the vector must outlive it.
class MemorySource final : public ImageSource {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // at_ never passes the end, so the subtraction cannot wrap; once all is read, n is 0, which
    // marks the end.
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::vector<std::uint8_t> image(mib * kMiB);
  std::uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run. Bits 16 to 23 are taken because the low bits
  // of such a generator repeat after short periods.
  for (auto& b : image) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);

  usb::sim::TempFile storage((mib + 8) * kMiB);
  usb::sim::SimulatedBus bus;
  bus.add_board({.storage = storage.path(), .mode = usb::sim::Mode::Loader});
  auto transport = usb::open_usb_flash_transport(bus, bus.list_devices()->at(0));
  if (!transport) {
    std::fprintf(stderr, "open failed: %s\n", transport.error().debug().c_str());
    return 1;
  }
  // Asked before the transport is moved into the storage below, which needs the size.
  auto info = usb::read_flash_info(*transport);
  if (!info) return 1;
  usb::BoardStorage device(std::move(*transport), info->size_bytes(),
                           std::make_shared<std::atomic<bool>>(false));
  MemorySource source(image);

  auto start = Clock::now();
  auto written =
      write_image_to_device(device, source, {.image_length = image.size()}, nullptr, nullptr);
  double usb_s = seconds_since(start);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
    return 1;
  }

  std::vector<std::uint8_t> copy(kMiB);
  start = Clock::now();
  for (int round = 0; round < 4; ++round) {
    for (std::size_t at = 0; at < image.size(); at += kMiB) {
      // The image is a whole number of MiB, so the last block is full too.
      std::memcpy(copy.data(), image.data() + at, kMiB);
      // Tells the optimiser that the copy is read, so that it cannot drop the memcpy.
      asm volatile("" : : "r"(copy.data()) : "memory");
    }
  }
  double copy_s = seconds_since(start) / 4;

  const double mb = static_cast<double>(image.size()) / 1e6;
  std::printf("usb_sim_write_mbps %.1f\n", mb / usb_s);
  std::printf("memcpy_mbps %.1f\n", mb / copy_s);
  // Both times cover the same bytes, so copy time over USB time is the ratio of the rates: 1 s
  // against 4 s prints 0.2500.
  std::printf("usb_sim_write_vs_memcpy %.4f\n", copy_s / usb_s);
  return 0;
}
