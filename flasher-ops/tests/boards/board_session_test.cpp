/*
 * Runs prepare_board_over_usb against a simulated USB bus and a loopback HTTP server, on a fake
 * clock that lets a 20-second deadline pass without waiting. A test usually arranges the cached
 * file, the served file or the board's options, calls run(), and then checks the error text, the
 * loader entries that reached the board and the number of requests. The loader bytes and the
 * digest in soc_ belong together: a test that swaps the loader on purpose must set the digest
 * again, or the session refuses it. The tests at the end cover listing and opening boards without
 * the fixture.
 */
#include "vexmora/flasher-ops/boards/board_session.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "simulated_board.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora_test/digest.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace sim = vexmora::usb::sim;

namespace {

using test::byte_data::sha256_hex;
using test::files::read_bytes;

// Makes the parent folders too, since the fixture leaves the cache folder unmade.
void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  test::files::write_bytes(p, b);
}

// Byte i is (i * 13 + seed) mod 256, so payload(5000, 1) starts 1, 14, 27. Two different seeds
// differ at every position, which makes swapped or shifted entries show up in a comparison.
Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return out;
}

// Serves loader files on 127.0.0.1 from a map of path to body, counting requests.
class LoaderServer {
 public:
  LoaderServer() {
    server_.route_prefix("GET", "/rkbin/", [this](const test::loopback::Request& req) {
      ++requests;
      if (on_request) on_request();
      // Drops the 7 characters of "/rkbin/" and decodes the rest, so the keys of files are plain
      // file names.
      auto it = files.find(percent_decode(req.path.substr(7)));
      if (it == files.end()) return test::loopback::Response::with_status(404);
      return test::loopback::Response::text(std::string(it->second.begin(), it->second.end()), 200,
                                            "application/octet-stream");
    });
  }
  std::string base() const { return server_.url("/rkbin"); }

  std::map<std::string, Bytes> files;
  std::atomic<int> requests{0};
  // Runs inside the handler, after the request is counted and before the file is looked up, so a
  // test can change state in the middle of a download.
  std::function<void()> on_request;

 private:
  // Declared last so that it is destroyed first, before the map, counter and hook that its handler
  // uses.
  test::loopback::LoopbackHttpServer server_;
};

// A board session on a simulated bus, a loopback loader server, a private cache folder and a
// clock that moves only when the session sleeps.
class SessionTest : public testing::Test {
 protected:
  SessionTest() : storage_(4 << 20) {
    // Not made yet: the session makes it.
    cache_ = scratch_ / "cache";
    // The two delays, 3 ms and 40 ms, reappear in sleeps_, and the two payloads are the ones
    // expect_loader_received compares with. Change them together.
    loader_ = sim::make_loader_file({{.code = 0x471, .data = payload(5000, 1), .delay_ms = 3},
                                     {.code = 0x472, .data = payload(9000, 2), .delay_ms = 40}});
    digest_ = sha256_hex(loader_);
    soc_ = SocTableEntry{.key = "rk356x",
                         .label = "RK3566/RK3568",
                         .loader_file = "rk356x_spl_loader_v1.25.114.bin",
                         .loader_sha256 = digest_,
                         .product_id = 0x350A};
    server_.files[std::string(soc_.loader_file)] = loader_;
    // The callbacks capture the fixture and read cache_ and now_ when they are called, so a test
    // can change either after construction.
    options_ = BoardSessionOptions{
        .host = &bus_,
        .cache_dir = [this]() -> Result<std::filesystem::path> { return cache_; },
        .loader_base_url = server_.base(),
        .now = [this] { return now_; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              // Records the pause and moves the fake clock by it, so waiting costs no real time
              // and the exact pauses can be checked.
              sleeps_.push_back(d);
              now_ += d;
            }};
  }

  std::shared_ptr<sim::SimulatedBoard> add_board(sim::BoardOptions o = {}) {
    o.storage = storage_.path();
    return bus_.add_board(std::move(o));
  }
  // The deadline is 20 s after the fake clock's time at the call, so each run() in a test gets a
  // fresh one.
  Result<usb::UsbFlashTransport> run() {
    return prepare_board_over_usb(now_ + 20s, soc_, options_);
  }
  std::filesystem::path cached() const {
    return cache_ / "loaders" / std::string(soc_.loader_file);
  }

  // Expects exactly one upload of the fixture's default loader; a second upload would add entries
  // and fail the count. ASSERT_EQ leaves only this helper, not the test that called it.
  static void expect_loader_received(const sim::SimulatedBoard& board) {
    auto entries = board.loader_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].code, 0x471);
    EXPECT_EQ(entries[0].bytes, payload(5000, 1));
    EXPECT_TRUE(entries[0].crc_ok);
    EXPECT_EQ(entries[1].code, 0x472);
    EXPECT_EQ(entries[1].bytes, payload(9000, 2));
    EXPECT_TRUE(entries[1].crc_ok);
  }

  sim::TempFile storage_;
  sim::SimulatedBus bus_;
  LoaderServer server_;
  test::files::TempDir scratch_{"vexmora-usbboard"};
  std::filesystem::path cache_;
  Bytes loader_;
  std::string digest_;
  SocTableEntry soc_;
  BoardSessionOptions options_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(SessionTest, MaskromBoardGetsTheDownloadedLoaderAndComesBackInLoaderMode) {
  auto board = add_board();
  auto transport = run();
  ASSERT_TRUE(transport.has_value()) << transport.error();
  EXPECT_EQ(board->mode(), sim::Mode::Loader);
  expect_loader_received(*board);
  EXPECT_EQ(server_.requests, 1);
  EXPECT_EQ(read_bytes(cached()), loader_);
  // The entry delays, then one pause before the attempt that finds the board ready.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{3ms, 40ms, 250ms}));
  auto info = usb::read_flash_info(*transport);
  ASSERT_TRUE(info.has_value());
  // 4 MiB is the size of storage_, so this shows that the returned transport reaches the simulated
  // board's storage.
  EXPECT_EQ(info->size_bytes(), 4u << 20);
}

TEST_F(SessionTest, ProbeOfASilentBoardEndsAtItsLimit) {
  auto board = add_board({.maskrom_bulk_hangs = true});
  // This limit runs in real time, not on the fake clock, which is why the test measures with
  // Clock::now(). The 5 s bound is loose to allow for slow machines.
  options_.probe_limit = 50ms;
  auto started = Clock::now();
  auto transport = run();
  ASSERT_TRUE(transport.has_value()) << transport.error();
  EXPECT_LT(Clock::now() - started, 5s);
  expect_loader_received(*board);
}

TEST_F(SessionTest, BoardAlreadyInLoaderModeIsReturnedAtOnce) {
  auto board = add_board({.mode = sim::Mode::Loader});
  auto transport = run();
  ASSERT_TRUE(transport.has_value()) << transport.error();
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(server_.requests, 0);
  // The cache folder is not even created, so a board that is ready skips the loader steps
  // altogether.
  EXPECT_FALSE(std::filesystem::exists(cache_));
}

TEST_F(SessionTest, CachedLoaderIsUsedWithoutARequest) {
  write_file(cached(), loader_);
  auto board = add_board();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(server_.requests, 0);
  expect_loader_received(*board);
}

TEST_F(SessionTest, CachedLoaderWithAnotherDigestIsDownloadedAgain) {
  // The file has the right name but the wrong bytes, so a cache check by name alone would send it
  // to the board.
  write_file(cached(), Bytes(200, 0xEE));
  auto board = add_board();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(server_.requests, 1);
  EXPECT_EQ(read_bytes(cached()), loader_);
  expect_loader_received(*board);
}

TEST_F(SessionTest, TheBytesSentAreTheBytesChecked) {
  write_file(cached(), loader_);
  auto board = add_board();
  // Once the board is opened for the upload, the cached file is swapped for another loader.
  int opens = 0;
  bus_.on_open = [&] {
    // The first open is the probe and the second is the upload. By then the session must hold the
    // checked bytes in memory; if it read the file again, the board would receive the single 0x472
    // entry and the check below would fail.
    if (++opens == 2) {
      write_file(cached(), sim::make_loader_file({{.code = 0x472, .data = payload(100, 9)}}));
    }
  };
  ASSERT_TRUE(run().has_value());
  expect_loader_received(*board);
}

TEST_F(SessionTest, LoaderThatFailsItsDigestIsNeitherSavedNorSent) {
  // The served copy lacks its last byte and the cached file is wrong as well, so neither source
  // can satisfy the digest.
  server_.files[std::string(soc_.loader_file)] = Bytes(loader_.begin(), loader_.end() - 1);
  write_file(cached(), Bytes(10, 1));
  auto board = add_board();
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error(),
            "The RK3566/RK3568 USB loader didn't match its checksum; not using it");
  EXPECT_EQ(board->control_transfers(), 0);
  EXPECT_EQ(read_bytes(cached()), Bytes(10, 1));  // the cached file is left alone
}

TEST_F(SessionTest, RowWithoutADigestNeverSendsALoader) {
  write_file(cached(), loader_);
  soc_.loader_sha256 = "";
  auto board = add_board();
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error(),
            "The RK3566/RK3568 USB loader has no known checksum in this build of the Flasher; not "
            "using it");
  EXPECT_EQ(board->control_transfers(), 0);
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(SessionTest, DownloadFailures) {
  add_board();
  server_.files.clear();
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to download the RK3566/RK3568 USB loader: HTTP 404 Not Found");

  options_.loader_base_url = "http://127.0.0.1:1/rkbin";
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to download the RK3566/RK3568 USB loader: "))
      << refused.error();
  // The reason after the prefix comes from the system or the HTTP layer, so the test asks only
  // that there is one.
  EXPECT_GT(refused.error().size(),
            std::string("Failed to download the RK3566/RK3568 USB loader: ").size());
}

TEST_F(SessionTest, FolderAndFileErrors) {
  add_board();
  options_.cache_dir = []() -> Result<std::filesystem::path> {
    return fail("This system has no cache directory");
  };
  auto no_cache = run();
  ASSERT_FALSE(no_cache.has_value());
  EXPECT_EQ(no_cache.error(), "This system has no cache directory");

  // The cache folder is a plain file, so the loader folder cannot be made in it.
  write_file(cache_ / "file", Bytes{1});
  options_.cache_dir = [this]() -> Result<std::filesystem::path> { return cache_ / "file"; };
  auto blocked = run();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Failed to create " + (cache_ / "file" / "loaders").string() +
                                 ": Not a directory (os error 20)");
}

TEST_F(SessionTest, UploadFailures) {
  struct Case {
    const char* name;
    int stall_at;
    Bytes loader;
    std::string error;
  };
  Bytes not_boot = loader_;
  // Damages the start of the file. The loop computes the digest from the damaged bytes, so the
  // checksum passes and the format check is what has to refuse it.
  not_boot[0] = 'X';
  Case cases[] = {
      {"a stalled transfer", 2, loader_, std::string(kBoardStoppedRespondingText) + " (Stall)"},
      {"a malformed loader", -1, not_boot, "The USB loader is not a Rockchip boot file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus for each case keeps the previous case's board out of the listing. It lives for one
    // pass only, so options_.host has to be pointed at it each time.
    sim::SimulatedBus bus;
    options_.host = &bus;
    auto board = bus.add_board({.storage = storage_.path(), .stall_control_at = c.stall_at});
    soc_.loader_sha256 = digest_ = sha256_hex(c.loader);
    write_file(cached(), c.loader);
    auto transport = run();
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error(), c.error);
  }
}

// The board starts in loader mode but reports no storage. The session must reset it to maskrom and
// upload the loader, and do so only once.
TEST_F(SessionTest, ZeroStorageSendsTheBoardBackToMaskromOnce) {
  auto board = add_board({.mode = sim::Mode::Loader, .zero_storage = true});
  auto transport = run();
  ASSERT_TRUE(transport.has_value()) << transport.error();
  int resets = 0;
  for (const auto& c : board->commands()) {
    if (c.opcode == usb::kOpReset) {
      EXPECT_EQ(c.subcode, usb::kResetToMaskrom);
      ++resets;
    }
  }
  EXPECT_EQ(resets, 1);
  expect_loader_received(*board);
}

TEST_F(SessionTest, StorageThatStaysZeroIsWaitedForUntilTheDeadline) {
  auto board = add_board({.mode = sim::Mode::Loader, .zero_storage_forever = true});
  auto start = now_;
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error(), kBoardStoppedRespondingText);
  EXPECT_GE(now_, start + 20s);
  // The loader's own delays, 3 + 40 ms, shift the attempts off the 250 ms steps, so the clock can
  // pass the deadline, but by less than one pause.
  EXPECT_LT(now_, start + 20s + 250ms);
  int resets = 0;
  for (const auto& c : board->commands()) resets += c.opcode == usb::kOpReset;
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(board->loader_entries().size(), 2u);  // one upload after the reset, no more
}

TEST_F(SessionTest, AbsentBoardEndsAtTheDeadline) {
  auto start = now_;
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error(), kBoardStoppedRespondingText);
  EXPECT_EQ(sleeps_.size(), 80u);  // attempts 250 ms apart; the 81st finds the deadline passed
  EXPECT_EQ(now_, start + 20s);
  // One listing per attempt: 20 s / 250 ms gives 80 pauses and so 81 attempts, counting the one
  // that ends the wait.
  EXPECT_EQ(bus_.listings(), 81);
}

TEST_F(SessionTest, SlowRestartIsWaitedForWithoutASecondUpload) {
  auto board = add_board({.restart_listings = 5});
  auto transport = run();
  ASSERT_TRUE(transport.has_value()) << transport.error();
  // Two entries are one upload. The board stays away for a few listings after it, and the session
  // must keep waiting instead of sending the loader again.
  EXPECT_EQ(board->loader_entries().size(), 2u);
  EXPECT_EQ(server_.requests, 1);
}

TEST_F(SessionTest, DeadlinePassedDuringTheDownloadStillUploads) {
  // A loader without a 0x472 entry never starts: the board stays in maskrom.
  loader_ = sim::make_loader_file({{.code = 0x471, .data = payload(700, 4)}});
  server_.files[std::string(soc_.loader_file)] = loader_;
  soc_.loader_sha256 = digest_ = sha256_hex(loader_);
  // The download alone uses up 30 s of the 20 s allowed. The entry must still arrive with a good
  // CRC, and the deadline takes effect only in the wait that follows.
  server_.on_request = [this] { now_ += 30s; };
  auto board = add_board();
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error(), kBoardStoppedRespondingText);
  ASSERT_EQ(board->loader_entries().size(), 1u);
  EXPECT_TRUE(board->loader_entries()[0].crc_ok);
}

// A loader with no entries causes no control transfers, yet the session must treat it as uploaded;
// otherwise it would open the board for another upload on every attempt.
TEST_F(SessionTest, EmptyLoaderCountsAsSent) {
  loader_ = sim::make_loader_file({});
  write_file(cached(), loader_);
  soc_.loader_sha256 = digest_ = sha256_hex(loader_);
  auto board = add_board();
  auto transport = run();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(board->control_transfers(), 0);
  // 82 opens in all: one probe for each of the 81 attempts that fit in 20 s, plus the single
  // upload.
  EXPECT_EQ(board->opens(), 1 + 80 + 1);  // probe, upload's open, then probes only
}

TEST(UsbBoardTest, ListingAndOpening) {
  sim::SimulatedBus bus;
  // Has the product id of the rk356x row but another vendor id, so it must be left out of the
  // listing and not be found as a board.
  bus.add_device({.vendor_id = 0x1D6B, .product_id = 0x350A});
  auto first = bus.add_board({.product_id = 0x350B, .mode = sim::Mode::Loader});
  bus.add_board({.product_id = 0x350B, .mode = sim::Mode::Loader});
  EXPECT_EQ(list_usb_devices(bus).size(), 2u);
  auto found = find_usb_device(*soc_for_key("rk3588"), bus);
  ASSERT_TRUE(found.has_value());
  // Index 1, because the foreign device added first takes index 0 in the raw listing.
  EXPECT_EQ(found->location, bus.list_devices()->at(1).location);  // the first board listed
  EXPECT_FALSE(find_usb_device(*soc_for_key("rk356x"), bus).has_value());
  EXPECT_TRUE(open_board(*found, bus).has_value());
  // found still describes the board after it is unplugged, so opening has to report the loss
  // itself.
  first->unplug();
  auto gone = open_board(*found, bus);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Could not open the board over USB: UsbError(NoDevice)");
  // A failed listing is shown as an empty list, not as an error.
  bus.listing_error = "no USB";
  EXPECT_TRUE(list_usb_devices(bus).empty());
}

// Without a bus argument the calls use the default host, so this passes only on a machine with no
// such board attached.
TEST(UsbBoardTest, SystemHostWithoutUsbListsNothing) {
  EXPECT_TRUE(list_usb_devices().empty());
  EXPECT_FALSE(find_usb_device(*soc_for_key("rk356x")).has_value());
}

}  // namespace
