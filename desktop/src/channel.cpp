/*
 * Turns the text that passes between page and backend into values and back. A message from the
 * page becomes a call id, a command and a payload; the reply goes out through a Responder as "1"
 * or "0" followed by JSON, at most once, and a Responder dropped unanswered rejects the call.
 * Events travel the other way as scripts, which EventQueue holds back until it is marked ready.
 */
#include "vexmora/desktop/channel.hpp"

#include "vexmora/base/text.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::desktop {

std::optional<BridgeMessage> decode_bridge_message(std::string_view message) {
  if (message == "r") return BridgeMessage{.kind = BridgeMessage::Kind::Ready};
  if (message.size() < 2 || message[1] != '\n' || (message[0] != 'j' && message[0] != 'b'))
    return std::nullopt;
  std::string_view rest = message.substr(2);
  auto id_end = rest.find('\n');
  // Here id_end is also the id's length, so ids of 1 to 64 characters pass.
  if (id_end == std::string_view::npos || id_end == 0 || id_end > 64) return std::nullopt;
  std::string_view call = rest.substr(0, id_end);
  for (char c : call)
    if (!is_ascii_alnum(c) && c != '.' && c != '-') return std::nullopt;
  rest.remove_prefix(id_end + 1);
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  BridgeMessage out;
  out.call = std::string(call);
  out.command = std::string(rest.substr(0, nl));
  out.payload.is_bytes = message[0] == 'b';
  // Only the newlines before the payload split the message: "j\na.1\nsave\n{}" gives call a.1,
  // command save, payload {}. Bytes stay in the base64 text the page sent.
  out.payload.data = std::string(rest.substr(nl + 1));
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  // The page must always get valid JSON, even for a cause holding a non-UTF-8 file name.
  json::append_quoted(out, is_valid_utf8(text) ? std::string(text) : utf8_lossy(text));
  return out;
}

std::string encode_resolve(std::string_view json_text) {
  return "1" + std::string(json_text);
}
std::string encode_reject(std::string_view error_text) {
  return "0" + json_quote(error_text);
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered.load()) reject("the command ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered.load()) reject("the command ended without an answer");
}

void Responder::answer(std::string reply) {
  if (!state_) return;
  bool expected = false;
  // The exchange lets one of several racing answers through; the others are dropped.
  if (!state_->answered.compare_exchange_strong(expected, true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

void Responder::resolve(std::string json_text) {
  answer(encode_resolve(json_text.empty() ? "null" : json_text));
}
void Responder::reject(std::string error_text) {
  answer(encode_reject(error_text));
}
bool Responder::answered() const {
  return state_ && state_->answered.load();
}

std::optional<std::string> EventQueue::push(std::string script) {
  if (ready_) return script;
  // A full queue loses its oldest script to make room.
  if (queued_.size() >= limit_) queued_.pop_front();
  queued_.push_back(std::move(script));
  return std::nullopt;
}

std::deque<std::string> EventQueue::mark_ready() {
  ready_ = true;
  return std::exchange(queued_, {});
}

// The payload goes in as a quoted string, since the page's dispatch parses it again: {"n":1} is
// written as "{\"n\":1}".
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  return "window.__VEXMORA_IPC__&&window.__VEXMORA_IPC__.dispatch(" + json_quote(event) + "," +
         json_quote(payload_json) + ");";
}

}  // namespace vexmora::desktop
