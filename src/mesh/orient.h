// Which way a generated mesh faces: cheap orthographic silhouettes of the
// mesh, turned by each quarter turn about the vertical axis, compared with
// the subject's mask after stretching both to a small square. Much coarser
// than the camera search: no perspective, position or scale, no task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! A mask's subject stretched onto a square.
struct SilhouetteTarget {
  std::vector<std::uint8_t> cells;  //!< size × size, row-major, 1 for the subject
  double aspect = 0;                //!< the subject box's width ÷ its height
};

//! The mask's box of true cells cut out of its grey picture and resampled to
//! size × size (box filter, the proportions ignored); a cell is true when its
//! red byte is above 90. Nothing for a mask without true cells or a size
//! below 1.
std::optional<SilhouetteTarget> silhouetteTarget(const Mask& mask, std::int64_t size);

//! How well the rotated vertices' silhouette matches the target, in [0, 1]:
//! the vertices' x and y stretched onto an N × N square (N = trunc(√cells),
//! up on the top row), one cell marked per vertex, dilated by a 3 × 3 square,
//! compared by intersection over union, and scaled by 0.5 + 0.5 × the
//! agreement of the two boxes' aspects (smaller ÷ larger). 0 without
//! vertices or cells, or for an aspect that is not positive.
double silhouetteScore(std::span<const Vec3> vertices, std::span<const std::uint8_t> target, double aspect,
                       const Mat3& rotation);

//! j quarter turns about the vertical axis: rows (c, 0, s), (0, 1, 0),
//! (−s, 0, c) with c = cos(j·90°) and s = sin(j·90°), exactly 0 or ±1.
Mat3 quarterTurn(int j);

//! Which of the four turns' scores to take: the highest (the earliest on
//! ties), unless it beats no turn (score 0) by less than 0.05.
int pickTurn(const std::array<double, 4>& scores);

struct Orientation {
  Mat3 rotation;
  double score = 0;
};

//! The quarter turn about the vertical axis that makes the mesh's silhouette
//! match the mask (64 × 64 square, at most 60000 vertices sampled), with its
//! score; no turn unless a turn is clearly better. The identity and 0 for a
//! mask without true cells or a mesh without vertices.
Orientation FindOrientation(std::span<const Vec3> vertices, const Mask& mask);

}  // namespace gw::mesh
