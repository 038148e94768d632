#include "vexmora/flasher-ops/diagnostics/event_log.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

class EventLog : public testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vx-log");
    folder_ = root_ / "state" / "app";
    set_usage_upload_starter([this] { ++uploads_; });
  }
  void TearDown() override {
    set_usage_upload_starter(nullptr);
    fs::remove_all(root_);
  }
  EventLogOptions options() const { return {.app_version = "1.2.3", .folder = folder_}; }
  std::string log_text() const { return test::files::read_text(folder_ / "events.jsonl"); }

  fs::path root_;
  fs::path folder_;
  std::atomic<int> uploads_{0};
};

TEST_F(EventLog, FreeFormLinesSortTheirMembersAndLetPropertiesReplaceCommonOnes) {
  const std::string common = R"("app_version":"1.2.3","arch":"x86_64","event":"app_start")";
  struct Case {
    const char* props;
    std::string line;
  } cases[] = {
      {"null", "{" + common + R"(,"os":"linux"})"},
      {"5", "{" + common + R"(,"os":"linux"})"},
      {R"("text")", "{" + common + R"(,"os":"linux"})"},
      {"[1,2]", "{" + common + R"(,"os":"linux"})"},
      {"{}", "{" + common + R"(,"os":"linux"})"},
      {R"({"via":"lan"})", "{" + common + R"(,"os":"linux","via":"lan"})"},
      {R"({"count":3,"offered":false,"version":null})",
       R"({"app_version":"1.2.3","arch":"x86_64","count":3,"event":"app_start","offered":false,)"
       R"("os":"linux","version":null})"},
      {R"({"event":"renamed","os":"other"})",
       R"({"app_version":"1.2.3","arch":"x86_64","event":"renamed","os":"other"})"},
  };
  std::string expected;
  for (const auto& c : cases) {
    record_event("app_start", *json::parse(c.props), options());
    expected += c.line + "\n";
  }
  EXPECT_EQ(log_text(), expected);  // the folder was made by the first event
  EXPECT_EQ(uploads_, static_cast<int>(std::size(cases)));
}

TEST_F(EventLog, SecretsNeverReachTheLog) {
  record_event(
      "hotspot_join_failed",
      *json::parse(R"({"error":"Couldn't reach https://drone:hunter2@10.42.0.1/api: refused",)"
                   R"("password":"hunter2","authKey":"tskey-abc","api_key":"k",)"
                   R"("nested":{"sessionToken":"t","ok":"ftp://u@h/x"}})"),
      options());
  EXPECT_EQ(
      log_text(),
      R"({"app_version":"1.2.3","arch":"x86_64",)"
      R"("error":"Couldn't reach https://10.42.0.1/api: refused","event":"hotspot_join_failed",)"
      R"("nested":{"ok":"ftp://h/x"},"os":"linux"})"
      "\n");
  EXPECT_EQ(scrub_event_text("a http://x/p?u=a@b b https://u:p@h:1 c"),
            "a http://x/p?u=a@b b https://h:1 c");
  EXPECT_EQ(scrub_event_text("Invalid disk path: /dev/\xe9"), "Invalid disk path: /dev/\uFFFD");
}

TEST_F(EventLog, RotatesOnlyALogLargerThanTwoMebibytes) {
  fs::create_directories(folder_);
  const fs::path log = folder_ / "events.jsonl";
  test::files::write_text(folder_ / "events.sent", "777");

  test::files::write_text(log, std::string(kEventLogRotateBytes, 'a'));
  append_event_line(log, R"({"n":1})");
  EXPECT_EQ(fs::file_size(log), kEventLogRotateBytes + 8);  // exactly 2 MiB: appended to
  EXPECT_FALSE(fs::exists(folder_ / "events.jsonl.1"));
  EXPECT_EQ(test::files::read_text(folder_ / "events.sent"), "777");

  test::files::write_text(folder_ / "events.jsonl.1", "older");
  test::files::write_text(log, std::string(kEventLogRotateBytes + 1, 'b'));
  append_event_line(log, R"({"n":2})");
  EXPECT_EQ(test::files::read_text(log), "{\"n\":2}\n");
  EXPECT_EQ(fs::file_size(folder_ / "events.jsonl.1"), kEventLogRotateBytes + 1);
  EXPECT_EQ(test::files::read_text(folder_ / "events.sent"), "0");
}

TEST_F(EventLog, ConcurrentRecordersNeverInterleaveLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      json::Value props = {{"thread", t}, {"pad", std::string(3000, 'x')}};
      for (int i = 0; i < 50; ++i) record_event("load", props, options());
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(folder_ / "events.jsonl");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(json::parse(line)) << line;
  EXPECT_EQ(lines, 200);
}

TEST_F(EventLog, PathFailuresLoseTheLineAndStartNoUpload) {
  test::files::write_text(root_ / "file", "x");
  auto path = events_log_path(root_ / "file" / "app");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Failed to create log directory: Not a directory (os error 20)");

  record_event("lost", json::Value::object(), {.app_version = "1", .folder = root_ / "file" / "x"});
  EXPECT_EQ(uploads_, 0);

  // A log that cannot be opened loses the line but still starts the upload.
  fs::create_directories(folder_ / "events.jsonl");
  record_event("lost", json::Value::object(), options());
  EXPECT_EQ(uploads_, 1);

  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  std::string saved_state = state ? state : "", saved_home = home ? home : "";
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  auto none = events_log_path();
  if (state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No log directory: unknown path");
}

// The log lives in "logs" under the application's folder; a log and cursor left directly in the
// application's folder by earlier versions move there once, and never over a newer log.
TEST_F(EventLog, TheLogLivesInLogsAndAnOldLogMovesThereOnce) {
  const char* state = getenv("XDG_STATE_HOME");
  std::string saved_state = state ? state : "";
  setenv("XDG_STATE_HOME", (root_ / "xdg").c_str(), 1);
  const fs::path app = root_ / "xdg" / "com.vexmora.flasher";
  fs::create_directories(app);
  test::files::write_text(app / "events.jsonl", "{\"event\":\"old\"}\n");
  test::files::write_text(app / "events.sent", "17");

  auto path = events_log_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, app / "logs" / "events.jsonl");
  EXPECT_EQ(test::files::read_text(*path), "{\"event\":\"old\"}\n");
  EXPECT_EQ(test::files::read_text(app / "logs" / "events.sent"), "17");
  EXPECT_FALSE(fs::exists(app / "events.jsonl"));

  test::files::write_text(app / "events.jsonl", "stale\n");
  record_event("new", json::Value::object(), {.app_version = "1"});
  mark_log_sent();
  if (state)
    setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(test::files::read_text(app / "events.jsonl"), "stale\n");
  auto text = test::files::read_text(app / "logs" / "events.jsonl");
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_NE(text.find("\"event\":\"new\""), std::string::npos);
  EXPECT_EQ(test::files::read_text(app / "logs" / "events.sent"), std::to_string(text.size()));
  EXPECT_FALSE(fs::exists(app / "logs" / "events.sent.tmp"));
}

TEST_F(EventLog, EnsureEventLogCreatesAnEmptyLogOnce) {
  auto made = ensure_event_log(folder_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder_ / "events.jsonl");
  EXPECT_EQ(log_text(), "");
  test::files::write_text(*made, "{\"event\":\"x\"}\n");
  ASSERT_TRUE(ensure_event_log(folder_));
  EXPECT_EQ(log_text(), "{\"event\":\"x\"}\n");

  if (::geteuid() == 0) return;  // root creates files in read-only folders
  fs::remove(*made);
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = ensure_event_log(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to create log: Permission denied (os error 13)");
}

TEST_F(EventLog, MarkLogSentWritesTheLogSize) {
  mark_log_sent(folder_);  // no folder yet, no log: made, and nothing counts as sent
  EXPECT_EQ(test::files::read_text(folder_ / "events.sent"), "0");

  std::ofstream(folder_ / "events.jsonl", std::ios::binary) << std::string(12345, 'e');
  mark_log_sent(folder_);
  EXPECT_EQ(test::files::read_text(folder_ / "events.sent"), "12345");

  // A folder that cannot be made, or a mark that cannot be written, is no failure.
  std::ofstream(root_ / "file") << "x";
  mark_log_sent(root_ / "file" / "app");
  fs::create_directories(root_ / "ro" / "events.sent");
  mark_log_sent(root_ / "ro");
  EXPECT_TRUE(fs::is_directory(root_ / "ro" / "events.sent"));
}

// The hook stays installed for the process, as in the application; each test restores the one
// it found.
class CrashHook : public EventLog {
 protected:
  void SetUp() override {
    EventLog::SetUp();
    saved_ = set_panic_hook(nullptr);
  }
  void TearDown() override {
    set_panic_hook(std::move(saved_));
    EventLog::TearDown();
  }
  PanicHook saved_;
};

TEST_F(CrashHook, APanicOnTheMainThreadIsRecordedBeforeTheProcessEnds) {
  EXPECT_EXIT(
      {
        set_panic_hook([](std::string_view m, std::string_view, unsigned) {
          fprintf(stderr, "previous hook saw %.*s\n", static_cast<int>(m.size()), m.data());
        });
        install_crash_hook(options());
        panic("disk \"gone\"");
      },
      testing::ExitedWithCode(101), "previous hook saw disk \"gone\"\npanicked at .*: disk");

  auto line = json::parse(log_text());
  ASSERT_TRUE(line) << log_text();
  const std::string location = (*line)["location"];
  EXPECT_TRUE(location.find("event_log_test.cpp:") != std::string::npos &&
              is_ascii_digit(location.back()))
      << location;
  EXPECT_EQ(log_text(), R"({"app_version":"1.2.3","arch":"x86_64","event":"crash","location":)" +
                            json::Value(location).dump() +
                            R"(,"message":"disk \"gone\"","os":"linux"})" + "\n");
}

TEST_F(CrashHook, APanicInATaskIsRecordedAndEndsOnlyTheTask) {
  install_crash_hook(options());
  std::string caught;
  std::thread([&] {
    mark_task_thread(true);
    try {
      panic("task fault");
    } catch (const PanicError& e) {
      caught = e.what();
    }
  }).join();
  EXPECT_EQ(caught, "task fault");
  auto line = json::parse(log_text());
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ((*line)["event"], "crash");
  EXPECT_EQ((*line)["message"], "task fault");
  EXPECT_EQ(uploads_, 1);
}

}  // namespace
