// Exposure and white balance levelled between the views of a multi-view
// bake: one colour gain per view from the surface points that two views
// both see well, solved so that all views agree with the reference view,
// and smooth per-vertex corrections that blend the views where the face
// assignment switches from one to another. All colour arithmetic is in
// linear light.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/multiview.h"

namespace gw::mesh {

struct Levelled {
  //! Per view: the rescaled picture colours, or empty when the view keeps
  //! its own.
  std::vector<std::vector<float>> col;
  //! gains[view][welded vertex]: RGB factors in (0, 1] that multiply the
  //! view's (rescaled) picture at that vertex.
  std::vector<std::vector<Vec3>> gains;
};

//! Levels 2 to 30 views (fewer or more: every gain 1, no picture changed).
//! `assignment` has one view per face of the welded mesh, the number of
//! views meaning none; a view whose lists do not match the mesh that was
//! welded sees nothing and keeps its picture. Each view's picture takes its
//! global gain times its largest seam correction; a view that took no face
//! has no correction and takes its global gain alone.
//! The views are worked over `tasks` tasks (0: one per processor); the
//! result does not depend on how many.
Levelled levelViews(std::span<const ImageView> views, std::span<const std::int32_t> assignment,
                    const WeldedMesh& weld, int tasks = 0);

//! The mean of each channel over the (2r + 1)² window around each cell,
//! clipped at the edges (the mean of the cells that remain). `col` holds
//! w × h × 3 values.
std::vector<float> boxBlur(std::span<const float> col, std::int64_t w, std::int64_t h, std::int64_t r);

//! Each value rounded to a byte and replaced by 255 × toSRGB(min(1,
//! toLinear(byte ÷ 255) × g[channel])): a gain in linear light.
std::vector<float> scaleLinear(std::span<const float> col, const std::array<double, 3>& g);

}  // namespace gw::mesh
