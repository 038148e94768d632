/*
 * Pins the base64 coder and the text helpers to fixed examples. The base64 tests cover round
 * trips, then which inputs are refused, then the exact reason given. The text tests cover UTF-8
 * validity and repair, Unicode white space and hex output.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/text.hpp"

using namespace vexmora;

TEST(Base64, RoundTripsEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n < 40; ++n) {
    // Takes n bytes starting at value n, so lengths 0 to 39 cover each remainder modulo 3, and
    // with it each padding form.
    auto s = all.substr(n, n);
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, RefusesNonCanonicalInput) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Spare bits: in "Zm9=" the last symbol is 61, binary 111101, and its low two bits lie past the
  // two data bytes. "Zm8=" ends in 60, where those bits are zero. Both decoders must give the same
  // verdict on each case.
  const Case cases[] = {
      {"", true},          {"Zm8=", true},   {"Zg==", true},      {"Zm9v", true},
      {"Zm8", false},      {"Zg=", false},   {"Zg", false},       {"Zm9=", false},  // spare bits
      {"Zh==", false},     {"Z===", false},  {"=Zm8", false},     {"Zm=8", false},
      {"Zm9v\n", false},   {"Zm 9v", false}, {"Zm9v====", false}, {"Zm-_", false},
      {"Zg==Zg==", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(base64_decode_checked(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(Base64, SaysWhyItRefuses) {
  struct Case {
    // A std::string, since one case holds a zero byte that would end a C string.
    std::string text;
    const char* why;
  };
  // The expected reasons also set the order of the checks: bad bytes, then length, then padding,
  // then spare bits. "Zg=" therefore reports its length, not its padding.
  const Case cases[] = {
      // The first bad byte wins over a wrong length.
      {"eyJp bml0", "invalid byte 0x20 at offset 4"},
      {"Zm9v\n", "invalid byte 0x0a at offset 4"},
      {std::string("Zg\0=", 4), "invalid byte 0x00 at offset 2"},
      {"\xc3\xa9", "invalid byte 0xc3 at offset 0"},
      {"eyJ*", "invalid symbol '*' at offset 3"},
      {"Zm-_", "invalid symbol '-' at offset 2"},
      {"Zm8", "invalid length 3 (not a multiple of 4; padding missing?)"},
      {"Zg=", "invalid length 3 (not a multiple of 4; padding missing?)"},
      {"e30=e30=", "invalid padding at offset 3"},
      {"Z===", "invalid padding at offset 1"},
      {"=Zm8", "invalid padding at offset 0"},
      {"Zm=8", "invalid padding at offset 2"},
      {"Zm9v====", "invalid padding at offset 4"},
      {"Zm9=", "non-canonical encoding (the last symbol has bits set past the data)"},
      {"Zh==", "non-canonical encoding (the last symbol has bits set past the data)"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode_checked(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.why) << c.text;
  }
  EXPECT_EQ(base64_decode_checked("Zm9vYmE="), "fooba");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a lead byte alone, an overlong slash, a surrogate, a value past U+10FFFF, a byte
  // that UTF-8 does not use, and a stray continuation byte.
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Text, UnicodeWhiteSpaceTrimAndSplit) {
  // U+00A0, U+3000, U+2028 are white space; U+200B (zero width space) is not.
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\t key \xe3\x80\x80\r\n"), "key");
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // The tab and U+2028 stand together, as do some spaces, so a run of separators must not yield
  // empty words.
  auto words = split_unicode_whitespace("  ssh-ed25519 AAAA  work\t\xe2\x80\xa8laptop ");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "ssh-ed25519");
  EXPECT_EQ(words[3], "laptop");
}

TEST(Text, HexEncodeAppendsTwoLowerCaseDigitsPerByte) {
  std::string out = "x";
  // The length is given because the first byte is zero. The "x" already in out shows that
  // hex_encode appends.
  hex_encode(std::string_view("\x00\xab\xff", 3), out);
  EXPECT_EQ(out, "x00abff");
  EXPECT_EQ(hex_lower(""), "");
}
