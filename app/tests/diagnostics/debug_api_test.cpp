/*
 * Tests the debug interface from the choice of its port, through its checks and routes, to the
 * answers the page gives. DebugServerTest binds a real server to a free loopback port and runs it
 * on a thread; its services read the fixture's fields, so a test changes a field and then sends a
 * request. Requests meant for the page pass through forward_to_window to SimulatedPage, which
 * records the event and answers by debug_reply from another thread. Fields that are not atomic and
 * change while the server runs are guarded by mu_.
 */
#include "vexmora/app/debug_api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora_test/as_user.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/raw_http.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/test_user.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeader = "X-Vexmora-Flasher-Debug: 1\r\n";
// The exact body of a refusal for a missing or wrong header; tests compare it whole to tell this
// refusal from the other 403 answers.
constexpr const char* kGuardReason =
    R"({"ok":false,"reason":"Send the header X-Vexmora-Flasher-Debug: 1 with every request."})";

// The first switch decides if its value is a number from 0 to 65535; otherwise the environment is
// asked, and later switches are not. So "x" followed by a second switch with 9000 gives no port,
// while "abc" with 9100 in the environment gives 9100. A leading plus and leading zeros are
// accepted (08080 is 8080), but spaces, a minus sign and the form with = are not.
TEST(DebugPort, FirstSwitchThenEnvironment) {
  using Env = std::optional<std::string>;
  struct Case {
    std::vector<std::string> args;
    // Empty means that the variable is not set.
    Env env;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{"app", "--debug-port", "9000"}, "9100", 9000},
      {{"app", "--debug-port", "abc"}, "9100", 9100},
      {{"app", "--debug-port", "abc"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port"}, "9100", 9100},
      {{"app", "--debug-port", "x", "--debug-port", "9000"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", "+9000"}, std::nullopt, 9000},
      {{"app", "--debug-port", "08080"}, std::nullopt, 8080},
      {{"app", "--debug-port", "0"}, std::nullopt, 0},
      {{"app", "--debug-port", "65535"}, std::nullopt, 65535},
      {{"app", "--debug-port", "65536"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", "-1"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", " 9000"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", "9000 "}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", "+"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", ""}, std::nullopt, std::nullopt},
      {{"app", "--debug-port", "99999999999999999999999"}, std::nullopt, std::nullopt},
      {{"app", "--debug-port=9000"}, std::nullopt, std::nullopt},
      {{"app", "--Debug-port", "9000"}, std::nullopt, std::nullopt},
      {{"app"}, "+0123", 123},
      {{"app"}, "-5", std::nullopt},
      {{"app"}, "\xff", std::nullopt},
      {{"app"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets around the arguments make a leading or trailing space visible when a row fails.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(decide_debug_port(c.args, c.env), c.port) << joined << " env " << c.env.value_or("-");
  }
}

// The variable is read again at each call, so a change takes effect without a restart. The value
// must be the single character 1; near values such as "01" and "1 " do not count, nor does an
// unset variable.
TEST(DebugAllowWrite, OnlyExactlyOne) {
  for (const char* value : {"true", "01", "yes", " 1", "1 ", ""}) {
    ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", value, 1);
    EXPECT_FALSE(debug_allow_write()) << value;
  }
  ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", "1", 1);
  EXPECT_TRUE(debug_allow_write());
  ::unsetenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE");
  EXPECT_FALSE(debug_allow_write());
}

// An answer split at its first blank line. Status 0 means that no usable answer came back.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // A plain, case-sensitive substring search, so part of a field is enough, such as "Allow: POST".
  bool has_header(std::string_view line) const { return head.find(line) != std::string::npos; }
};

// Splits raw text without decoding it: whatever follows the first blank line becomes the body,
// even a second answer on the same connection. ARefusedBodyIsNeverReadAsTheNextRequest depends on
// that.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // Twelve characters are the nine of "HTTP/1.1 " plus three status digits, so the substr below
  // stays in range.
  if (raw.size() < 12 || end == std::string::npos) {
    ADD_FAILURE() << "no HTTP answer: " << raw;
    return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

// One request over a fresh connection, read to the server's close.
Reply http_exchange(std::uint16_t port, const std::string& request) {
  // The answer ends when the server closes the connection. A request without "Connection: close"
  // therefore takes until the server's keep-alive time has passed.
  UniqueFd fd(test::loopback::connect_loopback(port));
  if (!fd.valid()) {
    ADD_FAILURE() << "connect failed";
    return {};
  }
  (void)send_all(fd.get(), request);
  return parse_reply(test::loopback::read_to_close(fd.get()));
}

// Each request over a fresh connection made by a process of `user`, read to the server's close.
std::vector<Reply> exchanges_as(const test::files::TestUser& user, std::uint16_t port,
                                const std::vector<std::string>& requests) {
  // Carries the child's answers to the parent in the order of the requests, so replies[i] belongs
  // to requests[i].
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  UniqueFd from_child(out[0]);
  UniqueFd to_parent(out[1]);
  // The child may only make system calls: its answers go into the pipe as they come, each
  // behind its length.
  static char answer[64 * 1024];
  // The exit value says which step failed: 1 for connecting, 2 for sending, 3 for writing to the
  // pipe. The static buffer exists before the fork, so the child needs no heap for it; it also
  // limits an answer to 64 KiB.
  pid_t child = test::files::start_as_user(user.uid(), user.gid(), [&] {
    for (const auto& request : requests) {
      UniqueFd fd = test::loopback::connect_loopback(port);
      if (!fd.valid()) return 1;
      // send may accept just part of the text, so the loop continues from where it stopped.
      for (std::size_t sent = 0; sent < request.size();) {
        auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return 2;
        sent += static_cast<std::size_t>(n);
      }
      std::uint32_t length = 0;
      // Reads until the server closes, an error occurs or the buffer is full; the size check comes
      // first so that recv is not called with no room left.
      for (ssize_t n; length < sizeof answer &&
                      (n = ::recv(fd.get(), answer + length, sizeof answer - length, 0)) > 0;)
        length += static_cast<std::uint32_t>(n);
      fd.reset();
      // The length is sent in the machine's own byte order, which is fine because both ends of the
      // pipe are on the same computer.
      if (!test::files::write_raw(out[1], reinterpret_cast<const char*>(&length), sizeof length) ||
          !test::files::write_raw(out[1], answer, length))
        return 3;
    }
    return 0;
  });
  // While the parent still holds a write end, read_to_end would not see the end of the pipe, even
  // after the child has exited.
  to_parent.reset();
  std::string all;
  (void)read_to_end(from_child.get(), all);
  from_child.reset();
  // Waited for after the pipe has been drained: a child blocked on a full pipe would otherwise not
  // exit.
  EXPECT_EQ(test::files::wait_for_child(child), 0) << "the other user's client failed";
  std::vector<Reply> replies;
  // Walks over records of a 4-byte length and that many bytes. An answer of 100 bytes moves `at`
  // from 0 to 104; fewer than 4 bytes left over end the loop.
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t length = 0;
    // Copied out rather than read through a pointer, since a record can start at an unaligned
    // address.
    std::memcpy(&length, all.data() + at, sizeof length);
    replies.push_back(parse_reply(all.substr(at + 4, length)));
    at += 4 + length;
  }
  return replies;
}

// Asks for the connection to be closed, so http_exchange returns as soon as the answer is
// complete. No body means no Content-Length field at all, while an empty string sends
// "Content-Length: 0".
std::string request_text(std::uint16_t port, std::string method, std::string target,
                         std::string extra = "X-Vexmora-Flasher-Debug: 1\r\n",
                         std::optional<std::string> body = std::nullopt) {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n" + extra;
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

// The page's side: each "debug://request" is recorded, and answered through debug_reply by
// `answer` (on a thread of its own, as the main thread would), unless it gives nothing.
class SimulatedPage {
 public:
  using Answer = std::function<std::optional<json::Value>(std::uint64_t id, const json::Value&)>;

  // The answering threads use the members below, so they are joined before those are destroyed. A
  // test that sets `hold` must make it ready first, or this join would not return.
  ~SimulatedPage() {
    for (auto& t : threads_) t.join();
  }

  // Gives forward_to_window its way to the page. The returned function records the event, starts a
  // thread for the answer and returns at once, so the forwarding side can begin to wait.
  DebugEmit emitter() {
    return [this](std::string event, std::string payload) -> Status {
      if (fail_emit) return fail("the window is gone");
      auto value = json::parse(payload);
      EXPECT_TRUE(value.has_value()) << payload;
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + payload);
      // The id ties the answer to its request: debug_reply must be given the same number.
      auto id = (*value)["id"].get<std::uint64_t>();
      auto request = (*value)["request"];
      // The request's own text, as the page's JSON.parse sees it (members in written order).
      auto from = payload.find("\"request\":") + 10;
      // The payload has the form {"id":N,"request":...}. The 10 skips the name, its quotes and the
      // colon, and the 1 drops the closing brace. For {"id":0,"request":null}, 23 characters long,
      // `from` is 18 and the 4 characters of null remain.
      std::string raw = payload.substr(from, payload.size() - from - 1);
      // `hold` is copied when the request arrives, so replacing it later affects later requests
      // and not a thread that is already waiting.
      threads_.emplace_back([this, id, request, raw, hold = hold] {
        // wait() on a future without shared state is undefined, hence the check; a default `hold`
        // means answer immediately.
        if (hold.valid()) hold.wait();
        auto result = raw_answer ? raw_answer(raw) : answer(id, request);
        if (result) debug_reply(id, *result, pending);
        ++finished;
      });
      return {};
    };
  }
  // Returns a copy under the lock, because an emitter can append while the test looks at the list.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Shared by both directions: forward_to_window waits on an entry here, and debug_reply completes
  // it.
  Pending pending;
  // By default the page echoes the request, which shows a test what arrived after parsing.
  Answer answer = [](std::uint64_t, const json::Value& request) {
    return json::Value{{"ok", true}, {"echo", request}};
  };
  // Takes precedence over `answer` when set and receives the unparsed text, for tests in which the
  // order of members matters.
  std::function<std::optional<json::Value>(const std::string& raw)> raw_answer;
  // When valid, the page answers only once it is ready.
  std::shared_future<void> hold;
  // Requests the page is done with, its debug_reply (if any) made.
  std::atomic<int> finished{0};
  bool fail_emit = false;

 private:
  // Guards events_ and threads_, since several server threads may emit at once.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::thread> threads_;
};

// 31,914,983,424 bytes divided by 1024 three times is about 29.72, which matches the "29.7 GB"
// given here.
records::DiskInfo sample_disk() {
  return {.path = "/dev/sdx",
          .name = "Card Reader (USB)",
          .size = 31'914'983'424,
          .size_human = "29.7 GB",
          .removable = true,
          .mounted = false,
          .mount_points = {}};
}

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE");
    DebugServices services{
        .forward =
            [this](std::string request) {
              // limit_ is read for each forwarded request, so a test can change it after the
              // server has started.
              return forward_to_window(page_.pending, page_.emitter(), request, limit_);
            },
        .page_ready = [this] { return page_ready_.load(); },
        .page_given_up = [this] { return page_given_up_.load(); },
        .given_up_notice = [this] { return commands::given_up_notice(*jobs_); },
        .list_targets = [this]() -> Result<std::vector<records::DiskInfo>> {
          // Called while the server handles a request, on a different thread from the test that
          // replaces targets_.
          std::lock_guard lock(mu_);
          return targets_;
        },
        .events_log_path = [this]() -> Result<std::filesystem::path> {
          std::lock_guard lock(mu_);
          return log_path_;
        },
        .version = "1.4.0-beta.2",
    };
    // Takes limits_ by now at the latest: a derived fixture has to set them in its constructor,
    // which runs before SetUp.
    auto bound = DebugServer::bind(std::move(services), 0, limits_);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    port_ = server_->port();
    // served_ is written by this thread and read in TearDown after the join, so it needs no lock.
    serving_ = std::thread([this] { served_ = server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Both checks are for a SetUp that stopped early because bind failed; server_ is then null and
    // no thread was started.
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_.has_value());
    ::unsetenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE");
  }

  // Passing an empty `extra` leaves out the guard header, which is how a test sends an unmarked
  // request.
  Reply get(std::string target, std::string extra = "X-Vexmora-Flasher-Debug: 1\r\n") {
    return http_exchange(port_, request_text(port_, "GET", target, extra));
  }
  Reply post_action(std::string body) {
    return http_exchange(port_, request_text(port_, "POST", "/action",
                                             "X-Vexmora-Flasher-Debug: 1\r\n", std::move(body)));
  }
  // Opening the stream truncates the file, so each call replaces the log. Binary mode keeps the
  // CRLF line ends as written.
  void write_log(std::string text) {
    std::ofstream(dir_ / "events.jsonl", std::ios::binary) << text;
  }

  // Must be declared before log_path_, whose initializer uses it.
  test::files::TempDir dir_{"debugapi"};
  SimulatedPage page_;
  std::chrono::milliseconds limit_ = 10s;
  // Atomic because the server's threads ask for it while a test switches it.
  std::atomic<bool> page_ready_{true};
  std::atomic<bool> page_given_up_{false};
  std::shared_ptr<JobWatch> jobs_ = std::make_shared<JobWatch>();
  DebugServerLimits limits_;
  std::mutex mu_;
  Result<std::vector<records::DiskInfo>> targets_ = std::vector<records::DiskInfo>{};
  Result<std::filesystem::path> log_path_ = dir_ / "events.jsonl";
  std::unique_ptr<DebugServer> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  Status served_;
};

// The header check comes before routing: `/nowhere` gives 403 without the header and 404 with it.
// The field's name may be in any case, its value must be exactly 1, and of two such fields the
// first counts, so 0 then 1 is refused and 1 then 0 is served.
TEST_F(DebugServerTest, GuardHeaderComesBeforeEverything) {
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/health", "", 403},
      {"/health", "X-Vexmora-Flasher-Debug: true\r\n", 403},
      {"/health", "X-Vexmora-Flasher-Debug: 01\r\n", 403},
      {"/health", "X-Vexmora-Flasher-Debug: 0\r\nX-Vexmora-Flasher-Debug: 1\r\n", 403},
      {"/nowhere", "", 403},
      {"/state", "", 403},
      {"/health", "X-VEXMORA-FLASHER-DEBUG: 1\r\n", 200},
      {"/health", "x-vexmora-flasher-debug: 1\r\nX-Vexmora-Flasher-Debug: 0\r\n", 200},
      {"/nowhere", "X-Vexmora-Flasher-Debug: 1\r\n", 404},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, kGuardReason);
      EXPECT_TRUE(reply.has_header("Content-Type: application/json"));
    }
  }
  EXPECT_TRUE(page_.events().empty());
}

// A second account on this computer reaches 127.0.0.1 too, with the header and the Host of the
// README: every one of its connections is refused before any route or the page sees it, while
// the user who runs the interface (here root) is served.
TEST_F(DebugServerTest, AnotherUsersConnectionsAre403OnEveryRoute) {
  // Creating a user and starting a process under its uid both need root.
  VEXMORA_NEEDS_ROOT("a second user (useradd) to run as");
  test::files::TestUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", "1", 1);
  write_log("{\"event\":\"flash\"}\n");
  // Both action bodies would reach the page if the owner sent them; the flash one does so because
  // writing was allowed above.
  const std::string set = R"({"action":"set","values":{"hostname":"planted"}})";
  const std::string flash = R"({"action":"flash"})";
  struct Case {
    const char* what;
    std::string request;
    // The status the same request gets from the user who runs the server, showing that the 403
    // comes from the connection's owner and not from the request.
    int owner_status;
  } cases[] = {
      {"GET /health", request_text(port_, "GET", "/health"), 200},
      {"HEAD /health", request_text(port_, "HEAD", "/health"), 200},
      {"GET /state", request_text(port_, "GET", "/state"), 200},
      {"GET /disks", request_text(port_, "GET", "/disks"), 200},
      {"GET /events", request_text(port_, "GET", "/events?tail=5"), 200},
      {"POST /action set", request_text(port_, "POST", "/action", kHeader, set), 200},
      {"POST /action flash", request_text(port_, "POST", "/action", kHeader, flash), 200},
      {"HEAD /events", request_text(port_, "HEAD", "/events"), 200},
      {"a path of no route", request_text(port_, "GET", "/nowhere"), 404},
      {"without the header", request_text(port_, "GET", "/health", ""), 403},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto replies = exchanges_as(user, port_, requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  // Doubled braces are how fmt writes a literal brace; the two single pairs take the server's uid
  // and the client's.
  const std::string reason = fmt::format(
      R"({{"ok":false,"reason":"This debug interface serves only the user who runs the Flasher )"
      R"((uid {}); this connection comes from uid {}."}})",
      ::geteuid(), user.uid());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 403) << cases[i].what;
    EXPECT_TRUE(replies[i].has_header("Content-Type: application/json")) << cases[i].what;
    // An answer to HEAD carries no body, so for that method the status and the head alone show the
    // refusal.
    EXPECT_EQ(replies[i].body, cases[i].request.starts_with("HEAD") ? "" : reason) << cases[i].what;
  }
  EXPECT_TRUE(page_.events().empty()) << "the page saw another user's request";

  for (const auto& c : cases)
    EXPECT_EQ(http_exchange(port_, c.request).status, c.owner_status) << c.what;
  // Of the owner's ten requests, GET `/state` and the two actions go to the page; the others are
  // answered by the server itself.
  EXPECT_EQ(page_.events().size(), 3u);
}

// An empty result means the connection is served, a reply means it is refused. Root's connections
// pass whoever runs the interface, but an interface run by root refuses uid 1000. If the owner
// cannot be determined, the connection is refused and the lookup's text becomes part of the
// reason.
TEST(DebugOwnUser, OnlyTheUserWhoRunsItAndRootAreServed) {
  EXPECT_FALSE(require_own_user(1000, 1000));
  EXPECT_FALSE(require_own_user(0, 1000));
  EXPECT_FALSE(require_own_user(0, 0));
  struct Case {
    Result<uid_t> owner;
    uid_t self;
    std::string reason;
  } refused[] = {
      {1001, 1000,
       "This debug interface serves only the user who runs the Flasher (uid 1000); this "
       "connection comes from uid 1001."},
      {1000, 0,
       "This debug interface serves only the user who runs the Flasher (uid 0); this connection "
       "comes from uid 1000."},
      {fail("no open socket on this computer holds its other end"), 1000,
       "This debug interface serves only the user who runs the Flasher, and the owner of this "
       "connection cannot be found: no open socket on this computer holds its other end."},
  };
  for (const auto& c : refused) {
    auto answer = require_own_user(c.owner, c.self);
    ASSERT_TRUE(answer) << c.reason;
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, R"({"ok":false,"reason":")" + c.reason + R"("})");
  }
}

// The refused request's body holds a whole request; it must not be answered. (The server keeps
// the connection until its keep-alive time passes, about 5 s.)
TEST_F(DebugServerTest, ARefusedBodyIsNeverReadAsTheNextRequest) {
  // `outer` lacks the guard header and carries this complete, valid request as its body. If the
  // server went on reading there, a second answer would follow the first and end up in reply.body,
  // so comparing the body with kGuardReason would fail.
  auto inner = request_text(port_, "GET", "/health");
  auto outer = "POST /action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
  auto reply = http_exchange(port_, outer);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, kGuardReason);
}

TEST_F(DebugServerTest, OnlyLoopbackHostNamesAreServed) {
  auto port = std::to_string(port_);
  // Builds the head by hand because request_text writes a correct Host field itself.
  auto with_host = [&](std::string host_line) {
    return http_exchange(port_, "GET /health HTTP/1.1\r\n" + host_line +
                                    "Connection: close\r\nX-Vexmora-Flasher-Debug: 1\r\n\r\n");
  };
  for (const auto& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port})
    EXPECT_EQ(with_host("Host: " + host + "\r\n").status, 200) << host;
  for (const auto& host :
       std::vector<std::string>{"attacker.example:" + port, "127.0.0.1", "localhost",
                                "127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.2:" + port}) {
    auto reply = with_host("Host: " + host + "\r\n");
    EXPECT_EQ(reply.status, 403) << host;
    EXPECT_EQ(reply.body, R"({"ok":false,"reason":"The Host header must be 127.0.0.1:)" + port +
                              " or localhost:" + port + ".\"}");
  }
  EXPECT_EQ(with_host("").status, 403);
}

// Every client leaves the port out of Host for port 80. Binding it needs a network namespace of
// the test's own (with a user namespace, no privilege on this machine).
TEST(DebugServerPort80, TheHostWithoutItsPortIsAcceptedThereOnly) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd from_child(pipe_fds[0]);
  UniqueFd to_parent(pipe_fds[1]);
  // The child does the work and reports through the pipe, so the assertions stay in the parent's
  // process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    from_child.reset();
    std::string report;
    // Leaves with _exit, so the child does not run the parent's exit handlers or continue into the
    // remaining tests. Its exit value says whether the report was written in full.
    auto finish = [&] {
      bool sent =
          ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      ::_exit(sent ? 0 : 1);
    };
    // The new user namespace gives the child the rights to bring up an interface and bind port 80
    // inside its own network namespace. It has to happen before the server thread starts, as Linux
    // refuses a new user namespace to a process with several threads.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      report = "skip: no namespaces";
      finish();
    }
    // The loopback interface of a new network namespace is down. This socket exists just to carry
    // the ioctl calls that switch it on.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ::ioctl(sock.get(), SIOCGIFFLAGS, &lo);
    // The flags were read first, so adding IFF_UP keeps the others as they were.
    lo.ifr_flags |= IFF_UP;
    ::ioctl(sock.get(), SIOCSIFFLAGS, &lo);
    sock.reset();
    auto bound = DebugServer::bind({.version = "1"}, 80);
    if (!bound) {
      // A failed bind is reported as a skip and not as a failure, since it depends on what the
      // machine permits.
      report = "skip: " + bound.error();
      finish();
    }
    std::thread serving([&] { (void)(*bound)->serve(); });
    while (!(*bound)->running()) std::this_thread::sleep_for(1ms);
    for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "127.0.0.1:80", "evil.example",
                             "evil.example:80", "127.0.0.1:8080", "127.0.0.2", "127.0.0.1.evil"}) {
      auto reply = http_exchange(80, std::string("GET /health HTTP/1.1\r\nHost: ") + host +
                                         "\r\nX-Vexmora-Flasher-Debug: 1\r\n\r\n");
      report += std::string(host) + " " + std::to_string(reply.status) + "\n";
    }
    (*bound)->stop();
    // `serving` refers to `bound`, so it is joined before the child ends.
    serving.join();
    finish();
  }
  // The parent's own write end must be closed for read_to_end to see the end of the report.
  to_parent.reset();
  std::string report;
  (void)read_to_end(from_child.get(), report);
  from_child.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (report.starts_with("skip")) GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "127.0.0.1 200\nlocalhost 200\nLocalHost 200\n127.0.0.1:80 200\nevil.example 403\n"
            "evil.example:80 403\n127.0.0.1:8080 403\n127.0.0.2 403\n127.0.0.1.evil 403\n");
}

// A known path with the wrong method gives 405 and an unknown path 404. Paths are compared
// exactly, so `/health/` and `/Health` are unknown, and HEAD is accepted where GET is.
TEST_F(DebugServerTest, RouteTableAnswersMissingPathsAndWrongMethods) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"POST", "/health", 405}, {"GET", "/action", 405},   {"DELETE", "/state", 405},
      {"PUT", "/events", 405},  {"POST", "/disks", 405},   {"GET", "/health/", 404},
      {"GET", "/Health", 404},  {"POST", "/nowhere", 404}, {"HEAD", "/health", 200},
  };
  for (const auto& c : cases) {
    auto reply = http_exchange(
        port_,
        request_text(port_, c.method, c.target, "X-Vexmora-Flasher-Debug: 1\r\n", std::string()));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
  auto refused = http_exchange(port_, request_text(port_, "GET", "/action"));
  // A 405 must also tell the client which method the path takes.
  EXPECT_TRUE(refused.has_header("Allow: POST")) << refused.head;
}

// The refused requests announce a body but send none, so an answer can come back only if the
// server decides from the head. 2097153 is 2 MiB plus one; the longer number does not fit in 64
// bits and still counts as too large (413), not as malformed (400).
TEST_F(DebugServerTest, BodiesOverTheLimitOrChunkedAreRefusedUnread) {
  auto base = "POST /action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nConnection: close\r\nX-Vexmora-Flasher-Debug: 1\r\n";
  for (std::string length : {"2097153", "99999999999999999999999"}) {
    auto too_long = http_exchange(port_, base + "Content-Length: " + length + "\r\n\r\n");
    EXPECT_EQ(too_long.status, 413) << length;
    EXPECT_TRUE(too_long.body.starts_with("Failed to buffer the request body")) << too_long.body;
  }

  // A chunked body announces no length that could be checked beforehand, and is refused with 400
  // instead of 413.
  auto chunked = http_exchange(port_, base + "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.status, 400);
  EXPECT_TRUE(chunked.body.starts_with("Failed to buffer the request body")) << chunked.body;

  auto bad_length = http_exchange(port_, base + "Content-Length: 12abc\r\n\r\n");
  EXPECT_EQ(bad_length.status, 400);
  EXPECT_TRUE(bad_length.body.starts_with("Failed to buffer the request body"));
  EXPECT_TRUE(page_.events().empty());

  // Exactly the limit is read and forwarded.
  std::string at_limit = "\"" + std::string(kDebugBodyLimit - 2, 'a') + "\"";
  // Answers with the string's length instead of echoing some 2 MiB. The two quotes count towards
  // the body, so the string itself is two characters shorter than the limit.
  page_.answer = [](std::uint64_t, const json::Value& request) {
    return json::Value(request.get<std::string>().size());
  };
  auto accepted = post_action(at_limit);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, std::to_string(kDebugBodyLimit - 2));
}

// The variable is looked up for each request: the same running server reports false, then true,
// then false again for "yes". The page is not asked.
TEST_F(DebugServerTest, HealthSaysWhichAppAndWhetherWritingIsAllowed) {
  auto reply = get("/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.has_header("Content-Type: application/json"));
  EXPECT_EQ(reply.body, R"({"allowWrite":false,"app":"vexmora-flasher","version":"1.4.0-beta.2"})");
  ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", "1", 1);
  EXPECT_EQ(get("/health").body,
            R"({"allowWrite":true,"app":"vexmora-flasher","version":"1.4.0-beta.2"})");
  ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", "yes", 1);
  EXPECT_TRUE(get("/health").body.starts_with(R"({"allowWrite":false,)"));
  EXPECT_TRUE(page_.events().empty());
}

TEST_F(DebugServerTest, DisksListsTargetsWithMembersInNameOrder) {
  EXPECT_EQ(get("/disks").body, "[]");
  auto board = records::usb_board_target("rk356x", "RK3566/RK3568");
  {
    // The server's threads read targets_ under the same lock.
    std::lock_guard lock(mu_);
    targets_ = std::vector{sample_disk(), board};
  }
  auto reply = get("/disks");
  EXPECT_EQ(reply.status, 200);
  // The board's own members are taken from disk_list_value, so this test fixes their place in the
  // list without repeating their values.
  auto expected_board = records::disk_list_value({board});
  EXPECT_EQ(reply.body,
            R"j([{"mount_points":[],"mounted":false,"name":"Card Reader (USB)","path":"/dev/sdx",)j"
            R"j("removable":true,"size":31914983424,"size_human":"29.7 GB"},)j" +
                expected_board[0].dump() + "]");
  {
    std::lock_guard lock(mu_);
    // A failed listing becomes a 500 with the failure's text unchanged as the reason.
    targets_ = fail("Disk enumeration task failed: boom");
  }
  reply = get("/disks");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"ok":false,"reason":"Disk enumeration task failed: boom"})");
}

// Calls the route directly, with no server, and with the real list_targets. What it finds depends
// on the machine, so just the status and the array form are checked.
TEST(DebugDisks, TheRealTargetListAnswers) {
  auto services = DebugServices{.list_targets = [] { return vexmora::list_targets(); }};
  auto reply = route_debug_request({.method = "GET", .path = "/disks"}, services);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
}

TEST_F(DebugServerTest, EventsGivesTheLastLinesOfTheLog) {
  auto missing = get("/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"j({"ok":false,"reason":"No such file or directory (os error 2)"})j");

  std::string log;
  // Each entry is followed by an empty line and one of spaces. Without a `tail` the last 20
  // entries come back, here n from 10 to 29, so blank lines must not be counted.
  for (int i = 0; i < 30; ++i) log += "{\"n\":" + std::to_string(i) + "}\n\n   \n";
  write_log(log);
  auto reply = get("/events");
  ASSERT_EQ(reply.status, 200);
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 20u);
  EXPECT_EQ((*value)[0], (json::Value{{"n", 10}}));
  EXPECT_EQ((*value)[19], (json::Value{{"n", 29}}));
  EXPECT_EQ(get("/events?tail=0").body, "[]");
  EXPECT_EQ(get("/events?tail=2&other=x").body, R"([{"n":28},{"n":29}])");

  // One line for each case: CRLF ends are stripped, a blank line is dropped, and any JSON value is
  // kept, such as 42. A line that is not JSON as a whole is wrapped as {"raw": ...}, which
  // includes an object with text behind it and a last line cut off in the middle.
  write_log(
      "{\"b\":1,\"a\":2}\r\n"
      "not json\r\n"
      "\t\r\n"
      "42\n"
      "{\"x\":1} trailing\n"
      "   {\"spaced\":true}\n"
      "{\"event\":\"trunc");
  EXPECT_EQ(get("/events?tail=1000").body,
            R"([{"a":2,"b":1},{"raw":"not json"},42,{"raw":"{\"x\":1} trailing"},)"
            R"({"spaced":true},{"raw":"{\"event\":\"trunc"}])");

  // `tail` is read as an unsigned 64-bit number: 18446744073709551616 is 2 to the power of 64, one
  // more than fits. An empty value is refused too and does not fall back to the default.
  for (std::string bad :
       std::vector<std::string>{"abc", "-1", "", "1.5", "18446744073709551616", "0x10"}) {
    auto refused = get("/events?tail=" + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << bad;
  }

  // Bytes that are not UTF-8 make the whole log unreadable for this route, including the good line
  // before them.
  write_log("{\"ok\":1}\n\xff\xfe\n");
  EXPECT_EQ(get("/events").status, 404);
  {
    std::lock_guard lock(mu_);
    log_path_ = fail("Failed to create log directory: Permission denied (os error 13)");
  }
  EXPECT_EQ(
      get("/events").body,
      R"j({"ok":false,"reason":"Failed to create log directory: Permission denied (os error 13)"})j");
}

// Follows a request out to the page and back. Ids start at 0 and go up by one, and the first
// answer contains its id, which shows that the second request got a new one.
TEST_F(DebugServerTest, StateIsForwardedAndAnsweredThroughDebugReply) {
  page_.answer = [](std::uint64_t id, const json::Value&) {
    return json::Value{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", id}}}, {"ok", false}};
  };
  auto first = get("/state");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.has_header("Content-Type: application/json"));
  // Members come back in name order at every depth; "ok" false is still a 200.
  EXPECT_EQ(first.body, R"({"alpha":{"b":0,"y":2},"ok":false,"zeta":1})");
  EXPECT_EQ(get("/state").body, R"({"alpha":{"b":1,"y":2},"ok":false,"zeta":1})");
  EXPECT_EQ(page_.events(),
            (std::vector<std::string>{R"(debug://request {"id":0,"request":{"action":"state"}})",
                                      R"(debug://request {"id":1,"request":{"action":"state"}})"}));
  // The entry is gone once its answer has been delivered, so finished requests do not pile up.
  EXPECT_TRUE(page_.pending.waiting.empty());
}

// Makes both requests wait in the page together and then answers the one with id 1 first. If
// answers were handed out in order of arrival and not by id, the two clients would get each
// other's.
TEST_F(DebugServerTest, ConcurrentRequestsAnsweredInReverseOrderGetTheirOwnAnswers) {
  std::promise<void> both_asked;
  auto both = both_asked.get_future().share();
  std::atomic<int> asked{0};
  page_.answer = [&](std::uint64_t id, const json::Value& request) -> std::optional<json::Value> {
    // The atomic count ensures that the promise is set once, by the second request; setting it
    // twice would throw.
    if (++asked == 2) both_asked.set_value();
    both.wait();
    // The later request is answered first.
    if (id == 0) std::this_thread::sleep_for(200ms);
    return json::Value{{"id", id}, {"got", request}};
  };
  Reply a, b;
  std::thread first([&] { a = post_action(R"({"action":"one"})"); });
  std::thread second([&] { b = post_action(R"({"action":"two"})"); });
  first.join();
  second.join();
  for (const auto* reply : {&a, &b}) {
    ASSERT_EQ(reply->status, 200);
    auto value = json::parse(reply->body);
    ASSERT_TRUE(value.has_value());
    auto id = (*value)["id"].get<std::uint64_t>();
    // Either client may have been given id 0, so the check goes by the echoed action and not by
    // the id.
    std::string expected = reply == &a ? "one" : "two";
    EXPECT_EQ((*value)["got"]["action"], expected) << "id " << id;
  }
}

// A body must be a single JSON value; objects, arrays and null are forwarded, with surrounding
// whitespace removed. The action "flash" gets 403 until writing is allowed, whereas "Flash" with a
// capital is passed on like other actions.
TEST_F(DebugServerTest, ActionBodiesAreCheckedThenForwardedUnchanged) {
  struct Case {
    std::string body;
    int status;
    // Left empty where just the status is compared.
    std::string reply;
  } cases[] = {
      {"", 400,
       R"({"ok":false,"reason":"The body must be a JSON object such as {\"action\":\"state\"}."})"},
      {"{\"action\":\"state\"} x", 400, ""},
      {"{\"action\":", 400, ""},
      {" [1,\"two\",{\"b\":1,\"a\":0}]\n", 200, R"({"echo":[1,"two",{"a":0,"b":1}],"ok":true})"},
      {"null", 200, R"({"echo":null,"ok":true})"},
      {R"({"action":"Flash"})", 200, R"({"echo":{"action":"Flash"},"ok":true})"},
      {R"({"action":"flash","device":"/dev/sdx"})", 403,
       R"({"ok":false,"reason":"Writing a card over the debug API needs VEXMORA_FLASHER_DEBUG_ALLOW_WRITE=1 in the app's environment."})"},
  };
  for (const auto& c : cases) {
    auto reply = post_action(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.body;
    }
  }
  // Refused bodies take no id: the three forwarded requests are 0, 1 and 2.
  auto events = page_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"(debug://request {"id":2,"request":{"action":"Flash"}})");

  ::setenv("VEXMORA_FLASHER_DEBUG_ALLOW_WRITE", "1", 1);
  auto allowed = post_action(R"({"action":"flash"})");
  EXPECT_EQ(allowed.status, 200);
  // Id 3 follows directly on 2, so the flash refused before did not use up an id either.
  EXPECT_EQ(page_.events().back(), R"(debug://request {"id":3,"request":{"action":"flash"}})");
}

// The page applies the members of "set" in the order they were written; the request reaches it
// as sent, not rebuilt in name order.
TEST_F(DebugServerTest, SetMembersReachThePageInTheRequestsOrder) {
  page_.raw_answer = [](const std::string& raw) -> std::optional<json::Value> {
    // Member names of the top-level object in the order they appear (no nesting here).
    json::Value applied = json::Value::array();
    // Steps from quote to quote: the text up to the next quote is a name if a colon follows, and
    // the search then jumps past the value to the next comma or closing brace. That works because
    // no value in this test contains either.
    for (std::size_t at = raw.find('"'); at != std::string::npos;) {
      auto end = raw.find('"', at + 1);
      std::string name = raw.substr(at + 1, end - at - 1);
      auto colon = raw.find_first_not_of(kJsonWhitespace, end + 1);
      if (colon != std::string::npos && raw[colon] == ':' && name != "action")
        applied.push_back(name);
      at = raw.find('"', raw.find_first_of(",}", end + 1));
    }
    return json::Value{{"ok", true}, {"applied", applied}};
  };
  // Whitespace around the object is expected to be trimmed, while the space after the first comma
  // must reach the page untouched.
  const std::string body =
      "\n {\"action\":\"set\", \"ssid\":\"home\",\"board\":\"rock5b\","
      "\"version\":\"1.2\",\"noWifi\":false} \n";
  auto reply = post_action(body);
  EXPECT_EQ(reply.status, 200);
  // The reply's members are in name order, but arrays keep theirs, so `applied` shows the order
  // the page saw.
  EXPECT_EQ(reply.body, R"({"applied":["ssid","board","version","noWifi"],"ok":true})");
  EXPECT_EQ(page_.events().back(),
            "debug://request {\"id\":0,\"request\":{\"action\":\"set\", \"ssid\":\"home\","
            "\"board\":\"rock5b\",\"version\":\"1.2\",\"noWifi\":false}}");
}

// Until the page listens for requests nothing could answer: the routes say so at once instead of
// waiting out the limit, and forward nothing.
TEST_F(DebugServerTest, BeforeThePageIsReadyStateAndActionAnswerAtOnce) {
  // SetUp starts with a ready page; this puts the fixture back to the state before the page
  // listens.
  page_ready_ = false;
  // Far beyond what the two requests take even on a busy machine: waiting it out would show.
  limit_ = 10min;
  const std::string loading =
      R"({"ok":false,"reason":"The Flasher window is still loading its page; try again in a moment."})";
  auto start = std::chrono::steady_clock::now();
  auto state = get("/state");
  auto action = post_action(R"({"action":"goto","page":"network"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit_);
  for (const auto& reply : {state, action}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, loading);
  }
  // The body is checked before readiness, so broken JSON gets 400 and not the 503 of a loading
  // page.
  EXPECT_EQ(post_action("{broken").status, 400);  // a bad body is still told apart
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_TRUE(page_.events().empty());

  // A window that gave its page up for a notice says what the notice says: no page comes back
  // by waiting, and whether a card is being written meanwhile.
  page_given_up_ = true;
  // Registers a flash job whose host name, phase and percentage reappear in the notice expected
  // below: "hawk", "writing" and 40. page_ready_ is still false here, so the given-up notice takes
  // precedence over the loading text.
  commands::JobTracker write(jobs_, commands::JobKind::flash, "j1",
                             R"({"hostname":"hawk","targetDisk":"/dev/sdb"})");
  write.progress(R"({"phase":"writing","percent":40})");
  commands::orphan_running_jobs(*jobs_);
  for (const auto& reply : {get("/state"), post_action(R"({"action":"state"})")}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body,
              R"({"ok":false,"reason":"The Flasher window stopped working twice within a minute, )"
              R"(so it was not restarted on its own. The card for hawk is being written now )"
              R"((writing, 40 %). Keep the card in until the write ends."})");
  }
  write.end(JsonText{"\"builtIn\""});
  EXPECT_TRUE(page_.events().empty());

  // Both switches are reset, after which the same route forwards again; the single event counted
  // below is this last request.
  page_given_up_ = false;
  page_ready_ = true;
  EXPECT_EQ(get("/state").status, 200);
  EXPECT_EQ(page_.events().size(), 1u);
}

using test::loopback::connect_loopback;
using test::loopback::read_to_close;

// Only the test ends these clients: no deadline passes while it checks that they are held.
class DebugServerSlowClientTest : public DebugServerTest {
 protected:
  // Set in the constructor because SetUp hands limits_ to bind. The allowance of 128 leaves room
  // for the 32 waiting requests, the 40 slow clients and the `/health` calls.
  DebugServerSlowClientTest() { limits_ = {.read_deadline = 10min, .connections_per_client = 128}; }
};

// Nothing has come back on fd yet: the server still holds it, unanswered and open.
bool still_waiting(const UniqueFd& fd) {
  // Peeks without blocking and without consuming. Received bytes give a positive count and a
  // closed connection gives 0, so just "nothing there yet" passes.
  char c;
  return ::recv(fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

class DebugServerCapTest : public DebugServerTest {
 protected:
  // A share of four is quick to fill, and three seconds keep the idle connections alive while the
  // fifth is tried.
  DebugServerCapTest() { limits_ = {.read_deadline = 3s, .connections_per_client = 4}; }
};

class DebugServerDeadlineTest : public DebugServerTest {
 protected:
  // Short enough to wait for, and with a connection limit well above the 40 clients, so that the
  // deadline is what ends them.
  DebugServerDeadlineTest() { limits_ = {.read_deadline = 5s, .connections_per_client = 128}; }
};

// Sends a line to every client in slow, over and over, until stopped; rounds counts the passes.
class Trickle {
 public:
  // Keeps a reference to `slow`, so the vector must neither change nor go away while this object
  // lives.
  explicit Trickle(const std::vector<UniqueFd>& slow)
      : thread_([this, &slow] {
          for (std::string line = "X-Slow: 1\r\n"; !stop_; ++rounds) {
            // A client may already have been cut off. MSG_NOSIGNAL turns that into an ignored
            // error instead of a signal that would end the test process.
            for (const auto& fd : slow) ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> rounds{0};

 private:
  std::atomic<bool> stop_{false};
  // Declared last, so rounds and stop_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

// Opens count clients that have each sent a request line and nothing more yet (-1 where one could
// not connect). The line goes at once: a client still silent at the deadline is closed unanswered.
std::vector<UniqueFd> slow_clients(std::uint16_t port, int count) {
  std::vector<UniqueFd> slow;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd(connect_loopback(port));
    EXPECT_TRUE(fd.valid());
    if (fd.valid()) (void)send_all(fd.get(), "GET /health HTTP/1.1\r\n");
    // Stored even if connecting failed, so the vector has `count` entries.
    slow.push_back(std::move(fd));
  }
  return slow;
}

// Clients that send their head a line at a time, and requests that wait for the page, hold
// neither the reader nor the worker that answers "/health".
TEST_F(DebugServerSlowClientTest, TricklingClientsAndWaitingRequestsDoNotLockOutHealth) {
  limit_ = 10min;
  std::promise<void> answer;
  page_.hold = answer.get_future().share();
  std::vector<std::thread> waiting;
  for (int i = 0; i < 32; ++i)
    waiting.emplace_back([this] { EXPECT_EQ(get("/state").status, 200); });
  // All 32 requests have to be waiting in the page before the slow clients are added, or the two
  // loads would not overlap.
  EXPECT_TRUE(test::wait::wait_until([&] { return page_.events().size() == 32; }));

  auto slow = slow_clients(port_, 40);
  {
    Trickle trickle(slow);
    for (int i = 0; i < 4; ++i) {
      // Every trickling client has sent more since the last answer.
      int before = trickle.rounds;
      EXPECT_TRUE(test::wait::wait_until([&] { return trickle.rounds > before; }));
      EXPECT_EQ(get("/health").status, 200) << i;
      // Answered while every trickling client is still held: none of them kept it waiting.
      EXPECT_EQ(std::ranges::count_if(slow, still_waiting), std::ssize(slow)) << i;
    }
  }
  // Comes after the inner block, whose end joins the thread that sends to these sockets.
  slow.clear();
  // Lets the page answer. Joining first would leave the 32 clients waiting until limit_ runs out.
  answer.set_value();
  for (auto& t : waiting) t.join();
}

// The deadline counts from the connection's opening: a client that keeps sending is still cut
// off at it, answered 408 and closed.
TEST_F(DebugServerDeadlineTest, TricklingClientsAreCutOffAtTheDeadline) {
  auto slow = slow_clients(port_, 40);
  ASSERT_TRUE(std::ranges::all_of(slow, &UniqueFd::valid));
  {
    Trickle trickle(slow);
    // The clients are read one after another while the sending goes on. That costs little more
    // than one deadline, as each deadline has been running since its connection was opened.
    for (const auto& fd : slow) {
      auto raw = read_to_close(fd.get());
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 408 ")) << raw;
    }
  }
}

TEST_F(DebugServerCapTest, OneAddressCannotHoldMoreThanItsShare) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.emplace_back(connect_loopback(port_));
  // Gives the server time to take in the four connections, so that the next one is the fifth it
  // counts.
  std::this_thread::sleep_for(200ms);
  UniqueFd over(connect_loopback(port_));
  ASSERT_TRUE(over.valid());
  EXPECT_EQ(read_to_close(over.get()), "");  // closed unanswered
  over.reset();
  idle.clear();
  // Room again once the server has seen them go; until then a new one is closed unanswered.
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       status != 200 && std::chrono::steady_clock::now() < end;) {
    status = get("/health").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// `hold` keeps the page silent until the 504 has been received, which makes the order of timeout
// and late answer certain.
TEST_F(DebugServerTest, NoAnswerInTimeIs504AndALateAnswerChangesNothing) {
  limit_ = 300ms;
  // The page answers only after the 504 is out, however slowly the server's wait ends.
  std::promise<void> answer_late;
  page_.hold = answer_late.get_future().share();
  auto late = get("/state");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, R"({"ok":false,"reason":"The Flasher window did not answer in time."})");
  answer_late.set_value();
  // `finished` goes up after debug_reply has returned, so the late reply has been made by the time
  // the table is checked.
  ASSERT_TRUE(test::wait::wait_until([&] { return page_.finished == 1; }));
  EXPECT_TRUE(page_.pending.waiting.empty());

  // Removes the hold, so the next request is answered at once and must get its own answer, not the
  // late one.
  page_.hold = {};
  auto next = get("/state");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"echo":{"action":"state"},"ok":true})");
}

TEST(DebugForward, RequestsHeldByAPageThatEndedAre503AtOnce) {
  Pending pending;
  // So long that a quick return can only come from release_pending and not from the timeout.
  const auto limit = 10min;
  auto start = std::chrono::steady_clock::now();
  // The page ends after the event went out, as the request waits: every waiting one is let go.
  std::thread ended;
  auto gone = forward_to_window(
      pending,
      [&](std::string, std::string) -> Status {
        // Started from inside the emit call, since the event has to be out before the page ends.
        // It waits for an entry in the table, then releases it.
        ended = std::thread([&] {
          ASSERT_TRUE(test::wait::wait_until([&] {
            std::lock_guard lock(pending.mutex);
            return !pending.waiting.empty();
          }));
          release_pending(pending);
        });
        return {};
      },
      R"({"action":"state"})", limit);
  // The thread uses `pending`, so it is joined before the function goes on to inspect it.
  ended.join();
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(
      gone.body,
      R"({"ok":false,"reason":"The Flasher window's page ended before it answered; it is loading again."})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  EXPECT_TRUE(pending.waiting.empty());
  release_pending(pending);  // nothing waits: nothing happens
}

TEST(DebugForward, AnswersEmitFailuresClosedChannelsAndStrayReplies) {
  // Shared by the steps below, which depend on its ids: the failed emit uses 0, the closed channel
  // 1, the doubled reply 2 and the zero limit 3. A forward added in between would shift the
  // numbers written into the later steps.
  Pending pending;
  std::string request = R"({"action":"state"})";

  auto failed = forward_to_window(
      pending, [](std::string, std::string) -> Status { return fail("no windows"); }, request);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"ok":false,"reason":"no windows"})");
  EXPECT_TRUE(pending.waiting.empty());

  // The channel closes without a value: 504 at once, not after a limit far beyond what the
  // exchange takes even on a busy machine.
  const auto limit = 10min;
  auto start = std::chrono::steady_clock::now();
  auto closed = forward_to_window(
      pending,
      [&](std::string, std::string) -> Status {
        // Takes the entry out and drops it, which closes the channel without a value.
        take_pending(pending, 1);
        return {};
      },
      request, limit);
  EXPECT_EQ(closed.status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);

  // Replies to ids never issued, or twice to the same id, are dropped.
  debug_reply(99, json::Value(1), pending);
  auto answered = forward_to_window(
      pending,
      [&](std::string, std::string) -> Status {
        // Runs inside emit, before forward_to_window starts to wait, so an early reply must be
        // kept for it. The second reply finds no entry under id 2 any more.
        debug_reply(2, json::Value("first"), pending);
        debug_reply(2, json::Value("second"), pending);
        return {};
      },
      request);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "\"first\"");
  // Three forwards so far, so the counter stands at 3; the stray reply to 99 did not move it.
  EXPECT_EQ(pending.counter.load(), 3u);
  EXPECT_TRUE(pending.waiting.empty());

  // An answer already there when the limit passes is still delivered.
  auto at_limit = forward_to_window(
      pending,
      [&](std::string, std::string) -> Status {
        // With a limit of 0 ms the wait is over at once, yet the value already in the channel must
        // win over the timeout.
        debug_reply(3, json::Value(true), pending);
        return {};
      },
      request, 0ms);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "true");
}

TEST(DebugServerBind, APortInUseIsReportedWithTheSystemsText) {
  test::loopback::LoopbackHttpServer taken;  // listening on the port asked for
  auto port = static_cast<std::uint16_t>(taken.port());
  // Empty services are enough, as the bind fails before a request could use them.
  auto bound = DebugServer::bind({}, port);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "debug api cannot listen on 127.0.0.1:" + std::to_string(port) +
                               ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace vexmora::app
