// The flash helper's watchdog: ends the helper when a cancelled or stalled write cannot return.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "jobs/helper_internal.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {
namespace {

std::string_view card_note(CardState state) {
  switch (state) {
    case CardState::Untouched:
      return "the card was not changed";
    case CardState::Cleared:
      return "the card's partition table was cleared; write it again";
    case CardState::TableGoingOn:
      return "the card may hold a partial image; write it again";
  }
  return {};
}

std::string stall_error(std::chrono::seconds limit, CardState state) {
  return fmt::format(
      "Stopped writing: no byte was read from the image or written to the card for {} s; {}",
      limit.count(), card_note(state));
}

}  // namespace

HelperWatchdog::HelperWatchdog(const HelperFolder& folder, const std::optional<std::string>& marker,
                               Limits limits, std::timed_mutex& line_lock, HelperLineSink lines)
    : folder_(folder),
      marker_(marker),
      limits_(limits),
      line_lock_(line_lock),
      lines_(std::move(lines)),
      last_moved_(now_ticks()) {}

HelperWatchdog::~HelperWatchdog() {
  stop();
}

void HelperWatchdog::start() {
  moved();
  thread_ = spawn_task("helper-watch", [this] {
    // A fault here must end the helper, not leave it unbounded.
    mark_task_thread(false);
    watch();
  });
  started_ = true;
}

void HelperWatchdog::stop() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  (void)thread_.join();
  started_ = false;
}

void HelperWatchdog::watch() {
  std::optional<Clock::time_point> abort_seen;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, limits_.check_interval, [&] { return stopping_; })) return;
    }
    const auto now = Clock::now();
    const CardState card = card_.load();
    // Once block 0 goes on the write is nearly whole; only a stall may end it now.
    if (marker_ && card != CardState::TableGoingOn &&
        read_marker(folder_, *marker_) == Marker::Aborted) {
      if (!abort_seen) abort_seen = now;
      if (now - *abort_seen >= limits_.abort_grace) {
        end(card == CardState::Untouched
                ? fmt::format("Cancelled before writing ({})", kPreparationAbortedText)
                : write_aborted_error());
      }
    }
    if (now - Clock::time_point(Clock::duration(last_moved_.load())) >= limits_.stall) {
      end(stall_error(limits_.stall, card));
    }
  }
}

void HelperWatchdog::end(const std::string& text) {
  // Should the last word block too (an output nobody reads), the alarm's default action ends
  // the process all the same.
  ::signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(3);
  // A line stuck half written holds the lock; the last word then goes out without it.
  (void)line_lock_.try_lock_for(std::chrono::seconds(1));
  std::string line = R"({"error":)";
  json::append_quoted(line, text);
  line.push_back('}');
  lines_(line);
  std::fflush(nullptr);
  ::_exit(kHelperExitFailed);
}

}  // namespace vexmora
