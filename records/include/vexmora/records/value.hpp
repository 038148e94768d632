#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vexmora::json {

// The generic value: objects keep one member per key, in ascending byte order of the keys (the
// default std::map object of nlohmann::json). Numbers keep their kind: number_unsigned for
// non-negative integers, number_integer for negative ones, number_float for everything else.
using Value = nlohmann::json;

// How a value is named in "invalid type" and "invalid value" messages: "null", "boolean `true`",
// "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& value);

}  // namespace vexmora::json
