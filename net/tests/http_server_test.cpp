/*
 * Checks the HTTP/1.1 server at two levels: direct calls to the parsing and formatting functions
 * on literal strings, and raw bytes sent over loopback to a running server. The socket tests share
 * a fixture whose start() binds, adds two routes and runs serve() on a task, while TearDown()
 * stops the server and joins that task. A test therefore calls start() with its own limits or
 * hooks before it uses port_. Answers are compared as raw text, so framing, header order and the
 * closing of the connection count as well as the status.
 */
#include "vexmora/net/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora_test/raw_http.hpp"

namespace vexmora::http {
namespace {

using namespace std::chrono_literals;

TEST(ParseRequestHead, ReadsTheLineAndFieldsAsSent) {
  auto parsed = parse_request_head(
      "POST /a/b?x=1&y=%20z HTTP/1.1\r\nHost: 127.0.0.1:80\r\nX-Two:  spaced out \t\r\n"
      "x-two: again\r\nContent-Length: 12\r\nEmpty:");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->method, "POST");
  EXPECT_EQ(parsed->target, "/a/b?x=1&y=%20z");
  EXPECT_EQ(parsed->path, "/a/b");
  EXPECT_EQ(parsed->query, "x=1&y=%20z");
  EXPECT_FALSE(parsed->http10);
  EXPECT_EQ(parsed->header("X-TWO"), "spaced out");  // the first of two
  EXPECT_EQ(parsed->header("empty"), "");
  // Both spellings of X-Two stay in the list: Host, X-Two, x-two, Content-Length and Empty make
  // five. Only the lookup by name ignores case and stops at the first match.
  EXPECT_EQ(parsed->headers.size(), 5u);
  // The parsed query keeps its escapes; decoding is a separate step, which turns "%20z" into " z".
  EXPECT_EQ(decode_query(parsed->query), (Fields{{"x", "1"}, {"y", " z"}}));
  EXPECT_TRUE(parse_request_head("GET / HTTP/1.0")->http10);
}

// Each head here has either a repeated framing field, a stray control byte, odd spacing or a form
// outside the accepted grammar. All must fail with status 400, even where repeated values agree,
// as with the two equal Content-Length fields.
TEST(ParseRequestHead, RefusesWhatTwoReadersCouldTakeApart) {
  const char* refused[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b",
      "GET / HTTP/1.1\r\nhost: a\r\nHOST: a",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
      "GET / HTTP/1.1\r\nX-A: 1\r\n folded",
      "GET / HTTP/1.1\r\nX-A : 1",
      "GET / HTTP/1.1\r\nX-A: 1\nX-B: 2",
      "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2",
      "GET / HTTP/1.1\r\nX-A: nul\0here",
      "GET / HTTP/1.1\r\nno colon",
      "GET / HTTP/1.1\r\n\r\nX-A: 1",
      "GET / HTTP/2.0",
      "GET / HTTP/1.1 ",
      "GET  / HTTP/1.1",
      "GET http://x/ HTTP/1.1",
      "GET /a\tb HTTP/1.1",
      "G(T / HTTP/1.1",
      " / HTTP/1.1",
      "",
  };
  for (std::string_view head : refused) {
    // A view built from a char pointer ends at the first zero byte, which would leave the
    // acceptable field "X-A: nul". The view is rebuilt over the whole literal: 24 bytes up to
    // "nul", the zero byte, "here" and the terminating zero, 30 in all. Changing that literal
    // means changing this length.
    if (head.find("nul") != std::string_view::npos) head = std::string_view(head.data(), 30);
    auto parsed = parse_request_head(head);
    ASSERT_FALSE(parsed.has_value()) << head;
    EXPECT_EQ(parsed.error().status, 400) << head;
  }
  // A length must be plain digits: trailing letters, an empty value, a sign or an inner space each
  // give the same error text, which clients may see as the answer's body.
  for (const char* length : {"12abc", "", "-1", "+5", "1 2"}) {
    auto parsed = parse_request_head(std::string("POST / HTTP/1.1\r\nContent-Length: ") + length);
    ASSERT_FALSE(parsed.has_value()) << length;
    EXPECT_EQ(parsed.error().text, "Failed to buffer the request body: invalid Content-Length");
  }
}

TEST(ResponseHead, TakesTheClientsReasonPhrases) {
  // An empty reason selects the standard phrase for the status, while a given reason is used as it
  // stands, as for 599 below. The result includes the blank line that ends the head, even with no
  // fields.
  EXPECT_EQ(response_head(404, "", {{"A", "1"}}), "HTTP/1.1 404 Not Found\r\nA: 1\r\n\r\n");
  EXPECT_EQ(response_head(599, "Odd Thing", {}), "HTTP/1.1 599 Odd Thing\r\n\r\n");
  EXPECT_EQ(response_head(431, "", {}), "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
}

using test::loopback::ask_once;
using test::loopback::read_to_close;
using test::loopback::status_line;

using test::loopback::connect_loopback;

class HttpServerTest : public ::testing::Test {
 protected:
  // Must run before a test uses server_ or port_. A failed ASSERT here leaves only this function,
  // not the calling test. Options are taken by value and moved into bind().
  void start(ServerOptions options = {}) {
    auto bound = HttpServer::bind(std::move(options));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    server_->router().route("GET", "/hello", [](const ServerRequest& r, Exchange& ex) {
      ex.answer({.headers = {{"X-Serial", std::to_string(r.connection)}}, .body = "hi"});
    });
    server_->router().route(
        "POST", "/echo", [](const ServerRequest& r, Exchange& ex) { ex.answer({.body = r.body}); });
    // serve() occupies its own task until stop() is called. The loop below waits for running(), so
    // a test does not send its first request ahead of the serving task.
    serving_ = spawn_task("serve", [this] { return server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
    port_ = server_->port();
  }
  void TearDown() override {
    // A test whose start() failed to bind has no server and no task to join.
    if (!server_) return;
    server_->stop();
    // The join result has two layers: the outer one tells whether the task itself came to an end
    // with a value, the inner one is the Status that serve() returned. stop() has to come first,
    // or the join would wait for a serve() that nobody ended.
    auto served = serving_.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->has_value());
  }

  std::unique_ptr<HttpServer> server_;
  JoinHandle<Status> serving_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, HeadsAreHeldToTheirLimitAndBodiesToTheirs) {
  start({.limits = {.body_bytes = 10}});
  // Builds a request whose head is exactly head_size bytes, counting the four bytes of the closing
  // blank line. The fixed part takes 56 bytes, so a size of 70000 gets 69940 bytes of padding. A
  // size below 60 would make the unsigned subtraction wrap round.
  auto with_field = [](std::size_t head_size) {
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
    head += std::string(head_size - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  // The limit itself is still accepted; start() above changed only the body limit, so the default
  // head limit applies.
  EXPECT_EQ(status_line(ask_once(port_, with_field(kDefaultHeadLimit))), "HTTP/1.1 200 OK");
  auto big = ask_once(port_, with_field(70'000));
  EXPECT_EQ(status_line(big), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(big.find("larger than 65536 bytes"), std::string::npos) << big;
  // Refused as soon as the limit is passed, not when the head ends.
  UniqueFd fd(connect_loopback(port_));
  (void)send_all(fd.get(), "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(70'000, 'p'));
  // This head has no blank line, so waiting for its end would never produce an answer. The result
  // of the send is dropped because the server may close while bytes are still on their way.
  EXPECT_EQ(status_line(read_to_close(fd.get())), "HTTP/1.1 400 Bad Request");
  fd.reset();

  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // Ten bytes is exactly the body limit and is echoed; the eleven declared in the next request are
  // refused with 413.
  EXPECT_TRUE(ask_once(port_, post + "Content-Length: 10\r\n\r\n0123456789")
                  .ends_with("\r\n\r\n0123456789"));
  auto over = ask_once(port_, post + "Content-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(over.ends_with("Failed to buffer the request body: length limit exceeded"));
  // Chunked bodies have to be switched on in the options. Without that even a one-byte chunked
  // body gets 400, not 413.
  auto chunked = ask_once(port_, post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(status_line(chunked), "HTTP/1.1 400 Bad Request");
  // The duplicates refused by the parser test are sent over a socket too, to show that a parse
  // failure reaches the client as an answer.
  EXPECT_EQ(status_line(ask_once(port_, "GET /hello HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(ask_once(port_, post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx")),
            "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpServerTest, ChunkedBodiesWhenAskedForAreDecodedWithinTheLimit) {
  start({.limits = {.body_bytes = 8}, .chunked_bodies = true});
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk extension and the trailer field are accepted but do not reach the handler: 3 and 2
  // data bytes give "abcde".
  EXPECT_TRUE(ask_once(port_, post + "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n")
                  .ends_with("\r\n\r\nabcde"));
  // The limit counts decoded bytes over all chunks. Neither 5 nor 4 passes the limit of 8, but
  // their sum of 9 does.
  EXPECT_EQ(status_line(ask_once(port_, post + "5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  // A size that is not hexadecimal, and in the next request a chunk whose data is not followed by
  // a line break, are malformed input and give 400.
  EXPECT_EQ(status_line(ask_once(port_, post + "zz\r\nabc\r\n0\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(ask_once(port_, post + "3\r\nabcX\r\n0\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpServerTest, TheRouteTableAnswers404And405) {
  start();
  auto ask = [&](std::string method, std::string path) {
    return ask_once(port_,
                    method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  auto wrong = ask("POST", "/hello");
  EXPECT_EQ(status_line(wrong), "HTTP/1.1 405 Method Not Allowed");
  // Only GET was registered for this path, yet HEAD is listed too, because a GET route also
  // answers HEAD.
  EXPECT_NE(wrong.find("\r\nAllow: GET,HEAD\r\n"), std::string::npos) << wrong;
  EXPECT_EQ(status_line(ask("GET", "/echo")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(ask("GET", "/nowhere")), "HTTP/1.1 404 Not Found");
  auto head = ask("HEAD", "/hello");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  // The length is that of the "hi" a GET would return, but the text ends with the blank line, so
  // no body follows.
  EXPECT_TRUE(head.ends_with("Content-Length: 2\r\nConnection: close\r\n\r\n")) << head;

  // The fallback is added while the server is running and applies to later requests. It also takes
  // over a known path with the wrong method, which got 405 above.
  server_->router().fallback(
      [](const ServerRequest& r, Exchange& ex) { ex.answer({.status = 418, .body = r.method}); });
  EXPECT_EQ(status_line(ask("POST", "/hello")), "HTTP/1.1 418 I'm a teapot");
}

// Holders that never send a head are dropped, at the deadline or when room is needed, and a
// real client is served meanwhile.
TEST_F(HttpServerTest, IdleHoldersGiveWayToRealClients) {
  start({.limits = {.request_deadline = 2s, .idle_limit = 1s, .connections_per_client = 16}});
  std::vector<UniqueFd> idle;
  // All connections come from one address, so 200 of them go far beyond the 16 allowed per client
  // and force older holders out.
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(connect_loopback(port_));
    ASSERT_TRUE(fd.valid());
    idle.push_back(std::move(fd));
  }
  UniqueFd partial(connect_loopback(port_));
  (void)send_all(partial.get(), "GET /hello HTTP/1.1\r\n");
  // The partial connection is still open at this point, so the request is served next to it.
  auto served = ask_once(port_, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
  // Past the deadline: the partial head is told so, the silent ones are closed unanswered.
  EXPECT_EQ(status_line(read_to_close(partial.get())), "HTTP/1.1 408 Request Timeout");
  partial.reset();
  for (UniqueFd& fd : idle) {
    // An empty read means the connection was closed without even an error answer, whether it was
    // pushed out early or timed out.
    EXPECT_EQ(read_to_close(fd.get()), "");
    fd.reset();
  }

  // A kept-alive connection is served again, then dropped once it idles past its limit.
  UniqueFd kept(connect_loopback(port_));
  // There is no Connection: close field, so the connection stays open after each answer. Both
  // copies go out in one write, and the second must not be lost while the first is handled.
  const std::string again = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)send_all(kept.get(), again + again);
  // From here on the name start means this time point and hides the fixture's method.
  auto start = std::chrono::steady_clock::now();
  auto both = read_to_close(kept.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  kept.reset();
  EXPECT_EQ(both.find("HTTP/1.1 200 OK"), 0u);
  // Searching from offset 10 skips the first status line, so a match is the second answer.
  EXPECT_NE(both.find("HTTP/1.1 200 OK", 10), std::string::npos) << both;
  // Neither answer announced a close, so the end of the stream came from the idle limit.
  EXPECT_EQ(both.find("Connection: close"), std::string::npos);
}

TEST_F(HttpServerTest, APanicInAHandlerFailsItsConnectionOnly) {
  start();
  server_->router().route("GET", "/panic",
                          [](const ServerRequest&, Exchange&) { panic("the handler broke"); });
  // The panic leaves the client with a closed connection and no bytes, not with a 500 answer.
  EXPECT_EQ(ask_once(port_, "GET /panic HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(
      status_line(ask_once(port_, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
      "HTTP/1.1 200 OK");
  std::vector<std::string> failed;
  // The client can see its connection close before the failure is recorded, so the list is polled,
  // for 20 s at most.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       failed.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
    failed = server_->failed_tasks();
  EXPECT_EQ(failed, std::vector<std::string>{"the handler broke"});
}

// The admission hook decides per connection, on the accepted socket, before the head is screened
// or routed; a refused connection closes after its one answer.
TEST_F(HttpServerTest, ARefusedConnectionIsAnsweredBeforeScreenAndRoutes) {
  // These are atomics because the hooks run on the server's side while the test body reads and
  // changes them.
  std::atomic<bool> refusing{true};
  std::atomic<int> screened{0};
  std::atomic<int> admitted_port{0};
  // Both hooks use the same convention: a response ends the matter there, and nullopt lets the
  // request go on.
  start({.admit = [&](int fd) -> std::optional<ServerResponse> {
           sockaddr_in peer{};
           socklen_t len = sizeof peer;
           // The peer's port seen from the accepted socket must equal the client's own local port,
           // read with getsockname below. That shows the hook was given this very connection.
           if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
             admitted_port = ntohs(peer.sin_port);
           if (!refusing) return std::nullopt;
           return ServerResponse{.status = 403, .body = "not you"};
         },
         .screen = [&](const ServerRequest&) -> std::optional<ServerResponse> {
           ++screened;
           return std::nullopt;
         }});
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  UniqueFd fd(connect_loopback(port_));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  (void)send_all(fd.get(), hello + hello);
  auto refused = read_to_close(fd.get());
  fd.reset();
  EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(refused.ends_with("Connection: close\r\n\r\nnot you")) << refused;
  // Two requests were sent in one go. The search starts at 1 to pass over the first status line,
  // so a second answer would be found.
  EXPECT_EQ(refused.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << refused;
  EXPECT_EQ(admitted_port, ntohs(mine.sin_port));
  // The refusal still respects the method: a HEAD request gets the length 7 of "not you" but not
  // the text.
  auto head = ask_once(port_, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(head.ends_with("Content-Length: 7\r\nConnection: close\r\n\r\n")) << head;
  // Routing would have given 404 here, so a 403 shows that the route table was not asked.
  EXPECT_EQ(status_line(ask_once(port_, "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(screened, 0);

  // The hook is asked again for each new connection, so the change takes effect without a restart.
  refusing = false;
  EXPECT_EQ(status_line(ask_once(port_,
                                 "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: "
                                 "close\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(screened, 1);
}

TEST(HttpServerBind, APortInUseIsTheSystemsText) {
  auto first = HttpServer::bind({});
  ASSERT_TRUE(first.has_value());
  // The first server is still alive and holds the port, so the second bind must fail.
  auto second = HttpServer::bind({.port = (*first)->port()});
  ASSERT_FALSE(second.has_value());
  // 98 is Linux's number for EADDRINUSE, so this text is tied to that platform.
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
  // The address has to be numeric; a host name is not looked up.
  EXPECT_FALSE(HttpServer::bind({.address = "localhost"}).has_value());
}

}  // namespace
}  // namespace vexmora::http
