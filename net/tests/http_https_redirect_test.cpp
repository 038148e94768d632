#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/net/http.hpp"

#include "vexmora_test/local_ca.hpp"
#include "vexmora_test/loopback_http.hpp"

using namespace vexmora;
using test::loopback::LoopbackHttpServer;
using test::loopback::Response;
using ::testing::HasSubstr;

namespace {

TEST(HttpsRedirect, TheRuleReadsTheTargetRelativeToWhereTheRequestIs) {
  struct Case {
    std::string from, location;
    bool refused;
  } cases[] = {
      {"https://a.example/x", "http://b.example/y", true},
      {"https://a.example/x", "HTTP://b.example/y", true},
      {"https://a.example/x", "ftp://b.example/y", true},
      {"https://a.example/x", "https://b.example/y", false},
      {"https://a.example/x", "//b.example/y", false},  // keeps https
      {"https://a.example/x", "/y", false},
      {"https://a.example/x", "y?z=1", false},
      {"HTTPS://a.example/x", "http://b.example/y", true},
      // Plain http stays as it was: it may go anywhere.
      {"http://a.example/x", "http://b.example/y", false},
      {"http://a.example/x", "https://b.example/y", false},
  };
  for (const auto& c : cases) {
    auto refusal = http::redirect_refusal(c.from, c.location, 302);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.from << " -> " << c.location;
  }
  EXPECT_EQ(http::redirect_refusal("https://a.example/x", "http://b.example/y", 307),
            "the redirect 307 Temporary Redirect from https to http (http://b.example/y) was not "
            "followed: a request made over https stays on https");
}

// Every method and status that the client follows elsewhere: over https, only to https.
TEST(HttpsRedirect, ARequestMadeOverHttpsFollowsOnlyToHttps) {
  test::tls::LocalCa ca;
  ASSERT_FALSE(ca.ca_pem().empty());
  LoopbackHttpServer plain;
  LoopbackHttpServer secure(ca.server_files());
  LoopbackHttpServer other_secure(ca.server_files());
  for (auto* s : {&plain, &secure, &other_secure})
    s->route("*", "/to", [](const test::loopback::Request& req) {
      return Response::text("reached " + req.method + " " + req.body);
    });
  int status = 0;
  std::string target;
  secure.route("*", "/from", [&](const auto&) { return Response::redirect(target, status); });
  // Limits for a hang only: at load 55 a handshake with the loopback servers outlasted the
  // default 10 s.
  http::Client client({.connect_timeout = std::chrono::seconds(60),
                       .read_timeout = std::chrono::seconds(60),
                       .extra_ca_pem = ca.ca_pem()});

  struct Case {
    std::string method;
    int status;
  } cases[] = {{"GET", 301}, {"GET", 302},  {"GET", 303}, {"GET", 307},
               {"GET", 308}, {"POST", 307}, {"PUT", 308}};
  for (const auto& c : cases) {
    status = c.status;
    const std::string label = c.method + " " + std::to_string(c.status);
    http::Request req{.method = c.method, .url = secure.url("/from")};
    if (c.method != "GET") req.body = R"({"secret":1})";

    target = plain.url("/to");
    auto refused = client.send(req);
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().kind, http::ErrorKind::RedirectRefused) << label;
    EXPECT_THAT(refused.error().message,
                HasSubstr("from https to http (" + plain.url("/to") + ") was not followed"))
        << label;

    target = other_secure.url("/to");
    auto followed = client.send(req);
    ASSERT_TRUE(followed) << label << ": " << followed.error().message;
    EXPECT_EQ(followed->body, "reached " + c.method + " " + req.body.value_or("")) << label;

    target = "/to";  // the same server, so still https
    auto relative = client.send(req);
    ASSERT_TRUE(relative) << label << ": " << relative.error().message;
    EXPECT_EQ(relative->url, secure.url("/to")) << label;
  }
  EXPECT_EQ(plain.request_count(), 0u);

  // A plain request goes on as it always did, to http and to https.
  plain.route("GET", "/up", [&](const auto&) { return Response::redirect(secure.url("/to")); });
  plain.route("GET", "/along", [&](const auto&) { return Response::redirect("/to"); });
  for (const char* path : {"/up", "/along"}) {
    auto answer = client.send({.url = plain.url(path)});
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "reached GET ") << path;
  }
}

// A client that trusts only what it was built with also trusts the roots added for tests.
TEST(HttpsRedirect, TestRootsReachEveryClient) {
  test::tls::LocalCa ca;
  LoopbackHttpServer secure(ca.server_files());
  secure.route("GET", "/hello", [](const auto&) { return Response::text("hello"); });
  // Limits for a hang only: at load 75 a loopback handshake outlasted the default 10 s.
  http::Client before({.connect_timeout = std::chrono::seconds(60)});
  EXPECT_FALSE(before.send({.url = secure.url("/hello")}));
  http::trust_test_roots(ca.ca_pem());
  auto answer = before.send({.url = secure.url("/hello")});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello");
  // The shared client keeps its own limits: a handshake that outlasted them is made again.
  auto shared = http::shared_http_client().send({.url = secure.url("/hello")});
  for (int again = 0; again < 3 && !shared && shared.error().is_timeout(); ++again)
    shared = http::shared_http_client().send({.url = secure.url("/hello")});
  EXPECT_TRUE(shared) << shared.error().message;
}

}  // namespace
