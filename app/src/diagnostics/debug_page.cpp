// The page behind the debug interface: the requests handed to it and waiting for its answers,
// and the refusals while none listens.
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "diagnostics/debug_internal.hpp"

namespace vexmora::app {
namespace {

constexpr const char* kNoAnswer = "The Flasher window did not answer in time.";
constexpr const char* kPageLoading =
    "The Flasher window is still loading its page; try again in a moment.";
constexpr const char* kPageGivenUp =
    "The Flasher window stopped working twice within a minute, so it was not restarted on its "
    "own; choose \"Load the page again\" in the window.";
constexpr const char* kPageEnded =
    "The Flasher window's page ended before it answered; it is loading again.";

// Set on the channels of the requests a page that ended held.
struct PageEndedMark {};

}  // namespace

// A page_ready left unset counts as ready, so no refusal comes then. Whether the page was given up
// is asked before the loading text is used, because trying again in a moment helps only with a
// page that is still on its way.
std::optional<DebugResponse> page_refusal(const DebugServices& services) {
  if (!services.page_ready || services.page_ready()) return std::nullopt;
  if (services.page_given_up && services.page_given_up())
    return error_reply(503, services.given_up_notice ? services.given_up_notice() : kPageGivenUp);
  return error_reply(503, kPageLoading);
}

// Whoever takes the promise out is the only one who can fulfil it: a second call with the same id
// finds nothing, so a request is answered at most once.
std::optional<std::promise<std::string>> take_pending(Pending& pending, std::uint64_t id) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  if (it == pending.waiting.end()) return std::nullopt;
  auto sender = std::move(it->second);
  pending.waiting.erase(it);
  return sender;
}

void release_pending(Pending& pending) {
  std::map<std::uint64_t, std::promise<std::string>> waiting;
  {
    std::lock_guard lock(pending.mutex);
    // The swap empties the table under the lock, so take_pending can no longer find these entries;
    // their waiters are then woken with the lock free.
    waiting.swap(pending.waiting);
  }
  for (auto& [id, sender] : waiting) sender.set_exception(std::make_exception_ptr(PageEndedMark{}));
}

DebugResponse forward_to_window(Pending& pending, const DebugEmit& emit,
                                std::string_view request_json, std::chrono::milliseconds limit) {
  std::uint64_t id = pending.counter.fetch_add(1);
  std::future<std::string> answer;
  {
    std::promise<std::string> sender;
    answer = sender.get_future();
    std::lock_guard lock(pending.mutex);
    // The entry is in place before the event goes out, so an answer that comes at once finds its
    // id.
    pending.waiting.emplace(id, std::move(sender));
  }
  std::string payload = "{\"id\":" + std::to_string(id) + ",\"request\":";
  // The request goes in as it stands, unquoted, so it must already be JSON: id 7 and {"a":1} give
  // {"id":7,"request":{"a":1}}.
  payload += request_json;
  payload += '}';
  if (auto sent = emit("debug://request", std::move(payload)); !sent) {
    // No answer can come for an event that was not sent, so its entry is taken out again instead
    // of staying in the table.
    take_pending(pending, id);
    return error_reply(500, sent.error());
  }
  bool page_ended = false;
  // Looks without waiting and takes the text at most once: get() leaves the future invalid, which
  // the valid() test catches on a second call.
  auto delivered = [&]() -> std::optional<std::string> {
    if (!answer.valid() || answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the channel closed without an answer
    } catch (const PageEndedMark&) {
      page_ended = true;
      return std::nullopt;
    }
  };
  answer.wait_for(limit);
  if (auto text = delivered())
    return {.status = 200, .content_type = "application/json", .body = *text};
  if (page_ended) return error_reply(503, kPageEnded);
  // An answer taken out just before the entry is removed here has been sent by now.
  take_pending(pending, id);
  if (auto text = delivered())
    return {.status = 200, .content_type = "application/json", .body = *text};
  if (page_ended) return error_reply(503, kPageEnded);
  return error_reply(504, kNoAnswer);
}

}  // namespace vexmora::app
