/*
 * Tests fetch_tang_adv and check_tang_advertisement in three settings: a real tangd run under
 * socat, literal bodies with no network, and a loopback HTTP server with chosen answers. The fetch
 * tidies the address, appends /adv and puts the body it gets through the advertisement check, so
 * the check's errors also come out of the fetch. Only the real server shows a fetch that succeeds,
 * because the made-up bodies carry no valid signature and get no further than kBadSignature.
 */
#include "vexmora/flasher-ops/fleet/tang.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/tang_texts.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

// POSIX leaves this declaration to the program. It hands the test's own environment on to socat.
extern char** environ;

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's tangd behind socat on a loopback port, with keys made by tangd-keygen.
class TangServer {
 public:
  TangServer() {
    dir_ = test::files::make_temp_dir("vexmora-tang");
    // Kept for ok() to report, because gtest's ASSERT macros cannot be used in a constructor.
    keygen_ok_ =
        std::system(fmt::format("/usr/libexec/tangd-keygen '{}'", dir_.string()).c_str()) == 0;
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      // A port from 20000 to 59999. It is stored before the spawn because wait_until_listening
      // builds its address from port_.
      port_ = 20000 + static_cast<int>(rng() % 40000);
      // With fork, socat serves each connection in a child and goes on listening; without it, the
      // first probe would use the server up.
      std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port_);
      std::string exec = fmt::format("EXEC:/usr/libexec/tangd {}", dir_.string());
      const char* argv[] = {"socat", listen.c_str(), exec.c_str(), nullptr};
      pid_t pid = 0;
      // If socat cannot be started, another port would not help. pid_ stays -1 and ok() returns
      // false.
      if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        break;
      // True once the wait has already reaped socat. The pid may then belong to another process,
      // so it must be neither signalled nor waited for again.
      bool ended = false;
      if (wait_until_listening(pid, ended)) {
        pid_ = pid;
      } else if (!ended) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~TangServer() {
    // The guard matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return keygen_ok_ && pid_ > 0; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  // Until tangd answers, or socat has ended (its port was taken): a slow start is no taken port.
  bool wait_until_listening(pid_t pid, bool& ended) {
    // A short connect timeout, so that one stuck attempt does not use up the whole wait.
    http::Client probe({.connect_timeout = 200ms});
    bool listening = false;
    test::wait::wait_until([&] {
      listening = probe.send({.url = url() + "/adv"}).has_value();
      // WNOHANG gives 0 while socat runs and its pid once it has ended. If the wait runs out with
      // neither flag set, the caller stops the process itself.
      ended = !listening && ::waitpid(pid, nullptr, WNOHANG) == pid;
      return listening || ended;
    });
    return listening;
  }

  fs::path dir_;
  bool keygen_ok_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(Tang, FetchesTheRealServersAdvertisementUnchanged) {
  TangServer tang;
  ASSERT_TRUE(tang.ok()) << "tangd under socat";
  // Blanks around the address and slashes at its end must be dropped, so that this still asks for
  // /adv.
  auto adv = fetch_tang_adv(" \t" + tang.url() + "//\n");
  ASSERT_TRUE(adv) << adv.error();
  auto value = json::parse(*adv);
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["payload"].is_string());
  // Each answer is signed afresh; the keys it carries are the server's.
  auto direct = http::Client().send({.url = tang.url() + "/adv"});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*value)["payload"], (*json::parse(direct->body))["payload"]);

  // tangd answers other paths with 404.
  auto missing = fetch_tang_adv(tang.url() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("Tang returned 404 Not Found for {}/nowhere/adv", tang.url()));
}

TEST(Tang, AddressesThatAreNotHttpAreRefusedBeforeAnythingIsSent) {
  for (const char* url :
       {"http://", "", "   ", "HTTP://tang.example", "ftp://tang.example", "tang.example"}) {
    auto r = fetch_tang_adv(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Tang URL must start with http:// or https://") << url;
  }
  // This address passes the scheme check, so it fails at the connection instead. Only the start of
  // the message is compared, as the rest is the network's own reason.
  auto closed = fetch_tang_adv("http://127.0.0.1:9");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("could not reach Tang at http://127.0.0.1:9/adv: "))
      << closed.error();
}

using test::tang::kBadSignature;
using test::tang::kNotAdvertisement;

// The cases follow the order of the check: JSON first, then shape, then signatures. The shape
// needs a string payload and either a signature or a non-empty signatures list. So
// {"payload":"p","signatures":[]} fails on shape, while adding "signature":"s" takes it on to
// kBadSignature.
TEST(Tang, AdvertisementCheck) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      // The right shape, so the signatures are checked next (real ones: tang_signature_test).
      {R"({"payload":"eyJr","signatures":[{"protected":"x","signature":"y"}]})", kBadSignature},
      {R"( {"payload":"p","signature":"s","extra":1} )", kBadSignature},
      {R"({"payload":"p","signatures":[],"signature":"s"})", kBadSignature},
      {R"({"payload":"p","signatures":[]})", kNotAdvertisement},
      {R"({"payload":{"keys":[]},"signature":"s"})", kNotAdvertisement},
      {R"({"signature":"s"})", kNotAdvertisement},
      {"[]", kNotAdvertisement},
      {"{}", kNotAdvertisement},
      {"not json", "Tang advertisement is not JSON"},
      {"", "Tang advertisement is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = check_tang_advertisement(c.body);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.body;
  }
}

// A server whose answers the tests choose.
class FakeTang : public ::testing::Test {
 protected:
  void SetUp() override {
    using test::loopback::Request;
    using test::loopback::Response;
    // The routes end in /adv because the fetch adds that to the address it is given.
    server_.route("GET", "/plain/adv", [](const Request&) { return Response::text("hello"); });
    server_.route("GET", "/spaced/adv", [](const Request&) {
      return Response::json("{ \"signature\" : \"s\",\n  \"payload\" : \"p\" }\n");
    });
    // Silent for 4 s (or until the server stops).
    server_.route("GET", "/slow/adv", [](const Request&) {
      Response res = Response::json(R"({"payload":"p","signature":"s"})");
      // Well beyond the 500 ms that the timeout test allows.
      res.stall = test::loopback::Stall{.duration = 4s};
      return res;
    });
    // The body has the right shape, so the error can come only from the 503: the status is judged
    // before the content.
    server_.route("GET", "/broken/adv", [](const Request&) {
      return Response::json(R"({"payload":"p","signature":"s"})", 503);
    });
  }
  void TearDown() override { server_.stop(); }
  std::string url(const char* path) const { return server_.url(path); }

  test::loopback::LoopbackHttpServer server_;
};

TEST_F(FakeTang, AnswersThatAreNotAdvertisements) {
  auto spaced = fetch_tang_adv(url("/spaced"));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), kBadSignature);

  auto plain = fetch_tang_adv(url("/plain"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Tang advertisement is not JSON");

  // The slash at the end must not double up: the address asked for, and named in the error, is
  // /broken/adv.
  auto broken = fetch_tang_adv(url("/broken/"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Tang returned 503 Service Unavailable for " + url("/broken/adv"));
}

TEST_F(FakeTang, AServerThatDoesNotAnswerInTimeCannotBeReached) {
  // A server that connects but stays silent past the limit is reported in the same words as one
  // that refuses the connection.
  auto slow = fetch_tang_adv(url("/slow"), 500ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("could not reach Tang at " + url("/slow/adv") + ": "))
      << slow.error();
}

}  // namespace
}  // namespace vexmora
