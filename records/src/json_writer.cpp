/*
 * Turns values into JSON text appended to one string, with commas and indentation worked out from
 * a stack that holds one flag per open container. Scalars, keys and opening brackets go through
 * before_value, which writes the separator, so callers add none themselves. A key sets after_key_
 * and the next value clears it, so an object member has to be written as a key followed by one
 * value. A parsed tree is written through those same calls, and the wording of a found value
 * shares format_float with the number output.
 */
#include "vexmora/records/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vexmora/records/json_messages.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::json {

// The words for NaN and infinity are not JSON, so f64 filters such values out before calling. Zero
// is handled early because -0.0 compares equal to 0, and only signbit can still tell the two
// apart.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits come from to_chars in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Dropping the point leaves bare digits: 1234.5 arrives as 1.2345e+03 and becomes digits 12345
  // with exp10 3. The point then belongs after digit 4.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  // Position of the decimal point relative to the first digit.
  const int point = exp10 + 1;

  // Plain notation serves points 1 to 16. 1000 has one digit and point 4, so three zeros and ".0"
  // follow it; 1e16 has point 17 and keeps its exponent.
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    // For 0.01 the digit is 1 and point is -1, which puts one zero after "0.".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

// Copies unescaped stretches in one go; run marks the first byte not yet copied. Bytes from 0x80
// up pass unchanged, so UTF-8 survives, but only because c is unsigned: as a signed char they
// would fall below 0x20 and be escaped.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container has no flag to update and needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::indented) newline_indent(has_items_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f64(double v) {
  // null() runs before_value itself, so this must return before doing the same, or a second
  // separator would be written.
  if (!std::isfinite(v)) return null();
  before_value();
  out_ += format_float(v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Needs a matching begin_object, since back() on an empty stack is undefined. An empty object
  // closes at once as {}. The indent uses the depth after the pop, which lines the brace up with
  // the line that opened it.
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::indented) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::indented) newline_indent(has_items_.size());
  out_.push_back(']');
}

// Recurses once per nesting level. Binary and discarded values have no JSON form and are written
// as null.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      return null();
    case Value::value_t::boolean:
      return boolean(v.get<bool>());
    case Value::value_t::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return i64(v.get<std::int64_t>());
    case Value::value_t::number_float:
      return f64(v.get<double>());
    case Value::value_t::string:
      return string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& element : v) value(element);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) {
        key(k);
        value(member);
      }
      return end_object();
  }
}

std::string describe_found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Value::value_t::string:
      return "string " + msg::debug_quoted(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "null";
}

}  // namespace vexmora::json
