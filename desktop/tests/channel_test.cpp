/*
 * Follows the traffic between the page and the program in both directions. A call arrives as text
 * whose first line gives its kind, followed by a call id, a command and a payload; a responder
 * turns the outcome into one reply, marked 1 for a result or 0 for an error. Events go the other
 * way, through a queue that holds them until the page is ready, and reach the page as a script
 * that calls its dispatcher.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vexmora/desktop/channel.hpp"

namespace vexmora::desktop {
namespace {

TEST(BridgeMessage, Decoding) {
  auto ready = decode_bridge_message("r");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->kind, BridgeMessage::Kind::Ready);

  auto call =
      decode_bridge_message("j\n3f9a.12\nlist_releases\n{\"channel\":null,\"board\":\"rpi\"}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->call, "3f9a.12");
  EXPECT_EQ(call->command, "list_releases");
  EXPECT_FALSE(call->payload.is_bytes);
  EXPECT_EQ(call->payload.data, "{\"channel\":null,\"board\":\"rpi\"}");

  // The payload keeps its own line breaks; only the first two end the call id and the command.
  auto multi = decode_bridge_message("j\n1\ntrack\n{\"a\":\n1}");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->command, "track");
  EXPECT_EQ(multi->payload.data, "{\"a\":\n1}");

  // The kind "b" only sets the flag: the payload text is handed on as it came, not decoded.
  auto bytes = decode_bridge_message("b\nab-2\nupload\nAAH/");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->payload.is_bytes);
  EXPECT_EQ(bytes->payload.data, "AAH/");

  // The call id goes into the answer's script: only its own few characters are taken.
  std::string long_id = "j\n" + std::string(65, 'a') + "\ncmd\n{}";
  // With the id left out, "cmd" is read as the id and the braces as the command, so no payload
  // remains.
  for (std::string bad :
       {"", "x", "j", "j\n", "j\n1\nno-payload", "j\ncmd\n{}", "q\n1\ncmd\n{}", "rr",
        "j\n\ncmd\n{}", "j\n1\"\ncmd\n{}", "j\n1)\ncmd\n{}", long_id.c_str()})
    EXPECT_FALSE(decode_bridge_message(bad)) << bad;
}

TEST(Responder, AnswersExactlyOnce) {
  std::vector<std::string> replies;
  {
    Responder r([&](std::string reply) { replies.push_back(std::move(reply)); });
    r.resolve("{\"b\":1,\"a\":2}");
    r.reject("too late");
    r.resolve("null");
  }
  {
    Responder r([&](std::string reply) { replies.push_back(std::move(reply)); });
    r.reject("Command \"x\" \xe2\x80\x94 failed\n");
  }
  {
    Responder r([&](std::string reply) { replies.push_back(std::move(reply)); });
    // An empty result is sent as null, so the page still gets valid JSON.
    r.resolve("");
  }
  {
    // Dropped unanswered: the call is still settled, once.
    Responder r([&](std::string reply) { replies.push_back(std::move(reply)); });
    // Both objects end here, but the duty to answer has moved, so only one of them replies.
    Responder moved = std::move(r);
  }
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "1{\"b\":1,\"a\":2}");
  EXPECT_EQ(replies[1], "0\"Command \\\"x\\\" \xe2\x80\x94 failed\\n\"");
  EXPECT_EQ(replies[2], "1null");
  EXPECT_EQ(replies[3], "0\"the command ended without an answer\"");
}

TEST(Responder, RacingAnswersFromThreadsGiveOneReply) {
  std::atomic<int> replies{0};
  for (int round = 0; round < 50; ++round) {
    Responder r([&](std::string) { ++replies; });
    std::vector<std::thread> threads;
    // Threads 1 and 3 resolve while 0 and 2 reject. The responder outlives them because they are
    // joined inside the round.
    auto* shared = &r;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([shared, t] { t % 2 ? shared->resolve("1") : shared->reject("no"); });
    for (auto& t : threads) t.join();
  }
  // Of the 200 answers given, one in each of the 50 rounds gets through.
  EXPECT_EQ(replies.load(), 50);
}

TEST(EventQueue, HoldsEventsUntilReadyAndKeepsTheirOrder) {
  EventQueue queue(3);
  EXPECT_FALSE(queue.push("a"));
  EXPECT_FALSE(queue.push("b"));
  auto released = queue.mark_ready();
  EXPECT_EQ(std::vector<std::string>(released.begin(), released.end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.push("c"), "c");
  queue.reset();  // a new page loads
  // With room for three, the fourth push drops "d".
  for (const char* e : {"d", "e", "f", "g"}) EXPECT_FALSE(queue.push(e));
  released = queue.mark_ready();
  // Past the limit the oldest go first.
  EXPECT_EQ(std::vector<std::string>(released.begin(), released.end()),
            (std::vector<std::string>{"e", "f", "g"}));
}

TEST(EventQueue, DispatchScriptCarriesThePayloadAsText) {
  // The payload is quoted a second time, so the dispatcher receives JSON text and not an object.
  EXPECT_EQ(event_dispatch_script("flasher:flash-progress", "{\"phase\":\"write\",\"percent\":5}"),
            "window.__VEXMORA_IPC__&&window.__VEXMORA_IPC__.dispatch(\"flasher:flash-progress\","
            "\"{\\\"phase\\\":\\\"write\\\",\\\"percent\\\":5}\");");
  // Script-breaking text stays inside the string literal.
  EXPECT_EQ(event_dispatch_script("e", "\"</script>\\u2028\""),
            "window.__VEXMORA_IPC__&&window.__VEXMORA_IPC__.dispatch(\"e\",\"\\\"</"
            "script>\\\\u2028\\\"\");");
}

}  // namespace
}  // namespace vexmora::desktop
