#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/records/value.hpp"

namespace vexmora::json {

// Shortest decimal form that reads back to the same double: plain notation for magnitudes in
// [1e-5, 1e16) with ".0" on whole numbers, else d[.ddd]e[-]x. Not finite values give "NaN",
// "inf" or "-inf" (writers write them as null instead).
std::string format_float(double value);

// Appends `text` as a JSON string: only '"', '\\' and characters below U+0020 are escaped.
void append_quoted(std::string& out, std::string_view text);

// Builds one JSON text. Commas, colons and (in the indented form) line breaks and two-space
// indents are placed by the writer; callers only say what comes next.
class Writer {
 public:
  enum class Style { compact, indented };
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // null when not finite
  void string(std::string_view v);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view name);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

}  // namespace vexmora::json
