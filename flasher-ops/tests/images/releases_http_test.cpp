#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/net/http.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/records/release.hpp"

using namespace vexmora;

namespace {

// Manifests as a release server publishes them: extra members, both forms of an unknown size.
const char* kManifest = R"({
  "board": "radxa-zero3",
  "releases": [
    {"version": "1.4.0-beta.2", "prerelease": true, "created_at": "2026-03-01T10:00:00Z",
     "notes": "Faster boot", "image": {"filename": "vexmora-1.4.0-beta.2.img.xz",
     "extension": "xz", "size": 734003200, "uncompressed_size": 4294967296,
     "download_url": "https://r.example/z3/1.4.0-beta.2.img.xz",
     "checksum_url": "https://r.example/z3/1.4.0-beta.2.img.xz.sha256", "signed": true}},
    {"version": "1.3.1", "prerelease": false, "created_at": "2026-02-01T10:00:00Z",
     "image": {"filename": "vexmora-1.3.1.img.gz", "extension": "gz", "size": 1,
     "uncompressed_size": null, "download_url": "d", "checksum_url": "c"}},
    {"version": "1.3.0", "prerelease": false, "created_at": "2026-01-01T10:00:00Z",
     "image": {"filename": "f", "extension": "img", "size": 18446744073709551615,
     "download_url": "d", "checksum_url": "c"}}
  ],
  "min_card_bytes": 8000000000
}
)";

const char* kPageForm =
    R"({"releases":[)"
    R"({"version":"1.4.0-beta.2","prerelease":true,"created_at":"2026-03-01T10:00:00Z","image":)"
    R"({"filename":"vexmora-1.4.0-beta.2.img.xz","extension":"xz","size":734003200,)"
    R"("uncompressed_size":4294967296,"download_url":"https://r.example/z3/1.4.0-beta.2.img.xz",)"
    R"("checksum_url":"https://r.example/z3/1.4.0-beta.2.img.xz.sha256"}},)"
    R"({"version":"1.3.1","prerelease":false,"created_at":"2026-02-01T10:00:00Z","image":)"
    R"({"filename":"vexmora-1.3.1.img.gz","extension":"gz","size":1,"uncompressed_size":null,)"
    R"("download_url":"d","checksum_url":"c"}},)"
    R"({"version":"1.3.0","prerelease":false,"created_at":"2026-01-01T10:00:00Z","image":)"
    R"({"filename":"f","extension":"img","size":18446744073709551615,"uncompressed_size":null,)"
    R"("download_url":"d","checksum_url":"c"}}],"min_card_bytes":8000000000})";

class ReleaseServer : public testing::Test {
 protected:
  void SetUp() override {
    server_.Get(R"(/([a-z0-9-]+)/releases.json)",
                [](const httplib::Request& req, httplib::Response& res) {
                  const std::string slug = req.matches[1];
                  if (slug == "radxa-zero3") return res.set_content(kManifest, "application/json");
                  if (slug == "lite")
                    return res.set_content(R"({"releases":[]})", "application/json");
                  if (slug == "orangepi5") {
                    return res.set_content(R"({"min_card_bytes":1})", "application/json");
                  }
                  res.status = 404;
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  http::HttpResult<http::Response> fetch(std::string_view board) {
    auto row = records::find_board(board);
    EXPECT_TRUE(row.has_value()) << board;
    return http::shared_http_client().send({.url = "http://127.0.0.1:" + std::to_string(port_) +
                                                   "/" + std::string(row ? row->release_slug : "") +
                                                   "/releases.json"});
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ReleaseServer, ManifestReadIntoRecordsAndWrittenInThePageForm) {
  // Both ZERO 3 boards share one folder on the server.
  for (const char* board : {"radxa-zero3w", "radxa-zero3e"}) {
    auto res = fetch(board);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    ASSERT_EQ(res->status, 200);
    auto manifest = records::parse_releases_response(res->body);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    EXPECT_EQ(manifest->releases.size(), 3u);
    EXPECT_EQ(manifest->releases[1].image.uncompressed_size, std::nullopt);
    EXPECT_EQ(records::write_releases_response(*manifest), kPageForm);
  }

  auto empty = fetch("rpi");
  ASSERT_TRUE(empty.has_value());
  auto none = records::parse_releases_response(empty->body);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(records::write_releases_response(*none), R"({"releases":[],"min_card_bytes":0})");

  auto missing = fetch("orangepi5");
  ASSERT_TRUE(missing.has_value());
  auto bad = records::parse_releases_response(missing->body);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "missing field `releases` at line 1 column 20");
}

}  // namespace
