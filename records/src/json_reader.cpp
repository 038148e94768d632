// The JSON reader: text parsed into values, and the described records read from them with
// errors that name the member.
#include "vexmora/records/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "vexmora/base/text.hpp"
#include "vexmora/records/json_messages.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::json {

namespace {

// Writes one code point in one to four bytes. It does not check for surrogates or an upper limit,
// so the caller must pass a valid code point; parse_escape sorts surrogates out beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // lo and hi bound the second byte only. E0 and F0 raise lo to shut out overlong forms, ED
    // lowers hi to shut out surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the reads below in
    // bounds.
    if (i + len > n) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Whether a decimal literal the float parser refused as out of range is too large (rather
// than too small, which reads as zero).
bool overflows(std::string_view literal) {
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  std::int64_t int_digits = 0;  // significant digits before the point
  std::int64_t leading_frac_zeros = 0;
  bool seen_nonzero = false;
  for (; i < literal.size() && is_ascii_digit(literal[i]); ++i) {
    if (literal[i] != '0') seen_nonzero = true;
    // Leading zeros are not counted, so "007" would have one significant digit.
    if (seen_nonzero) ++int_digits;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_ascii_digit(literal[i]); ++i) {
      if (!seen_nonzero) {
        if (literal[i] == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  // A zero mantissa stays zero whatever the exponent, as in 0e999.
  if (!seen_nonzero) return false;
  std::int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size(); ++i) {
      // The cap keeps a very long exponent from overflowing the 64-bit integer.
      exponent = std::min<std::int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // Decimal exponent of the leading significant digit.
  std::int64_t magnitude =
      int_digits > 0 ? int_digits - 1 + exponent : -1 - leading_frac_zeros + exponent;
  // "1e400" gives 1 - 1 + 400 = 400 and is too large. "0.001e-400" has two zeros after the point
  // and gives -1 - 2 - 400 = -403, so it is too small.
  return magnitude > 0;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::signed_integer:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating:
      break;
  }
  return fmt::format("floating point `{}`", format_float(n.f));
}

// Skips whitespace for good but leaves the next byte unread. The cast to unsigned char keeps bytes
// from 0x80 up positive, so that -1 can only mean the end of the text.
int TextReader::peek_ws() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

bool TextReader::fail_at(std::size_t index, std::string_view message) {
  std::string_view before = text_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  error_.message = std::string(message);
  error_.line = 1 + static_cast<std::size_t>(
                        std::count(before.begin(), before.begin() + start_of_line, '\n'));
  error_.column = index - start_of_line;
  return false;
}

// For errors found after reading: index_ counts the consumed bytes, so the column names the last
// one consumed.
bool TextReader::fail_here(std::string_view message) {
  return fail_at(index_, message);
}

// For errors about a byte that was only peeked at: one is added to name that byte, clamped to the
// text size when the text has ended.
bool TextReader::fail_at_peek(std::string_view message) {
  return fail_at(std::min(text_.size(), index_ + 1), message);
}

// Spends one nesting level and fails on reaching zero, so a budget of n allows n - 1 open
// containers. Each success must be matched by leave() after the closing bracket; the error paths
// do not do this, as they give up the read.
bool TextReader::enter() {
  if (--depth_left_ == 0) return fail_at_peek(msg::kRecursionLimit);
  return true;
}

// The caller has already eaten the first letter. A wrong byte is consumed before the failure, so
// for "nulx" the column is 4, the x. What follows the word is not checked here: "nullx" passes and
// fails at the next structural check.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail_here(msg::kEofValue);
    char got = text_[index_++];
    if (got != expected) return fail_here(msg::kExpectedIdent);
  }
  return true;
}

bool TextReader::hex4(std::uint16_t& out) {
  // index_ never passes the text size, so the subtraction cannot wrap.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(msg::kEofString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    // A bad digit is only noted, so that all four bytes are consumed and the error column falls on
    // the fourth.
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return fail_here(msg::kInvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Reads what follows a backslash. A null out means the string is being skipped: the checks are the
// same, but nothing is stored.
bool TextReader::parse_escape(std::string* out) {
  if (index_ >= text_.size()) return fail_here(msg::kEofString);
  char c = text_[index_++];
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint16_t n;
      if (!hex4(n)) return false;
      // A low surrogate cannot come first; values outside the surrogate range are complete code
      // points and are written at once.
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(msg::kLoneSurrogate);
      if (n < 0xD800 || n > 0xDBFF) {
        if (out) append_utf8(*out, n);
        return true;
      }
      // A high surrogate must be followed by \u and a low surrogate.
      if (index_ >= text_.size()) return fail_here(msg::kEofString);
      if (text_[index_] != '\\') {
        // The unexpected byte is consumed so that the error column points at it.
        ++index_;
        return fail_here(msg::kUnexpectedEndOfHex);
      }
      ++index_;
      if (index_ >= text_.size()) return fail_here(msg::kEofString);
      if (text_[index_] != 'u') {
        ++index_;
        return fail_here(msg::kUnexpectedEndOfHex);
      }
      ++index_;
      std::uint16_t n2;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(msg::kLoneSurrogate);
      if (out) {
        // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 = 0xF400, joined with 0x200
        // to 0xF600, plus 0x10000 = U+1F600.
        append_utf8(*out,
                    ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      }
      return true;
    }
    default:
      return fail_here(msg::kInvalidEscape);
  }
  if (out) out->push_back(plain);
  return true;
}

// Must be entered just after the opening quote. Raw bytes are copied in runs between escapes, with
// start marking the beginning of the current run.
bool TextReader::string_impl(std::string* out) {
  std::size_t start = index_;
  // Raw runs are UTF-8-checked as a whole once the closing quote is found; escapes always
  // produce valid UTF-8.
  bool raw_valid = true;
  // Each run is checked on its own, so a multi-byte character interrupted by an escape is invalid.
  // A failure is only remembered here, and an error met before the closing quote is reported
  // instead.
  auto flush = [&](std::size_t end) {
    std::string_view run = text_.substr(start, end - start);
    if (raw_valid && !valid_utf8(run)) raw_valid = false;
    if (out) out->append(run);
  };
  while (true) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail_here(msg::kEofString);
    char c = text_[index_];
    if (c == '"') {
      flush(index_);
      ++index_;
      if (!raw_valid) return fail_here(msg::kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      flush(index_);
      ++index_;
      if (!parse_escape(out)) return false;
      // The next run begins behind the escape, so its source characters are not copied along with
      // the decoded one.
      start = index_;
      continue;
    }
    // Control characters below 0x20 must be escaped in JSON strings; eating the byte makes the
    // column point at it.
    ++index_;
    return fail_here(msg::kControlCharacter);
  }
}

// Replaces the old content of out; after a failure out may hold the part read so far.
bool TextReader::parse_string(std::string& out) {
  out.clear();
  return string_impl(&out);
}

bool TextReader::skip_string() {
  return string_impl(nullptr);
}

// Checks the JSON number grammar by hand, since from_chars accepts forms that JSON forbids, and
// only then converts the literal. positive is false when the caller has already eaten a minus
// sign.
bool TextReader::parse_number(bool positive, Number& out) {
  const std::size_t literal_start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return fail_here(msg::kEofValue);
  char first = text_[index_++];
  if (first == '0') {
    // JSON allows no leading zeros, so "01" fails at the 1.
    if (is_ascii_digit(peek())) return fail_at_peek(msg::kInvalidNumber);
  } else if (is_ascii_digit(first)) {  // 1 to 9: a 0 was taken above
    while (is_ascii_digit(peek())) ++index_;
  } else {
    return fail_here(msg::kInvalidNumber);
  }
  const std::size_t int_end = index_;
  bool is_float = false;
  if (peek() == '.') {
    ++index_;
    if (!is_ascii_digit(peek())) {
      return fail_at_peek(index_ >= text_.size() ? msg::kEofValue : msg::kInvalidNumber);
    }
    while (is_ascii_digit(peek())) ++index_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return fail_here(msg::kEofValue);
    char d = text_[index_++];
    if (!is_ascii_digit(d)) return fail_here(msg::kInvalidNumber);
    while (is_ascii_digit(peek())) ++index_;
    is_float = true;
  }
  std::string_view literal = text_.substr(literal_start, index_ - literal_start);
  if (!is_float) {
    // The sign is left out because the digits are parsed as an unsigned magnitude.
    std::string_view digits =
        text_.substr(positive ? literal_start : literal_start + 1,
                     int_end - (positive ? literal_start : literal_start + 1));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    // An integer too large for 64 bits is no error: it falls through and is read as a double, as
    // 18446744073709551616 is.
    if (ec == std::errc()) {
      if (positive) {
        out = Number{.kind = Number::Kind::unsigned_integer, .u = magnitude};
        return true;
      }
      // 2^63 itself is allowed, as it is the magnitude of INT64_MIN. "-0" is left to the floating
      // branch, which keeps its sign.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        out = Number{.kind = Number::Kind::signed_integer,
                     .i = static_cast<std::int64_t>(0 - magnitude)};
        return true;
      }
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)ptr;
  // from_chars reports too large and too small alike and leaves value unchanged. overflows() tells
  // them apart: 1e400 is an error, while 1e-400 becomes a zero with the literal's sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return fail_here(msg::kNumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc()) {
    return fail_here(msg::kInvalidNumber);
  }
  out = Number{.kind = Number::Kind::floating, .f = value};
  return true;
}

// Moves to the next array element and leaves the reader on its first byte. first must start as
// true and is cleared here. On end the closing bracket is still unread, and the caller has to eat
// it.
TextReader::Next TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c < 0) return fail_at_peek(msg::kEofList), Next::failed;
  if (c == ']') return Next::end;
  if (first) {
    first = false;
    return Next::item;
  }
  if (c != ',') return fail_at_peek(msg::kExpectedCommaOrBracket), Next::failed;
  eat();
  // After a comma an element is due, so a closing bracket here is a trailing comma and not the
  // end.
  c = peek_ws();
  if (c == ']') return fail_at_peek(msg::kTrailingComma), Next::failed;
  if (c < 0) return fail_at_peek(msg::kEofValue), Next::failed;
  return Next::item;
}

// Works like next_element, but on an item the key is already parsed and the reader stands behind
// its closing quote, so object_colon must come next. The closing brace is likewise left to the
// caller.
TextReader::Next TextReader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return Next::end;
  // A comma before the first key is not taken as a separator; it stays in c and fails below
  // because a key must be a string.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return fail_at_peek(msg::kEofObject), Next::failed;
  } else if (first) {
    first = false;
  } else {
    return fail_at_peek(msg::kExpectedCommaOrBrace), Next::failed;
  }
  if (c == '"') {
    eat();
    return parse_string(key) ? Next::item : Next::failed;
  }
  if (c == '}') return fail_at_peek(msg::kTrailingComma), Next::failed;
  if (c < 0) return fail_at_peek(msg::kEofValue), Next::failed;
  return fail_at_peek(msg::kKeyMustBeString), Next::failed;
}

bool TextReader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_at_peek(c < 0 ? msg::kEofObject : msg::kExpectedColon);
}

// Closes an array whose expected elements have all been read. With two expected, "[1,2,]" is
// reported as a trailing comma and "[1,2,3]" as trailing characters at the 3.
bool TextReader::end_fixed_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_at_peek(peek_ws() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters);
  }
  return fail_at_peek(c < 0 ? msg::kEofList : msg::kTrailingCharacters);
}

// Only whitespace may follow the value. Reading a value does not check this by itself, so a
// whole-document read must end with this call.
bool TextReader::finish() {
  if (peek_ws() >= 0) return fail_at_peek(msg::kTrailingCharacters);
  return true;
}

// Builds a Value by recursion, one level for each nested container; enter() bounds that depth. out
// may be partly filled when the read fails.
bool TextReader::parse_value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_at_peek(msg::kEofValue);
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      // The level is taken before the bracket is eaten, so a depth error names the bracket.
      if (!enter()) return false;
      eat();
      out = Value::array();
      bool first = true;
      while (true) {
        Next next = next_element(first);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        Value element;
        if (!parse_value(element)) return false;
        out.push_back(std::move(element));
      }
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = Value::object();
      // This refers to the object held inside out, so out must not be assigned again while members
      // are being added.
      auto& object = out.get_ref<Value::object_t&>();
      bool first = true;
      std::string key;
      while (true) {
        Next next = next_key(first, key);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        if (!object_colon()) return false;
        Value member;
        if (!parse_value(member)) return false;
        object.insert_or_assign(key, std::move(member));  // a repeated key keeps the later value
      }
      eat();
      leave();
      return true;
    }
    default:
      break;
  }
  if (c == '-' || is_ascii_digit(c)) {
    if (c == '-') eat();
    Number n;
    // c still holds the character first seen, so it tells the sign even after the minus has been
    // eaten.
    if (!parse_number(c != '-', n)) return false;
    // The kind of number is carried over into the Value, so number_of can later tell integers from
    // floating values.
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        out = n.u;
        break;
      case Number::Kind::signed_integer:
        out = n.i;
        break;
      case Number::Kind::floating:
        out = n.f;
        break;
    }
    return true;
  }
  return fail_at_peek(msg::kExpectedValue);
}

// Checks the syntax of a value without storing it. Each outer round starts where a value is due;
// the inner loop then closes finished containers and moves on until another value is due or the
// stack is empty.
bool TextReader::skip_value() {
  // An explicit stack: skipped values may nest deeper than the budget allows.
  std::string open;
  while (true) {
    int c = peek_ws();
    // Stays true for scalars and empty containers. It turns false when a non-empty container
    // opens, as its first value has to be read next.
    bool scalar_done = true;
    switch (c) {
      case -1:
        return fail_at_peek(msg::kEofValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[': {
        eat();
        int d = peek_ws();
        if (d < 0) return fail_at_peek(msg::kEofList);
        if (d == ']') {
          eat();
        } else {
          open.push_back('[');
          scalar_done = false;
        }
        break;
      }
      case '{': {
        eat();
        int d = peek_ws();
        if (d < 0) return fail_at_peek(msg::kEofObject);
        if (d == '}') {
          eat();
        } else if (d == '"') {
          eat();
          // The first key and its colon are consumed before the push, so the next outer round
          // starts at the member's value.
          if (!skip_string() || !object_colon()) return false;
          open.push_back('{');
          scalar_done = false;
        } else {
          return fail_at_peek(msg::kKeyMustBeString);
        }
        break;
      }
      default: {
        if (c != '-' && !is_ascii_digit(c)) return fail_at_peek(msg::kExpectedValue);
        if (c == '-') eat();
        Number n;
        if (!parse_number(c != '-', n)) return false;
        break;
      }
    }
    if (!scalar_done) continue;
    // A value is complete: close containers or move to the next element or member.
    while (true) {
      // In "[[1],2]" the bracket after 1 pops the inner array, the comma breaks out to read 2, and
      // the last bracket empties the stack, which ends the skip.
      if (open.empty()) return true;
      int d = peek_ws();
      if (open.back() == '[') {
        if (d < 0) return fail_at_peek(msg::kEofList);
        if (d == ']') {
          eat();
          open.pop_back();
          continue;
        }
        if (d != ',') return fail_at_peek(msg::kExpectedCommaOrBracket);
        eat();
        d = peek_ws();
        if (d == ']') return fail_at_peek(msg::kTrailingComma);
        if (d < 0) return fail_at_peek(msg::kEofValue);
        break;
      }
      if (d < 0) return fail_at_peek(msg::kEofObject);
      if (d == '}') {
        eat();
        open.pop_back();
        continue;
      }
      if (d != ',') return fail_at_peek(msg::kExpectedCommaOrBrace);
      eat();
      d = peek_ws();
      if (d == '}') return fail_at_peek(msg::kTrailingComma);
      if (d < 0) return fail_at_peek(msg::kEofValue);
      // Inside an object the next key and colon are consumed too, so that the outer loop again
      // finds a value.
      if (d != '"') return fail_at_peek(msg::kKeyMustBeString);
      eat();
      if (!skip_string() || !object_colon()) return false;
      break;
    }
  }
}

// Reports a value of the wrong type. Scalars are read in full, both to show them in the message
// and so that a malformed one gives its own syntax error instead. The caller must have skipped
// whitespace, and the result is false in every case.
bool TextReader::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      found = "string " + msg::debug_quoted(s);
      break;
    }
    case '[':
      // Arrays and objects are named but not read, so the column is that of the last byte before
      // the bracket.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_ascii_digit(c)) return fail_at_peek(msg::kExpectedValue);
      if (c == '-') eat();
      Number n;
      if (!parse_number(c != '-', n)) return false;
      found = describe_number(n);
      break;
    }
  }
  return fail_here(msg::invalid_type(found, expected));
}

// Parses a whole document: one value with nothing but whitespace around it. On failure the partly
// built value is dropped and the reader's error is returned.
Parsed<Value> parse(std::string_view text) {
  TextReader reader(text);
  Value value;
  if (!reader.parse_value(value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

std::string ReadError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vexmora::json
