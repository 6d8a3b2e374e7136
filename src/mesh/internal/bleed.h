// The push-pull fill without its finest level stored: the painting bake
// reads a bled picture at a few vertices and once as texture bytes, so the
// three floats per pixel of `bleed` are computed on demand instead.
#pragma once

#include <cstdint>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/mask.h"

namespace gw::mesh::internal {

//! A bled picture: cell (x, y) has the picture's own colour on the mask and
//! its pulled colour elsewhere, exactly as `bleed` gives it.
struct Bled {
  const imgx::Image* picture = nullptr;  //!< NRGBA at (0, 0); must outlive this
  Mask mask;                             //!< the cells that keep their own colour
  std::int64_t pw = 0, ph = 0;           //!< the part of the picture under the mask
  std::vector<float> up;                 //!< pulled colours of the next level, 3 per cell
  std::int64_t up_w = 0;

  bool inside(std::int64_t x, std::int64_t y) const { return x < pw && y < ph && mask.b[y * mask.w + x] != 0; }
  //! Channel k of cell (x, y), in the byte scale.
  float at(std::int64_t x, std::int64_t y, int k) const {
    if (inside(x, y)) return static_cast<float>(picture->Row(static_cast<int>(y))[4 * x + k]);
    if (up.empty()) return 0.0f;
    return up[static_cast<std::size_t>(((y / 2) * up_w + x / 2) * 3 + k)];
  }
};

//! bleed(picture, mask) for an NRGBA picture at (0, 0).
Bled bledPyramid(const imgx::Image& picture, Mask mask);
//! bledReference(picture, mask) for an NRGBA picture at (0, 0).
Bled bledReferencePyramid(const imgx::Image& picture, const Mask& mask);

}  // namespace gw::mesh::internal
