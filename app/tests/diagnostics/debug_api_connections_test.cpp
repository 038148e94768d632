/*
 * Runs a DebugServer on a loopback port and drives it with raw requests, to see that idle
 * connections, malformed heads and a panic in one request leave `/health` answering. The fixture
 * serves on a thread of its own and waits until the server reports that it is running before a
 * test starts; teardown stops the server and then joins the thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "vexmora/app/debug_api.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora_test/raw_http.hpp"

// How the debug interface holds up against clients that hold connections or send heads that
// two readers could take apart.
namespace vexmora::app {
namespace {

using namespace std::chrono_literals;

using test::loopback::ask_once;
using test::loopback::status_line;

class DebugConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reached through `/disks`, so the last test can set off a panic while other routes stay
    // usable.
    DebugServices services{.list_targets = []() -> Result<std::vector<records::DiskInfo>> {
                             panic("the drive listing broke");
                           },
                           .version = "2.0.0"};
    // Port 0 lets the system pick a free port, which is read back once the server runs.
    auto bound = DebugServer::bind(std::move(services), 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    serving_ = std::thread([this] { (void)server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
    port_ = server_->port();
  }
  void TearDown() override {
    // serve() has to be told to end first, or the join would block.
    server_->stop();
    serving_.join();
  }
  // `extra` is placed before the blank line that ends the head, so it must consist of whole
  // fields, each with its own CRLF.
  std::string request(std::string_view path, std::string extra = {}) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Vexmora-Flasher-Debug: 1\r\n{}\r\n", path,
        port_, extra);
  }

  std::unique_ptr<DebugServer> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

TEST_F(DebugConnections, HealthAnswersWith200IdleConnectionsOpen) {
  // Owning the sockets here keeps them open while `/health` is asked.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(test::loopback::connect_loopback(port_));
    ASSERT_TRUE(fd.valid()) << i;
    idle.push_back(std::move(fd));
  }
  auto health = ask_once(port_, request("/health"));
  EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK");
  EXPECT_TRUE(health.ends_with(R"({"allowWrite":false,"app":"vexmora-flasher","version":"2.0.0"})"))
      << health;
}

TEST_F(DebugConnections, OversizedOrAmbiguousHeadsAre400) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"70 kB head", request("/health", "X-Pad: " + std::string(70'000, 'p') + "\r\n")},
      {"two Host fields", request("/health", "Host: 127.0.0.1:1\r\n")},
      {"two Content-Length fields",
       request("/health", "Content-Length: 0\r\nContent-Length: 5\r\n")},
      {"Content-Length and chunked",
       request("/health", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n")},
      {"a folded field", request("/health", "X-A: 1\r\n folded\r\n")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_line(ask_once(port_, c.request)), "HTTP/1.1 400 Bad Request") << c.name;
  EXPECT_EQ(status_line(ask_once(port_, request("/health"))), "HTTP/1.1 200 OK");
}

// A fault that must not happen in one request's handling ends its connection's task; the
// process and the interface go on.
TEST_F(DebugConnections, APanicWhileAnsweringFailsThatConnectionOnly) {
  // An empty answer means the connection was closed without a single byte, not even an error
  // status.
  EXPECT_EQ(ask_once(port_, request("/disks")), "");
  EXPECT_EQ(status_line(ask_once(port_, request("/health"))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vexmora::app
