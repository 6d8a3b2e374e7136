// RFC 3339 time stamps, as stored in files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace gw::timefmt {

using Time = std::chrono::system_clock::time_point;

//! "2026-12-15T08:17:49.123456789+01:00": the moment in the zone that is
//! `utc_offset_seconds` ahead of UTC ("Z" for UTC), fraction of a second
//! without trailing zeros and left out when zero.
std::string FormatRFC3339(Time t, int utc_offset_seconds);

//! Reads what FormatRFC3339 writes (any fraction length, "Z" or ±HH:MM).
Result<Time> ParseRFC3339(std::string_view text);

//! Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long year, unsigned month, unsigned day);

}  // namespace gw::timefmt
