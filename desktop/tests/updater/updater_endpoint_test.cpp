/*
 * Checks which address the updater asks for its manifest: the one in an environment variable if
 * that is set and not empty, otherwise the compiled-in one. The fixture clears the variable before
 * each test and restores it afterwards, and a loopback server shows which request was made.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/build_settings.hpp"
#include "vexmora/desktop/updater/updater.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"

namespace vexmora {
namespace {

class EndpointOverride : public ::testing::Test {
 protected:
  test::env::ScopedEnv endpoint_{updater::kUpdaterEndpointEnv, std::nullopt};
};

// The run-time address replaces the compiled-in one for the whole check; the key does not change.
TEST_F(EndpointOverride, CheckFetchesTheManifestFromTheOverride) {
  test::loopback::LoopbackHttpServer server;
  server.route("GET", "/staging/latest.json", [](const test::loopback::Request&) {
    return test::loopback::Response::json(
        R"({"version":"0.0.1","url":"http://127.0.0.1/x","signature":"s"})");
  });
  const std::string address = server.url("/staging/latest.json");

  ::setenv(updater::kUpdaterEndpointEnv, address.c_str(), 1);
  // The variable must be set first, because the config takes its endpoint when it is constructed.
  updater::UpdaterConfig config;
  config.current_version = "0.3.10";
  EXPECT_EQ(config.endpoint, address);
  EXPECT_EQ(config.pubkey, build::kUpdaterPubkey);
  auto offered = updater::check(config);
  ASSERT_TRUE(offered) << offered.error();
  // The manifest offers 0.0.1 to a running 0.3.10, so the check succeeds with nothing to offer.
  EXPECT_FALSE(offered->has_value());
  EXPECT_EQ(server.requests_to("/staging/latest.json").size(), 1u);
}

TEST_F(EndpointOverride, UnsetOrEmptyKeepsTheCompiledInAddress) {
  ::unsetenv(updater::kUpdaterEndpointEnv);
  EXPECT_EQ(updater::compiled_in_endpoint(), build::kUpdaterEndpoint);
  ::setenv(updater::kUpdaterEndpointEnv, "", 1);
  EXPECT_EQ(updater::compiled_in_endpoint(), build::kUpdaterEndpoint);
}

}  // namespace
}  // namespace vexmora
