// The levelling without its rescaled pictures: the multi-view bake reads a
// view's picture at a few vertices and once as atlas bytes, so it applies
// each view's picture gain through scaleLinear's table as it reads, instead
// of holding a rescaled copy of every picture.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh/internal/bleed.h"
#include "mesh/mesh.h"
#include "mesh/multiview.h"

namespace gw::mesh::internal {

//! scaleLinear's table: entry [channel][byte].
using LinearTable = std::array<std::array<float, 256>, 3>;
LinearTable linearTable(const std::array<double, 3>& g);

//! The byte scaleLinear looks up for a value: rounded half away from zero
//! and clamped to 0..255 (NaN gives 0). Also the byte the atlas writes for
//! an unscaled value.
std::uint8_t byteIndex(float value);

struct LevelGains {
  //! Per view: 1 when its picture is rescaled by `picture_gain`, as
  //! levelViews' `col` would be.
  std::vector<std::uint8_t> rescaled;
  std::vector<std::array<double, 3>> picture_gain;
  //! As levelViews' `gains`.
  std::vector<std::vector<Vec3>> gains;
};

//! levelViews with the pictures' gains in place of the rescaled pictures.
//! The views are worked over `tasks` tasks (taskCount); the result does not
//! depend on how many.
//! `pictures` has one per view: the colours that view's `col` would hold.
LevelGains levelGains(std::span<const ImageView> views, std::span<const ViewPicture> pictures,
                      std::span<const std::int32_t> assignment, const WeldedMesh& weld, int tasks);

//! boxBlur(col, w, h, r) at the given cells (y × w + x each) only, three
//! values per cell in the order given; the same sums in the same order, so
//! the same values. `col` must hold w × h × 3 values, w and h above 0.
std::vector<float> blurAt(std::span<const float> col, std::int64_t w, std::int64_t h, std::int64_t r,
                          std::span<const std::int64_t> cells);

}  // namespace gw::mesh::internal
