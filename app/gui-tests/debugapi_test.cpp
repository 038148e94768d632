#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "harness.hpp"
#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/debug_api.hpp"
#include "vexmora/app/services.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/loopback_http.hpp"
// Last: Xlib defines Status as a macro.
#include "session.hpp"

namespace vexmora::app {
namespace {

using test::gui::with_application;
using test::page::call;

using namespace std::chrono_literals;
using test::session::AppProcess;
using test::session::Home;
using test::wait::wait_until;

struct Reply {
  int status = 0;
  std::string body;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port nobody listens on (the system's choice, released again).
std::uint16_t free_port() {
  return static_cast<std::uint16_t>(test::loopback::unused_port());
}

// status 0 when nothing answers.
Reply exchange(std::uint16_t port, std::string method, std::string path, bool guard,
               std::string body) {
  Reply reply;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n" + (guard ? "X-Vexmora-Flasher-Debug: 1\r\n" : "") +
      (method == "POST" ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" +
      body;
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  (void)read_to_end(fd.get(), raw);  // to the close, or what came before the receive limit
  fd.reset();
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(end + 4);
  return reply;
}

Reply get(std::uint16_t port, std::string path, bool guard = true) {
  return exchange(port, "GET", std::move(path), guard, "");
}

Reply post_action(std::uint16_t port, std::string body) {
  return exchange(port, "POST", "/action", true, std::move(body));
}

Reply health_when_up(std::uint16_t port) {
  Reply reply;
  wait_until([&] {
    reply = get(port, "/health");
    return reply.status != 0;
  });
  return reply;
}

TEST(DebugApi, TheExecutableServesThePortOfItsEnvironmentWhenTheSwitchIsNoPort) {
  auto port = free_port();
  ::setenv("VEXMORA_FLASHER_DEBUG_PORT", std::to_string(port).c_str(), 1);
  Home home(std::nullopt);
  AppProcess app(home, {"--debug-port", "x"});
  ::unsetenv("VEXMORA_FLASHER_DEBUG_PORT");
  ASSERT_TRUE(app.started());

  auto health = health_when_up(port);
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.body.starts_with(R"({"allowWrite":false,"app":"vexmora-flasher","version":")"))
      << health.body;
  auto refused = get(port, "/health", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(get(port, "/nowhere").status, 404);
  EXPECT_TRUE(app.running());
}

TEST(DebugApi, APortInUseIsReportedOnceAndTheApplicationRunsOn) {
  test::loopback::LoopbackHttpServer taken;  // listening on the port the application is given
  auto port = std::to_string(taken.port());

  Home home(std::nullopt);
  auto log = home.dir() / "stderr.txt";
  // The child writes its standard error into the log.
  UniqueFd saved(::dup(2));
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ::dup2(out.get(), 2);
  AppProcess app(home, {"--debug-port", port});
  ::dup2(saved.get(), 2);
  saved.reset();
  out.reset();
  ASSERT_TRUE(app.started());

  std::string text;
  std::string expected = "debug api cannot listen on 127.0.0.1:" + port + ": ";
  EXPECT_TRUE(wait_until([&] {
    text = read_file_text(log).value_or(std::string());
    return text.find(expected) != std::string::npos;
  })) << text;
  auto at = text.find(expected + "Address already in use (os error 98)\n");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(expected, at + 1), std::string::npos) << text;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.running());
}

// The whole application with its page: until the page is ready the forwarded routes say so at
// once; then the page applies the members of "set" in the order they were sent.
TEST(DebugApi, ThePageAppliesSetMembersInTheOrderTheyWereSent) {
  auto port = free_port();
  Home home(std::nullopt);
  AppProcess app(home, {"--debug-port", std::to_string(port)});
  ASSERT_TRUE(app.started());
  ASSERT_EQ(health_when_up(port).status, 200);
  Reply state;
  EXPECT_TRUE(wait_until(
      [&] {
        auto start = std::chrono::steady_clock::now();
        state = get(port, "/state");
        // 504: the page listens but, on a loaded machine, took longer than the interface waits.
        if (state.status == 504) return false;
        if (state.status != 503) return true;
        // Not after waiting out the page's limit; the exchange alone may take seconds under load.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kDebugReplyLimit);
        EXPECT_EQ(
            state.body,
            R"({"ok":false,"reason":"The Flasher window is still loading its page; try again in a moment."})");
        return false;
      },
      60s));
  ASSERT_EQ(state.status, 200) << state.body;
  for (const auto& [body, applied] : std::vector<std::pair<std::string, std::string>>{
           {R"({"action":"set","ssid":"home","hostname":"vexmora-07"})", R"(["ssid","hostname"])"},
           {R"({"hostname":"vexmora-08","action":"set","ssid":"cafe"})", R"(["hostname","ssid"])"},
       }) {
    auto reply = post_action(port, body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, R"({"applied":)" + applied + R"(,"ok":true})") << body;
  }
  // A busy machine may make one look answer 504 before the page has answered.
  EXPECT_TRUE(wait_until([&] {
    return get(port, "/state").body.find(R"("hostname":"vexmora-08")") != std::string::npos;
  }));
}

// Without a page nothing could answer: the forwarded routes say so at once, and a reply from the
// page's side still goes through the application's own dispatcher.
TEST(DebugApi, WithoutAPageStateIsRefusedAtOnce) {
  auto port = free_port();
  ::setenv("VEXMORA_FLASHER_DEBUG_PORT", std::to_string(port).c_str(), 1);
  with_application(
      [&](desktop::AppHandle app) {
        if (health_when_up(port).status != 200) {
          ADD_FAILURE() << "the debug interface did not come up";
          return;
        }
        auto start = std::chrono::steady_clock::now();
        auto reply = get(port, "/state");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kDebugReplyLimit);
        EXPECT_EQ(reply.status, 503);
        EXPECT_TRUE(app.state<Pending>().waiting.empty());
        // An answer to an id nothing waits for changes nothing.
        EXPECT_EQ(call(app, "debug_reply", R"({"id":0,"result":1})"), "1null");
      },
      [&](desktop::AppHandle app) -> Result<void> {
        start_debug_api(app);
        return {};
      });
  ::unsetenv("VEXMORA_FLASHER_DEBUG_PORT");
}

}  // namespace
}  // namespace vexmora::app
