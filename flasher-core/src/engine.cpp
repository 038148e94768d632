#include "vexmora/flasher-core/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// Several transfers in flight on a device with positional ones: a ring of buffers that the
// engine's thread fills (from the image) or hands out (for a read of the card), workers that
// write or read them at their offsets, and one hash task that takes them strictly in order. A
// buffer returns to the ring once it is transferred and hashed. Transfers start in order, so
// when one fails every earlier one has been started; the run then stops taking new ones, lets
// those started end, and reports the earliest failure, as one transfer at a time would have.
class InFlight {
 public:
  enum class Mode { Write, Read };

  // hash_first: hashed before any buffer (block 0); hashing false: nothing is hashed.
  InFlight(PositionalIo& io, Mode mode, unsigned depth, bool hashing,
           std::span<const std::uint8_t> hash_first)
      : io_(io), mode_(mode), hash_(hashing), first_(hash_first) {
    depth = std::max(depth, 1u);
    // One buffer being filled and one waiting for the hash beside those in flight.
    for (unsigned i = 0; i < depth + 2; ++i) slots_.push_back(std::make_unique<Slot>());
    for (int i = 0; i < static_cast<int>(depth); ++i)
      workers_.push_back(
          spawn_task("engine-io", [this, i] { guarded(i, [this] { transfer(); }); }));
    if (hash_)
      hasher_ = spawn_task("hash", [this] { guarded(kHasher, [this] { hash_in_order(); }); });
  }
  ~InFlight() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) (void)w.join();
    if (hash_) (void)hasher_.join();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // A free buffer of 1 MiB, or none once a transfer has failed. tick runs on this thread, without
  // the lock, after each wake-up.
  template <typename Tick>
  std::optional<std::size_t> acquire(Tick&& tick) {
    std::unique_lock lock(mutex_);
    for (;;) {
      check_tasks(lock);
      if (failed_) return std::nullopt;
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->state == State::Free) {
          slots_[i]->state = State::Filling;
          return i;
        }
      changed_.wait(lock);
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  std::span<std::uint8_t> buffer(std::size_t slot) { return slots_[slot]->buffer.span(kBlock); }
  void give_back(std::size_t slot) {
    std::lock_guard lock(mutex_);
    slots_[slot]->state = State::Free;
  }
  // Writes the first `length` bytes of the buffer, or reads `length` bytes into it, at offset.
  void submit(std::size_t slot, std::uint64_t offset, std::size_t length) {
    {
      std::lock_guard lock(mutex_);
      Slot& s = *slots_[slot];
      s.state = State::Queued;
      s.seq = next_seq_++;
      s.offset = offset;
      s.length = length;
      s.transferred = false;
      s.hashed = false;
      s.error.reset();
      queue_.push_back(slot);
    }
    changed_.notify_all();
  }
  // Waits until every buffer is back.
  template <typename Tick>
  void drain(Tick&& tick) {
    std::unique_lock lock(mutex_);
    for (;;) {
      check_tasks(lock);
      if (std::all_of(slots_.begin(), slots_.end(),
                      [](const auto& s) { return s->state == State::Free; }))
        return;
      changed_.wait(lock);
      lock.unlock();
      tick();
      lock.lock();
    }
  }

  // Bytes transferred, and bytes hashed in order, so far.
  std::uint64_t transferred() {
    std::lock_guard lock(mutex_);
    return transferred_;
  }
  std::uint64_t hashed() {
    std::lock_guard lock(mutex_);
    return hashed_;
  }
  // The failure of the earliest buffer that failed: its number in submission order and error.
  std::optional<std::pair<std::uint64_t, IoError>> first_error() {
    std::lock_guard lock(mutex_);
    return first_error_;
  }
  // After drain(), with no failure.
  Sha256Digest finish() { return sha_.finish(); }

 private:
  enum class State { Free, Filling, Queued, Running };
  struct Slot {
    AlignedBuffer buffer{kBlock};
    State state = State::Free;
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool transferred = false;
    bool hashed = false;
    bool hashing = false;
    std::optional<IoError> error;
  };

  // A worker or the hash task that ended of a panic (or any escape) leaves this run's bytes
  // unaccounted: that goes on as a panic of the engine's thread, as with HashWorker.
  static constexpr int kHasher = -1;
  template <typename F>
  void guarded(int task, F&& work) {
    struct Ended {
      InFlight& in;
      int task;
      ~Ended() {
        std::lock_guard lock(in.mutex_);
        if (!in.stopping_ && !in.crashed_) in.crashed_ = task;
        in.changed_.notify_all();
      }
    } ended{*this, task};
    work();
  }
  void check_tasks(std::unique_lock<std::mutex>& lock) {
    if (!crashed_) return;
    lock.unlock();
    auto& task = *crashed_ == kHasher ? hasher_ : workers_[static_cast<std::size_t>(*crashed_)];
    auto joined = task.join();
    panic(joined ? "an engine task ended before its work was done" : joined.error());
  }

  // A slot that needs nothing more returns to the ring. Called with the lock held.
  void settle(Slot& s) {
    if (s.state != State::Queued && s.state != State::Running) return;
    if (!s.transferred || s.hashing) return;
    if (hash_ && !s.hashed && !failed_ && !s.error) return;
    s.state = State::Free;
  }

  void transfer() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Slot& s = *slots_[queue_.front()];
      queue_.pop_front();
      if (failed_) {
        // Never started: an earlier transfer failed, and this one would not have run.
        s.transferred = true;
        s.error = IoError{IoErrorKind::Other, "not started"};
        settle(s);
        changed_.notify_all();
        continue;
      }
      s.state = State::Running;
      lock.unlock();
      auto r = mode_ == Mode::Write ? write_at_whole(s) : read_at_whole(s);
      lock.lock();
      s.transferred = true;
      if (r) {
        transferred_ += s.length;
      } else {
        s.error = r.error();
        if (!first_error_ || s.seq < first_error_->first) first_error_ = {s.seq, r.error()};
        failed_ = true;
        // Those waiting only for the hash need it no more.
        for (auto& other : slots_) settle(*other);
      }
      settle(s);
      changed_.notify_all();
    }
  }

  IoResult<void> write_at_whole(Slot& s) {
    std::span<const std::uint8_t> data = s.buffer.span(s.length);
    std::uint64_t at = s.offset;
    while (!data.empty()) {
      auto n = io_.write_at(at, data);
      if (!n) {
        if (n.error().interrupted()) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0) return io_fail(IoErrorKind::WriteZero, std::string(kWriteWholeBufferText));
      data = data.subspan(*n);
      at += *n;
    }
    return {};
  }

  IoResult<void> read_at_whole(Slot& s) {
    std::size_t got = 0;
    while (got < s.length) {
      auto n = io_.read_at(s.offset + got, s.buffer.span(s.length).subspan(got));
      if (!n) {
        if (n.error().interrupted()) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0)
        return io_fail(IoErrorKind::UnexpectedEof,
                       "device returned fewer bytes than the image length");
      got += *n;
    }
    return {};
  }

  // A written buffer may be hashed as soon as it is queued; a read one once it is in.
  Slot* next_to_hash() {
    for (auto& s : slots_) {
      if (s->seq != hashed_seq_) continue;
      if (s->state != State::Queued && s->state != State::Running) continue;
      if (s->hashed || s->error) continue;
      if (mode_ == Mode::Read && !s->transferred) continue;
      return s.get();
    }
    return nullptr;
  }

  void hash_in_order() {
    sha_.update(first_);
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* s = nullptr;
      changed_.wait(lock, [&] { return stopping_ || (!failed_ && (s = next_to_hash())); });
      if (stopping_) return;
      s->hashing = true;
      lock.unlock();
      sha_.update(s->buffer.span(s->length));
      lock.lock();
      s->hashing = false;
      s->hashed = true;
      hashed_ += s->length;
      ++hashed_seq_;
      settle(*s);
      changed_.notify_all();
    }
  }

  PositionalIo& io_;
  Mode mode_;
  bool hash_;
  std::span<const std::uint8_t> first_;
  Sha256 sha_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t hashed_seq_ = 0;
  std::uint64_t transferred_ = 0;
  std::uint64_t hashed_ = 0;
  std::optional<std::pair<std::uint64_t, IoError>> first_error_;
  bool failed_ = false;
  bool stopping_ = false;
  std::optional<int> crashed_;  // the task that ended unasked: a worker's index, or kHasher
  // Last: they start once the members they use exist, and are joined before those go.
  std::vector<JoinHandle<void>> workers_;
  JoinHandle<void> hasher_;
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

namespace {

// 3 and 4 with several transfers in flight. The same steps, phrases and progress calls as one
// transfer at a time; block 0 and the tail go through the stream as there.
Status write_body_in_flight(CardDevice& device, PositionalIo& io, ImageSource& image,
                            const FlashOptions& options,
                            const std::function<void(std::uint8_t, std::uint64_t)>& report,
                            std::span<const std::uint8_t> block0, unsigned depth) {
  const std::uint64_t b0 = block0.size();
  ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(kBlock)),
             "seek past block 0");
  std::optional<Sha256Digest> digest_a;
  {
    InFlight body(io, InFlight::Mode::Write, depth, options.verify, block0);
    report(kPhaseWrite, b0);
    Interval interval;
    auto tick = [&] {
      if (interval.due()) report(kPhaseWrite, b0 + body.transferred());
    };
    // The image is read in turn on this thread; a read fails in its place in that order: after
    // the writes of the chunks before it.
    std::optional<std::pair<std::uint64_t, IoError>> image_error;
    for (std::uint64_t chunk = 0;; ++chunk) {
      auto slot = body.acquire(tick);
      if (!slot) break;
      auto n = fill(image, body.buffer(*slot));
      if (!n || *n == 0) {
        body.give_back(*slot);
        if (!n) image_error = {chunk, n.error()};
        break;
      }
      body.submit(*slot, kBlock + chunk * kBlock, *n);
      tick();
      if (*n < kBlock) break;
    }
    body.drain(tick);
    auto written = body.first_error();
    if (written && (!image_error || written->first < image_error->first))
      return fail(step_error("write to device", written->second));
    if (image_error) return fail(step_error("read image", image_error->second));
    report(kPhaseWrite, b0 + body.transferred());
    if (options.verify) digest_a = body.finish();
  }
  ENGINE_TRY(device.sync(), "sync after write");
  if (!options.verify) return {};

  ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(kBlock)), "seek for verify");
  InFlight back(io, InFlight::Mode::Read, depth, true, block0);
  std::uint64_t remaining = options.image_length > b0 ? options.image_length - b0 : 0;
  report(kPhaseVerify, b0);
  Interval interval;
  auto tick = [&] {
    if (interval.due()) report(kPhaseVerify, b0 + back.hashed());
  };
  for (std::uint64_t at = kBlock; remaining > 0;) {
    auto slot = back.acquire(tick);
    if (!slot) break;
    std::size_t want = std::min<std::uint64_t>(remaining, kBlock);
    back.submit(*slot, at, want);
    at += want;
    remaining -= want;
    tick();
  }
  back.drain(tick);
  if (auto failed = back.first_error())
    return fail(step_error("read back from device", failed->second));
  report(kPhaseVerify, b0 + back.hashed());
  if (back.finish() != *digest_a)
    return fail("Verification failed: the card does not match the image");
  return {};
}

}  // namespace

Status write_image_to_device(CardDevice& device, ImageSource& image, const FlashOptions& options,
                             const EngineProgress& progress, const CustomizeStep& customize) {
  return write_image_to_device(device, image, options, progress, customize, EngineTuning{});
}

Status write_image_to_device(CardDevice& device, ImageSource& image, const FlashOptions& options,
                             const EngineProgress& progress, const CustomizeStep& customize,
                             const EngineTuning& tuning) {
  auto report = [&](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(phase, done, total);
  };

  // 1. Block 0 held back.
  AlignedBuffer block0(kBlock);
  auto b0r = fill(image, block0.span(kBlock));
  if (!b0r) return fail(step_error("read image", b0r.error()));
  const std::size_t b0 = *b0r;

  // 2. The tail wiped.
  auto size = device.seek(SeekOrigin::End, 0);
  if (!size) return fail(step_error("seek to end of device", size.error()));
  if (*size > kBlock) {
    ENGINE_TRY(device.seek(SeekOrigin::Start, static_cast<std::int64_t>(*size - kBlock)),
               "seek to tail of device");
    AlignedBuffer zeros(kBlock);
    ENGINE_TRY(write_whole(device, zeros.span(kBlock)), "wipe tail of device");
  }

  if (PositionalIo* io = device.positional()) {
    // 3 and 4 with several transfers in flight.
    if (auto r = write_body_in_flight(
            device, *io, image, options,
            [&](std::uint8_t phase, std::uint64_t done) {
              report(phase, done, options.image_length);
            },
            block0.span(b0), tuning.in_flight);
        !r)
      return r;
  } else {
    // 3. The body from 1 MiB on, one chunk at a time.
    AlignedBuffer chunk(kBlock);
    // Digest A only serves the read-back; without one it would cost a pass of hashing for
    // nothing. Declared after the buffers it reads, so an early return joins it before they go.
    std::optional<HashWorker> digest_a;
    if (options.verify) {
      digest_a.emplace();
      digest_a->submit(block0.span(b0));
    }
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
  return flash_to_device(device, image, options, config, progress, EngineTuning{});
}

EngineResult flash_to_device(CardDevice& device, ImageSource& image, const FlashOptions& options,
                             const ProvisionConfig& config, const EngineProgress& progress,
                             const EngineTuning& tuning) {
  std::optional<VexmoradOutcome> outcome;
  if (auto r = write_image_to_device(device, image, options, progress,
                                     provision_step(config, outcome), tuning);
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
