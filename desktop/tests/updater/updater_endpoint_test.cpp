#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/build_settings.hpp"
#include "vexmora/desktop/updater/updater.hpp"

namespace vexmora {
namespace {

class EndpointOverride : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(updater::kUpdaterEndpointEnv); }
};

// The run-time address replaces the compiled-in one for the whole check; the key does not change.
TEST_F(EndpointOverride, CheckFetchesTheManifestFromTheOverride) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/staging/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(R"({"version":"0.0.1","url":"http://127.0.0.1/x","signature":"s"})",
                    "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/staging/latest.json";

  ::setenv(updater::kUpdaterEndpointEnv, address.c_str(), 1);
  updater::UpdaterConfig config;
  config.current_version = "0.3.10";
  EXPECT_EQ(config.endpoint, address);
  EXPECT_EQ(config.pubkey, build::kUpdaterPubkey);
  auto offered = updater::check(config);
  server.stop();
  serving.join();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_FALSE(offered->has_value());
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(EndpointOverride, UnsetOrEmptyKeepsTheCompiledInAddress) {
  ::unsetenv(updater::kUpdaterEndpointEnv);
  EXPECT_EQ(updater::compiled_in_endpoint(), build::kUpdaterEndpoint);
  ::setenv(updater::kUpdaterEndpointEnv, "", 1);
  EXPECT_EQ(updater::compiled_in_endpoint(), build::kUpdaterEndpoint);
}

}  // namespace
}  // namespace vexmora
