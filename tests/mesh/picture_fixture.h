// Small pictures and masks for the mask, colour and paint tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "imgx/imgx.h"
#include "mesh/mask.h"

namespace gw::mesh::testing {

using Rgba = std::array<std::uint8_t, 4>;

//! A picture filled by `pixel(x, y)` → {r, g, b, a}.
template <class F>
imgx::Image Picture(int w, int h, F pixel) {
  imgx::Image img = imgx::Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba p = pixel(x, y);
      for (int k = 0; k < 4; ++k) img.Row(y)[4 * x + k] = p[k];
    }
  }
  return img;
}

inline imgx::Image Solid(int w, int h, Rgba p) {
  return Picture(w, h, [&](int, int) { return p; });
}

inline Rgba PixelAt(const imgx::Image& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

//! A mask drawn from rows of '#' (true) and '.' (false).
inline Mask Drawn(std::initializer_list<const char*> rows) {
  const std::int64_t h = static_cast<std::int64_t>(rows.size());
  const std::int64_t w = static_cast<std::int64_t>(std::string(*rows.begin()).size());
  Mask m = NewMask(w, h);
  std::int64_t y = 0;
  for (const char* row : rows) {
    for (std::int64_t x = 0; x < w; ++x) m.b[static_cast<std::size_t>(y * w + x)] = row[x] == '#';
    ++y;
  }
  return m;
}

//! The mask as rows of '#' and '.', for readable failures.
inline std::string Rows(const Mask& m) {
  std::string out;
  for (std::int64_t y = 0; y < m.h; ++y) {
    for (std::int64_t x = 0; x < m.w; ++x) out += m.at(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

//! A w × h mask true inside [x0, x1) × [y0, y1).
inline Mask Rect(std::int64_t w, std::int64_t h, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Mask m = NewMask(w, h);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) m.b[static_cast<std::size_t>(y * w + x)] = 1;
  }
  return m;
}

}  // namespace gw::mesh::testing
