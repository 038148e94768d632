// What the user reads when a server cannot be reached, and when its answer arrives but breaks:
// the checksum of a download, a board's release list and the daemon package index.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora/flasher-ops/images/releases.hpp"
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The answer's head arrives; the body breaks before its first byte, or in its middle.
test::loopback::Response broken_before_first_byte() {
  auto r = test::loopback::Response::text("");
  // The head promises 400 bytes but the body is empty, so the client gets valid headers and then
  // runs short with nothing received.
  r.content_length = 400;
  return r;
}
test::loopback::Response broken_midway() {
  auto r = test::loopback::Response::text(std::string(300, 'a'));
  // Only 100 of the 300 bytes go out, so the break comes after part of the body has arrived.
  r.truncate_at = 100;
  return r;
}

// Each helper runs one kind of fetch against a base URL and reduces the result to its message, so
// one broken server or one dead address can be tried on all three.
class AnswerMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::files::make_temp_dir("vexmora-answers"); }
  void TearDown() override { fs::remove_all(root_); }

  std::string checksum_error(const std::string& base) {
    DownloadStats stats;
    // The checksum is fetched before the image, so a failure at /sum ends the call and the image
    // URL needs no answer of its own.
    auto got = download_file(root_ / "images", base + "/a.img.xz", base + "/sum", nullptr,
                             std::make_shared<std::atomic<bool>>(false), stats, {});
    // An unexpected success becomes plain text that matches no expected message, so error() is
    // never called on a result that holds a value.
    return got ? "success" : got.error();
  }
  std::string releases_error(const std::string& base) {
    auto got = list_releases("stable", "rpi", {.stable = base});
    return got ? "success" : got.error();
  }
  std::string index_reason(const std::string& base) {
    auto got = fetch_vexmorad_package(
        "vexmora-os-v0.5.0.img.xz",
        {.repository = base + "/vexmorad",
         .cache_dir = [this]() -> Result<fs::path> { return root_ / "cache"; }});
    // The failure is carried in a VexmoradOutcome, not in an error(), so its text is what gets
    // compared.
    return std::get<VexmoradOutcome>(got).text;
  }

  fs::path root_;
};

TEST_F(AnswerMessagesTest, AnAnswerThatBreaksIsUnreadableAndNoAnswerIsUnreachable) {
  struct Case {
    const char* name;
    std::function<test::loopback::Response()> answer;
    std::string checksum, releases, index;
  } cases[] = {
      {"before the first byte", broken_before_first_byte, "Failed to read checksum: ",
       "Failed to parse releases: ", "couldn't read the stable vexmorad index"},
      {"midway", broken_midway, "Failed to read checksum: ", "Failed to parse releases: ",
       "couldn't read the stable vexmorad index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::loopback::LoopbackHttpServer server;
    // The fallback gives the same broken answer whatever path is asked for. Capturing c by
    // reference works because the server is destroyed at the end of each pass, before c moves on.
    server.fallback([&](const test::loopback::Request&) { return c.answer(); });
    // Only the prefix is compared here, as the detail after the colon depends on how the transfer
    // broke; the index message is matched whole.
    EXPECT_THAT(checksum_error(server.base_url()), StartsWith(c.checksum));
    EXPECT_THAT(releases_error(server.base_url()), StartsWith(c.releases));
    EXPECT_EQ(index_reason(server.base_url()), c.index);
  }

  // Nothing listens on port 1: the request itself failed.
  const std::string base = "http://127.0.0.1:1";
  EXPECT_THAT(checksum_error(base), StartsWith("Failed to fetch checksum: "));
  EXPECT_THAT(releases_error(base), StartsWith("Failed to fetch releases: "));
  // The message names the host alone, so port 1 from the base URL does not appear in it.
  EXPECT_EQ(index_reason(base), "couldn't reach 127.0.0.1");
}

}  // namespace
}  // namespace vexmora
