// Object masks: which cells of a picture belong to the subject. Masks come
// from the alpha channel, from a white or uniform background flooded in from
// the picture's border, and are cleaned with morphology, region selection and
// shadow removal; PrepareReference turns a picture and its mask into the
// square inputs of the 3D work.
//
// A Mask is a value: every operation returns a new one. Cell (x, y) of a
// w-wide mask is b[y × w + x]; the colour of a cell is the red, green and
// blue bytes of the pixel at the same place. Pictures and masks passed
// together must have the same size (functions given mismatched sizes return
// the zero Mask, or fail, and never read outside either).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "imgx/imgx.h"

namespace gw::mesh {

//! A binary picture. The zero Mask (0 × 0) stands for "no mask".
struct Mask {
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::vector<std::uint8_t> b;  //!< w × h cells, row-major; 1 marks the subject, 0 the rest

  bool Empty() const { return w <= 0 || h <= 0; }
  bool at(std::int64_t x, std::int64_t y) const { return b[static_cast<std::size_t>(y * w + x)] != 0; }
};

//! An all-false mask of w × h cells (0 × 0 when a side is not positive).
Mask NewMask(std::int64_t w, std::int64_t h);

//! Number of true cells.
std::int64_t count(const Mask& mask);

//! count ÷ max(1, cells).
double Share(const Mask& mask);

//! Inclusive box of the true cells; (w, h, −1, −1) when there is none.
struct MaskBox {
  std::int64_t min_x = 0;
  std::int64_t min_y = 0;
  std::int64_t max_x = -1;
  std::int64_t max_y = -1;
  friend bool operator==(const MaskBox&, const MaskBox&) = default;
};
MaskBox BBox(const Mask& mask);

//! Separable morphology by a (2r + 1) square, r = size ÷ 2: dilation when
//! `value` is true, erosion when false. The window is clipped at the edges
//! (never padded), so erosion near the border only looks inside.
Mask filter(const Mask& mask, std::int64_t size, bool value);

//! Nearest-cell resampling: target (x, y) reads source
//! (min(w − 1, w·x ÷ w'), min(h − 1, h·y ÷ h')). An empty source gives an
//! all-false mask of the new size.
Mask resizeNearest(const Mask& mask, std::int64_t w, std::int64_t h);

//! The mask as a picture: opaque white for true cells, opaque black for false.
imgx::Image Gray(const Mask& mask);
inline imgx::Image gray(const Mask& mask) { return Gray(mask); }

//! The cells reached from the picture's border through cells that pass
//! `passable(cell index)`: one byte per cell, 1 when reached. Seeds are the
//! border cells every max(1, min(w, h) ÷ 64) steps (top and bottom rows, then
//! left and right columns); the fill is depth first on an explicit stack, so
//! a picture-sized region never exhausts the call stack.
template <class Passable>
std::vector<std::uint8_t> floodBorders(std::int64_t w, std::int64_t h, Passable&& passable);

//! Only the large 4-connected regions of true cells: a cell stays when its
//! region holds at least (largest region's cells) × share cells.
Mask keepMain(const Mask& mask, double share);

//! Cells whose alpha is above 127, and whether the alpha channel means
//! anything: more than 2 % of the pixels have an alpha below 250.
std::pair<Mask, bool> AlphaMask(const imgx::Image& image);

//! The subject on a white or near-white background: the border fill over
//! near-white cells (all bytes ≥ 255 − tolerance, spread ≤ 18), grown for at
//! most 400 rounds into light unsaturated neighbours (halos, soft shadows),
//! inverted and closed by a 3 × 3 square.
Mask ObjectMask(const imgx::Image& image, int tolerance);

//! The subject on any uniform background, worked out at most 512 × 512 and
//! scaled back to the picture's size. False (with the zero Mask) when fewer
//! than 70 % of the border samples match the median border colour.
std::pair<Mask, bool> UniformBgMask(const imgx::Image& image, int tolerance);

//! The mask without near-white cells (lo ≥ 225 and spread ≤ 20), eroded by a
//! window of 2·max(2, max(w, h) ÷ 100) + 1.
Mask softMask(const imgx::Image& image, const Mask& mask);

//! The mask without the grey, not dark, unsaturated regions (lo ≥ 90, spread
//! ≤ 14) that connect to the background: cast shadows on the floor.
Mask withoutShadow(const imgx::Image& image, const Mask& mask);

//! The square inputs of the 3D work, each canvas × canvas.
struct Reference {
  imgx::Image composite;  //!< the subject over opaque white
  imgx::Image cutout;     //!< the subject with its coverage as alpha, on transparent black
  Mask mask;              //!< coverage above one half
};

//! The subject cropped to its box, scaled so that its larger side is 70 % of
//! the canvas and centred on it. Fails with "aucun objet trouvé dans
//! l'image" when the mask is empty or its box covers less than 0.2 % of the
//! picture (and when the sizes do not match or the canvas is not positive).
Result<Reference> PrepareReference(const imgx::Image& image, const Mask& mask, std::int64_t canvas);

// ---- implementation of the template ----

template <class Passable>
std::vector<std::uint8_t> floodBorders(std::int64_t w, std::int64_t h, Passable&& passable) {
  if (w <= 0 || h <= 0) return {};
  std::vector<std::uint8_t> reached(static_cast<std::size_t>(w * h), 0);
  // Cells go on the stack as (x, y) so that popping never divides; 32-bit
  // halves keep the stack small (a side never reaches 2^32 cells in memory).
  if (w > INT32_MAX || h > INT32_MAX) return reached;
  struct Cell {
    std::int32_t x;
    std::int32_t y;
  };
  std::vector<Cell> stack;
  stack.reserve(static_cast<std::size_t>(2 * (w + h)));
  const auto visit = [&](std::int64_t x, std::int64_t y) {
    const std::int64_t i = y * w + x;
    if (reached[static_cast<std::size_t>(i)] == 0 && passable(i)) {
      reached[static_cast<std::size_t>(i)] = 1;
      stack.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
    }
  };
  const std::int64_t step = std::max<std::int64_t>(1, std::min(w, h) / 64);
  for (std::int64_t x = 0; x < w; x += step) {
    visit(x, 0);
    visit(x, h - 1);
  }
  for (std::int64_t y = 0; y < h; y += step) {
    visit(0, y);
    visit(w - 1, y);
  }
  while (!stack.empty()) {
    const Cell c = stack.back();
    stack.pop_back();
    const std::int64_t x = c.x, y = c.y;
    if (x + 1 < w) visit(x + 1, y);
    if (x > 0) visit(x - 1, y);
    if (y + 1 < h) visit(x, y + 1);
    if (y > 0) visit(x, y - 1);
  }
  return reached;
}

}  // namespace gw::mesh
