/*
 * Checks the text helpers against tables of input and expected result, one table or loop per group
 * of functions. The rows sit mostly at the edges: the characters next to a range, the largest
 * 64-bit value and one past it, empty text, and bytes outside ASCII. Each loop streams the failing
 * row's input, so that a failure names its case.
 */
#include "vexmora/base/text.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(HexValue, DigitsOfEitherCase) {
  // The refused characters are the neighbours of the accepted ranges: / and : enclose the digits,
  // @ and ` come just before A and a, and g and G just after f and F.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_value(c), value) << c;
}

// Every byte, against the classes as the C locale has them: the same answers, for a plain char
// too (negative above 0x7f), which <cctype> must not be given.
TEST(AsciiClasses, MatchTheCLocaleForEveryByte) {
  // The counter is an int so that it can reach 256 and end the loop, and so that the C functions
  // get 0 to 255, never a negative char.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // From 0x80 up the expected answer is false whatever the C library says of the byte.
    const bool ascii = b < 0x80;
    EXPECT_EQ(is_ascii_digit(c), ascii && b >= '0' && b <= '9') << b;
    EXPECT_EQ(is_ascii_hex_digit(c), ascii && std::isxdigit(b) != 0) << b;
    EXPECT_EQ(is_ascii_upper(c), ascii && std::isupper(b) != 0) << b;
    EXPECT_EQ(is_ascii_lower(c), ascii && std::islower(b) != 0) << b;
    EXPECT_EQ(is_ascii_alpha(c), ascii && std::isalpha(b) != 0) << b;
    EXPECT_EQ(is_ascii_alnum(c), ascii && std::isalnum(b) != 0) << b;
  }
}

// Paths keep "+"; query strings read it as a blank. A malformed escape stays as it was.
TEST(PercentDecode, EscapesOfEitherCaseAndPlusOnlyInForms) {
  using namespace std::string_literals;
  // The s suffix on "\0"s keeps the zero byte; a plain literal would end there and give an empty
  // string. In %zz%41 the bad escape passes through and decoding goes on after it, giving %zzA.
  struct Case {
    std::string text, path, form;
  } cases[] = {
      {"a%20b", "a b", "a b"},  {"%2f%2F", "//", "//"},
      {"a+b", "a+b", "a b"},    {"%2B", "+", "+"},
      {"%", "%", "%"},          {"%4", "%4", "%4"},
      {"%41", "A", "A"},        {"%zz%41", "%zzA", "%zzA"},
      {"100%", "100%", "100%"}, {"%00", "\0"s, "\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
    EXPECT_EQ(percent_decode(c.text, true), c.form) << c.text;
  }
}

TEST(ParseDecimal, DigitsOnlyWithoutOverflow) {
  // Leading zeros are accepted, so 007 is 7. Overflow gives no value instead of wrapping:
  // 18446744073709551615 is the largest result, and one more is refused. Blanks are not skipped on
  // either side.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal(text), value) << text;

  // The option admits one plus, and at least one digit must follow directly, so a lone plus, a
  // second one or a blank after it gives no value.
  const std::pair<const char*, std::optional<std::uint64_t>> plus[] = {
      {"+1", 1},
      {"7", 7},
      {"+18446744073709551615", UINT64_MAX},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"+ 1", std::nullopt},
  };
  for (const auto& [text, value] : plus)
    EXPECT_EQ(parse_decimal(text, LeadingPlus::allowed), value) << text;
}

// Each set trims only its own bytes: a vertical tab is blank to C, not to HTTP or a line.
TEST(Trim, EachSetTrimsItsOwnBytesFromEitherEnd) {
  using namespace std::literals;
  // The last row needs the s and sv suffixes, because its zero bytes would otherwise end the text
  // and the set early. Its text is a zero, a blank, v and a zero: trim_start leaves v and the
  // final zero, trim_end leaves all but that zero.
  struct Case {
    std::string text;
    std::string_view set;
    std::string both, start, end;
  } cases[] = {
      {" \t v \t ", kHttpWhitespace, "v", "v \t ", " \t v"},
      {"\r\n v\r\n", kHttpWhitespace, "\r\n v\r\n", "\r\n v\r\n", "\r\n v\r\n"},
      {"\r\n v \r\n", kLineWhitespace, "v", "v \r\n", "\r\n v"},
      {"\v v\f", kLineWhitespace, "\v v\f", "\v v\f", "\v v\f"},
      {"\v\f v \t\n\r", kCWhitespace, "v", "v \t\n\r", "\v\f v"},
      {"a b", kCWhitespace, "a b", "a b", "a b"},
      {" \t\r\n", kLineWhitespace, "", "", ""},
      {"", kCWhitespace, "", "", ""},
      {"\0 v\0"s, "\0 "sv, "v", "v\0"s, "\0 v"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.set), c.both) << c.text;
    EXPECT_EQ(trim_start(c.text, c.set), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text, c.set), c.end) << c.text;
  }
}

// Only A-Z fold: "@" and "`" (a 0x20 apart like a letter pair) and non-ASCII letters stay apart.
TEST(EqualsAsciiCi, OnlyAsciiLettersFold) {
  // The last two rows are UTF-8 letters whose second bytes, 0x84 and 0xa4, are also 0x20 apart;
  // folding by that bit alone would wrongly match them.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[", "`{", false},
      {"\xc3\x84", "\xc3\xa4", false},
      {"\xc3\x84", "\xc3\x84", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(equals_ascii_ci(a, b), same) << a << " " << b;
  EXPECT_EQ(ascii_lowercase("MiXeD-\xc3\x84Z"), "mixed-\xc3\x84z");
  // Only ASCII letters change case: a byte of a UTF-8 letter stays as it is.
  for (auto [c, upper] :
       {std::pair{'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'@', '@'}, {'{', '{'}, {'\xe4', '\xe4'}})
    EXPECT_EQ(ascii_upper(c), upper) << c;
}

TEST(HumanSize, DecimalUnitsWithOneDecimal) {
  // Units step by 1000, not 1024. 1050 is 1.05 KB and shows as 1.1, and the largest 64-bit value,
  // about 18.45 * 10^18, still fits the last unit as 18.4 EB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 B"},
      {999, "999.0 B"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {999'999, "1000.0 KB"},  // rounds up at the unit's edge without moving on
      {1'500'000, "1.5 MB"},
      {7'948'206'080, "7.9 GB"},
      {8'000'000'000, "8.0 GB"},
      {31'914'983'424, "31.9 GB"},
      {2'000'000'000'000, "2.0 TB"},
      {1'000'000'000'000'000, "1.0 PB"},
      {1'000'000'000'000'000'000, "1.0 EB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(ParseSha256Hex, SixtyFourHexDigitsLowerCased) {
  const std::string upper(64, 'A');
  auto r = parse_sha256_hex(upper);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(64, 'a'));
  const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
  ASSERT_TRUE(parse_sha256_hex(mixed));
  EXPECT_EQ(*parse_sha256_hex(mixed),
            "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdef0123");

  std::string with_g = upper;
  with_g[10] = 'g';
  // The number is the length the error must report, counted in bytes: ä takes two in UTF-8, so 32
  // + 2 + 30 gives 64. A text of the right length with a wrong character therefore also reports
  // 64. Nothing is trimmed, so a trailing newline makes 65.
  const std::pair<std::string, std::size_t> bad[] = {
      {std::string(63, 'a'), 63},
      {with_g, 64},
      {upper + "\n", 65},
      {" " + std::string(63, 'a'), 64},
      {"", 0},
      {std::string(32, 'a') + "ä" + std::string(30, 'a'), 64},
  };
  for (const auto& [text, length] : bad) {
    auto e = parse_sha256_hex(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(),
              "Invalid SHA-256 (expected 64 hex chars, got " + std::to_string(length) + ")");
    // The yes-or-no check must agree with the parser on each refused text.
    EXPECT_FALSE(is_sha256_hex(text)) << text;
  }
  EXPECT_TRUE(is_sha256_hex(upper));
  EXPECT_TRUE(is_sha256_hex(mixed));
}

}  // namespace
}  // namespace vexmora
