#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora::desktop {

// The body of one page call: JSON text, or raw bytes when the page sent a binary buffer.
struct Payload {
  bool is_bytes = false;
  std::string data;  // JSON text, or the bytes as standard Base64
};

// One page message as the injected bridge sends it: "r" when its script is ready, or
// "j\n<call>\n<command>\n<json text>" / "b\n<call>\n<command>\n<base64 bytes>" for a call,
// where <call> is the page's id of the call (letters, digits, '.' and '-', at most 64), which
// its answer names.
struct BridgeMessage {
  enum class Kind { Ready, Call } kind = Kind::Call;
  std::string call{};     // a call's; none for Ready
  std::string command{};  // a call's; none for Ready
  Payload payload{};
};
std::optional<BridgeMessage> decode_bridge_message(std::string_view message);

// The reply text the bridge turns back into a settled promise: "1" + JSON value resolves,
// "0" + JSON value rejects with that value.
std::string encode_resolve(std::string_view json_text);
std::string encode_reject(std::string_view error_text);

// A string as a JSON string literal (invalid UTF-8 replaced by U+FFFD).
std::string json_quote(std::string_view text);

// The one answer of one page call. Movable, answerable once from any thread; the framework
// delivers it on the main thread. A responder dropped without an answer rejects the call, so
// that every call is answered exactly once.
class Responder {
 public:
  using Sink = std::function<void(std::string reply)>;  // gets the encoded reply

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The result as JSON text ("null" for nothing).
  void resolve(std::string json_text);
  // The error text; the page receives it as a JSON string.
  void reject(std::string error_text);
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void answer(std::string reply);
  std::shared_ptr<State> state_;
};

// Events for one webview, held back until its bridge script says it is ready.
class EventQueue {
 public:
  explicit EventQueue(std::size_t limit = 10000) : limit_(limit) {}
  // Returns the script to run now, or nothing when the event was queued.
  std::optional<std::string> push(std::string script);
  // The bridge is ready: returns the queued scripts in order.
  std::deque<std::string> mark_ready();
  // A new page is loading; its bridge is not ready yet.
  void reset() { ready_ = false; }
  bool ready() const { return ready_; }

 private:
  std::size_t limit_;
  bool ready_ = false;
  std::deque<std::string> queued_;
};

// The script that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace vexmora::desktop
