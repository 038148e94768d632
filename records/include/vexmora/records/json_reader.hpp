#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/records/json_error.hpp"
#include "vexmora/records/value.hpp"

namespace vexmora::json {

// Strict JSON text (RFC 8259 over UTF-8): no comments, no byte-order mark, no trailing commas,
// at most 127 arrays and objects open at once. Reads straight from the text so that record
// readers see every member as written.
Parsed<Value> parse(std::string_view text);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Parsed<Value> parse(std::span<const std::uint8_t> bytes) {
  return parse(as_text(bytes));
}

// A number as the text spelled it.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating (finite; -0 is a float)
};

std::string describe_number(const Number& n);

// The cursor over one text that record readers work with. Every operation that can fail returns
// false after recording the error; the first error ends the reading. Positions follow the rule
// "line and column of the last byte examined": `fail_here` counts the bytes consumed on the
// line, `fail_at_peek` also the byte looked at next.
class TextReader {
 public:
  // `depth_budget` other than the default only for re-reading the program's own output.
  explicit TextReader(std::string_view text, int depth_budget = kDepthBudget)
      : text_(text), depth_left_(depth_budget) {}

  static constexpr int kDepthBudget = 128;

  // Skips whitespace and returns the next byte, or -1 at the end of the text.
  int peek_ws();
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  void eat() { ++index_; }

  bool fail_here(std::string_view message);
  bool fail_at_peek(std::string_view message);
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  // Depth budget: call with the opening bracket or brace peeked, before eating it.
  bool enter();
  void leave() { ++depth_left_; }

  // After the first letter has been eaten: the rest of null, true or false.
  bool parse_ident(std::string_view rest);
  // After the opening quote has been eaten; escapes decoded, UTF-8 checked.
  bool parse_string(std::string& out);
  // With '-' eaten (positive false) or the first digit peeked (positive true).
  bool parse_number(bool positive, Number& out);
  // A generic value, using the depth budget.
  bool parse_value(Value& out);
  // Checks one value's syntax and drops it, without using the depth budget.
  bool skip_value();
  // The value found where a value of another kind was expected: consumes a scalar and fails
  // with "invalid type: {found}, expected {expected}" (or with the value's syntax error).
  bool invalid_type(std::string_view expected);

  enum class Next { item, end, failed };
  // Inside an array (after '['): is there another element? On `end` the ']' is still unread.
  Next next_element(bool& first);
  // Inside an object (after '{'): the next member name, or `end` with the '}' unread.
  Next next_key(bool& first, std::string& key);
  bool object_colon();
  // After the last element a fixed-length array form wanted: expects ']'.
  bool end_fixed_seq();
  // Only whitespace may follow the top-level value.
  bool finish();

 private:
  bool skip_string();
  bool string_impl(std::string* out);
  bool parse_escape(std::string* out);
  bool hex4(std::uint16_t& out);
  bool fail_at(std::size_t index, std::string_view message);

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_left_;
  ReadError error_;
};

}  // namespace vexmora::json
