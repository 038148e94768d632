/*
 * Checks that cancelling raises flags the job already holds through pointers it shares with the
 * state, and that a restore id reaches the job as text.
 */
#include "vexmora/app/flash_request.hpp"

#include <gtest/gtest.h>

namespace vexmora::app {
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

TEST(FlashJobRequest, RestoreIdTextOrItsJsonForm) {
  FlashRequest request{.job_id = "j", .restore = RestoreChoice{"drone-1", true}};
  auto job = flash_job_request(request);
  ASSERT_TRUE(job.restore);
  EXPECT_EQ(job.restore->backup, "drone-1");
  EXPECT_TRUE(job.restore->same_drone);
  // A number arrives as its JSON text, 12 as "12", while a text id such as drone-1 gains no
  // quotes.
  request.restore->backup = 12;
  EXPECT_EQ(flash_job_request(request).restore->backup, "12");
}

}  // namespace
}  // namespace vexmora::app
