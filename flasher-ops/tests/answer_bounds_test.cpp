// Every body the product reads has a bound that fits it: a server that sends 1.5 GiB where a
// release list, a checksum, a package index, a package or a USB loader belongs is cut off at the
// bound, the user is told the limit, and memory stays flat.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash_job_fixture.hpp"
#include "loader_fetch.hpp"
#include "simulated_board.hpp"
#include "vexmora/flasher-ops/boards/board_session.hpp"
#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora/flasher-ops/images/releases.hpp"
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
namespace sim = vexmora::usb::sim;
using namespace std::chrono_literals;
using test::loopback::LoopbackHttpServer;
using test::loopback::Request;
using test::loopback::Response;
using ::testing::HasSubstr;

constexpr std::uint64_t kHuge = std::uint64_t{3} << 29;  // 1.5 GiB

// The process's peak resident size in KiB since the last reset_peak_rss() (VmHWM).
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One reader of a body and the bound it must stop at.
struct BoundCase {
  std::string name;
  std::size_t limit;
  std::function<std::string(const std::string& base)> run;  // what the user is told
  bool declared = false;  // the huge answer says its length (Content-Length) up front
};

class AnswerBounds : public ::testing::Test {
 protected:
  AnswerBounds() : repo_(scratch_ / "repo", "1.2.3"), storage_(4 << 20) {
    server_.fallback([this](const Request& req) {
      if (req.path.starts_with("/vexmorad/dists/"))
        return test::loopback::serve_directory(req, scratch_ / "repo", "/vexmorad/");
      return huge();
    });
  }

  // kHuge bytes of filler, made as they go out; `sent_` is how far the server got.
  Response huge() {
    Response r = Response::generated(kHuge, [this](std::uint64_t offset) {
      sent_ = offset;
      return std::string(256 * 1024, 'x');
    });
    if (!declared_) r.content_length.reset();  // chunked: only the reader's own count stops it
    return r;
  }

  std::vector<BoundCase> cases() {
    auto download = [this](std::string image, std::string checksum,
                           std::uint64_t image_limit = kImageDownloadLimit) {
      DownloadStats stats;
      auto got = download_file(scratch_ / "images", image, checksum, nullptr,
                               std::make_shared<std::atomic<bool>>(false), stats,
                               {.image_limit = image_limit, .retry_step = 1ms});
      return got ? std::string("ok") : got.error();
    };
    auto package = [this](const std::string& base) {
      auto got = fetch_vexmorad_package(
          "vexmora-os-v0.5.0.img.xz",
          {.repository = base + "/vexmorad",
           .cache_dir = [this]() -> Result<fs::path> { return scratch_ / "cache"; }});
      if (std::holds_alternative<VexmoradUpdate>(got)) return std::string("ok");
      return std::get<VexmoradOutcome>(got).text;
    };
    return {
        {"release list", kReleaseListLimit,
         [](const std::string& base) {
           auto got = list_releases("stable", "rpi", {.stable = base});
           return got ? std::string("ok") : got.error();
         }},
        {"checksum", kChecksumBodyLimit,
         [=](const std::string& base) { return download(base + "/a.img", base + "/a.sha256"); }},
        // A checksum_url that names the image itself: its length alone refuses it.
        {"checksum naming the image", kChecksumBodyLimit,
         [=](const std::string& base) { return download(base + "/a.img", base + "/a.img"); }, true},
        {"package index", kVexmoradIndexLimit,
         [=](const std::string& base) {
           // Every path of the repository is huge here, the index too.
           return package(base + "/huge-index");
         }},
        {"package", kVexmoradPackageLimit, package},
        {"USB loader", kUsbLoaderLimit,
         [this](const std::string& base) {
           return test::loader::fetch_loader(base, storage_.path(), scratch_ / "cache");
         }},
        // An image goes to disk, not memory; a lower limit stands in for its 64 GiB.
        {"image", 8 << 20,
         [=, this](const std::string& base) {
           auto done = download(base + "/b.img", base + "/b.sha256", 8 << 20);
           EXPECT_FALSE(fs::exists(scratch_ / "images" / "b.img"));
           EXPECT_FALSE(fs::exists(scratch_ / "images" / "b.img.part"));
           return done;
         }},
    };
  }

  test::files::TempDir scratch_{"vx-answer-bounds"};
  test::flash_jobs::PackageRepository repo_;
  sim::TempFile storage_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> declared_{false};
  LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

TEST_F(AnswerBounds, AHugeAnswerIsCutOffAtItsBoundWithMemoryFlat) {
  // The image's checksum is an honest one, so that only the image is huge.
  server_.route("GET", "/b.sha256",
                [](const auto&) { return Response::text(std::string(64, 'a') + "  b.img\n"); });
  for (const auto& c : cases()) {
    declared_ = c.declared;
    sent_ = 0;
    reset_peak_rss();
    const std::uint64_t before = peak_rss_kib();
    const auto started = std::chrono::steady_clock::now();
    std::string told = c.run(server_.base_url());
    const auto took = std::chrono::steady_clock::now() - started;
    const std::uint64_t peak = peak_rss_kib();

    EXPECT_THAT(told, HasSubstr(fmt::format("larger than the limit of {} bytes", c.limit)))
        << c.name;
    // What the server got out before the reader stopped: the bound and what sockets hold.
    EXPECT_LT(sent_.load(), c.limit + (64u << 20)) << c.name;
    // Loose, for builds that keep freed memory a while (sanitizers); reading it whole takes GiBs.
    // Signed: under load the peak read after the reset can come out below the figure before it,
    // which is no growth.
    const std::int64_t grew = static_cast<std::int64_t>(peak) - static_cast<std::int64_t>(before);
    EXPECT_LT(grew, 512 * 1024) << c.name << ": the peak grew by " << grew << " KiB";
    std::cout << fmt::format("[ bound    ] {}: peak {} KiB ({:+} KiB), {} MiB sent, {} ms: {}\n",
                             c.name, peak, grew, sent_.load() >> 20,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                             told);
  }
}

}  // namespace
}  // namespace vexmora
