#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vexmora::json {

// One failed reading. Readings from text carry a line (from 1) and a byte column; readings from
// a generic value carry line 0 and are displayed without a position.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message}" or "{message} at line {line} column {column}".
  std::string display() const;
};

template <typename T>
using Parsed = std::expected<T, ReadError>;

}  // namespace vexmora::json
