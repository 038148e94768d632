/*
 * Checks how JSON lines in a growing progress file turn into flash job messages, first by feeding
 * text straight to a follower and then by tailing a real file from a second thread. A sink turns
 * each message into a short string, so a test compares one ordered list of strings. The follower
 * tests pass the whole text so far on each call and check that the offset reaches its end. Speed
 * depends on elapsed time, so the test that expects a nonzero speed drives the clock by hand.
 */
#include "vexmora/flasher-ops/jobs/progress_tail.hpp"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/message_recorder.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test::jobs::describe;

// Stores described messages behind a mutex, because in the tail test the sink runs on the tailing
// thread while the test thread polls the list.
class Collector {
 public:
  FlashJobSink sink() {
    return make_sink([this](const FlashJobMessage& m) {
      std::lock_guard lock(mutex_);
      seen_.push_back(describe(m));
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while more messages arrive.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The returned function reads `now` through `this`, so changing the field takes effect on the next
// call, and the clock must outlive the follower that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressFollower, LinesBecomeMarksProgressAndDiagnostics) {
  struct Case {
    std::string text;
    std::vector<std::string> messages;
  };
  // A count that is negative, fractional, a string, null, in exponent form or above the 64-bit
  // unsigned maximum is expected as 0, and a zero total gives 0 percent. A string `diag` wins over
  // a `stage` in the same object, while a null one lets the stage through.
  const Case cases[] = {
      {R"({"stage":"device","done":0,"total":0})", {"mark device 0"}},
      {R"({"stage":"done"})", {}},
      {R"({"stage":"flashing","done":1,"total":2})", {}},
      {R"({"stage":"write","done":500,"total":0})", {"mark write 500", "writing 500/0 0 0"}},
      {R"({"stage":"write"})", {"mark write 0", "writing 0/0 0 0"}},
      {R"({"stage":"verify","done":250,"total":1000})",
       {"mark verify 250", "verifying 250/1000 25 0"}},
      {R"({"stage":"customize","done":0,"total":0})", {"mark customize 0", "customizing 0/0 0 0"}},
      {R"({"stage":"write","done":18446744073709551615,"total":18446744073709551615})",
       {"mark write 18446744073709551615",
        "writing 18446744073709551615/18446744073709551615 100 0"}},
      {R"({"stage":"write","done":-1,"total":2.5})", {"mark write 0", "writing 0/0 0 0"}},
      {R"({"stage":"write","done":"5","total":null})", {"mark write 0", "writing 0/0 0 0"}},
      {R"({"stage":"write","done":1e3,"total":18446744073709551616})",
       {"mark write 0", "writing 0/0 0 0"}},
      {R"({"stage":5})", {}},
      {R"({"diag":"+12ms image ready"})", {"diag +12ms image ready"}},
      {R"({"diag":"+1ms note","stage":"write","done":1,"total":2})", {"diag +1ms note"}},
      {R"({"diag":5})", {}},
      {R"({"diag":null,"stage":"write","done":1,"total":4})", {"mark write 1", "writing 1/4 25 0"}},
      {R"({"error":"Failed to open image: gone"})", {}},
      {R"({"vexmorad":{"added":"1.2.3"}})", {}},
      {R"(["stage","write"])", {}},
      {R"("stage")", {}},
      {"not json at all", {}},
      {R"({"stage":"device"} trailing)", {}},
      {"  \t{\"stage\":\"device\"}  \r\n\r\n\n", {"mark device 0"}},
      {"{\"diag\":\"bad \xff byte\"}\n", {"diag bad \xef\xbf\xbd byte"}},
      {"{\"stage\":\"device\"}\r\n{\"diag\":\"two\"}\n{\"stage\":\"write\",\"done\":3,\"total\":6}",
       {"mark device 0", "diag two", "mark write 3", "writing 3/6 50 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh follower per case starts at offset 0 with no earlier progress, which is why the
    // speeds in the table are 0.
    Collector seen;
    ProgressFollower follower(seen.sink());
    follower.take(c.text);
    EXPECT_THAT(seen.seen(), ElementsAreArray(c.messages));
    // The offset covers the whole text even when nothing in it parsed, so bad lines are not read
    // again.
    EXPECT_EQ(follower.offset(), c.text.size());
  }
}

TEST(ProgressFollower, GrowingFileIsReadFromTheOffsetFragmentsIncluded) {
  Collector seen;
  FakeClock clock;
  ProgressFollower follower(seen.sink(), clock.fn());
  std::string file;
  auto grow = [&](std::string_view more) {
    file += more;
    follower.take(file);
    EXPECT_EQ(follower.offset(), file.size());
  };

  // A line whose line feed comes in a later write is handled once, when its text arrives.
  grow(R"({"stage":"device","done":0,"total":0})");
  grow("\n");
  follower.take(file);  // nothing new
  grow(R"({"stage":"write","done":1048576,"total":11048576})"
       "\n");
  clock.now += std::chrono::milliseconds(900);
  grow(R"({"stage":"write","done":5000000,"total":11048576})"
       "\n");
  clock.now += std::chrono::milliseconds(1600);
  grow(R"({"stage":"write","done":11048576,"total":11048576})"
       "\n");
  // A line cut inside its text: each half is read as a line of its own, neither parses.
  grow(R"({"stage":"verify","do)");
  grow(R"(ne":5,"total":10})"
       "\n");
  grow(R"({"stage":"verify","done":10,"total":10})"
       "\n");

  // The last write speed is measured from the first write sample: (11048576 - 1048576) bytes over
  // 0.9 + 1.6 seconds is 4000000. The sample at 0.9 seconds still reports 0, and so does the first
  // one of the verify phase.
  EXPECT_THAT(
      seen.seen(),
      ElementsAre(
          "mark device 0", "mark write 1048576",
          "writing 1048576/11048576 " + fmt::format("{}", 1048576.0 / 11048576 * 100) + " 0",
          "mark write 5000000",
          "writing 5000000/11048576 " + fmt::format("{}", 5000000.0 / 11048576 * 100) + " 0",
          "mark write 11048576", "writing 11048576/11048576 100 4000000", "mark verify 10",
          "verifying 10/10 100 0"));
}

TEST(TailFlashProgress, FollowsTheFileUntilStopped) {
  std::filesystem::path dir = test::files::make_temp_dir("vexmora-tail");
  std::filesystem::path file = dir / "progress.jsonl";
  Collector seen;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread uses the test's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread tail([&] { tail_flash_progress(file, seen.sink(), stop); });

  // The temporary stream closes at the end of the statement, which flushes the text. Append mode
  // creates the file on first use and keeps earlier bytes in place.
  auto append = [&](std::string_view text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  };
  // A timeout is recorded without ending the test, so the stop and join below still run.
  auto wait_for = [&](std::size_t count) {
    EXPECT_TRUE(test::wait::wait_until([&] { return seen.seen().size() >= count; })) << count;
  };
  // No file yet: the passes go on until it appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  append(R"({"stage":"device","done":0,"total":0})"
         "\n");
  wait_for(1);
  append(R"({"diag":"+3ms opening device /dev/sdb"})"
         "\n"
         R"({"stage":"write","done)");
  // Waiting for the diagnostic lets the half line after it be read before the rest is appended;
  // read together, the halves would form a valid write line.
  wait_for(2);
  append(R"(":7,"total":0})"
         "\n"
         R"({"stage":"customize","done":0,"total":0})"
         "\n");
  // Four messages are the device mark, the diagnostic, and the mark and progress of customize.
  wait_for(4);
  stop->store(true);
  // Joining before the next append guarantees that no pass can pick up the verify line.
  tail.join();
  append(R"({"stage":"verify","done":1,"total":1})"
         "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  EXPECT_THAT(seen.seen(), ElementsAre("mark device 0", "diag +3ms opening device /dev/sdb",
                                       "mark customize 0", "customizing 0/0 0 0"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexmora
