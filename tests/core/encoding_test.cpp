/*
 * Checks the base64 and RFC 3339 conversions in both directions, with the malformed input that
 * each decoder must refuse.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/timefmt.h"
#include "support/matchers.h"

namespace gw {
namespace {

using testing::IsOk;
using testing::IsOkAndHolds;

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 4 cover each padding case. The last text holds a zero byte, hence its explicit
  // length.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\x00\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    EXPECT_THAT(base64::Decode(base64::Encode(s)), IsOkAndHolds(s));
  }
  EXPECT_THAT(base64::Decode("Zm9v\r\nYmFy"), IsOkAndHolds(std::string("foobar")));
  // Line breaks inside the text are skipped, but a space is not. Missing padding, as in "Zm9v" cut
  // to "Zm9", and data after padding are refused too.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg==Zg==", "Z===", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64::Decode(bad).has_value());
  }
}

TEST(TimeFormat, RFC3339WithOffsetsAndFractions) {
  using namespace std::chrono;
  // 120000000 nanoseconds is 0.12 seconds; it prints as ".12", without trailing zeros.
  const timefmt::Time t = timefmt::Time(seconds(1700000000)) + nanoseconds(120000000);
  EXPECT_EQ(timefmt::FormatRFC3339(t, 0), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(timefmt::FormatRFC3339(t, -5 * 3600), "2023-11-14T17:13:20.12-05:00");
  EXPECT_EQ(timefmt::FormatRFC3339(timefmt::Time(seconds(0)), 3600 + 1800), "1970-01-01T01:30:00+01:30");
  // Offsets are in seconds, so -16200 is -04:30. The offset changes the text but not the instant
  // read back.
  for (int offset : {0, 3600, -16200}) {
    EXPECT_THAT(timefmt::ParseRFC3339(timefmt::FormatRFC3339(t, offset)), IsOkAndHolds(t));
  }
  EXPECT_THAT(timefmt::ParseRFC3339("2023-11-14T22:13:20Z"), IsOkAndHolds(timefmt::Time(seconds(1700000000))));
  // Dates whose nanosecond count would overflow are refused, not wrapped;
  // the last ones inside the range still read.
  EXPECT_THAT(timefmt::ParseRFC3339("2262-04-11T23:47:15Z"), IsOk());
  EXPECT_THAT(timefmt::ParseRFC3339("1677-09-21T00:12:45Z"), IsOk());
  // A signed 64-bit nanosecond count ends during 23:47:16 on 2262-04-11, so 23:47:17 is just out
  // of range. In the last row the offset moves the time back before year 0.
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "x", "",
                          "1014-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z",
                          "0000-01-01T00:00:00+23:59"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timefmt::ParseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace gw
