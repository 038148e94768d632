#include "vexmora/flasher-core/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "boot_partition_internal.hpp"
#include "engine_internal.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/flasher-core/boot_partition.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"
#include "vexmorad_internal.hpp"

namespace vexmora {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBlock = kEngineBlockSize;

// 4096-aligned so a direct-I/O drive can take the buffer as it is.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))), size(n) {
    std::memset(data.get(), 0, n);
  }
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data;
  std::size_t size;
  std::span<std::uint8_t> span(std::size_t n) { return {data.get(), n}; }
};

// Reads until the buffer is full or the source ends; interrupted reads are retried.
template <typename Source>
IoResult<std::size_t> fill(Source& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.read(buf.subspan(got));
    if (!n) {
      if (n.error().interrupted()) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Rate-limits progress calls within a phase; first and last calls are made by the caller.
class Interval {
 public:
  void restart() { last_ = Clock::now(); }
  bool due() {
    auto now = Clock::now();
    if (now - last_ >= std::chrono::milliseconds(100)) {
      last_ = now;
      return true;
    }
    return false;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

// The device as the customisation sees it: bytes below 1 MiB come from and go to the held-back
// block 0, everything above from the device. Without this, writing block 0 last would undo
// edits to a boot partition that starts inside the first mebibyte.
class Block0Overlay final : public CardDevice {
 public:
  Block0Overlay(CardDevice& device, std::span<std::uint8_t> block0) : dev_(device), b0_(block0) {}

  std::uint64_t high_water() const { return high_water_; }

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ < kBlock) {
      std::size_t n = std::min<std::uint64_t>(buf.size(), kBlock - pos_);
      std::memcpy(buf.data(), b0_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (auto s = dev_.seek(SeekOrigin::Start, static_cast<std::int64_t>(pos_)); !s)
      return std::unexpected(s.error());
    auto n = dev_.read(buf);
    if (n) pos_ += *n;
    return n;
  }

  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) return 0;
    if (pos_ < kBlock) {
      std::size_t n = std::min<std::uint64_t>(data.size(), kBlock - pos_);
      std::memcpy(b0_.data() + pos_, data.data(), n);
      pos_ += n;
      high_water_ = std::max(high_water_, pos_);
      return n;
    }
    if (auto s = dev_.seek(SeekOrigin::Start, static_cast<std::int64_t>(pos_)); !s)
      return std::unexpected(s.error());
    auto n = dev_.write(data);
    if (n) pos_ += *n;
    return n;
  }

  IoResult<void> flush() override { return dev_.flush(); }

  IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override {
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = static_cast<std::int64_t>(pos_);
    if (origin == SeekOrigin::End) {
      auto end = dev_.seek(SeekOrigin::End, 0);
      if (!end) return end;
      base = static_cast<std::int64_t>(*end);
    }
    std::int64_t target = base + offset;
    if (target < 0) return io_fail(IoErrorKind::InvalidInput, std::string(kInvalidSeekText));
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
  }

  IoResult<void> sync() override { return dev_.sync(); }

 private:
  CardDevice& dev_;
  std::span<std::uint8_t> b0_;
  std::uint64_t pos_ = 0;
  std::uint64_t high_water_ = 0;
};

#define ENGINE_TRY(expr, step)                                                              \
  do {                                                                                      \
    if (auto engine_r = (expr); !engine_r) return fail(step_error(step, engine_r.error())); \
  } while (0)

// Writes all of data, retrying interrupted writes (write_all does).
IoResult<void> write_whole(CardDevice& d, std::span<const std::uint8_t> data) {
  return d.write_all(data);
}

// Boot files, then the daemon package when there is one; the outcome lands in *outcome.
CustomizeStep provision_step(const ProvisionConfig& config,
                             std::optional<VexmoradOutcome>& outcome) {
  return [&config, &outcome](CardDevice& device, std::span<const std::uint8_t> block0) -> Status {
    if (auto r = customize_boot_partition(device, block0, config); !r) return r;
    if (config.vexmorad) {
      auto installed = install_vexmorad(device, block0, *config.vexmorad);
      if (!installed) return fail(installed.error());
      outcome = std::move(*installed);
    }
    return {};
  };
}

}  // namespace

Status write_image_to_device(CardDevice& device, ImageSource& image, const FlashOptions& options,
                             const EngineProgress& progress, const CustomizeStep& customize) {
  auto report = [&](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(phase, done, total);
  };

  // 1. Block 0 held back.
  AlignedBuffer block0(kBlock);
  auto b0r = fill(image, block0.span(kBlock));
  if (!b0r) return fail(step_error("read image", b0r.error()));
  const std::size_t b0 = *b0r;
  AlignedBuffer chunk(kBlock);
  // Digest A only serves the read-back; without one it would cost a pass of hashing for nothing.
  // Declared after the buffers it reads, so an early return joins it before they go.
  std::optional<HashWorker> digest_a;
  if (options.verify) {
    digest_a.emplace();
    digest_a->submit(block0.span(b0));
  }

  // 2. The tail wiped.
  auto size = device.seek(SeekOrigin::End, 0);
  if (!size) return fail(step_error("seek to end of device", size.error()));
  if (*size > kBlock) {
    ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(*size - kBlock)),
               "seek to tail of device");
    AlignedBuffer zeros(kBlock);
    ENGINE_TRY(write_whole(device, zeros.span(kBlock)), "wipe tail of device");
  }

  // 3. The body from 1 MiB on.
  ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(kBlock)),
             "seek past block 0");
  std::uint64_t done = b0;
  report(kPhaseWrite, done, options.image_length);
  Interval interval;
  for (;;) {
    if (digest_a) digest_a->wait();  // the chunk is about to be refilled
    auto n = fill(image, chunk.span(kBlock));
    if (!n) return fail(step_error("read image", n.error()));
    if (*n == 0) break;
    if (digest_a) digest_a->submit(chunk.span(*n));
    ENGINE_TRY(write_whole(device, chunk.span(*n)), "write to device");
    done += *n;
    if (interval.due()) report(kPhaseWrite, done, options.image_length);
    if (*n < kBlock) break;
  }
  report(kPhaseWrite, done, options.image_length);
  ENGINE_TRY(device.sync(), "sync after write");

  // 4. Read-back, hashing one chunk while the next is read.
  if (options.verify) {
    auto a = digest_a->finish();
    AlignedBuffer second(kBlock);
    std::span<std::uint8_t> buffers[2] = {chunk.span(kBlock), second.span(kBlock)};
    HashWorker digest_b;
    digest_b.submit(block0.span(b0));
    int turn = 0;
    ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(kBlock)),
               "seek for verify");
    std::uint64_t remaining = options.image_length > b0 ? options.image_length - b0 : 0;
    done = b0;
    report(kPhaseVerify, done, options.image_length);
    interval.restart();
    while (remaining > 0) {
      std::size_t want = std::min<std::uint64_t>(remaining, kBlock);
      auto buffer = buffers[turn].first(want);
      turn ^= 1;
      auto n = fill(device, buffer);
      if (!n) return fail(step_error("read back from device", n.error()));
      if (*n < want)
        return fail(step_error("read back from device",
                               IoError{IoErrorKind::UnexpectedEof,
                                       "device returned fewer bytes than the image length"}));
      digest_b.submit(buffer);
      done += want;
      remaining -= want;
      if (interval.due()) report(kPhaseVerify, done, options.image_length);
    }
    report(kPhaseVerify, done, options.image_length);
    if (digest_b.finish() != a)
      return fail("Verification failed: the card does not match the image");
  }

  // 5. Customisation, seeing block 0 as it will be.
  report(kPhaseCustomize, 0, 0);
  Block0Overlay overlay(device, block0.span(kBlock));
  if (customize) {
    if (auto r = customize(overlay, block0.span(b0)); !r) return r;
  }

  // 6. Block 0 last (with whatever the customisation changed in it).
  std::size_t block0_len = std::max<std::uint64_t>(b0, overlay.high_water());
  ENGINE_TRY(device.seek(SeekOrigin::Start, 0), "seek to block 0");
  ENGINE_TRY(write_whole(device, block0.span(block0_len)), "write block 0");
  ENGINE_TRY(device.sync(), "final sync");
  return {};
}

Status customize_image_in_place(CardDevice& device, const CustomizeStep& customize) {
  ENGINE_TRY(device.seek(SeekOrigin::Start, 0), "seek to image start");
  AlignedBuffer block0(kBlock);
  auto n = fill(device, block0.span(kBlock));
  if (!n) return fail(step_error("read image", n.error()));
  // The image file is edited directly: no overlay is needed, nothing is written last.
  if (customize) return customize(device, block0.span(*n));
  return {};
}

EngineResult flash_to_device(CardDevice& device, ImageSource& image, const FlashOptions& options,
                             const ProvisionConfig& config, const EngineProgress& progress) {
  std::optional<VexmoradOutcome> outcome;
  if (auto r =
          write_image_to_device(device, image, options, progress, provision_step(config, outcome));
      !r) {
    return fail(r.error());
  }
  return outcome;
}

EngineResult customize_image(CardDevice& device, const ProvisionConfig& config) {
  std::optional<VexmoradOutcome> outcome;
  if (auto r = customize_image_in_place(device, provision_step(config, outcome)); !r)
    return fail(r.error());
  return outcome;
}

}  // namespace vexmora
