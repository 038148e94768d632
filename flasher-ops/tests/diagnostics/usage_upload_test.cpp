/*
 * Runs the usage upload against a local HTTP collector and checks what is posted and how far the
 * sent cursor moves. The log is "events.jsonl"; "events.sent" beside it holds the byte offset up
 * to which lines are done with. An upload reads the consent and install ID from the settings,
 * posts the lines after the cursor as one batch, and moves the cursor once the service accepts
 * them. Most tests set these files by hand through the fixture, while the last one goes through
 * the settings store, the recorders and uploads on their own threads.
 */
#include "vexmora/flasher-ops/diagnostics/usage_upload.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/usage_upload_internal.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The analytics service on 127.0.0.1: keeps every batch body and answers with `status`.
class Collector {
 public:
  Collector() {
    // The handler shares the vectors with the test's thread, so both sides take the mutex. A body
    // is stored before the answer goes out, so refused batches are kept as well.
    server_.route("POST", "/batch/", [this](const test::loopback::Request& req) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.header("Content-Type"));
      return test::loopback::Response::with_status(status);
    });
  }
  std::string base() const { return server_.base_url(); }
  // Returns a copy, so a caller can go through it without the lock while later requests add more.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::string content_type(std::size_t i) {
    std::lock_guard lock(mutex_);
    return content_types_.at(i);
  }
  // Atomic because a test changes it between uploads while the handler reads it without the test
  // holding the mutex.
  std::atomic<int> status{200};

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

class Upload : public testing::Test {
 protected:
  // Each test starts with consent and an install ID but without a cursor, so a test that expects
  // its first lines to go out has to write "0" to "events.sent" itself.
  void SetUp() override {
    root_ = test::files::make_temp_dir("vx-upload");
    logs_ = root_ / "logs";
    config_ = root_ / "config";
    fs::create_directories(logs_);
    fs::create_directories(config_);
    consent(R"({"telemetry":true,"installId":"00ff00ff00ff00ff"})");
  }
  void TearDown() override { fs::remove_all(root_); }

  void consent(std::string_view settings) {
    test::files::write_text(config_ / "settings.json", settings);
  }
  // Replaces the whole log; a test that wants to append passes the old text again in front of the
  // new.
  void log(std::string_view text) { test::files::write_text(logs_ / "events.jsonl", text); }
  // Gives the raw text, so comparisons also catch a stray line feed or space in the written
  // number.
  std::string cursor() const { return test::files::read_text(logs_ / "events.sent"); }
  void upload() {
    send_usage_batch({.log_folder = logs_,
                      .settings_folder = config_,
                      .batch_url = server_.base() + "/batch/",
                      .api_key = "phc_test"});
  }

  Collector server_;
  fs::path root_, logs_, config_;
};

TEST_F(Upload, SendsEveryUnsentLineAsOneSortedBatchAndMovesTheCursor) {
  // Five lines, of which three are sent. The blank one and the broken one are dropped, the CR
  // before a line feed does no harm, and the array and the object with a numeric "event" both get
  // the fallback name "event".
  const std::string text =
      R"({"event":"flash","job_id":"j","app_version":"1","os":"linux","arch":"x86_64"})"
      "\n"
      "[1,\"a\"]\r\n"
      "\n"
      "{broken\n"
      R"({"event":7,"b":true})";  // the last line has no line feed
  log(text);
  test::files::write_text(logs_ / "events.sent", "0");
  upload();
  ASSERT_EQ(server_.bodies().size(), 1u);
  EXPECT_EQ(
      server_.bodies()[0],
      R"({"api_key":"phc_test","batch":[)"
      R"({"distinct_id":"00ff00ff00ff00ff","event":"flash","properties":)"
      R"({"app_version":"1","arch":"x86_64","event":"flash","job_id":"j","os":"linux"}},)"
      R"({"distinct_id":"00ff00ff00ff00ff","event":"event","properties":[1,"a"]},)"
      R"({"distinct_id":"00ff00ff00ff00ff","event":"event","properties":{"b":true,"event":7}}]})");
  EXPECT_EQ(server_.content_type(0), "application/json");
  // The offset counts the log's bytes, with the dropped lines and the unfinished last line
  // included.
  EXPECT_EQ(cursor(), std::to_string(text.size()));

  upload();  // nothing new: no request
  EXPECT_EQ(server_.bodies().size(), 1u);

  // The cursor stands just before the added "\n", so the next read begins with an empty line,
  // which is skipped, and only "later" is sent.
  log(text + "\n" + R"({"event":"later"})" + "\n");
  upload();
  ASSERT_EQ(server_.bodies().size(), 2u);
  EXPECT_EQ(server_.bodies()[1], R"({"api_key":"phc_test","batch":[{"distinct_id":)"
                                 R"("00ff00ff00ff00ff","event":"later","properties":)"
                                 R"({"event":"later"}}]})");
}

TEST_F(Upload, WithoutConsentOrInstallIdNothingIsSent) {
  log("{\"event\":\"a\"}\n");
  // Consent has to be exactly true and the install ID present and not empty; null, a missing
  // member or unreadable settings count as no consent.
  for (const char* settings : {R"({"telemetry":false,"installId":"00ff00ff00ff00ff"})",
                               R"({"telemetry":null,"installId":"00ff00ff00ff00ff"})",
                               R"({"installId":"00ff00ff00ff00ff"})", R"({"telemetry":true})",
                               R"({"telemetry":true,"installId":""})", "not json"}) {
    consent(settings);
    upload();
    EXPECT_TRUE(server_.bodies().empty()) << settings;
  }
  // Without consent the cursor is not even created.
  EXPECT_FALSE(fs::exists(logs_ / "events.sent"));
}

TEST_F(Upload, ARefusedOrFailedBatchKeepsTheCursorAndIsSentAgain) {
  const std::string text = "{\"event\":\"a\"}\n{\"event\":\"b\"}\n";
  log(text);
  test::files::write_text(logs_ / "events.sent", "0");
  // A client error is treated like a server error: neither moves the cursor, so the lines stay
  // due.
  for (int status : {400, 500}) {
    server_.status = status;
    upload();
    EXPECT_EQ(cursor(), "0") << status;
  }
  // No service listening at all.
  send_usage_batch({.log_folder = logs_,
                    .settings_folder = config_,
                    .batch_url = "http://127.0.0.1:1/batch/",
                    .api_key = "k"});
  EXPECT_EQ(cursor(), "0");

  server_.status = 204;
  upload();
  auto bodies = server_.bodies();
  // Two refused batches and the accepted one. The attempt at port 1 never reached the collector,
  // and the repeated batch is the same byte for byte.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(cursor(), std::to_string(text.size()));
}

TEST_F(Upload, NothingToSendMakesNoRequest) {
  log("{\"event\":\"a\"}\n");
  test::files::write_text(logs_ / "events.sent", "999");  // beyond the log
  upload();
  log("{\"event\":\"a\"}\nnot json\n\n");
  // The first line is 13 bytes plus its line feed, so offset 14 is the start of "not json".
  test::files::write_text(logs_ / "events.sent", "14");  // only broken lines after it
  upload();
  EXPECT_TRUE(server_.bodies().empty());
  // With no request made, the cursor stays where it was, even though the lines after it can never
  // be sent.
  EXPECT_EQ(cursor(), "14");

  fs::remove(logs_ / "events.jsonl");  // no log yet
  upload();
  log("\xff\xfe{\"event\":\"a\"}\n");  // not UTF-8
  fs::remove(logs_ / "events.sent");
  upload();
  EXPECT_TRUE(server_.bodies().empty());
}

// Blanks and line ends around the number are ignored, but not inside it, and one plus sign is
// allowed. The largest 64-bit value still reads; one more would overflow and gives no value
// instead of wrapping to 0.
TEST(UploadCursor, ReadsADecimalWithOptionalPlusAndNothingElse) {
  const fs::path dir = test::files::make_temp_dir("vx-cursor");
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // none: nothing may be sent
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"42\n", 42},
      {" \t42\r\n", 42},
      {"-1", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"42a", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"\xff"
       "1",
       std::nullopt},
      {"007", 7},
  };
  for (const auto& c : cases) {
    test::files::write_text(dir / "events.sent", c.text);
    // The function is given the log's path and finds "events.sent" in the same folder.
    EXPECT_EQ(read_sent_offset(dir / "events.jsonl"), c.value) << c.text;
  }
  fs::remove(dir / "events.sent");
  EXPECT_EQ(read_sent_offset(dir / "events.jsonl"), std::nullopt);
  fs::remove_all(dir);
}

// A crash or a stray edit can leave the cursor missing or garbled after consent: the events
// before it stay unsent, and the cursor is set to the log's end so that later ones go out.
TEST_F(Upload, ALostCursorHoldsBackWhatIsLoggedAndLaterLinesGoOut) {
  const std::string before = "{\"event\":\"before\"}\n";
  const std::string after = "{\"event\":\"after\"}\n";
  const std::optional<std::string> damaged[] = {std::nullopt, "", "12x", "-1", "\xff"};
  // The collector lives through the whole loop, so its requests add up: each damaged cursor adds
  // none at first and then exactly one.
  std::size_t sent = 0;
  for (const auto& cursor_text : damaged) {
    const std::string label = cursor_text ? "'" + *cursor_text + "'" : "missing";
    log(before);
    if (cursor_text) {
      test::files::write_text(logs_ / "events.sent", *cursor_text);
    } else {
      fs::remove(logs_ / "events.sent");
    }
    upload();
    EXPECT_EQ(server_.bodies().size(), sent) << label;
    // "before" with its line feed takes 19 bytes, so the cursor becomes 19. The next upload starts
    // there, sends only the 18 bytes of "after" and leaves the cursor at 37.
    EXPECT_EQ(cursor(), std::to_string(before.size())) << label;

    log(before + after);
    upload();
    auto bodies = server_.bodies();
    ASSERT_EQ(bodies.size(), ++sent) << label;
    EXPECT_NE(bodies.back().find("\"after\""), std::string::npos) << label;
    EXPECT_EQ(bodies.back().find("\"before\""), std::string::npos) << label;
    EXPECT_EQ(cursor(), std::to_string(before.size() + after.size())) << label;
  }

  // No log at all: nothing is held back, and the first line recorded goes out.
  fs::remove(logs_ / "events.jsonl");
  fs::remove(logs_ / "events.sent");
  upload();
  // The end of a missing log is 0, so the repaired cursor lies before the first line ever written.
  EXPECT_EQ(cursor(), "0");
  log(after);
  upload();
  ASSERT_EQ(server_.bodies().size(), sent + 1);
  EXPECT_NE(server_.bodies().back().find("\"after\""), std::string::npos);
}

TEST(UploadEndpoint, TheEnvironmentReplacesTheBuildsAddress) {
  unsetenv(kTelemetryHostEnv);
  const std::string built = telemetry_batch_url();
  EXPECT_TRUE(built.starts_with("https://")) << built;
  EXPECT_TRUE(built.ends_with("/batch/")) << built;
  // Slashes at the end of the host are dropped before the path is added, so two of them still give
  // a single one before "batch".
  setenv(kTelemetryHostEnv, "http://127.0.0.1:9//", 1);
  EXPECT_EQ(telemetry_batch_url(), "http://127.0.0.1:9/batch/");
  // An empty variable counts as unset.
  setenv(kTelemetryHostEnv, "", 1);
  EXPECT_EQ(telemetry_batch_url(), built);
  unsetenv(kTelemetryHostEnv);
  EXPECT_EQ(telemetry_api_key().size(), 46u);
}

// The application's road: XDG folders, the settings store's first consent, recorders that start
// uploads on threads of their own.
TEST(UploadFlow, OnlyEventsRecordedAfterTheFirstConsentAreSent) {
  Collector server;
  test::files::TempDir root("vx-flow");
  test::env::ScopedEnv state("XDG_STATE_HOME", (root / "state").string());
  test::env::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  test::env::ScopedEnv host(kTelemetryHostEnv, server.base());
  std::vector<std::thread> uploads;
  std::mutex uploads_mutex;
  // The starter only launches a thread, so recording does not wait for the network. The lock
  // covers the vector, which `join_uploads` also uses.
  set_usage_upload_starter([&] {
    std::lock_guard lock(uploads_mutex);
    uploads.emplace_back([] { send_usage_batch(); });
  });
  // Moves the cursor to the log's end when the install ID is made, which puts "before" behind it.
  set_install_id_hook([] { mark_log_sent(); });  // as the application does at start-up
  // Joining under the lock cannot deadlock, since the upload threads never take this mutex. It has
  // to come before the bodies are read, or a batch might still be on its way.
  auto join_uploads = [&] {
    std::lock_guard lock(uploads_mutex);
    for (auto& t : uploads) t.join();
    uploads.clear();
  };

  record_event("before", json::Value::object(), {.app_version = "1"});
  join_uploads();
  EXPECT_TRUE(server.bodies().empty());  // not asked yet

  ASSERT_TRUE(update_settings(json::Value{{"telemetry", true}}));
  for (int i = 0; i < 5; ++i) record_event("after", {{"i", i}}, {.app_version = "1"});
  join_uploads();

  // Five uploads may overlap, and one can pick up lines that another was started for, so the
  // number of requests is not fixed. The items are therefore gathered from the batches before they
  // are counted.
  std::vector<std::string> sent;
  for (const auto& body : server.bodies()) {
    auto parsed = json::parse(body);
    ASSERT_TRUE(parsed);
    for (const auto& item : (*parsed)["batch"]) sent.push_back(item["properties"].dump());
  }
  ASSERT_EQ(sent.size(), 5u);  // each line once, none of the earlier ones
  // Also checks the order: item 0 has to come first, even when the lines were spread over several
  // requests.
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(sent[i].find("\"i\":" + std::to_string(i)), std::string::npos);

  // Both are removed while `uploads` and its mutex still exist, since the starter refers to them.
  set_usage_upload_starter(nullptr);
  set_install_id_hook(nullptr);
}

}  // namespace
