/*
 * Pins down the two decisions of the retry rule with tables: how long next_retry_wait() waits
 * before another attempt, if at all, and which failures retryable() accepts. Both are called
 * directly with plain values, so no time passes and no network is used.
 */
#include "vexmora/net/retry.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace vexmora::http {
namespace {

using namespace std::chrono_literals;

TEST(RetryRule, WhatIsTriedAgainAndAfterHowLong) {
  struct Wait {
    std::uint64_t stalls, retries;
    std::optional<std::chrono::milliseconds> wait;  // none: the call gives up
  } waits[] = {
      {0, 0, 1s},  // after progress
      {1, 0, 1s},
      {2, 0, 2s},
      {3, 0, 4s},
      {4, 0, 8s},
      {5, 0, 16s},
      {6, 0, std::nullopt},  // the sixth failure in a row without progress
      {0, 99, 1s},           // the hundredth retry is still made
      {0, 100, std::nullopt},
      {5, 100, std::nullopt},
  };
  // The wait doubles from the second stall on, so 5 stalls give 1 s times 16. Either limit alone
  // ends the retries: 6 stalls, or 100 retries even right after progress.
  for (const auto& w : waits) {
    EXPECT_EQ(next_retry_wait(w.stalls, w.retries), w.wait)
        << "stalls " << w.stalls << ", retries " << w.retries;
  }
  // The optional third argument replaces the 1 s base: 3 ms doubled three times is 24 ms.
  EXPECT_EQ(next_retry_wait(4, 0, 3ms), 24ms);

  // An Aborted error is judged by its status: 503 is retried, 404 or none is not. A broken
  // transfer is retried even after a 206.
  struct Failure {
    std::optional<ErrorKind> error;
    std::optional<long> status;
    bool retryable;
  } failures[] = {
      {ErrorKind::Aborted, 503, true},  // the caller stops reading a 5xx answer
      {std::nullopt, 500, true},
      {std::nullopt, 599, true},
      {ErrorKind::Aborted, 404, false},
      {std::nullopt, 416, false},
      {std::nullopt, 304, false},
      {std::nullopt, 600, false},
      {ErrorKind::Connect, std::nullopt, true},
      {ErrorKind::Timeout, std::nullopt, true},
      {ErrorKind::Timeout, 206, true},  // the body broke off
      {ErrorKind::Other, 200, true},
      {ErrorKind::Tls, std::nullopt, true},
      {ErrorKind::TooManyRedirects, std::nullopt, true},
      {ErrorKind::RedirectRefused, std::nullopt, false},
      {ErrorKind::TooLarge, 200, false},
      {ErrorKind::Aborted, std::nullopt, false},
      {std::nullopt, 200, false},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(retryable(f.error, f.status), f.retryable)
        << "error " << (f.error ? static_cast<int>(*f.error) : -1) << ", status "
        << f.status.value_or(0);
  }
}

}  // namespace
}  // namespace vexmora::http
