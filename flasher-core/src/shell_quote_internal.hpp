#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexmora {

// Removes U+0000..U+001F and U+007F..U+009F; every other byte stays as it is.
std::string strip_controls(std::string_view text);

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// strip_controls, then trim; an empty result is absent.
std::optional<std::string> clean_optional_text(std::string_view text);

// For text placed between single quotes in a shell script: each ' becomes '\''.
std::string escape_single_quotes(std::string_view text);

// A double-quoted JSON/YAML string escaping only " and \ (controls are stripped beforehand).
std::string double_quote(std::string_view text);

}  // namespace vexmora
