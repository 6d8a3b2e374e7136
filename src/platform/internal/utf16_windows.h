// UTF-8 ⇄ UTF-16 for the wide Windows calls; the program speaks UTF-8.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace gw::platform::internal {

// The first conversion call only measures and the second fills the string. Passing the size keeps
// a terminator out of the count. A 4-byte UTF-8 character becomes two UTF-16 units.
inline std::wstring widen(std::string_view s) {
  // The conversion call fails on a length of 0, so empty input returns early.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // For UTF-8 the last two arguments must be null.
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace gw::platform::internal

#endif  // _WIN32
