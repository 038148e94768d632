#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/task.hpp"

namespace vexmora {
namespace {

TEST(Tasks, JoinGivesTheValueOrWhatEscaped) {
  auto value = spawn_task("value", [] { return 42; });
  auto result = value.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(value.join().error(), "task was already joined");

  auto panicked = spawn_task("panics", []() -> int { panic("block cache lost its slot"); });
  EXPECT_EQ(panicked.join().error(), "block cache lost its slot");

  auto thrown = spawn_task("throws", [] { throw std::runtime_error("disk vanished"); });
  EXPECT_EQ(thrown.join().error(), "disk vanished");

  auto odd = spawn_task("odd", [] { throw 7; });
  EXPECT_EQ(odd.join().error(), "task panicked");

  auto done = spawn_task("void", [] {});
  EXPECT_TRUE(done.join().has_value());
}

TEST(Tasks, ATaskThreadIsMarkedSoThatPanicsStayInside) {
  // A panic in a task ends the task, never the process: this test would end with 101 otherwise.
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(spawn_task("p", [] { panic("fault"); }));
  for (auto& h : handles) EXPECT_EQ(h.join().error(), "fault");
}

TEST(Tasks, RunBlockingWaitsAndWaitForDoesNot) {
  // Move-only work runs once; what escapes it is the error, with the same unknown-case text.
  auto owned = std::make_unique<int>(5);
  auto value = run_blocking([owned = std::move(owned)]() mutable { return *owned + 1; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 6);
  EXPECT_EQ(run_blocking([]() -> int { throw 7; }).error(), "task panicked");
  EXPECT_EQ(run_blocking([] { panic("slot lost"); }).error(), "slot lost");

  std::atomic<bool> release{false};
  auto held = spawn_task("held", [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 3;
  });
  EXPECT_FALSE(held.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(held.is_finished());
  release = true;
  EXPECT_TRUE(held.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(*held.join(), 3);
  EXPECT_FALSE(held.wait_for(std::chrono::milliseconds(0)));  // joined: nothing left to wait on
}

}  // namespace
}  // namespace vexmora
