#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace vexmora::app::commands {
namespace {

TEST(CancelFlash, RaisesBothFlagsThatTheJobShares) {
  FlasherState state;
  FlashFlags flags = flash_flags(state);
  // The job holds the state's own flags, not copies.
  EXPECT_EQ(flags.stop.get(), state.cancel_download.get());
  EXPECT_EQ(flags.cancel_requested.get(), state.cancel_flash.get());
  raise_flash_cancel(state);
  EXPECT_TRUE(flags.stop->load());
  EXPECT_TRUE(flags.cancel_requested->load());
}

}  // namespace
}  // namespace vexmora::app::commands
