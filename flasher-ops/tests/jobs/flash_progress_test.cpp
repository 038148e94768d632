/*
 * Checks progress reporting and the single flash slot of a flash job. The speed meter runs on a
 * clock the test moves by hand, so its windows are exact, while the slot tests use real threads
 * and the real clock. The slot is shared by the whole process, so each test has to give it back
 * before the next can take it.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SpeedMeter, WindowsOfAtLeastOneSecond) {
  auto t = Clock::time_point{} + 100s;
  SpeedMeter m([&] { return t; });
  EXPECT_EQ(m.update(1, 1000), 0u);  // fresh
  t += 900ms;
  EXPECT_EQ(m.update(1, 5'000'000), 0u);  // under a second: old speed
  t += 1600ms;                            // 2.5 s since the window began
  // The early call did not restart the window, so the speed is (10'001'000 - 1'000) / 2.5 s =
  // 4'000'000 per second.
  EXPECT_EQ(m.update(1, 10'001'000), 4'000'000u);
  t += 500ms;
  EXPECT_EQ(m.update(1, 11'000'000), 4'000'000u);
  EXPECT_EQ(m.update(2, 11'000'000), 0u);  // phase change
  t += 2s;
  EXPECT_EQ(m.update(2, 10), 0u);  // smaller done resets
}

TEST(PhaseLog, RepeatedMarksKeepTheFirstInstant) {
  PhaseLog log;
  auto t0 = Clock::now();
  log.mark("write", t0);
  log.mark("write", t0 + 1s);
  log.mark("verify", t0 + 2s);
  // Only a repeat of the latest mark is dropped; coming back to "write" after "verify" is a third
  // entry.
  log.mark("write", t0 + 3s);
  auto p = log.phases();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].start, t0);
  EXPECT_EQ(p[2].name, "write");
}

TEST(ReportEngineProgress, KindsAndPercent) {
  std::vector<FlashJobMessage> seen;
  auto progress =
      report_engine_progress(make_sink([&](const FlashJobMessage& m) { seen.push_back(m); }));
  progress(0, 50, 200);
  progress(2, 0, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, FlashMessageKind::Writing);
  EXPECT_DOUBLE_EQ(std::get<ProgressPayload>(seen[0].payload).percent, 25.0);
  EXPECT_EQ(seen[1].kind, FlashMessageKind::Customizing);
  // A total of 0 has to give 0 percent rather than a division by zero.
  EXPECT_EQ(std::get<ProgressPayload>(seen[1].payload).percent, 0.0);
  EXPECT_STREQ(progress_phase_name(seen[1].kind), "customizing");
}

TEST(FlashSlot, SecondHolderGetsItSoonAfterTheFirstLetsGo) {
  std::atomic<bool> stop{false};
  auto first = acquire_flash_slot(stop);
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  Clock::time_point released, acquired;
  std::thread t([&] {
    auto second = acquire_flash_slot(stop);
    acquired = Clock::now();
    got = second.has_value();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got);
  released = Clock::now();
  first->release();
  t.join();
  EXPECT_TRUE(got);
  // Polled every 100 ms: a waiter that only tried again after a long back-off would show.
  EXPECT_LT(acquired - released, 30s);
}

TEST(FlashSlot, CancelWhileWaitingButNotBeforeAFreeSlot) {
  std::atomic<bool> stop{true};
  {
    auto free_slot = acquire_flash_slot(stop);  // free: taken despite the raised flag
    ASSERT_TRUE(free_slot);
    auto busy = acquire_flash_slot(stop);
    // The flag counts only once there is something to wait for, and then ends the wait with an
    // error.
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Flash cancelled");
  }
  stop = false;
  auto again = acquire_flash_slot(stop);
  EXPECT_TRUE(again);
  // Releasing on another thread than the acquiring one must work too, or the wait below would
  // block.
  auto waited = std::thread([&] { again->release(); });
  waited.join();
  auto g = flash_slot().wait();
  EXPECT_TRUE(g.held());
}
