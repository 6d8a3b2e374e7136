// Text helpers for the program's message formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gw::text {

// mingw-w64's C++ runtime formats with its own C99 printf (%zu, %lld), not
// the Microsoft one, so the compiler must check formats against that one.
#ifdef __MINGW_PRINTF_FORMAT
#define GW_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define GW_PRINTF_FORMAT printf
#endif

//! printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(GW_PRINTF_FORMAT, 1, 2)));

//! A text in double quotes with backslash escapes (%q): control characters,
//! quotes and backslashes are escaped, printable UTF-8 is kept, and bytes that
//! are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view s);

//! Left-aligns `s` in `width` characters (%-14s), counting code points.
std::string PadRight(std::string_view s, std::size_t width);

//! Nearest integer, halves away from zero.
std::int64_t Round(double v);

//! One decimal (%.1f).
std::string Fixed1(double v);

//! Number of code points of a UTF-8 text (a stray byte counts as one).
std::size_t RuneCount(std::string_view s);

//! The first `n` code points of `s` (all of it when shorter).
std::string_view TruncateRunes(std::string_view s, std::size_t n);

std::string ToLower(std::string_view s);  //!< ASCII letters only
std::string_view TrimSpace(std::string_view s);
bool ContainsFold(std::string_view haystack, std::string_view needle);  //!< ASCII case
bool EqualFold(std::string_view a, std::string_view b);                 //!< ASCII case
//! Equality under simple case folding of the Latin, Greek and Cyrillic
//! letters (É matches é, Ω matches ω); other characters must be equal.
bool EqualFoldUnicode(std::string_view a, std::string_view b);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

//! A whole decimal integer: optional sign, digits, nothing else. Errors read
//! like the standard number parser's: strconv.Atoi: parsing "x": invalid syntax.
Result<std::int64_t> ParseInt(std::string_view s);

}  // namespace gw::text
