// Small helpers that every painting and fitting file needs: rounding a real
// pixel position the way the mesh tools round (to the nearest integer,
// halves away from zero), clamping it into a picture, and bringing a picture
// to the one pixel form the kernels read.
#pragma once

#include <algorithm>
#include <cstdint>

#include "imgx/imgx.h"

namespace gw::mesh::internal {

//! Nearest integer with halves away from zero (std::round), saturating at
//! ±4e18, NaN as 0: v − trunc(v) is exact, so the test against one half is
//! too.
inline std::int64_t roundHalfAway(double v) {
  if (!(v == v)) return 0;
  if (v >= 4e18) return std::int64_t{4'000'000'000'000'000'000};
  if (v <= -4e18) return -std::int64_t{4'000'000'000'000'000'000};
  auto t = static_cast<std::int64_t>(v);
  const double frac = v - static_cast<double>(t);
  if (frac >= 0.5) {
    ++t;
  } else if (frac <= -0.5) {
    --t;
  }
  return t;
}

//! The pixel of a real position in a picture `size` wide (or high): rounded
//! half away from zero and clamped to [0, size − 1]. `size` is at least 1.
inline std::int64_t pixel(double v, std::int64_t size) { return std::clamp<std::int64_t>(roundHalfAway(v), 0, size - 1); }

//! The picture as NRGBA at (0, 0), copied into `scratch` only when it is in
//! another form.
inline const imgx::Image& nrgba(const imgx::Image& in, imgx::Image& scratch) {
  if (in.format == imgx::PixelFormat::NRGBA && in.min_x == 0 && in.min_y == 0 && in.WellFormed()) return in;
  scratch = imgx::ToNRGBA(in);
  return scratch;
}

}  // namespace gw::mesh::internal
