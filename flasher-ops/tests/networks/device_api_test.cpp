/*
 * Runs the device client calls against an HTTP server on loopback and checks the result, the error
 * text and the request that arrived. A test stores an answer for a path, makes a blocking client
 * call, then reads back what the handler recorded. The handler runs on the server's side while the
 * test waits, so answers and recorded fields share one mutex. Failures fall into two texts: one
 * for a device that cannot be reached in time, one for an answer or address that is no use. The
 * last test needs no server and checks window labels and addresses.
 */
#include "vexmora/flasher-ops/networks/device_api.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora_test/loopback_http.hpp"

namespace vexmora::devices {
namespace {

using namespace std::chrono_literals;

const std::string kUnreachable(kDeviceUnreachableText);
const std::string kSignInFailed(kDeviceSignInFailedText);

// Gives an empty string on success, so comparing with an expected text also fails when a call
// succeeds unexpectedly.
template <typename R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

// A stand-in for the device daemon on loopback: each route answers what the test set, after an
// optional delay, and the last request is kept.
class Device {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // One handler serves every route and looks the answer up by path at request time, so a test can
  // change answers while the server runs.
  Device() {
    auto handler = [this](const test::loopback::Request& req) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_method_ = req.method;
        seen_path_ = req.path;
        seen_body_ = req.body;
        seen_type_ = req.header("Content-Type");
        // A path with no stored answer gets a default one here: status 200 with an empty body. The
        // copy lets the response be built after the lock is released.
        a = answers_[req.path];
      }
      auto res = test::loopback::Response::json(a.body, a.status);
      if (a.delay > 0ms) res.stall = test::loopback::Stall{.duration = a.delay};
      return res;
    };
    // The double-slash path needs a route of its own for the test that passes an address ending in
    // a slash.
    for (const char* path : {"/api/tailscale", "//api/tailscale", "/api/tailscale/connection",
                             "/api/tailscale/control"})
      for (const char* method : {"GET", "POST", "PUT"}) server_.route(method, path, handler);
  }
  std::string url() const { return server_.base_url(); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::string method() {
    std::lock_guard lock(mu_);
    return seen_method_;
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return seen_path_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return seen_body_;
  }
  std::string type() {
    std::lock_guard lock(mu_);
    return seen_type_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::string seen_method_, seen_path_, seen_body_, seen_type_;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

// The name is dnsName without its trailing dots, or tailnet when nothing is left: "..." with
// tailnet "corp.example" gives "corp.example". Absent fields take defaults, but a null one, as in
// the two null cases, fails the whole answer.
TEST(DeviceTailnet, StatusAnswersAndTheirName) {
  Device device;
  struct Case {
    std::string body;
    std::optional<DeviceTailnetStatus> status;  // none: the sign-in failure text
  } cases[] = {
      {R"({"loggedIn":true,"tailnet":"corp.example","dnsName":"pi4.corp.example."})",
       DeviceTailnetStatus{true, "pi4.corp.example"}},
      {R"({"loggedIn":true,"tailnet":"corp.example","dnsName":""})",
       DeviceTailnetStatus{true, "corp.example"}},
      {R"({"loggedIn":true,"tailnet":"corp.example","dnsName":"..."})",
       DeviceTailnetStatus{true, "corp.example"}},
      {R"({"loggedIn":false,"tailnet":"","dnsName":""})", DeviceTailnetStatus{false, ""}},
      {R"({"tailnet":"t","dnsName":"pi.t","extra":[1]})", DeviceTailnetStatus{false, "pi.t"}},
      {R"({})", DeviceTailnetStatus{false, ""}},
      {R"({"loggedIn":true,"dnsName":null})", std::nullopt},
      {R"({"loggedIn":true,"tailnet":null})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    device.answer("/api/tailscale", {.body = c.body});
    auto got = device_tailscale_status(device.url());
    if (c.status) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.status) << c.body;
    } else {
      EXPECT_EQ(error_of(got), kSignInFailed) << c.body;
    }
    EXPECT_EQ(device.method(), "GET");
  }
  EXPECT_EQ(json::write(DeviceTailnetStatus{true, "pi4.corp.example"}),
            R"({"connected":true,"name":"pi4.corp.example"})");

  // The path is appended to the address as it comes.
  device.answer("//api/tailscale", {.body = R"({"loggedIn":true,"dnsName":"x."})"});
  // The plain path still holds the empty body of the last case, so a client that merged the two
  // slashes would get an error and an empty name.
  EXPECT_EQ(device_tailscale_status(device.url() + "/").value_or(DeviceTailnetStatus{}).name, "x");
  EXPECT_EQ(device.path(), "//api/tailscale");
}

TEST(DeviceTailnet, SignInAndControlServerRequests) {
  Device device;
  for (const auto& [body, url] : std::vector<std::pair<std::string, std::string>>{
           {R"({"authURL":"https://login.example/a/1"})", "https://login.example/a/1"},
           {R"({"authURL":null})", ""},
           {R"({"other":1})", ""},
       }) {
    device.answer("/api/tailscale/connection", {.body = body});
    // The fallback "failed" keeps an error apart from the empty URL that a null or absent authURL
    // gives as a success.
    EXPECT_EQ(device_tailscale_login(device.url()).value_or("failed"), url) << body;
    EXPECT_EQ(device.method(), "POST");
    EXPECT_EQ(device.body(), "");
  }
  device.answer("/api/tailscale/connection", {.body = R"({"authURL":7})"});
  EXPECT_EQ(error_of(device_tailscale_login(device.url())), kSignInFailed);

  // The answer's body is not read.
  device.answer("/api/tailscale/control", {.body = "not json"});
  EXPECT_TRUE(set_device_control_server(device.url(), "https://hs.example.com"));
  EXPECT_EQ(device.method(), "PUT");
  EXPECT_EQ(device.body(), R"({"authKey":"","controlServer":"https://hs.example.com"})");
  EXPECT_EQ(device.type(), "application/json");
}

TEST(DeviceTailnet, FailuresAndTheirTexts) {
  Device device;
  // The values take in both ends of the 400 to 599 range. The body is a readable status answer, so
  // for the status call only the code can cause the failure.
  for (int status : {400, 404, 500, 599}) {
    for (const char* path :
         {"/api/tailscale", "/api/tailscale/connection", "/api/tailscale/control"})
      device.answer(path, {.status = status, .body = R"({"loggedIn":true})"});
    EXPECT_EQ(error_of(device_tailscale_status(device.url())), kSignInFailed) << status;
    EXPECT_EQ(error_of(device_tailscale_login(device.url())), kSignInFailed) << status;
    EXPECT_EQ(error_of(set_device_control_server(device.url(), "c")), kSignInFailed) << status;
  }
  // Other statuses count as answers.
  device.answer("/api/tailscale", {.status = 302, .body = R"({"loggedIn":true})"});
  EXPECT_TRUE(device_tailscale_status(device.url()));

  // An address the client cannot use is no unreachable device.
  for (const char* bad : {"u", "drone-07.local", "ftp://127.0.0.1", ""})
    EXPECT_EQ(error_of(device_tailscale_status(bad)), kSignInFailed) << bad;

  // Nothing listening on the port: refused at once.
  std::string closed = "http://127.0.0.1:" + std::to_string(test::loopback::unused_port());
  EXPECT_EQ(error_of(device_tailscale_status(closed)), kUnreachable);
  EXPECT_EQ(error_of(device_tailscale_login(closed)), kUnreachable);
  EXPECT_EQ(error_of(set_device_control_server(closed, "c")), kUnreachable);
}

// Both routes wait the same 4 s, so the different results come from the client's own time limits.
// Running out of time counts as unreachable, not as a failed sign-in.
TEST(DeviceTailnet, StatusGivesUpAfterThreeSecondsSignInWaitsLonger) {
  Device device;
  device.answer("/api/tailscale", {.body = R"({"loggedIn":true})", .delay = 4s});
  device.answer("/api/tailscale/connection",
                {.body = R"({"authURL":"https://l.example"})", .delay = 4s});
  EXPECT_EQ(error_of(device_tailscale_status(device.url())), kUnreachable);
  EXPECT_EQ(device_tailscale_login(device.url()).value_or("failed"), "https://l.example");
}

TEST(DeviceWindows, LabelsAndAddresses) {
  struct Case {
    const char* title;
    const char* label;
  } cases[] = {
      {"pi-01", "device-pi-01"},
      {"pi 01", "device-pi-01"},
      {"Drone_7.local", "device-Drone-7-local"},
      {"dröne", "device-dr-ne"},
      {"🚁x", "device--x"},
      {"", "device-"},
  };
  // Replacement goes by character, not by byte: the two-byte "ö" becomes one dash. Case is kept,
  // and different titles can share a label, as "pi-01" and "pi 01" do.
  for (const auto& c : cases) EXPECT_EQ(device_window_label(c.title), c.label) << c.title;

  EXPECT_TRUE(check_device_window_url("http://drone-07.local"));
  EXPECT_TRUE(check_device_window_url("https://100.64.0.7:8443/ui"));
  // A scheme and a host are both required. The error repeats the address as given, so an empty one
  // leaves the text ending in a space.
  for (const char* bad : {"drone-07.local", "", "http://"})
    EXPECT_EQ(error_of(check_device_window_url(bad)), std::string("Not a valid address: ") + bad);
}

}  // namespace
}  // namespace vexmora::devices
