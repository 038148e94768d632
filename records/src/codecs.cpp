/*
 * Decodes strings, booleans, doubles, range-checked integers and enums from JSON text through a
 * TextReader or from an already parsed Value, and some of them from query-string text as well.
 * Failure is a false return: the text route leaves the error in the reader, the others fill err.
 * Integers from text or a Value first become a Number, which integer_check then holds against the
 * target range. An enum in text is read in order: enum_head, then the payload, then enum_tail when
 * the head reported a brace. decode_query splits and unescapes a whole query into name and value
 * pairs.
 */
#include <fmt/format.h>

#include <charconv>

#include "vexmora/base/text.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora::json {

namespace {

// Reads a number where one is due, or fails with what stands there instead.
bool read_number(TextReader& r, std::string_view expected, Number& n) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  if (c != '-' && !is_ascii_digit(c)) return r.invalid_type(expected);
  // parse_number expects the minus to be consumed already and steps back one byte to include it in
  // the literal.
  if (c == '-') r.eat();
  return r.parse_number(c != '-', n);
}

// The range check of an integer member, as a message (empty when the number fits).
std::string integer_check(const Number& n, const detail::IntRange& range) {
  // Both producers of a Number use the signed kind for negative values only. That is why the
  // signed case tests just the minimum, and why an unsigned range refuses it outright.
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > range.max) return msg::invalid_value(describe_number(n), range.expected);
      return {};
    case Number::Kind::signed_integer:
      if (!range.is_signed || n.i < range.min) {
        return msg::invalid_value(describe_number(n), range.expected);
      }
      return {};
    // A floating number is a type error even when its value is whole, so 1.0 never passes as an
    // integer.
    case Number::Kind::floating:
      break;
  }
  return msg::invalid_type(describe_number(n), range.expected);
}

// Brings a Value's number into the same form that parse_number gives, so one range check serves
// both routes. Returns false, with n untouched, when v holds no number.
bool number_of(const Value& v, Number& n) {
  switch (v.type()) {
    case Value::value_t::number_unsigned:
      n = Number{.kind = Number::Kind::unsigned_integer, .u = v.get<std::uint64_t>()};
      return true;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A Value may store a non-negative number as signed. Moving it to the unsigned kind keeps
      // the rule that signed means negative; without it, 5 stored as signed would fail for an
      // unsigned target.
      if (i >= 0) {
        n = Number{.kind = Number::Kind::unsigned_integer, .u = static_cast<std::uint64_t>(i)};
      } else {
        n = Number{.kind = Number::Kind::signed_integer, .i = i};
      }
      return true;
    }
    case Value::value_t::number_float:
      n = Number{.kind = Number::Kind::floating, .f = v.get<double>()};
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Codec<std::string>::read(TextReader& r, std::string& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  if (c != '"') return r.invalid_type(expected());
  // parse_string starts after the opening quote, so the quote has to be eaten first.
  r.eat();
  return r.parse_string(out);
}

bool Codec<std::string>::read(const Value& v, std::string& out, ReadError& err) {
  if (!v.is_string()) return fail(err, msg::invalid_type(describe_found(v), expected()));
  out = v.get_ref<const std::string&>();
  return true;
}

// The first letter decides the value and parse_ident checks the rest. out is written before that
// check, so it may have changed even when the read fails.
bool Codec<bool>::read(TextReader& r, bool& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  if (c == 't') {
    r.eat();
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return r.invalid_type(expected());
}

bool Codec<bool>::read(const Value& v, bool& out, ReadError& err) {
  if (!v.is_boolean()) return fail(err, msg::invalid_type(describe_found(v), expected()));
  out = v.get<bool>();
  return true;
}

// Only the exact lower-case words match; "True", "1" and empty text are refused and leave out
// unchanged.
bool Codec<bool>::read_query(std::string_view text, bool& out, ReadError& err) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return fail(err, "provided string was not `true` or `false`");
  }
  return true;
}

bool Codec<double>::read(TextReader& r, double& out) {
  Number n;
  if (!read_number(r, expected(), n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Integers are accepted for a double; beyond 2^53 the conversion may round to a neighbouring
      // value.
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::signed_integer:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::floating:
      out = n.f;
      break;
  }
  return true;
}

bool Codec<double>::read(const Value& v, double& out, ReadError& err) {
  if (!v.is_number()) return fail(err, msg::invalid_type(describe_found(v), expected()));
  out = v.get<double>();
  return true;
}

bool Codec<double>::read_query(std::string_view text, double& out, ReadError& err) {
  std::string_view t = text;
  // std::from_chars takes a leading minus but not a plus, so one plus is dropped here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The end pointer must reach the end of the text, otherwise "1.5x" would be read as 1.5. A value
  // outside the range of double gets the same message.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
    return fail(err, "invalid float literal");
  }
  return true;
}

namespace detail {

bool read_integer(TextReader& r, const IntRange& range, Number& out) {
  if (!read_number(r, range.expected, out)) return false;
  std::string problem = integer_check(out, range);
  // The number is already consumed here, so the reported column is that of its last character.
  if (!problem.empty()) return r.fail_here(problem);
  return true;
}

bool read_integer(const Value& v, const IntRange& range, Number& out, ReadError& err) {
  if (!number_of(v, out)) return fail(err, msg::invalid_type(describe_found(v), range.expected));
  std::string problem = integer_check(out, range);
  if (!problem.empty()) return fail(err, problem);
  return true;
}

bool read_integer_query(std::string_view text, const IntRange& range, Number& out, ReadError& err) {
  if (text.empty()) return fail(err, "cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  // For an unsigned range the minus is not stripped; the digit loop then refuses it as an invalid
  // digit.
  if (digits.front() == '+' || (range.is_signed && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(err, "invalid digit found in string");
  std::uint64_t magnitude = 0;
  bool too_large = false;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return fail(err, "invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With magnitude 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX, while 6 lowers the quotient to 1844674407370955160 and sets
    // too_large. The loop goes on afterwards, so a later non-digit is still reported as an invalid
    // digit rather than as a size problem.
    if (magnitude > (UINT64_MAX - d) / 10) {
      too_large = true;
    } else if (!too_large) {
      magnitude = magnitude * 10 + d;
    }
  }
  if (negative) {
    // Computes the absolute value of min without negating min itself, which would overflow for
    // INT64_MIN. For a minimum of -128 this is 127 + 1 = 128.
    const std::uint64_t limit = static_cast<std::uint64_t>(-(range.min + 1)) + 1;
    if (too_large || magnitude > limit) return fail(err, "number too small to fit in target type");
    // "-0" becomes a plain unsigned zero, since the signed kind is kept for negative values.
    if (magnitude == 0) {
      out = Number{.kind = Number::Kind::unsigned_integer, .u = 0};
    } else {
      // The unsigned subtraction wraps and the cast turns it into the negative value: 5 becomes
      // 2^64 - 5, then -5. This also covers 2^63, which has no positive int64 form.
      out = Number{.kind = Number::Kind::signed_integer,
                   .i = static_cast<std::int64_t>(0 - magnitude)};
    }
    return true;
  }
  if (too_large || magnitude > range.max)
    return fail(err, "number too large to fit in target type");
  out = Number{.kind = Number::Kind::unsigned_integer, .u = magnitude};
  return true;
}

namespace {

// Exact, case-sensitive search in which the first match wins; index stays untouched when nothing
// matches.
bool find_variant(std::span<const std::string_view> texts, std::string_view text,
                  std::size_t& index) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// Accepts a bare string or an object whose first key names the variant. After the string form
// nothing is left to read. After the object form the reader stands behind the colon, and the
// caller must read a payload and then call enum_tail.
bool enum_head(TextReader& r, std::span<const std::string_view> texts, std::size_t& index,
               bool& braced) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  std::string text;
  if (c == '"') {
    r.eat();
    braced = false;
    if (!r.parse_string(text)) return false;
    if (!find_variant(texts, text, index)) return r.fail_here(msg::unknown_variant(text, texts));
    return true;
  }
  if (c != '{') return r.fail_at_peek(msg::kExpectedValue);
  // enter() runs before the brace is eaten so that a depth error points at the brace. The level is
  // given back by leave() in enum_tail.
  if (!r.enter()) return false;
  r.eat();
  braced = true;
  c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  if (c == '}') return r.fail_at_peek(msg::kExpectedValue);
  if (c != '"') return r.fail_at_peek(msg::kKeyMustBeString);
  r.eat();
  if (!r.parse_string(text)) return false;
  if (!find_variant(texts, text, index)) return r.fail_here(msg::unknown_variant(text, texts));
  return r.object_colon();
}

bool enum_unit_payload(TextReader& r) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  if (c != 'n') return r.invalid_type("unit");
  r.eat();
  return r.parse_ident("ull");
}

// The brace must follow the payload directly, so a second key or a trailing comma fails here.
bool enum_tail(TextReader& r) {
  int c = r.peek_ws();
  if (c == '}') {
    r.eat();
    r.leave();
    return true;
  }
  return r.fail_here(c < 0 ? msg::kEofObject : msg::kExpectedValue);
}

// The Value counterpart of the text head. payload stays null for the string form; for the object
// form it points into v and must not outlive it.
bool enum_head(const Value& v, std::span<const std::string_view> texts, std::size_t& index,
               const Value*& payload, ReadError& err) {
  const std::string* text = nullptr;
  payload = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // An enum object holds exactly one member, the variant name with its payload; this also makes
    // begin() valid for the empty object, which is refused here.
    if (v.size() != 1) return fail(err, msg::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    text = &it.key();
    payload = &it.value();
  } else {
    return fail(err, msg::invalid_type(describe_found(v), "string or map"));
  }
  if (!find_variant(texts, *text, index)) return fail(err, msg::unknown_variant(*text, texts));
  return true;
}

bool enum_unit_payload(const Value& payload, ReadError& err) {
  if (!payload.is_null()) return fail(err, msg::invalid_type(describe_found(payload), "unit"));
  return true;
}

bool enum_query(std::string_view text, std::span<const std::string_view> texts, std::size_t& index,
                ReadError& err) {
  if (!find_variant(texts, text, index)) return fail(err, msg::unknown_variant(text, texts));
  return true;
}

std::string unit_variant_for_newtype() {
  return msg::invalid_type("unit variant", "newtype variant");
}

// Splits on & and = before decoding, so an escaped %26 or %3D ends up inside a name or value
// instead of splitting it. Pairs keep their order and repeated names are all kept.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  auto decode = [](std::string_view part) {
    std::string bytes;
    for (std::size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 &&
                 hex_value(part[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    // Invalid UTF-8 becomes U+FFFD, byte by byte.
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      std::size_t len = b < 0x80                   ? 1
                        : (b >= 0xC2 && b <= 0xDF) ? 2
                        : (b >= 0xE0 && b <= 0xEF) ? 3
                        : (b >= 0xF0 && b <= 0xF4) ? 4
                                                   : 0;
      bool ok = len > 0 && i + len <= bytes.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        unsigned char ck = static_cast<unsigned char>(bytes[i + k]);
        ok = ck >= 0x80 && ck <= 0xBF;
      }
      // The second byte has a narrower range after some lead bytes. This rejects overlong forms
      // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
      if (ok && len >= 3) {
        unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
        if ((b == 0xE0 && c1 < 0xA0) || (b == 0xED && c1 > 0x9F) || (b == 0xF0 && c1 < 0x90) ||
            (b == 0xF4 && c1 > 0x8F)) {
          ok = false;
        }
      }
      if (ok) {
        out.append(bytes, i, len);
        i += len;
      } else {
        // Only one byte is skipped, so the cut-off sequence E2 82 yields two replacement
        // characters.
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // With no further & the end is the query size and start becomes size + 1, which ends the loop.
  // Empty pieces are skipped, so "a=1&&b" gives a with "1" and b with an empty value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Only the first = separates, so "a=b=c" has the value "b=c"; without one, the whole piece
      // is the name.
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace detail

}  // namespace vexmora::json
