/*
 * Checks that a task thread hands its end to whoever joins it: the value it returned, or the text
 * of the panic or exception that ended it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "vexmora/base/panic.hpp"
#include "vexmora/desktop/runtime.hpp"

namespace vexmora::desktop {
namespace {

TEST(Tasks, JoinGivesTheValueOrWhatEscaped) {
  auto value = spawn_thread("value", [] { return 42; });
  auto result = value.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  // The first join takes the outcome, so a second one gets an error instead of the value.
  EXPECT_EQ(value.join().error(), "task was already joined");

  auto panicked = spawn_thread("panics", []() -> int { panic("block cache lost its slot"); });
  EXPECT_EQ(panicked.join().error(), "block cache lost its slot");

  auto thrown = spawn_thread("throws", [] { throw std::runtime_error("disk vanished"); });
  EXPECT_EQ(thrown.join().error(), "disk vanished");

  // An int carries no message, so a fixed text is given instead.
  auto odd = spawn_thread("odd", [] { throw 7; });
  EXPECT_EQ(odd.join().error(), "task panicked");

  auto done = spawn_thread("void", [] {});
  EXPECT_TRUE(done.join().has_value());
}

TEST(Tasks, ATaskThreadIsMarkedSoThatPanicsStayInside) {
  // A panic in a task ends the task, never the process: this test would end with 101 otherwise.
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(spawn_thread("p", [] { panic("fault"); }));
  for (auto& h : handles) EXPECT_EQ(h.join().error(), "fault");
}

}  // namespace
}  // namespace vexmora::desktop
