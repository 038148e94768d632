/*
 * Runs the Vexmora Cloud commands against an HTTP server on the loopback address and checks both
 * sides of each call: what was sent and what became of the session. The fixture points the address
 * variable at the server, a test sets a reply for a route, calls a command with its State, then
 * looks at the recorded requests and at the stored token. The sign-in commands send no token; the
 * key set and device commands do, and an answer of 401 to them ends the session. A second state
 * type, whose mutex throws, shows what happens when the session can't be reached.
 */
#include "vexmora/flasher-ops/fleet/cloud.hpp"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexmora/flasher-ops/fleet/cloud_session.hpp"
#include "vexmora/records/json_writer.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"

namespace vexmora {
namespace {

using namespace std::chrono_literals;

// A std::string copy, so it can be joined to other text and passed to fail() below.
const std::string kSignedOut(kCloudSignedOut);

// Stands for the application's CloudState.
struct Session {
  std::string token;
  std::string email;
};
struct State {
  std::mutex mutex;
  std::optional<Session> session;
};

// A lock that can no longer be taken.
struct BrokenMutex {
  // Throws as a standard mutex may when locking fails, so the commands have to turn the exception
  // into an error result.
  void lock() { throw std::system_error(std::make_error_code(std::errc::state_not_recoverable)); }
  void unlock() {}
};
struct BrokenState {
  BrokenMutex mutex;
  // Holds a usable token on purpose: a command that got past the lock would have all it needs to
  // send a request, and the test would see it.
  std::optional<Session> session = Session{"tok", "pilot@vexmora.test"};
};

// has_authorization is kept apart from the value, because an absent header and an empty one could
// look the same in the text.
struct Seen {
  std::string method, target, authorization, content_type, body;
  bool has_authorization = false;
};

struct Reply {
  int status = 200;
  std::string body;
};

// Vexmora Cloud on 127.0.0.1: answers each "METHOD target" with the reply set for it, and keeps
// what it was sent.
class FakeCloud {
 public:
  // One handler on the prefix "/" takes the GET and POST requests for any path, so a request to an
  // unexpected address is recorded as well instead of being turned away by the server.
  FakeCloud() {
    auto handler = [this](const test::loopback::Request& req) {
      std::lock_guard lock(mutex_);
      seen_.push_back({.method = req.method,
                       .target = req.target,
                       .authorization = req.header("Authorization"),
                       .content_type = req.header("Content-Type"),
                       .body = req.body,
                       .has_authorization = req.has_header("Authorization")});
      // mutex_ is held here and is not recursive, so the function must not call seen(), reply() or
      // during() on this object.
      if (during_) during_();
      auto it = replies_.find(req.method + " " + req.target);
      // A route without a reply gives 500. A command that builds the wrong path therefore fails,
      // which lets tests prove a path by expecting success.
      Reply reply = it == replies_.end() ? Reply{.status = 500, .body = "no route"} : it->second;
      // An empty body goes out as a bare status, not as JSON.
      if (reply.body.empty()) return test::loopback::Response::with_status(reply.status);
      return test::loopback::Response::json(reply.body, reply.status);
    };
    server_.route_prefix("GET", "/", handler);
    server_.route_prefix("POST", "/", handler);
  }
  std::string url() const { return server_.base_url(); }
  void reply(const std::string& route, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[route] = std::move(reply);
  }
  // Runs inside each request, with the server's lock held.
  void during(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    during_ = std::move(f);
  }
  // Returns a copy, so a test can go through it without the lock while the server keeps its own
  // list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget_seen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::function<void()> during_;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

class CloudTest : public ::testing::Test {
 protected:
  // Puts a session in place without a request and without the lock, so it must not be called while
  // a command is running.
  void sign_in(std::string token = "tok") {
    state.session = Session{.token = std::move(token), .email = "pilot@vexmora.test"};
  }
  std::optional<std::string> account() { return cloud_account(state).value(); }

  // Has to be declared before cloud_url_, whose initialiser asks it for its address.
  FakeCloud cloud;
  // Changes a test makes to the address are undone with this.
  test::env::ScopedEnv cloud_url_{kCloudApiUrlEnv, cloud.url()};
  State state;
};

// The value is trimmed of white space, Unicode blanks such as U+00A0 and U+2003 included, then of
// trailing slashes. " // " becomes "//" and then nothing, and an empty result means the built-in
// address, as does a value that is not UTF-8.
TEST(CloudApiBase, EnvironmentReplacesTheCompiledInAddress) {
  test::env::ScopedEnv env{kCloudApiUrlEnv, std::nullopt};
  // The test doesn't spell the built-in address out; it asks for https and no trailing slash, and
  // compares the later cases with whatever was read here.
  const std::string fallback = cloud_api_base();
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_FALSE(fallback.ends_with("/"));
  struct Case {
    const char* value;
    std::string base;
  } cases[] = {
      {" \t https://cloud.test:8443// \n", "https://cloud.test:8443"},
      {"\u00a0http://127.0.0.1:9/\u2003", "http://127.0.0.1:9"},
      {"   ", fallback},
      {"/", fallback},
      {"///", fallback},
      {" // ", fallback},
      {"http://x\xff", fallback},
  };
  for (const auto& c : cases) {
    env.set(kCloudApiUrlEnv, c.value);
    EXPECT_EQ(cloud_api_base(), c.base) << c.value;
  }
}

// Checks the request as well as the answer, and that members the command doesn't know, like "x",
// are ignored.
TEST_F(CloudTest, SignInStartPostsThePlatformWithoutToken) {
  // Signed in first, so that the absent Authorization header below means something: a token was
  // there to be sent.
  sign_in();
  cloud.reply("POST /v1/oauth2/user/sessions",
              {.body = R"({"token":"attempt-1","authUrl":"https://cloud.test/login?a=1","x":1})"});
  auto started = cloud_sign_in_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(records::write_sign_in(*started),
            R"({"token":"attempt-1","authUrl":"https://cloud.test/login?a=1"})");
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"platform":"desktop"})");
  EXPECT_FALSE(seen[0].has_authorization);

  // The other name of the address is read too; the page still gets "authUrl".
  cloud.reply("POST /v1/oauth2/user/sessions",
              {.status = 201, .body = R"({"token":"t","auth_url":"u"})"});
  started = cloud_sign_in_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(records::write_sign_in(*started), R"({"token":"t","authUrl":"u"})");
}

// A start belongs to no session yet, so its 401 is reported like other error statuses. An answer
// that has the address under both its names is refused as unreadable, not settled by choosing one.
TEST_F(CloudTest, SignInStartFailures) {
  sign_in();
  struct Case {
    Reply reply;
    std::string prefix;
  } cases[] = {
      {{.status = 401, .body = R"({"message":"no"})"},
       "Vexmora Cloud returned 401 Unauthorized: no"},
      {{.body = R"({"authUrl":"u"})"}, "unexpected sign-in response: error decoding response body"},
      {{.body = R"({"token":"t","authUrl":"u","auth_url":"u"})"},
       "unexpected sign-in response: error decoding response body"},
      {{.body = "<html>"}, "unexpected sign-in response: "},
  };
  for (const auto& c : cases) {
    cloud.reply("POST /v1/oauth2/user/sessions", c.reply);
    auto started = cloud_sign_in_start();
    ASSERT_FALSE(started) << c.reply.body;
    EXPECT_TRUE(started.error().starts_with(c.prefix)) << started.error();
  }
  // A start never touches the session, a 401 included.
  EXPECT_EQ(account(), "pilot@vexmora.test");
}

// A poll is pending on a 202, whatever the body, and on a 200 without a session token, even if a
// user is given. A 404 means the attempt has expired. The session is replaced once token and user
// have both been read.
TEST_F(CloudTest, PollAnswers) {
  const std::string route = "GET /v1/oauth2/user/sessions/poll/attempt-1";
  struct Case {
    Reply reply;
    std::string result;  // the page's JSON, or the failure text
    bool ok;
  } cases[] = {
      {{.status = 202, .body = "not json at all"}, R"({"status":"pending"})", true},
      {{.body = R"({"session_token":null,"user":{"email":"new@vexmora.test"}})"},
       R"({"status":"pending"})",
       true},
      {{.body = R"({"session_token":"s-new"})"}, R"({"status":"pending"})", true},
      {{.body = R"({})"}, R"({"status":"pending"})", true},
      {{.status = 404, .body = R"({"message":"gone"})"}, std::string(kCloudSignInExpired), false},
      {{.status = 401, .body = R"({"error":"who"})"},
       "Vexmora Cloud returned 401 Unauthorized: who",
       false},
      {{.status = 500, .body = "oops"},
       "Vexmora Cloud returned 500 Internal Server Error: oops",
       false},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so the check at the end of the loop finds out if this very answer
    // touched it.
    sign_in("s-old");
    cloud.reply(route, c.reply);
    auto polled = cloud_sign_in_poll(state, "attempt-1");
    if (c.ok) {
      ASSERT_TRUE(polled) << polled.error();
      EXPECT_EQ(records::write_sign_in_poll(*polled), c.result) << c.reply.body;
    } else {
      ASSERT_FALSE(polled) << c.reply.body;
      EXPECT_EQ(polled.error(), c.result);
    }
    // Only a finished poll changes the session.
    ASSERT_TRUE(state.session.has_value());
    EXPECT_EQ(state.session->token, "s-old");
  }

  // A token whose user has no email is an error, not a pending state.
  cloud.reply(route, {.body = R"({"session_token":"s-new","user":{}})"});
  auto broken = cloud_sign_in_poll(state, "attempt-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().starts_with("unexpected sign-in response: error decoding response body"))
      << broken.error();

  cloud.reply(route, {.body = R"({"session_token":"s-new","user":{"email":"new@vexmora.test"}})"});
  auto done = cloud_sign_in_poll(state, "attempt-1");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(records::write_sign_in_poll(*done),
            R"({"status":"signedIn","email":"new@vexmora.test"})");
  // Token and email must change together; a new token beside the old email would show the wrong
  // account.
  EXPECT_EQ(state.session->token, "s-new");
  EXPECT_EQ(account(), "new@vexmora.test");

  // The old session was in place during these polls, so its token could have been sent along.
  for (const auto& seen : cloud.seen()) EXPECT_FALSE(seen.has_authorization) << seen.target;
}

// The attempt token becomes one segment of the path: slashes turn into %2F and the question mark
// into %3F. Left as they are, "a/../b?c" would name another path and start a query. An empty token
// is not refused but leaves the path ending in a slash.
TEST_F(CloudTest, PollTokenStaysOneSegmentAndEmptyIsSentAsIs) {
  cloud.reply("GET /v1/oauth2/user/sessions/poll/", {.status = 202});
  cloud.reply("GET /v1/oauth2/user/sessions/poll/a%2F..%2Fb%3Fc", {.status = 202});
  EXPECT_TRUE(cloud_sign_in_poll(state, ""));
  EXPECT_TRUE(cloud_sign_in_poll(state, "a/../b?c"));
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/oauth2/user/sessions/poll/");
  EXPECT_EQ(seen[1].target, "/v1/oauth2/user/sessions/poll/a%2F..%2Fb%3Fc");
}

// Each authorised command, called with the test's state.
struct Command {
  const char* name;
  std::string route;
  std::function<Status(State&)> run;
};

// Lets the session rules be tested over the commands that need a token. A new command of that kind
// belongs in this list, with the route it calls.
std::vector<Command> authorised_commands() {
  // The commands return results of different types; dropping the value and keeping the error gives
  // them one common type for Command.
  auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  return {
      {"list", "GET /v1/me/tang/keysets", [=](State& s) { return status(cloud_list_cards(s)); }},
      {"create", "POST /v1/me/tang/keysets",
       [=](State& s) { return status(cloud_create_keyset(s, "l")); }},
      {"provision", "POST /v1/oauth2/device/provision",
       [=](State& s) { return status(cloud_provision_device(s, "d")); }},
      {"lost", "POST /v1/me/tang/keysets/k1/lost",
       [](State& s) { return cloud_mark_lost(s, "k1"); }},
  };
}

// A token made of blanks, U+3000 included, is treated like no session. In both cases the command
// must answer by itself, without a request, and leave the session empty.
TEST_F(CloudTest, WithoutUsableTokenNothingIsSentAndTheSessionIsForgotten) {
  for (const auto& command : authorised_commands()) {
    for (std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>(" \t\u3000")}) {
      // Without a token nothing is set, and the session is still empty because the command before
      // it cleared it.
      if (token) sign_in(*token);
      auto result = command.run(state);
      ASSERT_FALSE(result) << command.name;
      EXPECT_EQ(result.error(), kSignedOut) << command.name;
      EXPECT_FALSE(state.session.has_value()) << command.name;
    }
  }
  // Looked at once after the loop, which covers the requests of each command in both cases.
  EXPECT_TRUE(cloud.seen().empty());
}

// For these commands a 401 means the token is no longer accepted. The cloud's own message is
// replaced by the signed-out text and the session is removed.
TEST_F(CloudTest, AnswerOf401SignsOut) {
  for (const auto& command : authorised_commands()) {
    sign_in();
    cloud.reply(command.route, {.status = 401, .body = R"({"message":"expired"})"});
    auto result = command.run(state);
    ASSERT_FALSE(result) << command.name;
    EXPECT_EQ(result.error(), kSignedOut) << command.name;
    EXPECT_EQ(account(), std::nullopt) << command.name;
  }
  for (const auto& seen : cloud.seen()) EXPECT_EQ(seen.authorization, "Bearer tok") << seen.target;
}

// The session is replaced from inside the server, that is, while the request is under way. This
// pins down that the clearing doesn't compare tokens: the 401 for "first" removes "second" too.
TEST_F(CloudTest, SessionChangedDuringTheCall) {
  // The request keeps the token it started with; its 401 clears what is stored when it ends.
  sign_in("first");
  cloud.reply("GET /v1/me/tang/keysets", {.status = 401});
  cloud.during([this] {
    // Can be taken here just because the command doesn't hold the lock during the request; if it
    // did, this line and the command would wait for each other.
    std::lock_guard lock(state.mutex);
    state.session = Session{.token = "second", .email = "other@vexmora.test"};
  });
  auto cards = cloud_list_cards(state);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error(), kSignedOut);
  EXPECT_FALSE(state.session.has_value());
  ASSERT_EQ(cloud.seen().size(), 1u);
  EXPECT_EQ(cloud.seen()[0].authorization, "Bearer first");
}

// The text after the status is "message", else "error", if the body is an object and the value
// found is a string. A "message" that isn't a string does not fall back to "error": with 7 there,
// the whole body is shown. Other bodies appear as they came, blanks included, with U+FFFD for
// bytes that are not UTF-8.
TEST_F(CloudTest, ErrorAnswersKeepTheSession) {
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {{.status = 500, .body = R"({"message":"boom","error":"no"})"},
       "Vexmora Cloud returned 500 Internal Server Error: boom"},
      {{.status = 400, .body = R"( {"error":"bad label"} )"},
       "Vexmora Cloud returned 400 Bad Request: bad label"},
      {{.status = 409, .body = R"({"message":7,"error":"taken"})"},
       R"(Vexmora Cloud returned 409 Conflict: {"message":7,"error":"taken"})"},
      {{.status = 403, .body = R"({"error":null})"},
       R"(Vexmora Cloud returned 403 Forbidden: {"error":null})"},
      {{.status = 502, .body = R"(["message"])"},
       R"(Vexmora Cloud returned 502 Bad Gateway: ["message"])"},
      {{.status = 500, .body = "  not json \n"},
       "Vexmora Cloud returned 500 Internal Server Error:   not json \n"},
      {{.status = 500, .body = "bad \xff byte"},
       "Vexmora Cloud returned 500 Internal Server Error: bad \uFFFD byte"},
      {{.status = 503}, "Vexmora Cloud returned 503 Service Unavailable: "},
      {{.status = 599, .body = R"({"message":"odd"})"},
       "Vexmora Cloud returned 599 <unknown status code>: odd"},
  };
  sign_in();
  for (const auto& c : cases) {
    cloud.reply("GET /v1/me/tang/keysets", c.reply);
    auto cards = cloud_list_cards(state);
    ASSERT_FALSE(cards) << c.text;
    EXPECT_EQ(cards.error(), c.text);
  }
  cloud.reply("POST /v1/me/tang/keysets/gone/lost",
              {.status = 404, .body = R"({"message":"no such key set"})"});
  auto lost = cloud_mark_lost(state, "gone");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Vexmora Cloud returned 404 Not Found: no such key set");
  // None of these answers was a 401, so the same session has lasted through the loop and the 404.
  EXPECT_EQ(account(), "pilot@vexmora.test");
}

// lostAt and the two unlock members may be absent and are then written as null, so the page finds
// the same members in each card. A card without createdAt makes the whole answer unreadable.
TEST_F(CloudTest, CardList) {
  sign_in();
  struct Case {
    std::string answer;
    std::string page;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"id":"k1","label":"Falcon","createdAt":"2026-01-02T03:04:05Z","lostAt":null},)"
       R"({"id":"k2","label":"Owl","createdAt":"c","lostAt":"l","lastUnlockAt":"u","lastUnlockIp":"192.0.2.7"}])",
       R"([{"id":"k1","label":"Falcon","createdAt":"2026-01-02T03:04:05Z","lostAt":null,"lastUnlockAt":null,"lastUnlockIp":null},)"
       R"({"id":"k2","label":"Owl","createdAt":"c","lostAt":"l","lastUnlockAt":"u","lastUnlockIp":"192.0.2.7"}])"},
  };
  for (const auto& c : cases) {
    cloud.reply("GET /v1/me/tang/keysets", {.body = c.answer});
    auto cards = cloud_list_cards(state);
    ASSERT_TRUE(cards) << cards.error();
    EXPECT_EQ(records::write_cloud_card_array(*cards), c.page);
  }
  cloud.reply("GET /v1/me/tang/keysets", {.body = R"([{"id":"k1","label":"Falcon"}])"});
  auto cards = cloud_list_cards(state);
  ASSERT_FALSE(cards);
  EXPECT_TRUE(cards.error().starts_with("unexpected cards response: error decoding response body"))
      << cards.error();
  // The first request stands for them; the later ones differ just in the reply that was set.
  auto seen = cloud.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(account(), "pilot@vexmora.test");
}

// The advertisement is handed on with its nested content as it came. It may be null but not
// absent: {"id","url"} alone is an error, and the same with "advertisement":null is accepted.
TEST_F(CloudTest, KeySetCreation) {
  sign_in();
  cloud.reply("POST /v1/me/tang/keysets",
              {.status = 201,
               .body = R"({"id":"k9","url":")" + cloud.url() +
                       R"(/v1/tang/k9","advertisement":{"payload":"p","signatures":[{"s":1}]}})"});
  for (std::string label : {"Falcon \"7\"", ""}) {
    auto keyset = cloud_create_keyset(state, label);
    ASSERT_TRUE(keyset) << keyset.error();
    EXPECT_EQ(records::write_cloud_keyset(*keyset),
              R"({"id":"k9","url":")" + cloud.url() +
                  R"(/v1/tang/k9","advertisement":{"payload":"p","signatures":[{"s":1}]}})");
    // Builds the expected body with the JSON writer, so the quotes in the label are escaped by its
    // rules and not by hand. The empty label must be sent as "" and not left out.
    json::Writer body;
    body.begin_object();
    body.key("label");
    body.string(label);
    body.end_object();
    auto seen = cloud.seen();
    EXPECT_EQ(seen.back().body, body.take());
    EXPECT_EQ(seen.back().content_type, "application/json");
    EXPECT_EQ(seen.back().authorization, "Bearer tok");
  }
  // The first answer lacks the advertisement and the second the url.
  for (std::string answer : {R"({"id":"k9","url":"u"})", R"({"id":"k9","advertisement":{}})"}) {
    cloud.reply("POST /v1/me/tang/keysets", {.body = answer});
    auto keyset = cloud_create_keyset(state, "x");
    ASSERT_FALSE(keyset) << answer;
    EXPECT_TRUE(
        keyset.error().starts_with("unexpected key set response: error decoding response body"))
        << keyset.error();
  }
  cloud.reply("POST /v1/me/tang/keysets",
              {.body = R"({"id":"k9","url":"u","advertisement":null})"});
  auto keyset = cloud_create_keyset(state, "x");
  ASSERT_TRUE(keyset) << keyset.error();
  EXPECT_EQ(records::write_cloud_keyset(*keyset), R"({"id":"k9","url":"u","advertisement":null})");
}

// The issuer is the cloud's address after trimming, which is why the variable is set here with
// blanks and a slash around it; the raw value would not equal cloud.url().
TEST_F(CloudTest, DeviceProvisioning) {
  sign_in();
  ::setenv(kCloudApiUrlEnv, (" " + cloud.url() + "/ ").c_str(), 1);
  cloud.reply("POST /v1/oauth2/device/provision",
              {.body = R"({"provision_token":"pt-1","extra":2})"});
  auto enrolment = cloud_provision_device(state, "");
  ASSERT_TRUE(enrolment) << enrolment.error();
  EXPECT_EQ(enrolment->issuer, cloud.url());
  EXPECT_EQ(enrolment->token, "pt-1");
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"device_name":""})");
  EXPECT_EQ(seen[0].content_type, "application/json");

  // Here the token comes under a name the command doesn't read, so the answer fails as a whole
  // instead of giving an enrolment without a token.
  cloud.reply("POST /v1/oauth2/device/provision", {.body = R"({"token":"pt-1"})"});
  auto missing = cloud_provision_device(state, "drone-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(
      "unexpected device provision response: error decoding response body"))
      << missing.error();
  EXPECT_EQ(cloud.seen().back().body, R"({"device_name":"drone-1"})");
}

// Success depends on the status alone, so text that isn't JSON and an answer without a body are
// both fine.
TEST_F(CloudTest, MarkingLostReadsNoBody) {
  sign_in();
  cloud.reply("POST /v1/me/tang/keysets/k1/lost", {.body = "whatever, not json"});
  EXPECT_TRUE(cloud_mark_lost(state, "k1"));
  cloud.reply("POST /v1/me/tang/keysets/k1/lost", {.status = 204});
  EXPECT_TRUE(cloud_mark_lost(state, "k1"));
  // An id stays one segment of the path: it cannot reach another route with the token.
  cloud.reply("POST /v1/me/tang/keysets/..%2F..%2Foauth2%2Fdevice%2Fprovision%3F/lost",
              {.status = 204});
  // An id that is nothing but ".." needs its dots encoded too, since a path segment of two dots
  // means one level up. Inside the longer id the encoded slashes already keep the dots within one
  // segment.
  cloud.reply("POST /v1/me/tang/keysets/%2E%2E/lost", {.status = 204});
  EXPECT_TRUE(cloud_mark_lost(state, "../../oauth2/device/provision?"));
  EXPECT_TRUE(cloud_mark_lost(state, ".."));
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, "");
    EXPECT_EQ(s.authorization, "Bearer tok");
  }
}

// A line break inside a header value would end it and start a header of the token's own choosing.
// The request is dropped before it is sent, and as the cloud gave no answer, the session stays.
TEST_F(CloudTest, TokenThatWouldBreakTheHeaderIsNotSent) {
  sign_in("tok\r\nX-Injected: 1");
  auto cards = cloud_list_cards(state);
  ASSERT_FALSE(cards);
  EXPECT_TRUE(cards.error().starts_with("could not reach Vexmora Cloud: ")) << cards.error();
  EXPECT_TRUE(cloud.seen().empty());
  EXPECT_TRUE(state.session.has_value());
}

TEST_F(CloudTest, UnreachableServiceKeepsTheSessionAndHidesTheAttempt) {
  std::string closed;
  {
    // Lives just long enough to be given a port. Once it is destroyed its address has no listener,
    // so connecting to it fails.
    FakeCloud gone;
    closed = gone.url();
  }
  ::setenv(kCloudApiUrlEnv, closed.c_str(), 1);
  sign_in();
  auto cards = cloud_list_cards(state);
  ASSERT_FALSE(cards);
  EXPECT_TRUE(cards.error().starts_with("could not reach Vexmora Cloud: ")) << cards.error();
  auto started = cloud_sign_in_start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("could not reach Vexmora Cloud: ")) << started.error();
  auto polled = cloud_sign_in_poll(state, "secret-attempt");
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().starts_with("could not reach Vexmora Cloud: ")) << polled.error();
  // The attempt token is part of the requested URL, and a connection error that quoted the URL
  // would carry it into text shown to the user.
  EXPECT_EQ(polled.error().find("secret-attempt"), std::string::npos) << polled.error();
  EXPECT_EQ(account(), "pilot@vexmora.test");
}

// The helper hands its result back unchanged and clears the session when the error is the
// signed-out text and nothing else. Text around it, as in "x: " before it, leaves the session in
// place, so a caller must not add a prefix before this check.
TEST_F(CloudTest, SignedOutTextClearsOnlyWhenExact) {
  sign_in();
  EXPECT_EQ(forget_session_if_signed_out(state, Result<int>(4)), Result<int>(4));
  auto longer = forget_session_if_signed_out(state, Result<int>(fail("x: " + kSignedOut)));
  EXPECT_EQ(longer.error(), "x: " + kSignedOut);
  EXPECT_TRUE(state.session.has_value());
  auto exact = forget_session_if_signed_out(state, Result<int>(fail(kSignedOut)));
  EXPECT_EQ(exact.error(), kSignedOut);
  EXPECT_FALSE(state.session.has_value());
  // Pins the length of the text, so a change to its wording shows up here as well.
  EXPECT_EQ(kSignedOut.size(), 46u);

  sign_in();
  EXPECT_TRUE(cloud_sign_out(state));
  EXPECT_EQ(account(), std::nullopt);
  // Signing out with no session is a success too, so a caller needn't check first.
  EXPECT_TRUE(cloud_sign_out(state));
}

// Each command must return the lock's error as a result and not let the exception out.
TEST_F(CloudTest, UnusableLockFailsEveryCommand) {
  BrokenState broken;
  const std::string poisoned(kCloudLockPoisoned);
  EXPECT_EQ(cloud_account(broken).error(), poisoned);
  EXPECT_EQ(cloud_sign_out(broken).error(), poisoned);
  EXPECT_EQ(cloud_list_cards(broken).error(), poisoned);
  EXPECT_EQ(cloud_create_keyset(broken, "l").error(), poisoned);
  EXPECT_EQ(cloud_provision_device(broken, "d").error(), poisoned);
  EXPECT_EQ(cloud_mark_lost(broken, "k1").error(), poisoned);
  // Has to come before the poll below, which does send a request; the commands so far need the
  // lock to get the token.
  EXPECT_TRUE(cloud.seen().empty());
  // The lock error replaces the signed-out text, because the session could not be cleared.
  EXPECT_EQ(forget_session_if_signed_out(broken, Result<int>(fail(kSignedOut))).error(), poisoned);

  // Polling needs the state just to store a finished sign-in, so the reply must hold a token and a
  // user; a pending answer would not reach the lock.
  cloud.reply("GET /v1/oauth2/user/sessions/poll/a",
              {.body = R"({"session_token":"s","user":{"email":"e"}})"});
  EXPECT_EQ(cloud_sign_in_poll(broken, "a").error(), poisoned);
}

}  // namespace
}  // namespace vexmora
