#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "vexmora/app/command_table.hpp"
#include "vexmora/records/record.hpp"

// How a handler's result becomes the page's answer.
namespace vexmora::app {

// A result already written as JSON text (records that write themselves).
struct JsonText {
  std::string text;
};

template <typename T>
std::string written(const T& value) {
  json::Writer w;
  json::Codec<T>::write(w, value);
  return w.take();
}

inline Reply reply(Status result) {
  if (!result) return fail(result.error());
  return "null";
}
inline Reply reply(JsonText text) {
  return std::move(text.text);
}
inline Reply reply(Result<JsonText> result) {
  if (!result) return fail(result.error());
  return std::move(result->text);
}
template <typename T>
Reply reply(Result<T> result) {
  if (!result) return fail(result.error());
  return written(*result);
}
template <typename T>
Reply reply(T value) {
  return written(value);
}

// Runs the handler call `run` and answers with its result; a handler without one answers null.
template <typename Run>
Reply reply_of(Run&& run) {
  if constexpr (std::is_void_v<std::invoke_result_t<Run>>) {
    run();
    return "null";
  } else {
    return reply(run());
  }
}

}  // namespace vexmora::app
