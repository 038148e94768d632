#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vexmora/net/http.hpp"

// When a request that failed is sent again, and after how long. A client that retries asks
// retryable() about each failed attempt and next_retry_wait() how long to wait before the next,
// counting its stalls (failures in a row that brought nothing) and retries itself.
namespace vexmora::http {

// Failures in a row without progress that are still tried again; the next one ends the call.
inline constexpr std::uint64_t kRetryStallLimit = 5;
// Retries of one call at most, so 101 attempts.
inline constexpr std::uint64_t kRetryLimit = 100;
// The wait after an attempt that made progress, and the unit of the longer ones.
inline constexpr std::chrono::milliseconds kRetryStep{1000};
// The longest wait, in steps.
inline constexpr std::uint64_t kRetryWaitMaxSteps = 30;

// Whether a failed request is worth sending again as it was. `status`: the answer's status once a
// head arrived; `error`: how the request ended, none when it completed. A status outside 200-299
// decides alone: a server error (500-599) passes, any other would come the same way again. Then
// a request cut short passes (no connection, a timeout, a broken TLS session or body), but not
// one refused for what it asked (a redirect off https, an answer past its limit) or stopped by
// its caller.
bool retryable(std::optional<ErrorKind> error, std::optional<long> status);

// The wait before the next attempt, after a retryable failure that made `stalls` the number of
// failures in a row without progress (0 when this one made progress) with `retries` retries
// already made; none when the call gives up instead. The wait doubles with each stall: 1, 2, 4,
// 8 and 16 steps, never more than kRetryWaitMaxSteps.
std::optional<std::chrono::milliseconds> next_retry_wait(
    std::uint64_t stalls, std::uint64_t retries, std::chrono::milliseconds step = kRetryStep);

// Sleeps for `wait`, looking at `cancel` (may be null) every 100 ms at most; false as soon as it
// is raised.
bool sleep_for_retry(std::chrono::milliseconds wait, const std::atomic<bool>* cancel);

}  // namespace vexmora::http
