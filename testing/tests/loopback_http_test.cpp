/*
 * Drives a loopback HTTP server over real sockets and checks both what it sends and what it
 * records. Handlers return a Response whose fields choose framing, truncation, stalls and pacing;
 * the server turns that into bytes and logs the request. RawClient reads those bytes unparsed,
 * while the library's own http::Client shows how a real caller sees the same answers. Servers are
 * local to a test or a single case, so request counts start from nothing. The last test is
 * separate and covers scoped environment variables.
 */
#include "vexmora_test/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::test::loopback {
namespace {

// A bare client, so that what the server puts on the wire is seen as it is.
class RawClient {
 public:
  // A failed connect is only recorded in connected_; a test that depends on the connection asserts
  // connected() itself.
  explicit RawClient(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The limit holds for each recv, not for a whole read: a peer that keeps sending can hold a
    // reader far longer than 5 s.
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  // The text must go out in one send call. ASSERT_EQ returns from this helper only, so the calling
  // test carries on after a failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of a SIGPIPE that would end the test process.
  void send(std::string_view text) {
    ASSERT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Everything up to the peer's close (or the 5 s receive limit).
  std::string read_to_close() {
    // Starts from the socket, not from pending_: bytes that read_until received beyond its marker
    // are not part of this result.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    // Only an orderly close gives 0. A timeout or a reset gives -1 and leaves closed() false, so a
    // test can tell a server that closed from one that fell silent.
    closed_ = n == 0;
    return out;
  }
  // Reads until `marker` has come (or the peer closed).
  std::string read_until(std::string_view marker) {
    char buf[65536];
    // pending_ is searched before receiving, so a marker that came with an earlier read costs no
    // recv. Searching the whole buffer each time also finds a marker split across two reads.
    while (pending_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = pending_.find(marker);
    // With the marker found, the result ends just after it and the rest waits for the next call:
    // "abcdeHTTP" with marker "abcde" gives end = 5 and keeps "HTTP". Without it, everything
    // received is handed out.
    std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  bool closed() const { return closed_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// One client shared by the tests and built on first use. Tests that need other limits make their
// own.
http::Client& client() {
  static http::Client c(http::ClientOptions{.connect_timeout = std::chrono::seconds(5),
                                            .read_timeout = std::chrono::seconds(5)});
  return c;
}

TEST(LoopbackHttp, RoutesRecordRequestsAndAnswerUnknownPathsWith404) {
  LoopbackHttpServer server;
  std::size_t seen_in_handler = 0;
  server.route("POST", "/items", [&](const Request& r) {
    seen_in_handler = server.request_count();
    return Response::json(R"({"got":")" + r.body + "\"}", 201);
  });
  server.route_prefix("GET", "/files/",
                      [](const Request& r) { return Response::text("short " + r.path); });
  // Both prefixes match /files/deep/b, and the longer one is expected to answer. It is also the
  // one registered last.
  server.route_prefix("GET", "/files/deep/",
                      [](const Request& r) { return Response::text("deep " + r.path); });

  auto posted = client().send({.method = "POST",
                               .url = server.url("/items?a=1&name=x%20y"),
                               .headers = {{"X-Token", "secret"}},
                               .body = "payload"});
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"got":"payload"})");
  EXPECT_EQ(posted->header("content-type"), "application/json");
  EXPECT_EQ(seen_in_handler, 1u) << "the request is recorded before its handler runs";

  EXPECT_EQ(client().send({.url = server.url("/files/a")})->body, "short /files/a");
  EXPECT_EQ(client().send({.url = server.url("/files/deep/b")})->body, "deep /files/deep/b");
  EXPECT_EQ(client().send({.url = server.url("/nothing")})->status, 404);
  EXPECT_EQ(client().send({.method = "GET", .url = server.url("/items")})->status, 404)
      << "a route answers its own method only";

  auto seen = server.requests();
  // One POST and four GETs: requests answered with 404 are recorded like the others, in order of
  // arrival, which makes seen[4] the GET of /items.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/items?a=1&name=x%20y");
  EXPECT_EQ(seen[0].path, "/items");
  EXPECT_EQ(seen[0].query, "a=1&name=x%20y");
  // target and query keep the escapes as sent; only param() decodes, so x%20y becomes "x y".
  // Header lookup below ignores case.
  EXPECT_EQ(seen[0].param("name"), "x y");
  EXPECT_EQ(seen[0].param("missing"), std::nullopt);
  EXPECT_EQ(seen[0].header("x-TOKEN"), "secret");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[4].path, "/items");
  EXPECT_EQ(server.requests_to("/files/a").size(), 1u);
  EXPECT_EQ(server.url("x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

TEST(LoopbackHttp, KeepsConnectionsAliveUnlessToldAndDecodesChunkedBodies) {
  LoopbackHttpServer server;
  // "*" accepts any method, which lets the POST and the GETs below share one route.
  server.route("*", "/echo", [](const Request& r) { return Response::text(r.body); });
  RawClient raw(server.port());
  ASSERT_TRUE(raw.connected());
  // Chunks of 3 and 2 bytes make the 5-byte body "abcde"; the extension ";ext=1" must be skipped,
  // and the 0 chunk ends the body.
  raw.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(raw.read_until("abcde"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\n\r\nabcde");
  raw.send("GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_NE(raw.read_until("hi").find("Content-Length: 2\r\n\r\nhi"), std::string::npos);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "abcde");
  // Equal connection values show that the second request was served on the socket of the first,
  // not merely answered.
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  // The change must reach a connection that is already open. The next request carries no
  // Connection header, so the close is the server's own decision.
  server.set_keep_alive(false);
  raw.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string last = raw.read_to_close();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(raw.closed());
}

// What a bare client reads from one answer of each kind of misbehaviour, up to the close.
struct WireCase {
  const char* name;
  // Called inside the handler, so the Response is built afresh for the request.
  std::function<Response()> make;
  std::string expected;  // the whole exchange as read
};

TEST(LoopbackHttp, MisbehavesOnTheWireAsAsked) {
  const std::vector<WireCase> cases = {
      {"status and reason", [] { return Response::with_status(599, "Odd Thing"); },
       "HTTP/1.1 599 Odd Thing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"truncated body",
       [] {
         Response r = Response::text("0123456789");
         // Content-Length still declares all 10 bytes although only 4 are sent, so a client can
         // notice the loss.
         r.truncate_at = 4;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\n0123"},
      {"over-declared length",
       [] {
         Response r = Response::text("abc");
         r.content_length = 100;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\nConnection: "
       "close\r\n\r\nabc"},
      {"chunked without its last chunk",
       [] {
         Response r = Response::text("abc");
         r.framing = Response::Framing::Chunked;
         // The 3-byte chunk goes out whole, but the closing "0" chunk is left off, so the body
         // ends with no proper end mark.
         r.drop_terminator = true;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nabc\r\n"},
      {"chunked in full",
       [] {
         // The generator is asked by body offset: 0 and 3 each give "xyz", and 6 gives an empty
         // string, which ends the body. With no length given, the answer is chunked.
         return Response::generated(std::nullopt, [](std::uint64_t off) {
           return off < 6 ? std::string("xyz") : std::string();
         });
       },
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nxyz\r\n3\r\nxyz\r\n0\r\n\r\n"},
      {"ended by the close",
       [] {
         Response r = Response::text("tail");
         // No length and no chunks are sent, so the close alone marks the end of the body.
         r.framing = Response::Framing::Close;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\ntail"},
      {"trickled",
       [] {
         Response r = Response::text("abcdef");
         r.trickle = Trickle{.bytes = 2, .every = std::chrono::milliseconds(5)};
         // Chunked framing makes the pacing visible: 6 bytes at 2 a piece arrive as three chunks.
         r.framing = Response::Framing::Chunked;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\nab\r\n2\r\ncd\r\n2\r\nef\r\n0\r\n\r\n"},
      {"paused mid-body, then on",
       [] {
         Response r = Response::text("abcdef");
         // The pause splits the body at byte 2, hence a chunk of 2 and then one of 4.
         r.stall = Stall{.after_body_bytes = 2, .duration = std::chrono::milliseconds(20)};
         r.framing = Response::Framing::Chunked;
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\nab\r\n4\r\ncdef\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.route("GET", "/", [&](const Request&) { return c.make(); });
    RawClient raw(server.port());
    // Asking for the close lets read_to_close end at once instead of waiting out the receive
    // limit, and it is why the expected texts contain "Connection: close".
    raw.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.read_to_close(), c.expected);
    EXPECT_TRUE(raw.closed());
  }
}

TEST(LoopbackHttp, HugeHeadersAndEndlessBodiesGoOutWithoutBeingHeld) {
  LoopbackHttpServer server;
  // 307,200 bytes, more than the client's 64 KiB buffer, so the header has to be put together from
  // several reads.
  const std::string big(300 * 1024, 'h');
  server.route("GET", "/big-header",
               [&](const Request&) { return Response::text("ok").set_header("X-Big", big); });
  server.route("GET", "/endless", [](const Request&) { return Response::generated(std::nullopt); });

  RawClient raw(server.port());
  raw.send("GET /big-header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.read_to_close().find("X-Big: " + big + "\r\n"), std::string::npos);

  std::uint64_t received = 0;
  auto r = client().stream(
      {.url = server.url("/endless")}, [](const http::Response&) { return true; },
      [&](std::span<const char> piece) {
        received += piece.size();
        // Returning false stops the transfer once 64 MiB have come. The piece is counted first, so
        // the total may go past the limit, and the stop is reported as Aborted.
        return received < (64u << 20);
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Aborted);
  EXPECT_GE(received, 64u << 20);
}

TEST(LoopbackHttp, StallsUntilTheClientGivesUpAndRedirectsInChains) {
  LoopbackHttpServer server;
  server.route("GET", "/silent", [](const Request&) {
    Response r = Response::text("never");
    r.stall = Stall{};
    return r;
  });
  server.route("GET", "/half", [](const Request&) {
    Response r = Response::text("0123456789");
    // Headers and 5 of 10 bytes arrive before the silence, so the read timeout has to work in
    // mid-body too, not just while waiting for an answer.
    r.stall = Stall{.after_body_bytes = 5};
    return r;
  });
  server.route("GET", "/final", [](const Request&) { return Response::text("landed"); });
  server.redirect_chain("/hop", 3, "/final", 307);

  http::Client impatient(http::ClientOptions{.read_timeout = std::chrono::milliseconds(200)});
  for (const char* path : {"/silent", "/half"}) {
    auto r = impatient.send({.url = server.url(path)});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout) << path << ": " << r.error().message;
  }

  auto followed = client().send({.url = server.url("/hop/3")});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->body, "landed");
  // /silent and /half once each, then three hops and /final: 2 + 4 = 6.
  EXPECT_EQ(server.requests().size(), 6u);
  // One redirect fewer than the chain needs.
  http::Client short_leash(http::ClientOptions{.max_redirects = 2});
  auto stopped = short_leash.send({.url = server.url("/hop/3")});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::TooManyRedirects);
}

TEST(LoopbackHttp, ServesRangesOfBytesAndFiles) {
  const std::string data = "0123456789";
  test::files::TempDir dir("loopback-http");
  test::files::write_text(dir / "data.bin", data);
  struct Case {
    std::optional<std::string> range;
    bool ignore_range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Against 10 bytes, an end past the data is clipped (8-20 becomes 8-9), while a start at the
  // size, 10, cannot be satisfied and gives 416. With ignore_range the whole body comes back with
  // 200 despite the Range header.
  const std::vector<Case> cases = {
      {std::nullopt, false, 200, "", data},
      {"bytes=4-", false, 206, "bytes 4-9/10", "456789"},
      {"bytes=2-5", false, 206, "bytes 2-5/10", "2345"},
      {"bytes=8-20", false, 206, "bytes 8-9/10", "89"},
      {"bytes=10-", false, 416, "bytes */10", ""},
      {"bytes=4-", true, 200, "", data},
  };
  // Declared after data and dir, which the handlers capture by reference, so the server is
  // destroyed before them.
  LoopbackHttpServer server;
  server.route("GET", "/bytes",
               [&](const Request& r) { return serve_bytes(r, data, r.has_header("X-Ignore")); });
  server.route("GET", "/file", [&](const Request& r) {
    return serve_file(r, dir / "data.bin", r.has_header("X-Ignore"));
  });
  for (const char* path : {"/bytes", "/file"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.range.value_or("no range"));
      http::Request req{.url = server.url(path)};
      if (c.range) req.headers.push_back({"Range", *c.range});
      if (c.ignore_range) req.headers.push_back({"X-Ignore", "1"});
      auto r = client().send(req);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      // An empty expected value stands for an absent header.
      EXPECT_EQ(r->header("Content-Range").value_or(""), c.content_range);
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_EQ(client().send({.url = server.url("/file")})->status, 200);
  auto missing = serve_file(Request{}, dir / "absent");
  EXPECT_EQ(missing.status, 404);

  std::filesystem::create_directories(dir / "root/sub dir");
  test::files::write_text(dir / "root/sub dir/f.txt", "inside");
  // Calls serve_directory directly, so the path arrives exactly as written, with no client in
  // between to tidy the dots.
  auto under_root = [&](std::string path) {
    Request r;
    r.path = std::move(path);
    auto answer = serve_directory(r, dir / "root", "/d/");
    std::string body;
    // An answer may have no generator. Otherwise the body is pulled by offset until an empty piece
    // comes.
    if (answer.generator)
      for (std::string piece; !(piece = answer.generator(body.size())).empty();) body += piece;
    return std::pair(answer.status, body);
  };
  EXPECT_EQ(under_root("/d/sub%20dir/f.txt"), std::pair(200, std::string("inside")));
  EXPECT_EQ(under_root("/d/sub%20dir").first, 404);
  // Decoded, this leads to data.bin next to the root. That file exists, so the 404 comes from
  // refusing the climb and not from a missing file.
  EXPECT_EQ(under_root("/d/sub%20dir/%2e%2e/../data.bin").first, 404) << "climbs out of the root";
}

TEST(LoopbackHttp, StopsWhileAnswersAreHeldOrStillFlowing) {
  // These outlive the block below, because the reader thread still uses them while the server is
  // being destroyed.
  std::atomic<bool> client_done = false, flowing_started = false;
  std::string seen;
  std::thread reader;
  {
    LoopbackHttpServer server;
    server.route("GET", "/held", [](const Request&) {
      Response r = Response::text("x");
      r.stall = Stall{};
      return r;
    });
    server.route("GET", "/flowing", [](const Request&) {
      Response r = Response::generated(std::nullopt);
      r.trickle = Trickle{.bytes = 16, .every = std::chrono::milliseconds(1)};
      return r;
    });
    RawClient held(server.port());
    held.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient idle(server.port());  // connected, never asks
    // The port is copied, so the thread never touches the server object.
    reader = std::thread([&, port = server.port()] {
      RawClient flowing(port);
      flowing.send("GET /flowing HTTP/1.1\r\nHost: x\r\n\r\n");
      seen = flowing.read_until("\r\n\r\n");
      flowing_started = true;
      // The endless body sends every millisecond, so the receive limit does not end this read; it
      // returns when the server drops the connection.
      seen += flowing.read_to_close();
      client_done = true;
    });
    // Counts /held and /flowing; the idle connection sends no request. Together with the wait for
    // flowing_started, this makes sure the server is destroyed in the middle of an answer.
    EXPECT_TRUE(server.wait_for_requests(2));
    while (!flowing_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_TRUE(client_done);
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen.substr(0, 100);
}

// Covers both starting states: a variable that was absent must be absent again, not empty, and one
// that had a value must get it back.
TEST(ScopedEnv, SetsOrUnsetsForTheScopeAndPutsBackWhatWasThere) {
  ::unsetenv("VEXMORA_SCOPED_ENV_PROBE");
  {
    test::env::ScopedEnv set("VEXMORA_SCOPED_ENV_PROBE", "one");
    EXPECT_STREQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), "one");
    {
      // The nested scope must restore "one", the value it found, and not the state before the
      // outer scope.
      test::env::ScopedEnv unset("VEXMORA_SCOPED_ENV_PROBE", std::nullopt);
      EXPECT_EQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), nullptr);
    }
    EXPECT_STREQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), "one");
  }
  EXPECT_EQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), nullptr);

  // Several at once, one of them set twice: the first value seen is the one put back.
  ::setenv("VEXMORA_SCOPED_ENV_OTHER", "kept", 1);
  {
    test::env::ScopedEnv many{{"VEXMORA_SCOPED_ENV_PROBE", "a"},
                              {"VEXMORA_SCOPED_ENV_OTHER", std::nullopt}};
    many.set("VEXMORA_SCOPED_ENV_PROBE", "b");
    EXPECT_STREQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), "b");
    EXPECT_EQ(::getenv("VEXMORA_SCOPED_ENV_OTHER"), nullptr);
  }
  EXPECT_EQ(::getenv("VEXMORA_SCOPED_ENV_PROBE"), nullptr);
  EXPECT_STREQ(::getenv("VEXMORA_SCOPED_ENV_OTHER"), "kept");
  ::unsetenv("VEXMORA_SCOPED_ENV_OTHER");
}

}  // namespace
}  // namespace vexmora::test::loopback
