/*
 * Decides whether a failed HTTP request deserves another try, how long to wait before it, and
 * sleeps through that wait. The functions share no state: the stall and retry counts and the
 * cancel flag come from the caller.
 */
#include "vexmora/net/retry.hpp"

#include <algorithm>
#include <thread>

namespace vexmora::http {

bool retryable(std::optional<ErrorKind> error, std::optional<long> status) {
  // A status outside 2xx decides alone, whatever the error: 503 is retried, 404 is not. With a 2xx
  // status or none, the error kind decides.
  if (status && (*status < 200 || *status > 299)) return *status >= 500 && *status <= 599;
  if (!error) return false;
  switch (*error) {
    case ErrorKind::Connect:
    case ErrorKind::Timeout:
    case ErrorKind::Tls:
    case ErrorKind::TooManyRedirects:
    case ErrorKind::Other:
      return true;
    case ErrorKind::RedirectRefused:
    case ErrorKind::TooLarge:
    case ErrorKind::Aborted:
      return false;
  }
  return false;
}

std::optional<std::chrono::milliseconds> next_retry_wait(std::uint64_t stalls,
                                                         std::uint64_t retries,
                                                         std::chrono::milliseconds step) {
  if (stalls > kRetryStallLimit || retries >= kRetryLimit) return std::nullopt;
  // A wait after progress is one step, like the first stall's.
  const std::uint64_t doublings = std::max<std::uint64_t>(stalls, 1) - 1;
  // Four stalls give three doublings, so 8 steps unless the cap is lower. The shift is defined
  // only while kRetryStallLimit is at most 64.
  const std::uint64_t steps =
      std::min<std::uint64_t>(std::uint64_t{1} << doublings, kRetryWaitMaxSteps);
  return step * static_cast<std::int64_t>(steps);
}

bool sleep_for_retry(std::chrono::milliseconds wait, const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (cancel && cancel->load()) return false;
    // Sleeping in slices of at most 100 ms lets a cancel be noticed soon.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return true;
}

}  // namespace vexmora::http
