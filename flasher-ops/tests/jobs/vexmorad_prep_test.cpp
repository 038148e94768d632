/*
 * Checks how a daemon package is chosen for an image name, fetched from a repository on loopback,
 * verified and kept in a cache folder. fetch_vexmorad_package returns either a VexmoradUpdate that
 * points at the cached file or a VexmoradOutcome that says why there is none; std::get throws on
 * the wrong alternative and so fails the test. Each test has a private root for its cache, so a
 * package cached by one cannot satisfy another.
 */
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash_job_fixture.hpp"

#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace test::flash_jobs;

class VexmoradPrepTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::files::make_temp_dir("vexmora-vexmorad"); }
  void TearDown() override { fs::remove_all(root_); }

  VexmoradPrepOptions options(const std::string& base) {
    return {.repository = base,
            .cache_dir = [this]() -> Result<fs::path> { return root_ / "cache"; }};
  }
  std::vector<std::string> cached() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, iterating a missing folder ends at once instead of throwing, so a cache
    // that was never made counts as empty.
    for (const auto& e : fs::directory_iterator(root_ / "cache" / "vexmorad", ec))
      names.push_back(e.path().filename());
    return names;
  }

  fs::path root_;
};

TEST_F(VexmoradPrepTest, FetchesChecksAndKeepsThePackageThenReusesIt) {
  PackageRepository repo(root_ / "repo", "1.3.0~beta.1", "testing");
  auto first = fetch_vexmorad_package("C:/x/vexmora-os-v0.6.0-beta.2.img.xz", options(repo.base()));
  ASSERT_TRUE(std::holds_alternative<VexmoradUpdate>(first));
  const auto& update = std::get<VexmoradUpdate>(first);
  // The package's ~beta.1 is shown as -beta.1 with a (beta) note. The file name below leaves the
  // note out and adds the first 16 digits of the digest.
  EXPECT_EQ(update.version, "1.3.0-beta.1 (beta)");
  EXPECT_EQ(update.sha256,
            output_of(fmt::format("sha256sum '{}' | cut -c1-64", repo.deb().string())));
  EXPECT_EQ(fs::path(update.deb),
            root_ / "cache" / "vexmorad" /
                fmt::format("vexmorad_1.3.0-beta.1_{}.deb", update.sha256.substr(0, 16)));
  EXPECT_EQ(read_text(update.deb), read_text(repo.deb()));
  EXPECT_THAT(cached(), ::testing::ElementsAre(fs::path(update.deb).filename()));

  auto second = fetch_vexmorad_package("vexmora-os-v0.6.0-beta.2.img", options(repo.base()));
  EXPECT_EQ(std::get<VexmoradUpdate>(second), update);
  auto asked = repo.requests();
  // Only package downloads are counted, as the index may be asked for again. One for both calls
  // means that the second was served from the cache.
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& p) { return p.ends_with(".deb"); }),
            1);
}

TEST_F(VexmoradPrepTest, ImageWithoutAVersionHasItBuiltIn) {
  // v0.3.9 does carry a version but still counts as built in, whereas v0.5.0 in the tests below
  // leads to a fetch.
  for (const char* name : {"custom.img.xz", "vexmora-os-v0.3.9.img", "os-vnext.img"}) {
    auto got = fetch_vexmorad_package(name, options("http://127.0.0.1:1/vexmorad"));
    EXPECT_EQ(std::get<VexmoradOutcome>(got), VexmoradOutcome::built_in()) << name;
  }
}

// Every repository fault becomes a reason, and none leaves a file in the cache folder.
TEST_F(VexmoradPrepTest, RepositoryFaultsAreSkippedWithTheirReason) {
  PackageRepository good(root_ / "good", "1.2.3");
  std::string index = read_text(root_ / "good/dists/stable/main/binary-arm64/Packages");
  std::string sha = output_of(fmt::format("sha256sum '{}' | cut -c1-64", good.deb().string()));

  struct Case {
    std::string name;
    // Sets up the server before the fetch. A function that adds no route leaves the 404 that the
    // first case expects.
    std::function<void(test::loopback::LoopbackHttpServer&)> routes;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"index missing", [](test::loopback::LoopbackHttpServer&) {},
       "127.0.0.1 has no stable vexmorad (HTTP 404)"},
      {"no arm64 stanza",
       [&](test::loopback::LoopbackHttpServer& s) {
         std::string amd64 = index;
         // Both strings are 19 characters long, so the architecture changes and the rest of the
         // stanza stays as it was.
         amd64.replace(amd64.find("Architecture: arm64"), 19, "Architecture: amd64");
         s.route("GET", "/vexmorad/dists/stable/main/binary-arm64/Packages",
                 [amd64](const test::loopback::Request&) {
                   return test::loopback::Response::text(amd64);
                 });
       },
       "127.0.0.1 has no arm64 vexmorad in stable"},
      {"index not text",
       [](test::loopback::LoopbackHttpServer& s) {
         s.route("GET", "/vexmorad/dists/stable/main/binary-arm64/Packages",
                 [](const test::loopback::Request&) {
                   // Neither byte can occur in UTF-8, so the answer arrives but cannot be read as
                   // text.
                   return test::loopback::Response::text("\xff\xfe");
                 });
       },
       "couldn't read the stable vexmorad index"},
      {"package gone",
       [&](test::loopback::LoopbackHttpServer& s) {
         // The index is served but nothing under pool is, so the version is already known when the
         // download fails.
         s.route("GET", "/vexmorad/dists/stable/main/binary-arm64/Packages",
                 [index](const test::loopback::Request&) {
                   return test::loopback::Response::text(index);
                 });
       },
       "couldn't download vexmorad 1.2.3"},
      {"package altered",
       [&](test::loopback::LoopbackHttpServer& s) {
         s.route("GET", "/vexmorad/dists/stable/main/binary-arm64/Packages",
                 [index](const test::loopback::Request&) {
                   return test::loopback::Response::text(index);
                 });
         // A 200 answer with other bytes gets through the download and fails on the digest taken
         // from the index.
         s.route_prefix("GET", "/vexmorad/pool/", [](const test::loopback::Request&) {
           return test::loopback::Response::text("not the package", 200,
                                                 "application/octet-stream");
         });
       },
       "the vexmorad 1.2.3 download didn't match its checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::loopback::LoopbackHttpServer server;
    c.routes(server);
    auto got = fetch_vexmorad_package("vexmora-os-v0.5.0.img.xz", options(server.url("/vexmorad")));
    server.stop();
    EXPECT_EQ(std::get<VexmoradOutcome>(got), VexmoradOutcome::skipped(c.reason));
    // The cases share one cache folder, so a file left by one would also fail those after it.
    EXPECT_THAT(cached(), ::testing::IsEmpty());
  }
  auto unreachable =
      fetch_vexmorad_package("vexmora-os-v0.5.0.img", options("http://127.0.0.1:1/vexmorad"));
  EXPECT_EQ(std::get<VexmoradOutcome>(unreachable),
            VexmoradOutcome::skipped("couldn't reach 127.0.0.1"));
}

TEST_F(VexmoradPrepTest, RepositoryFromTheEnvironmentWhenNoneIsGiven) {
  PackageRepository repo(root_ / "repo", "1.2.3");
  // The variable is set only while the fetch runs, since ScopedEnv ends with the lambda.
  auto got = [&] {
    test::env::ScopedEnv env(kVexmoradRepositoryEnv, repo.base());
    return fetch_vexmorad_package("vexmora-os-v0.5.0.img", options(""));
  }();
  EXPECT_EQ(std::get<VexmoradUpdate>(got).version, "1.2.3");
  EXPECT_FALSE(repo.requests().empty());
}

TEST_F(VexmoradPrepTest, CacheFolderThatCannotBeMadeIsAReason) {
  PackageRepository repo(root_ / "repo", "1.2.3");
  // The repository works, so the file that blocks the folder is what makes the fetch fail.
  std::ofstream(root_ / "cache") << "a file where the folder should be";
  auto got = fetch_vexmorad_package("vexmora-os-v0.5.0.img", options(repo.base()));
  const auto& outcome = std::get<VexmoradOutcome>(got);
  EXPECT_EQ(outcome.kind, VexmoradOutcome::Kind::Skipped);
  EXPECT_THAT(outcome.text, ::testing::StartsWith("couldn't keep the vexmorad download ("));
}

}  // namespace
}  // namespace vexmora
