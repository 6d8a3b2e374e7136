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
  //! Row y of the cells, 3 values each (mask.w × 3 into `out`): at() of each.
  void row(std::int64_t y, float* out) const;
};

//! Every cell of the bled picture: what bleed and bledReference return.
std::vector<float> materialise(const Bled& bled);

//! The colours of a view's picture (w × h × 3 in the byte scale) as the bake
//! reads them: a list held in full, or a bled picture worked out a row at a
//! time, which gives the same values without holding them all.
struct ViewPicture {
  const std::vector<float>* col = nullptr;
  const Bled* bled = nullptr;

  //! How many values it holds.
  std::size_t size() const {
    if (col != nullptr) return col->size();
    if (bled != nullptr) return static_cast<std::size_t>(bled->mask.w * bled->mask.h * 3);
    return 0;
  }
  //! Row y of a picture w wide: its 3 × w values, in `scratch` when they
  //! have to be worked out.
  const float* row(std::int64_t y, std::int64_t w, std::vector<float>& scratch) const {
    if (col != nullptr) return col->data() + y * w * 3;
    scratch.resize(static_cast<std::size_t>(w * 3));
    bled->row(y, scratch.data());
    return scratch.data();
  }
  //! Value k of cell (x, y).
  float at(std::int64_t x, std::int64_t y, std::int64_t w, int k) const {
    if (col != nullptr) return (*col)[static_cast<std::size_t>((y * w + x) * 3 + k)];
    return bled->at(x, y, k);
  }
};

//! bleed(picture, mask) for an NRGBA picture at (0, 0).
Bled bledPyramid(const imgx::Image& picture, Mask mask);
//! bledReference(picture, mask) for an NRGBA picture at (0, 0).
Bled bledReferencePyramid(const imgx::Image& picture, const Mask& mask);
//! The mask erosion bledReference bleeds from, when enough of it is left.
inline constexpr std::int64_t kReferenceErosion = 5;
//! The same with `eroded` = filter(mask, kReferenceErosion, false) made
//! beforehand: bledPyramid of the eroded mask when bleedsFromEroded, else
//! of the mask itself.
Bled bledReferencePyramid(const imgx::Image& picture, const Mask& mask, Mask eroded);
//! Whether the erosion leaves enough of the mask (over 100 cells) to bleed
//! from.
bool bleedsFromEroded(const Mask& eroded);

}  // namespace gw::mesh::internal
