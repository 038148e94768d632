#pragma once

// Tests that need root: loop devices, the loop switch, namespaces, a second user, chown to
// another user. Run as anyone else they skip with a line starting "needs root: ", which
// testing/run-test (the launcher of every test binary) looks for: under scripts/test, with sudo
// at hand, it runs the test again as root.

#include <unistd.h>

#include <gtest/gtest.h>

namespace vexmora::test::root {

inline bool is_root() {
  return ::geteuid() == 0;
}

}  // namespace vexmora::test::root

// The first statement of such a test, or of its fixture's SetUp; `why` names what needs root.
#define VEXMORA_NEEDS_ROOT(why) \
  if (!::vexmora::test::root::is_root()) GTEST_SKIP() << "needs root: " << why
