#pragma once

#include <expected>
#include <string>

namespace vexmora {

// A failure is the finished, user-facing sentence.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vexmora
