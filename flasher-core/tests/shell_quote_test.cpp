/*
 * Checks the text cleaning and quoting helpers used for shell values: control removal first, then
 * trimming, then the two quoting forms.
 */
#include "shell_quote_internal.hpp"

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(ShellQuote, StripControlsRemovesC0DelAndC1Only) {
  // The length 8 keeps the embedded NUL in the input. C1 controls are matched as whole UTF-8
  // sequences, so a lone 0x80 byte inside a longer character is kept, as the dash shows.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc\x01\x1f\x7f", "abc"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"c1\xc2\x80\xc2\x9f|\xc2\xa0|", "c1|\xc2\xa0|"},  // U+0080..U+009F go, U+00A0 stays
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9b\xb8", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9b\xb8"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_controls(c.in), c.out) << c.in;
}

TEST(ShellQuote, CleanOptionalTextTrimsAfterStripping) {
  EXPECT_EQ(clean_optional_text("  key \n"), "key");
  EXPECT_EQ(clean_optional_text("\xe3\x80\x80 wide\xc2\xa0"), "wide");  // U+3000, U+00A0
  EXPECT_EQ(clean_optional_text(" \t\n"), std::nullopt);
  // Text made of controls alone is empty after stripping and counts as absent.
  EXPECT_EQ(clean_optional_text("\x01\x02"), std::nullopt);
  EXPECT_EQ(clean_optional_text(""), std::nullopt);
  EXPECT_TRUE(is_blank(" \t\xe2\x80\x83"));  // U+2003
  EXPECT_FALSE(is_blank("\x01"));            // a control is not white space
}

TEST(ShellQuote, QuotingForms) {
  EXPECT_EQ(escape_single_quotes("it's 'x'"), "it'\\''s '\\''x'\\''");
  // Dollar signs, backticks and double quotes stay as they are, since they have no meaning inside
  // single quotes.
  EXPECT_EQ(escape_single_quotes("$(id) `id` \"q\""), "$(id) `id` \"q\"");
  EXPECT_EQ(double_quote("a\"b\\c'd$e"), "\"a\\\"b\\\\c'd$e\"");
  EXPECT_EQ(double_quote(""), "\"\"");
}

}  // namespace
}  // namespace vexmora
