/*
 * Checks how list_releases chooses a channel and a folder, and which text it gives when nothing
 * can be listed. A test puts answers under "<channel>/<slug>", calls list(), which folds result
 * and error into one string, and then reads asked() to see which channels were tried and in what
 * order. The server's handler and the test share the answers and the notes under one mutex. The
 * last test leaves the fixture's addresses out and sets a channel's server through the
 * environment.
 */
#include "vexmora/flasher-ops/images/releases.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/base/text.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"

namespace vexmora {
namespace {

using ::testing::ElementsAre;

// Already in the form write_releases_response gives, with the null size and min_card_bytes spelled
// out, so a test can compare the result with the very text the server sent.
const char* kOneRelease =
    R"({"releases":[{"version":"1.0.0","prerelease":false,"created_at":"2026-01-01T00:00:00Z",)"
    R"("image":{"filename":"f.img.xz","extension":"xz","size":1,"uncompressed_size":null,)"
    R"("download_url":"d",)"
    R"("checksum_url":"c"}}],"min_card_bytes":5})";

// One server standing in for the three release servers: "/<channel>/<slug>/releases.json"
// answers what the test put under that path (404 otherwise), and every request is noted.
class ReleaseServers : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route_prefix("GET", "/", [this](const test::loopback::Request& req) {
      using test::loopback::Response;
      auto key = channel_and_slug(req.path);
      if (!key) return Response::with_status(404);
      std::lock_guard lock(mutex_);
      // Noted before the lookup, so a channel that has no answer and gives 404 still shows in
      // asked().
      asked_.push_back(*key);
      auto it = answers_.find(*key);
      if (it == answers_.end()) return Response::with_status(404);
      // An empty body sends the status alone. Otherwise the body goes out as JSON under the given
      // status, so {503, "down"} is still a 503.
      if (it->second.second.empty()) return Response::with_status(it->second.first);
      return Response::json(it->second.second, it->second.first);
    });
    // Each channel's address carries a path, "/stable" and so on, which is how one server tells
    // the channels apart. The environment variable in the last test accepts no such path.
    servers_.stable = base("stable");
    servers_.staging = base("staging");
    servers_.development = base("development");
  }
  void TearDown() override { server_.stop(); }
  std::string base(std::string_view channel) const {
    return server_.url(fmt::format("/{}", channel));
  }
  // "<channel>/<slug>" of a path "/<channel>/<slug>/releases.json" (a word, then [a-z0-9-]+).
  static std::optional<std::string> channel_and_slug(std::string_view path) {
    constexpr std::string_view kSuffix = "/releases.json";
    if (!path.starts_with('/') || !path.ends_with(kSuffix)) return std::nullopt;
    // "/stable/lite/releases.json" has 26 characters, which leaves 26 - 1 - 14 = 11 for
    // "stable/lite". For a path that is the suffix alone the count wraps round to the largest
    // size, substr takes the rest, and "releases.json" is refused below for want of a slash.
    std::string_view key = path.substr(1, path.size() - 1 - kSuffix.size());
    auto slash = key.find('/');
    // Both parts must be there: "/lite" and "stable/" are no keys.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size())
      return std::nullopt;
    auto word = [](char c) { return is_ascii_alnum(c) || c == '_'; };
    auto slug = [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-'; };
    // A slash is in neither set, so a second one fails the slug check and a key has exactly two
    // parts.
    if (!std::all_of(key.begin(), key.begin() + slash, word) ||
        !std::all_of(key.begin() + slash + 1, key.end(), slug))
      return std::nullopt;
    return std::string(key);
  }
  void answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer under the same key, which lets one test take a channel through
    // several states.
    answers_[key] = {status, std::move(body)};
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    // Hands the notes over and leaves the list empty, so the next check sees just the requests
    // made since this one.
    return std::exchange(asked_, {});
  }
  // The page's JSON, or "error: " and the message.
  std::string list(std::optional<std::string> channel, std::optional<std::string> board) {
    auto r = list_releases(channel, board, servers_);
    if (!r) return "error: " + r.error();
    return records::write_releases_response(*r);
  }

  std::mutex mutex_;
  // "<channel>/<slug>" to the status and the body to send.
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> asked_;
  vexmora::ReleaseServers servers_;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

TEST_F(ReleaseServers, BoardsAreLookedUpExactlyAndShareSlugs) {
  answer("stable/lite", 200, kOneRelease);
  answer("stable/radxa-zero3", 200, kOneRelease);
  // With neither channel nor board given, the first folder tried is stable/lite.
  EXPECT_EQ(list(std::nullopt, std::nullopt), std::string(kOneRelease));
  EXPECT_EQ(list("stable", "radxa-zero3w"), std::string(kOneRelease));
  EXPECT_EQ(list("stable", "radxa-zero3e"), std::string(kOneRelease));
  EXPECT_THAT(asked(), ElementsAre("stable/lite", "stable/radxa-zero3", "stable/radxa-zero3"));

  EXPECT_EQ(list(std::nullopt, "RPI"),
            "error: Unknown board: RPI (expected " + records::board_ids_joined() + ")");
  // An empty channel name is an unknown channel, not the same as no channel at all.
  for (const char* channel : {"Stable", "", "beta"}) {
    EXPECT_EQ(
        list(channel, "rpi"),
        fmt::format("error: Unknown channel: {} (expected stable|development|staging)", channel));
  }
  // Bad names are turned away before any request goes out.
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(release_channel_host("stable").value(), kStableReleaseHost);
  EXPECT_EQ(release_channel_host("staging").value(), kStagingReleaseHost);
  EXPECT_EQ(release_channel_host("development").value(), kDevelopmentReleaseHost);
}

TEST_F(ReleaseServers, AGivenChannelIsAskedAloneAndItsAnswerIsFinal) {
  answer("stable/rock-5b", 200, kOneRelease);
  answer("staging/rock-5b", 200, R"({"releases":[],"min_card_bytes":3})");
  // A named channel has no fallback: stable holds a release for this board, yet the empty list
  // from staging is the answer.
  EXPECT_EQ(list("staging", "rock-5b"), std::string(R"({"releases":[],"min_card_bytes":3})"));
  EXPECT_THAT(asked(), ElementsAre("staging/rock-5b"));

  // The status decides first: 503 and 404 are told by their reason phrase, and the body "down" is
  // ignored. A 2xx status goes on to the parser, where an empty body, text after the JSON and a
  // missing releases member share one message.
  struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {503, "down", "HTTP 503 Service Unavailable"},
      {404, "", "HTTP 404 Not Found"},
      {299, "", "Failed to parse releases: error decoding response body"},
      {204, "", "Failed to parse releases: error decoding response body"},
      {200, R"({"releases":[]} x)", "Failed to parse releases: error decoding response body"},
      {200, R"({"min_card_bytes":1})", "Failed to parse releases: error decoding response body"},
  };
  for (const auto& c : cases) {
    answer("development/rock-5b", c.status, c.body);
    EXPECT_EQ(list("development", "rock-5b"), "error: " + c.error) << c.status;
  }
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  servers_.development = "http://127.0.0.1:1";
  EXPECT_THAT(list("development", "rock-5b"),
              ::testing::StartsWith("error: Failed to fetch releases: "));
}

TEST_F(ReleaseServers, WithoutAChannelTheFirstChannelWithReleasesAnswers) {
  answer("stable/orangepi5", 200, kOneRelease);
  answer("staging/orangepi5", 200, kOneRelease);
  EXPECT_EQ(list(std::nullopt, "orangepi5"), std::string(kOneRelease));
  EXPECT_THAT(asked(), ElementsAre("stable/orangepi5"));

  // Stable has nothing here and gives 404, staging gives an empty list. Neither ends the search,
  // which goes on to development.
  answer("staging/rock-3a", 200, R"({"releases":[]})");
  answer("development/rock-3a", 200, kOneRelease);
  EXPECT_EQ(list(std::nullopt, "rock-3a"), std::string(kOneRelease));
  EXPECT_THAT(asked(), ElementsAre("stable/rock-3a", "staging/rock-3a", "development/rock-3a"));

  // Only the last channel's note is told.
  answer("staging/rock-5a", 200, R"({"releases":[]})");
  servers_.development = "http://127.0.0.1:1";
  EXPECT_THAT(
      list(std::nullopt, "rock-5a"),
      ::testing::MatchesRegex(R"(error: No releases available on any channel \(development: )"
                              R"(Failed to fetch releases: .*127\.0\.0\.1:1.*\))"));
  // The same board once more with development reachable again: an empty list is told as "empty", a
  // bad status by its own text.
  answer("development/rock-5a", 200, R"({"releases":[]})");
  servers_.development = base("development");
  EXPECT_EQ(list(std::nullopt, "rock-5a"),
            "error: No releases available on any channel (development: empty)");
  answer("development/rock-5a", 503, "");
  EXPECT_EQ(
      list(std::nullopt, "rock-5a"),
      "error: No releases available on any channel (development: HTTP 503 Service Unavailable)");
}

TEST_F(ReleaseServers, TheEnvironmentPointsAChannelAtAnotherServer) {
  // Its route has no channel in the path: the variable replaces the channel's whole address, and
  // only "/lite/releases.json" is added to it.
  test::loopback::LoopbackHttpServer other;
  other.route("GET", "/lite/releases.json", [](const test::loopback::Request&) {
    return test::loopback::Response::json(kOneRelease);
  });
  struct Case {
    std::string value;
    std::string outcome;
  } cases[] = {
      {other.base_url(), "1 release"},
      {other.base_url() + "/", "1 release"},
      {other.base_url() + "/mirror",
       fmt::format("VEXMORA_FLASHER_RELEASES_STAGING must be a scheme and host only, such as "
                   "https://releases.example.com (got {}/mirror)",
                   other.base_url())},
      {"127.0.0.1:1",
       "VEXMORA_FLASHER_RELEASES_STAGING must be a scheme and host only, such as "
       "https://releases.example.com (got 127.0.0.1:1)"},
  };
  for (const auto& c : cases) {
    // The lambda bounds the life of the variable: env is destroyed once the result is made, so no
    // case sees the value of the one before.
    auto r = [&] {
      test::env::ScopedEnv env(kStagingReleaseServerEnv, c.value);
      return list_releases("staging", std::nullopt);
    }();
    EXPECT_EQ(r ? fmt::format("{} release", r->releases.size()) : r.error(), c.outcome) << c.value;
  }
  // Two, for the address with and without its trailing slash. The two refused values send nothing
  // to this server.
  EXPECT_EQ(other.requests_to("/lite/releases.json").size(), 2u);
}

}  // namespace
}  // namespace vexmora
