/*
 * Turns time points into RFC 3339 text and back by plain integer arithmetic, without the system's
 * time zone data. Formatting shifts the moment by the offset, splits it into days and seconds of
 * the day, and turns the days into a date; parsing checks fixed positions, counts the days with
 * DaysFromCivil and takes the offset off again. Divisions round downwards, so moments before 1970
 * work like later ones.
 */
#include "core/timefmt.h"

#include "core/text.h"

namespace gw::timefmt {

// Howard Hinnant's days_from_civil / civil_from_days.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 is 719468, which gives day 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

namespace {

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year, so it needs the final month from the line above.
  y += m <= 2;
}

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339(Time t, int utc_offset_seconds) {
  using namespace std::chrono;
  const long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // One nanosecond before 1970 gives second -1 and, below, a fraction of 999999999, never a
  // negative one.
  const long long secs = floorDiv(ns, 1'000'000'000) + utc_offset_seconds;
  const long long frac = ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000;
  const long long days = floorDiv(secs, 86400);
  const long long sod = secs - days * 86400;
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = text::Sprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string f = text::Sprintf("%09lld", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (utc_offset_seconds == 0) {
    out += "Z";
  } else {
    const int off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    out += text::Sprintf("%c%02d:%02d", utc_offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad("parsing time " + text::Quote(s) + ": not an RFC 3339 time");
  const auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order matters: num checks its own bounds, and the size test comes before any direct index.
  // Twenty characters are the 19 of date and time plus at least one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad;
  std::size_t i = 19;
  long long frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond the ninth are read but dropped. Shorter fractions are scaled up afterwards,
      // so ".5" becomes 500000000.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad;
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad;
  }
  if (i != s.size()) return bad;
  const long long days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The text holds local time, so the offset is subtracted: 08:17 at +01:00 is 07:17 UTC.
  const long long secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Times are kept and written in nanoseconds: a date beyond their range
  // (before 1678 or after 2261) would overflow, so it is refused here.
  constexpr long long kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return bad;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

}  // namespace gw::timefmt
