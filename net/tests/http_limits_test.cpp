/*
 * Exercises the HTTP client against a loopback server on the bounds it puts on an answer and on
 * what it sends: body and head size, an early stop at the head, redirects of requests with a body,
 * transfer codings and the path. Each test registers routes that shape an answer, sends through a
 * client, then checks the error kind or message. Several also check what reached the caller or the
 * server, since a right error alone would not show that data was held back.
 */
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/net/http.hpp"

#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/shell.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
using test::loopback::LoopbackHttpServer;
using test::loopback::Response;

namespace {

TEST(HttpBodyLimit, AnAnswerPastItsLimitFails) {
  LoopbackHttpServer server;
  // Ten bytes sit exactly on the client's limit and pass; the eleven of "/declared" are one too
  // many.
  server.route("GET", "/ten", [](const auto&) { return Response::text(std::string(10, 'x')); });
  server.route("GET", "/declared",
               [](const auto&) { return Response::text(std::string(11, 'x')); });
  server.route("GET", "/endless", [](const auto&) { return Response::generated(std::nullopt); });
  server.route("GET", "/closing", [](const auto&) {
    // The same unending body, but framed by closing the connection, so the limit must also hold
    // without chunk sizes or a declared length.
    Response r = Response::generated(std::nullopt);
    r.framing = Response::Framing::Close;
    return r;
  });
  server.route("GET", "/big-head", [](const auto&) {
    Response r = Response::text("ok");
    // 300 headers of 1000 bytes make at least 300,000 bytes, past the 262,144 allowed for a head,
    // while the body is only "ok".
    for (int i = 0; i < 300; ++i)
      r.headers.add("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
    return r;
  });

  http::Client limited({.max_body = 10});
  http::Client unlimited;
  struct Case {
    const http::Client& client;
    std::string path;
    // An empty value leaves the client's own limit in force.
    std::optional<std::size_t> request_limit;
    bool streamed;
    std::string error;  // empty: the answer comes whole
  } cases[] = {
      {limited, "/ten", std::nullopt, false, ""},
      {limited, "/declared", std::nullopt, false,
       "the answer is larger than the limit of 10 bytes"},
      {limited, "/endless", std::nullopt, false, "the answer is larger than the limit of 10 bytes"},
      {limited, "/closing", std::nullopt, true, "the answer is larger than the limit of 10 bytes"},
      {limited, "/declared", 11, false, ""},  // the request's own limit wins
      {unlimited, "/endless", 4096, true, "the answer is larger than the limit of 4096 bytes"},
      {unlimited, "/big-head", std::nullopt, false,
       "the answer's head is larger than the limit of 262144 bytes"},
  };
  for (const auto& c : cases) {
    // The timeout keeps an endless answer from hanging the test if the limit fails to stop it.
    http::Request req{.url = server.url(c.path), .timeout = 10s, .max_body = c.request_limit};
    std::size_t seen = 0;
    auto answer = c.streamed ? c.client.stream(req, nullptr,
                                               [&](std::span<const char> piece) {
                                                 seen += piece.size();
                                                 // The sink accepts every piece, so only the client's
                                                 // limit can end the transfer.
                                                 return true;
                                               })
                             : c.client.send(req);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      continue;
    }
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().kind, http::ErrorKind::TooLarge) << c.path;
    EXPECT_NE(answer.error().message.find(c.error), std::string::npos) << answer.error().message;
    if (c.request_limit) {
      // Just the streamed 4096-byte case tests this in earnest: no more than the limit may reach
      // the sink before the error. With send, seen stays 0.
      EXPECT_LE(seen, *c.request_limit) << c.path;
    }
  }
}

TEST(HttpHead, ReachesTheCallerBeforeASlowBody) {
  LoopbackHttpServer server;
  server.route("PUT", "/slow", [](const auto&) {
    Response r = Response::json(std::string(40, ' ') + "{}");
    // One byte every five seconds keeps the body unfinished long after the head has arrived.
    r.trickle = test::loopback::Trickle{.bytes = 1, .every = 5s};
    return r;
  });
  std::optional<long> status;
  auto started = std::chrono::steady_clock::now();
  auto answer = http::Client().stream(
      {.method = "PUT", .url = server.url("/slow"), .body = "{}", .timeout = 120s},
      [&](const http::Response& head) {
        status = head.status;
        // Returning false from the head callback ends the transfer, which is reported as Aborted.
        // The status stored just before shows that the head did arrive.
        return false;
      },
      nullptr);
  EXPECT_EQ(status, 200);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::Aborted);
  // The whole body would take 200 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// 301, 302 and 303 may turn a request into a GET and lose its body, so the client refuses them
// when there is one. 307 and 308 keep method and body, and a GET has no body to lose.
TEST(HttpRedirects, ARequestWithABodyFollowsOnlyRedirectsThatKeepIt) {
  struct Case {
    std::string method;
    int status;
    bool followed;
  } cases[] = {
      {"POST", 301, false}, {"POST", 302, false}, {"PUT", 303, false},
      {"POST", 307, true},  {"PUT", 308, true},   {"GET", 302, true},
  };
  for (const auto& c : cases) {
    // A new server for each case means that requests_to("/to") below counts this case alone.
    LoopbackHttpServer server;
    server.route("*", "/from", [&](const auto&) { return Response::redirect("/to", c.status); });
    server.route("*", "/to", [](const test::loopback::Request& req) {
      return Response::text(req.method + " " + req.body);
    });
    http::Request req{.method = c.method, .url = server.url("/from")};
    if (c.method != "GET") req.body = R"({"k":1})";
    auto answer = http::Client().send(req);
    std::string label = c.method + " " + std::to_string(c.status);
    if (c.followed) {
      ASSERT_TRUE(answer) << label << ": " << answer.error().message;
      // The target echoes method and body, so a followed POST must answer POST {"k":1}; a switch
      // to GET or a dropped body would show here.
      EXPECT_EQ(answer->body, c.method == "GET" ? "GET " : c.method + R"( {"k":1})") << label;
      continue;
    }
    ASSERT_FALSE(answer) << label;
    EXPECT_EQ(answer.error().kind, http::ErrorKind::RedirectRefused) << label;
    EXPECT_NE(answer.error().message.find(http::status_text(c.status) + " to /to"),
              std::string::npos)
        << answer.error().message;
    // The refusal has to come before the target is contacted, not after.
    EXPECT_TRUE(server.requests_to("/to").empty()) << label;
  }
}

}  // namespace

// A gzip transfer coding would be inflated by libcurl before the bound sees it: 64 KiB on the
// wire become 64 MiB. Such an answer is refused before any of its body reaches the caller.
TEST(HttpTransferCoding, OnlyChunkedIsAccepted) {
  auto gzip = test::shell::run("head -c 67108864 /dev/zero | gzip -1", test::shell::Stderr::to_log);
  ASSERT_EQ(gzip.status, 0);
  const std::string packed = std::move(gzip.output);
  // The packed body must fit the 1 MiB max_body used below, or the size limit could refuse it
  // before the coding matters.
  ASSERT_LT(packed.size(), 1024u * 1024);

  LoopbackHttpServer server;
  for (const char* coding : {"gzip, chunked", "deflate, chunked", "x-custom, chunked"}) {
    // The handler holds coding by reference, which is valid because the request is made within the
    // same round.
    server.route("GET", "/packed", [&](const auto&) {
      Response r = Response::text(packed, 200, "application/octet-stream");
      r.framing = Response::Framing::Chunked;
      // The body goes out in chunks and is gzip data in all three rounds; only the coding named in
      // the header changes.
      r.set_header("Transfer-Encoding", coding);
      return r;
    });
    std::size_t delivered = 0;
    auto answer = http::Client().stream(
        {.url = server.url("/packed"), .timeout = 30s, .max_body = 1024 * 1024}, nullptr,
        [&](std::span<const char> piece) {
          delivered += piece.size();
          return true;
        });
    ASSERT_FALSE(answer) << coding;
    // Matching this text tells a refused coding from an answer that was merely too large.
    EXPECT_NE(answer.error().message.find("transfer coding"), std::string::npos)
        << answer.error().message;
    EXPECT_EQ(delivered, 0u) << coding;
  }
  // Chunked alone must still work, so the refusals above cannot come from rejecting every
  // Transfer-Encoding header.
  server.route("GET", "/plain", [](const auto&) {
    Response r = Response::text(std::string(100'000, 'x'));
    r.framing = Response::Framing::Chunked;
    return r;
  });
  auto plain = http::Client().send({.url = server.url("/plain"), .timeout = 30s});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->body.size(), 100'000u);
}

// An escaped dot segment is data, not a step up: libcurl 8.14 would resolve "%2E%2E" unless told
// to send the path as written.
TEST(HttpPath, IsSentAsWritten) {
  LoopbackHttpServer server;
  // Answering every path leaves the recorded target as the thing under test, since a rewritten
  // path would also get "ok".
  server.fallback([](const auto&) { return Response::text("ok"); });
  for (std::string path : {"/v1/me/tang/%2E%2E/lost", "/releases/%2e%2e", "/a/%2e/b", "/a/../b"}) {
    auto answer = http::Client().send({.url = server.url(path), .timeout = 30s});
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    ASSERT_TRUE(server.last_request()) << path;
    // The comparison is exact, so even the case of "%2E" and "%2e" must survive, and the plain
    // ".." in "/a/../b" must not be resolved.
    EXPECT_EQ(server.last_request()->target, path);
  }
}
