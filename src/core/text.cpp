/*
 * Formats, measures, compares, cuts and parses text held as bytes. Work on whole characters goes
 * through one UTF-8 decoder, utf8Len; its result 0 marks a bad byte, and callers then step over
 * exactly that byte, so damaged text is still read to its end. The ASCII helpers go byte by byte
 * and leave other bytes alone. Nothing is kept between calls, but TruncateRunes and TrimSpace
 * return views into the caller's text, which must outlive them.
 */
#include "core/text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace gw::text {

// The first vsnprintf only measures, and it uses up its argument list, so it runs on a copy and
// the second call gets the untouched one. A formatting error and an empty result both give an
// empty string.
std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte takes the terminating zero that vsnprintf writes; the second resize drops it.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t v;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused, while C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(cp));
        } else {
          out += Sprintf("\\U%08x", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    const std::size_t len = utf8Len(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    const std::size_t len = utf8Len(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // "é" is two bytes but one code point, so at width 3 it gets two spaces. A text already wider
  // comes back whole.
  const std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::int64_t Round(double v) {
  // Not std::round: MinGW's adds a half first, which rounds the largest
  // doubles below a half (0.49999999999999994, 2.4999999999999996) up.
  // The fraction left by trunc is exact, so its comparison is too.
  double whole = std::trunc(v);
  // The fraction keeps the sign of v: -2.5 splits into -2 and -0.5, which the second test below
  // moves to -3.
  const double frac = v - whole;
  if (frac >= 0.5) whole += 1;
  if (frac <= -0.5) whole -= 1;
  return static_cast<std::int64_t>(whole);
}

std::string Fixed1(double v) { return Sprintf("%.1f", v); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes a text's length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs upper/lower case on even/odd code points, except
    // in the run 0x139-0x148 and 0x179-0x17E where the upper case is odd.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These have no one-step partner in the block, so the parity rule below must not touch them.
    // Elsewhere it turns 0x100 into 0x101 and, in the odd runs, 0x139 into 0x13A.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    std::size_t la = utf8Len(a, i, &ca), lb = utf8Len(b, j, &cb);
    // A stray byte gets a value made from the byte itself, beyond the ranges foldRune changes, so
    // two stray bytes match only when they are identical.
    if (la == 0) ca = 0xFFFD + static_cast<unsigned char>(a[i]), la = 1;
    if (lb == 0) cb = 0xFFFD + static_cast<unsigned char>(b[j]), lb = 1;
    if (foldRune(ca) != foldRune(cb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without moving `start`, and the loop would
  // never end. Otherwise the result has at least one element: "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  // The search resumes after the match in s, not in the output, so a replacement that contains
  // `from` is not replaced again.
  for (std::size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

Result<std::int64_t> ParseInt(std::string_view s) {
  const auto fail = [&](const char* why) {
    return Error(Sprintf("strconv.Atoi: parsing %s: %s", Quote(s).c_str(), why));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return fail("invalid syntax");
  // Accumulate as a negative number so the minimum fits.
  std::int64_t v = 0;
  // Scanning goes on after an overflow so that a later non-digit is still reported as invalid
  // syntax, which takes precedence over the range error.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    const int d = s[i] - '0';
    // Tests v * 10 - d against the minimum without computing it. At v = -922337203685477580 the
    // digit 8 gives a bound equal to v and passes, reaching the minimum exactly; for 9 the bound
    // is one higher, so it overflows.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (overflow) return fail("value out of range");
  if (!negative) {
    // The minimum has no positive counterpart: 9223372036854775808 is refused, while the same
    // digits after a minus sign are accepted.
    if (v == std::numeric_limits<std::int64_t>::min()) return fail("value out of range");
    v = -v;
  }
  return v;
}

}  // namespace gw::text
