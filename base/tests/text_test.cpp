#include "vexmora/base/text.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(HexValue, DigitsOfEitherCase) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_value(c), value) << c;
}

// Paths keep "+"; query strings read it as a blank. A malformed escape stays as it was.
TEST(PercentDecode, EscapesOfEitherCaseAndPlusOnlyInForms) {
  using namespace std::string_literals;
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
}

TEST(HumanSize, DecimalUnitsWithOneDecimal) {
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
  }
}

TEST(UrlFileName, LastPathSegmentOrTheDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a/b/os-1.2.img.xz?token=abc#frag", "os-1.2.img.xz"},
      {"https://example.com/a%20b.img", "a%20b.img"},
      {"https://example.com/a/b/", "image.img.xz"},
      {"https://example.com/", "image.img.xz"},
      {"https://example.com", "image.img.xz"},
      {"https://example.com?x=/y.img", "image.img.xz"},
      {"not a url", "image.img.xz"},
      {"/local/path/os.img.xz", "image.img.xz"},
      {"", "image.img.xz"},
      {"mailto:someone@example.com", "image.img.xz"},
      {"  https://example.com/dl/os.img.gz  ", "os.img.gz"},
      {"https://example.com/dl/os.img.gz#x/y", "os.img.gz"},
      {"https://example.com/a/../b/c.img", "c.img"},
      {"http://127.0.0.1:8080/images/radxa-zero3.img.xz", "radxa-zero3.img.xz"},
      // Where the URL standard departs from RFC 3986 parsers.
      {"https://example.com/a/b.img\\c.img", "c.img"},
      {"https:example.com/dl/os.img.xz", "os.img.xz"},
      {"https:\\\\example.com\\dl\\os.img.xz", "os.img.xz"},
      {"https://example.com/dl/\xc3\xa4 \"x\".img", "%C3%A4%20%22x%22.img"},
      {"https://example.com/d\tl/o\ns.img", "os.img"},
      {"https://example.com/%2e%2e/x.img", "x.img"},
      {"https://example.com:99999/x.img", "image.img.xz"},
      {"file:///home/pilot/os.img.xz", "os.img.xz"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(url_file_name(url), name) << url;
}

}  // namespace
}  // namespace vexmora
