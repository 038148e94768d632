/*
 * Checks that version text survives a parse and a write unchanged, that malformed text is refused,
 * and that versions order by precedence, with build metadata counting only in compare_with_build.
 */
#include <gtest/gtest.h>

#include "vexmora/base/semver.hpp"

using namespace vexmora;

TEST(SemVer, ParsesStrictlyAndWritesBack) {
  for (auto ok : {"0.0.0", "1.2.3", "0.4.0-beta.4", "1.0.0-alpha-1.0+build.7", "1.0.0+20130313",
                  "18446744073709551615.0.0", "1.0.0-0A.is.legal", "1.2.3-rc.1+build.5"})
    EXPECT_EQ(SemVer::parse(ok).value().to_string(), ok) << ok;
  // A numeric identifier such as 01 may not start with a zero, while 0A above passes because its
  // letter makes it alphanumeric. 18446744073709551616 is one past the largest 64-bit value.
  for (auto bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "v1.2.3", " 1.2.3", "1.2.x", "1..3", "1.2.3-a_b", "18446744073709551616.0.0", "1.2.-3", "1.2.3~beta"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_LT(*SemVer::parse(order[i]), *SemVer::parse(order[i + 1])) << order[i];
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
  EXPECT_TRUE(compare_with_build(*SemVer::parse("1.0.0"), *SemVer::parse("1.0.0+1")) < 0);
  // Numeric build parts compare as numbers: as text, 10 would come before 2.
  EXPECT_TRUE(compare_with_build(*SemVer::parse("1.0.0+2"), *SemVer::parse("1.0.0+10")) < 0);
  EXPECT_LT(*SemVer::parse("0.3.6-0"), *SemVer::parse("0.3.6-beta.1"));
}
