/*
 * Fixes the exact results of the text helpers: quoting, padding, rounding, integer parsing,
 * splitting and searching. Several inputs hold multi-byte UTF-8, because widths and limits are
 * counted in characters and not in bytes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/matchers.h"

namespace gw::text {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOkAndHolds;

TEST(Text, Quote) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"maybe", "\"maybe\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"ü日本", "\"ü日本\""},
      {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  // Printable non-ASCII text passes unchanged, while control characters, bytes that are not valid
  // UTF-8 and the separator U+2028 are escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(Text, PadRightCountsCharactersNotBytes) {
  EXPECT_EQ(PadRight("text", 6), "text  ");
  // "été" takes five bytes but three characters, so two spaces are still added.
  EXPECT_EQ(PadRight("été", 5), "été  ");
  EXPECT_EQ(PadRight("objects3d_long_id", 4), "objects3d_long_id");
}

TEST(Text, RoundHalvesAwayFromZeroAndFixed1) {
  EXPECT_EQ(Round(2.5), 3);
  EXPECT_EQ(Round(-2.5), -3);
  EXPECT_EQ(Round(2.49), 2);
  // The largest doubles below a half round down on every platform.
  EXPECT_EQ(Round(0.49999999999999994), 0);
  // Adding 0.5 to the magnitude would round up to exactly 1.0 in a double, so that shortcut would
  // give -1 here.
  EXPECT_EQ(Round(-0.49999999999999994), 0);
  EXPECT_EQ(Round(std::nextafter(2.5, 0.0)), 2);
  EXPECT_EQ(Round(std::nextafter(-2.5, 0.0)), -2);
  // This is 2^52 + 1, where doubles are whole numbers; adding 0.5 would move it to the next even
  // value.
  EXPECT_EQ(Round(4503599627370497.0), 4503599627370497);
  EXPECT_EQ(Fixed1(5.86), "5.9");
  EXPECT_EQ(Fixed1(0.04), "0.0");
}

TEST(Text, ParseIntReadsLikeTheStandardParser) {
  EXPECT_THAT(ParseInt("42"), IsOkAndHolds(42));
  EXPECT_THAT(ParseInt("-7"), IsOkAndHolds(-7));
  EXPECT_THAT(ParseInt("+9"), IsOkAndHolds(9));
  // The lowest value has no positive counterpart, so reading the digits first and negating
  // afterwards would overflow.
  EXPECT_THAT(ParseInt("-9223372036854775808"), IsOkAndHolds(INT64_MIN));
  EXPECT_THAT(ParseInt("x1"), ErrorHasMessage("strconv.Atoi: parsing \"x1\": invalid syntax"));
  EXPECT_THAT(ParseInt(""), ErrorHasMessage("strconv.Atoi: parsing \"\": invalid syntax"));
  EXPECT_THAT(ParseInt(" 1"), ErrorHasMessage("strconv.Atoi: parsing \" 1\": invalid syntax"));
  EXPECT_THAT(ParseInt("9223372036854775808"),
              ErrorHasMessage("strconv.Atoi: parsing \"9223372036854775808\": value out of range"));
}

TEST(Text, RunesAndSplitting) {
  EXPECT_EQ(RuneCount("aé日"), 3u);
  EXPECT_EQ(TruncateRunes("aé日x", 3), "aé日");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReplaceAll("courriel et courriel", "courriel", "e-mail"), "e-mail et e-mail");
  EXPECT_TRUE(ContainsFold("Connection REFUSED", "refused"));
}

}  // namespace
}  // namespace gw::text
