/*
 * Fetches release manifests over real HTTP on loopback and checks how they are read and written
 * back. A board id is first turned into its release slug by records::find_board, the shared client
 * asks the fixture's server for that slug's releases.json, and the body goes through the parser
 * and then the writer. The slug picks the kind of answer: a full manifest, an empty list, or a
 * document that lacks its releases.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/net/http.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/records/release.hpp"
#include "vexmora_test/loopback_http.hpp"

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

// What kManifest must become, byte for byte. The members `notes` and `signed` are dropped, and an
// unknown size is null whether the manifest said null (1.3.1) or left the member out (1.3.0).
// 18446744073709551615 is the largest unsigned 64-bit value, so a size read through a double or a
// signed integer would show here.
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
    server_.route_prefix("GET", "/", [](const test::loopback::Request& req) {
      using test::loopback::Response;
      constexpr std::string_view kSuffix = "/releases.json";
      if (!req.path.ends_with(kSuffix)) return Response::with_status(404);
      // Cuts the leading slash and the suffix: "/lite/releases.json" has 19 characters, which
      // leaves 19 - 1 - 14 = 4 from index 1, "lite".
      const std::string slug = req.path.substr(1, req.path.size() - 1 - kSuffix.size());
      if (slug == "radxa-zero3") return Response::json(kManifest);
      if (slug == "lite") return Response::json(R"({"releases":[]})");
      if (slug == "orangepi5") return Response::json(R"({"min_card_bytes":1})");
      return Response::with_status(404);
    });
  }
  http::HttpResult<http::Response> fetch(std::string_view board) {
    // EXPECT does not end the function, so an unknown board still sends a request, for
    // "//releases.json". Its slug is empty and the server answers 404.
    auto row = records::find_board(board);
    EXPECT_TRUE(row.has_value()) << board;
    return http::shared_http_client().send(
        {.url = server_.url("/" + std::string(row ? row->release_slug : "") + "/releases.json")});
  }

  test::loopback::LoopbackHttpServer server_;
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
    // Index 1 is 1.3.1, the entry whose size is an explicit null.
    EXPECT_EQ(manifest->releases[1].image.uncompressed_size, std::nullopt);
    EXPECT_EQ(records::write_releases_response(*manifest), kPageForm);
  }

  // The board rpi is published under the slug lite. That answer has no min_card_bytes, which is
  // allowed and written as 0.
  auto empty = fetch("rpi");
  ASSERT_TRUE(empty.has_value());
  auto none = records::parse_releases_response(empty->body);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(records::write_releases_response(*none), R"({"releases":[],"min_card_bytes":0})");

  auto missing = fetch("orangepi5");
  ASSERT_TRUE(missing.has_value());
  auto bad = records::parse_releases_response(missing->body);
  ASSERT_FALSE(bad.has_value());
  // The body is 20 characters long, and the absent member is noticed at the closing brace, hence
  // column 20.
  EXPECT_EQ(bad.error().display(), "missing field `releases` at line 1 column 20");
}

}  // namespace
