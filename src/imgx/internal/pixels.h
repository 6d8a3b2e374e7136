// Helpers shared by the files of the image utilities.
#pragma once

#include <cstdint>
#include <string>

#include "imgx/imgx.h"

namespace gw::imgx::internal {

//! The picture itself when it is NRGBA at (0, 0), otherwise its conversion
//! stored in `scratch`. Lets operations take any picture without copying the
//! common one.
const Image& asNRGBA(const Image& image, Image& scratch);

//! Nearest byte of a non-negative real, halves away from zero, capped at 255.
inline std::uint8_t roundByte(double v) {
  if (!(v > 0)) return 0;  // also catches NaN
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(v + 0.5));
}

//! Whether Decode accepts a picture of this size.
inline bool SizeAccepted(std::int64_t width, std::int64_t height) {
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide && width * height <= kMaxPixels;
}

//! Sizes the string without clearing what an encoder will overwrite.
inline void GrowUncleared(std::string& s, std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
  s.resize(size);
#endif
}

}  // namespace gw::imgx::internal
