/*
 * Runs the HTTP client against a loopback server that can redirect, pause, trickle or speak TLS on
 * request. Each test starts its own TestServer, builds a request with get() and checks either the
 * response or the kind of error. The server's paths carry their parameters, so a test picks the
 * behaviour through the URL alone. Several tests wait for real timeouts, and their time bounds
 * leave room for a loaded machine. The shared client is used where the default limits matter, and
 * a separate Client where a test needs other settings.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/net/http.hpp"

#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
using namespace std::chrono_literals;

namespace {

// An HTTP server on 127.0.0.1 with the routes the client's rules are checked against.
class TestServer {
 public:
  // With certificate files the same routes are served over TLS; without them the server speaks
  // plain HTTP.
  explicit TestServer(std::optional<test::loopback::TlsFiles> tls = std::nullopt) : server_(tls) {
    using test::loopback::Request;
    using test::loopback::Response;
    server_.route("GET", "/hello", [](const Request&) { return Response::text("hello"); });
    server_.route_prefix("GET", "/r/", [](const Request& req) {
      // The number after the three characters of "/r/" is how many redirects are left: /r/2 leads
      // to /r/1, then to /r/0, which answers "done".
      int n = std::stoi(req.path.substr(3));
      if (n == 0) return Response::text("done");
      return Response::redirect("/r/" + std::to_string(n - 1));
    });
    server_.route("GET", "/to-file",
                  [](const Request&) { return Response::redirect("file:///etc/passwd"); });
    // Sends a first piece, then goes quiet for `quiet` seconds, then the rest.
    server_.route_prefix("GET", "/stall/", [](const Request& req) {
      // With the pause set after 5 bytes, the client gets "first" before the silence and "rest"
      // after it. The digits after the seven characters of "/stall/" are the seconds, and 0 gives
      // no real pause.
      Response res = Response::text("firstrest", 200, "application/octet-stream");
      res.framing = Response::Framing::Chunked;
      res.stall = test::loopback::Stall{
          .after_body_bytes = 5, .duration = std::chrono::seconds(std::stoi(req.path.substr(7)))};
      return res;
    });
    // `count` pieces of `size` bytes, `gap` milliseconds apart: /trickle/GAP/COUNT/SIZE.
    server_.route_prefix("GET", "/trickle/", [](const Request& req) {
      // Skips the nine characters of "/trickle/". Reading a char between the numbers consumes each
      // slash, so "3000/8/200" gives gap 3000, count 8 and size 200, a body of 1600 bytes.
      std::istringstream rest(req.path.substr(9));
      int gap = 0, count = 0, size = 0;
      char slash = 0;
      rest >> gap >> slash >> count >> slash >> size;
      Response res = Response::text(std::string(static_cast<std::size_t>(count * size), 'x'), 200,
                                    "application/octet-stream");
      res.framing = Response::Framing::Chunked;
      res.trickle = test::loopback::Trickle{.bytes = static_cast<std::size_t>(size),
                                            .every = std::chrono::milliseconds(gap)};
      return res;
    });
  }
  // The scheme is a parameter so that the TLS test can ask for https; the address is numeric,
  // which the test certificate has to match.
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  test::loopback::LoopbackHttpServer server_;
};

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST(HttpClient, SharedClientHasTheFixedLimits) {
  const auto& o = http::shared_http_client().options();
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.read_timeout, std::optional(std::chrono::milliseconds(20s)));
  // Without a total limit a long download may run on for as long as data keeps coming.
  EXPECT_FALSE(o.total_timeout.has_value());
  EXPECT_EQ(o.max_redirects, 10);
  // Two calls must return the same object, not equal copies.
  EXPECT_EQ(&http::shared_http_client(), &http::shared_http_client());
  EXPECT_NE(http::compiled_in_ca_bundle().find("BEGIN CERTIFICATE"), std::string_view::npos);
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesAnEleventh) {
  TestServer server;
  // From /r/10 down to /r/0 is exactly ten redirects, the highest number allowed, and the response
  // carries the final address, not the one asked for.
  auto ok = http::shared_http_client().send(get(server.url("/r/10")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->url, server.url("/r/0"));
  auto refused = http::shared_http_client().send(get(server.url("/r/11")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::TooManyRedirects);
}

TEST(HttpClient, WithoutRedirectsTheAnswerComesBack) {
  TestServer server;
  // Zero means that redirects are not followed, so the 302 itself is a success and not a
  // TooManyRedirects error.
  http::Client client({.max_redirects = 0});
  auto r = client.send(get(server.url("/r/1")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/r/0");
}

TEST(HttpClient, OnlyHttpAndHttpsSchemes) {
  TestServer server;
  // The last address starts as http and is redirected to a file address, so the scheme rule has to
  // hold for redirect targets too. That case must fail as well, but its wording is not checked.
  for (auto url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                   std::string("gopher://127.0.0.1/"), server.url("/to-file")}) {
    auto r = http::shared_http_client().send(get(url));
    ASSERT_FALSE(r) << url;
    // In the same words on every release, whatever libcurl says.
    if (url != server.url("/to-file")) {
      EXPECT_TRUE(r.error().message.ends_with("only http and https addresses are fetched"))
          << r.error().message;
    }
  }
}

TEST(HttpClient, StallLongerThanTheReadGapFails) {
  TestServer server;
  auto start = std::chrono::steady_clock::now();
  // The server stays quiet far longer than the gap: only the gap can end the request.
  auto r = http::shared_http_client().send(get(server.url("/stall/300")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  auto took = std::chrono::steady_clock::now() - start;
  // The gap is 20 s; one second of slack allows for timer differences, and the upper bound stays
  // far below the server's 300 s pause.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 60s);
}

// In any 20 s of this transfer at least six pieces arrive, 1200 bytes, so neither silence nor the
// floor ends it.
TEST(HttpClient, TrickleThatKeepsSendingRunsAsLongAsItNeeds) {
  TestServer server;
  // 8 pieces of 200 bytes, 3 s apart: 24 s in all, longer than the read gap, and more than the
  // floor of 512 bytes within each gap.
  auto r = http::shared_http_client().send(get(server.url("/trickle/3000/8/200")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, std::string(1600, 'x'));
}

// Each way a slow answer is given up names what the server did, so that a caller can say it.
TEST(HttpClient, ASlowServerIsGivenUpWithWhatItDid) {
  TestServer server;
  struct Case {
    const char* path;
    std::optional<std::chrono::milliseconds> total;
    std::string cause;
  } cases[] = {
      {"/stall/300", {}, "sent nothing for 1.5 s"},
      // 1 byte every 100 ms: never quiet, but far below the floor.
      {"/trickle/100/1000/1", {}, "sent only "},
      // Above the floor, but the whole answer would take 100 s.
      {"/trickle/100/1000/600", 2s, "did not finish its answer within 2 s"},
  };
  // With a gap of 1.5 s, the second case delivers about 15 bytes per gap, below the floor, and the
  // third about 9000, well above it.
  http::Client quick({.read_timeout = 1500ms});
  for (const auto& c : cases) {
    auto req = get(server.url(c.path));
    // This limit belongs to the single request, so one client can serve all three cases.
    req.timeout = c.total;
    auto started = std::chrono::steady_clock::now();
    auto r = quick.send(req);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().is_timeout()) << c.path << ": " << r.error().message;
    // Only the start is compared, because the text can go on with measured amounts that differ
    // from run to run.
    EXPECT_TRUE(r.error().timeout_cause.starts_with(c.cause))
        << c.path << ": " << r.error().timeout_cause;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.path;
  }
  auto refused =
      http::Client({.connect_timeout = 10s})
          .send(get("http://127.0.0.1:" + std::to_string(test::loopback::unused_port())));
  ASSERT_FALSE(refused);
  // A refused connection fails at once and is no timeout, so there is no cause to report.
  EXPECT_TRUE(refused.error().timeout_cause.empty()) << refused.error().timeout_cause;
}

TEST(HttpClient, ReadGapIsASetting) {
  TestServer server;
  http::Client quick({.read_timeout = 1s});
  auto r = quick.send(get(server.url("/stall/300")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  // A timeout must not spoil the client: the same object is used for the next request.
  auto ok = quick.send(get(server.url("/hello")));
  ASSERT_TRUE(ok);
}

TEST(HttpClient, StreamsAndStopsWhenTheCallerSaysSo) {
  TestServer server;
  std::string seen;
  long status = 0;
  // The first callback sees the head before any body, the second gets the pieces. Returning true
  // continues the transfer; since the pieces went to the caller, the returned body stays empty.
  auto r = http::shared_http_client().stream(
      get(server.url("/stall/0")),
      [&](const http::Response& h) {
        status = h.status;
        return true;
      },
      [&](std::span<const char> p) {
        seen.append(p.data(), p.size());
        return true;
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, "firstrest");
  EXPECT_TRUE(r->body.empty());

  // The head callback may be null. A false from the body callback ends the transfer as Aborted,
  // even though the server did nothing wrong.
  auto stopped = http::shared_http_client().stream(get(server.url("/hello")), nullptr,
                                                   [](std::span<const char>) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::Aborted);
}

TEST(HttpClient, ReadsTheBodyOfASuccessOnlyAndTellsAMissingAnswerFromABrokenOne) {
  TestServer server;
  http::Client quick({.read_timeout = 1s});
  // An absent status means no answer arrived at all. A status together with an error means that
  // one arrived but its body was declined, as for 404, or broke off, as for the stall, where the
  // five bytes already received are kept.
  struct Case {
    std::string url;
    std::optional<long> status;
    std::string body;
    std::optional<http::ErrorKind> error;
  } cases[] = {
      {server.url("/hello"), 200, "hello", std::nullopt},
      {server.url("/missing"), 404, "", http::ErrorKind::Aborted},
      {server.url("/stall/30"), 200, "first", http::ErrorKind::Timeout},
      {"http://127.0.0.1:" + std::to_string(test::loopback::unused_port()) + "/", std::nullopt, "",
       http::ErrorKind::Connect},
  };
  for (const auto& c : cases) {
    auto got = http::read_success_body(quick, get(c.url));
    EXPECT_EQ(got.status, c.status) << c.url;
    EXPECT_EQ(got.body, c.body) << c.url;
    if (c.error) {
      ASSERT_FALSE(got.result) << c.url;
      EXPECT_EQ(got.result.error().kind, *c.error) << c.url << ": " << got.result.error().message;
    } else {
      EXPECT_TRUE(got.result) << c.url << ": " << got.result.error().message;
    }
  }
}

TEST(HttpClient, CancelFlagEndsAQuietRequest) {
  TestServer server;
  std::atomic<bool> cancel{false};
  auto req = get(server.url("/stall/300"));
  // The request holds only a pointer, so the flag has to outlive the call to send().
  req.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(500ms);
    cancel = true;
  });
  // Without a read gap nothing but the flag can end it.
  http::Client patient({.read_timeout = std::nullopt});
  auto r = patient.send(req);
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a
  // joinable std::thread ends the whole process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Aborted);
}

TEST(HttpClient, SelfSignedCertificateIsRefusedUnlessTrusted) {
  test::files::TempDir dir("vx-tls");
  // Needs the openssl program on the machine. The subjectAltName holds the IP address because the
  // URL names the host by number.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TestServer server(test::loopback::TlsFiles{dir / "cert.pem", dir / "key.pem"});
  // The system's roots only; its limits for a hang only: at load 75 a loopback handshake
  // outlasted the default 10 s.
  auto refused = http::Client({.connect_timeout = 60s}).send(get(server.url("/hello", "https")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error().message;

  // Adding the server's own certificate as a trusted root is the only change of substance from the
  // refused client, so it is what makes the request succeed.
  http::Client trusting(
      {.connect_timeout = 60s, .extra_ca_pem = test::files::read_text(dir / "cert.pem")});
  auto ok = trusting.send(get(server.url("/hello", "https")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
}

TEST(HttpClient, ConcurrentRequestsFromEightThreads) {
  TestServer server;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto r = http::shared_http_client().send(get(server.url("/hello")));
        // The threads only count successes, and the main thread does the one check after joining
        // them: 8 threads times 25 requests is 200.
        if (r && r->body == "hello") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 200);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  http::Client client;
  auto r = client.send(get("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect()) << r.error().message;
  // The message has to name the address, so that a log line is useful by itself.
  EXPECT_NE(r.error().message.find("http://127.0.0.1:1/"), std::string::npos);
}

TEST(HttpStatus, TextWithReasonPhrase) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  // A code without a known phrase still gives text, with a fixed placeholder after the number.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}
