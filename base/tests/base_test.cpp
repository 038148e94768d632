/*
 * Checks the wording of OS errors and the two outcomes of a panic: an exception on a thread marked
 * as a task thread, and exit code 101 on the unmarked main thread.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/panic.hpp"

using namespace vexmora;

TEST(OsError, TextCarriesSystemMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Panic, OnTaskThreadThrowsAndCallsHook) {
  std::string seen;
  set_panic_hook([&](std::string_view m, std::string_view, unsigned) { seen = m; });
  mark_task_thread(true);
  try {
    panic("boom");
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_NE(e.file.find("base_test.cpp"), std::string::npos);
  }
  mark_task_thread(false);
  // The hook holds a reference to seen, so it must go before that local does.
  set_panic_hook(nullptr);
  EXPECT_EQ(seen, "boom");
}

TEST(Panic, OnMainThreadEndsProcessWith101) {
  EXPECT_EXIT(panic("fatal"), testing::ExitedWithCode(101), "panicked at .*: fatal");
}
