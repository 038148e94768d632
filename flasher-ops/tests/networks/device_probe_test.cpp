#include "networks/device_probe_internal.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mdns_peer.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/root.hpp"

namespace vexmora::devices {
namespace {

using namespace std::chrono_literals;

// A device's "/healthz" on one address: the status and body the test set.
class Health {
 public:
  explicit Health(const std::string& address = "127.0.0.1", int status = 200,
                  std::string body = "ok", std::string location = "")
      : server_(address) {
    server_.route("GET", "/healthz", [=](const test::loopback::Request&) {
      auto res = test::loopback::Response::text(body, status);
      if (!location.empty()) res.set_header("Location", location);
      return res;
    });
  }
  int port() const { return server_.port(); }
  std::string url() const { return server_.base_url(); }

 private:
  test::loopback::LoopbackHttpServer server_;
};

std::string closed_port_url() {
  return "http://127.0.0.1:" + std::to_string(test::loopback::unused_port());
}

TEST(DeviceProbe, OnlyStatus200WithOkCounts) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  Health good;
  struct Case {
    int status;
    std::string body;
    bool found;
  } cases[] = {
      {200, "ok", true},  {200, "   ok", true}, {200, "ok\n", true},   {200, "\u00a0ok\t", true},
      {200, "OK", false}, {200, "ok!", false},  {200, "ok ok", false}, {200, "", false},
      {204, "ok", false}, {201, "ok", false},   {500, "ok", false},
  };
  for (const auto& c : cases) {
    Health device("127.0.0.1", c.status, c.body);
    auto answer = probe_device_url(device.url(), kProbeOneTimeout);
    EXPECT_EQ(answer, c.found ? std::optional<std::string>("127.0.0.1") : std::nullopt)
        << c.status << " " << c.body;
  }
  // A redirect is the final answer, even to a device that would answer.
  Health redirect("127.0.0.1", 302, "ok", good.url() + "/healthz");
  EXPECT_EQ(probe_device_url(redirect.url(), kProbeOneTimeout), std::nullopt);
  EXPECT_EQ(probe_device_url(good.url(), kProbeOneTimeout), "127.0.0.1");
  // A trailing "/" is kept: "//healthz" is another route.
  EXPECT_EQ(probe_device_url(good.url() + "/", kProbeOneTimeout), std::nullopt);

  for (const char* bad : {"plain words", "", "drone-07.local", "http://"})
    EXPECT_EQ(probe_device_url(bad, kProbeOneTimeout), std::nullopt) << bad;
  EXPECT_EQ(probe_device_url(closed_port_url(), kProbeOneTimeout), std::nullopt);
  // The hotspot address is not on this network.
  EXPECT_EQ(probe_device_url("http://10.42.0.1", kProbeOneTimeout), std::nullopt);
}

// Each probe is a task: one that panics fails alone, the others still answer, and this test
// process goes on (it would end with 101 otherwise).
TEST(DeviceProbe, AProbeThatPanicsFailsAlone) {
  auto one = [](const std::string& candidate, std::chrono::milliseconds,
                const std::atomic<bool>*) -> Result<std::string> {
    if (candidate == "http://10.0.0.1") panic("probe lost its socket");
    return std::string("10.0.0.2");
  };
  EXPECT_EQ(race_probes({"http://10.0.0.1", "http://10.0.0.2"}, 1s, one), "10.0.0.2");
  EXPECT_EQ(race_probes({"http://10.0.0.1"}, 1s, one), std::nullopt);

  auto each = [](const std::string& url) -> std::optional<std::string> {
    if (url == "http://b.local") panic("probe lost its socket");
    return url;
  };
  EXPECT_EQ(probe_urls({"http://a.local", "http://b.local", "http://c.local"}, each),
            (std::vector<std::string>{"http://a.local", "http://c.local"}));
}

TEST(DeviceProbe, CandidatesOfADeviceUrl) {
  auto parsed = DeviceUrl::parse("http://drone-07.local");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host(), "drone-07.local");
  EXPECT_EQ(candidate_url(*parsed, {192, 168, 1, 20}), "http://192.168.1.20");
  struct Case {
    const char* url;
    const char* candidate;
  } cases[] = {
      {"http://drone-07.local:8080/fly/", "http://192.168.1.20:8080/fly"},
      {"http://pilot:secret@Drone-07.LOCAL/a?b=1", "http://pilot:secret@192.168.1.20/a?b=1"},
      {"http://drone-07.local:80", "http://192.168.1.20"},
      {"https://drone-07.local:443///", "https://192.168.1.20"},
  };
  for (const auto& c : cases) {
    auto url = DeviceUrl::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(candidate_url(*url, {192, 168, 1, 20}), c.candidate) << c.url;
  }
  EXPECT_EQ(DeviceUrl::parse("http://Drone-07.LOCAL")->host(), "drone-07.local");

  // Only a ".local" host is looked up; the URL itself is always the last candidate.
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  for (const char* url :
       {"http://10.42.0.1", "plain words", "http://drone-07.local.", "http://x.locals"})
    EXPECT_EQ(probe_candidates(url), std::vector<std::string>{url});
}

TEST(DeviceProbe, ManyUrlsKeepTheirOrderAndRepeats) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  EXPECT_TRUE(probe_device_urls({}).empty());
  Health a, b;
  std::string closed = closed_port_url();
  EXPECT_EQ(probe_device_urls({closed, b.url()}), std::vector<std::string>{b.url()});
  EXPECT_EQ(probe_device_urls({a.url(), closed, "plain words", a.url(), b.url()}),
            (std::vector<std::string>{a.url(), a.url(), b.url()}));
}

TEST(DeviceProbe, LocalNameFoundThroughAvahi) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  test::net::AvahiPeer avahi("192.0.2.1 drone-07.local\n");
  ASSERT_TRUE(avahi.started());
  for (int i = 0; i < 40 && mdns_lookup("drone-07.local").empty(); ++i)
    std::this_thread::sleep_for(250ms);
  Health device("192.0.2.1");
  std::string port = std::to_string(device.port());

  EXPECT_EQ(probe_candidates("http://Drone-07.local:" + port + "/"),
            (std::vector<std::string>{"http://192.0.2.1:" + port,
                                      "http://Drone-07.local:" + port + "/"}));
  // The name itself does not resolve here: the address from multicast DNS answers.
  std::string url = "http://drone-07.local:" + port;
  EXPECT_EQ(probe_device_url(url, kProbeOneTimeout), "192.0.2.1") << avahi.log();
  EXPECT_EQ(probe_device_urls({url, "http://nobody.local:" + port}), std::vector<std::string>{url});
}

}  // namespace
}  // namespace vexmora::devices
