// The round trip of a mesh through an image generator: DepthSheet renders
// six orthographic depth views into one sheet that a depth ControlNet can
// follow, Bake projects the painted sheet back onto the mesh (each face from
// the one view that sees it best, the sheet itself as the texture atlas,
// smooth vertex colours where no view sees well), and FrontThumb cuts the
// front view out as a transparent thumbnail. All are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! One view of the sheet: where the camera stands and how much the bake
//! trusts it. View i lies in cell column i mod 3 and row i div 3.
struct SheetViewAngle {
  double yaw;     //!< degrees, around the vertical axis; 0 looks from +Z
  double pitch;   //!< degrees above the horizontal plane
  double weight;  //!< factor of the face-view score in Bake
};
inline constexpr std::array<SheetViewAngle, 6> kSheetViews = {{
    {0, 15, 1},
    {90, 15, 1},
    {180, 15, 1},
    {270, 15, 1},
    {0, 89.9, 0.85},
    {45, 40, 0.9},
}};

//! Camera axes: right r, up u and d pointing from the object to the camera;
//! u = d × r.
struct ViewBasis {
  Vec3 r;
  Vec3 u;
  Vec3 d;
};
ViewBasis viewBasis(double yaw_degrees, double pitch_degrees);

//! Depth buffer of width × height pixels, row-major, −∞ where nothing was
//! drawn; the larger depth is nearer. Each face is sampled barycentrically
//! on a power-of-two lattice fine enough for its longest edge; samples are
//! rounded to pixels and clamped into the buffer. x, y and depth have one
//! entry per vertex; every face index must be below that count.
std::vector<double> zbuffer(std::span<const double> x, std::span<const double> y, std::span<const double> depth,
                            std::span<const Face> faces, std::int64_t width, std::int64_t height);

//! Where every vertex landed in one view.
struct SheetView {
  std::vector<double> px;         //!< pixel column in the whole sheet
  std::vector<double> py;         //!< pixel row in the whole sheet (down)
  std::vector<std::uint8_t> vis;  //!< 1 when the vertex is visible in this view
  Vec3 d{};                       //!< the view direction (object to camera)
};

struct Sheet {
  imgx::Image img;                 //!< 3·cell × 2·cell, grey depth on opaque black
  Mask mask;                       //!< true where the mesh covers the sheet
  std::array<SheetView, 6> views;  //!< in the order of kSheetViews
  std::int64_t cell = 0;           //!< cell size in pixels
};

//! Renders the six depth views, each centred in its cell: nearest surface
//! 255, farthest 51, background black. `positions` must be non-empty, every
//! face index within it, and `cell` at least 1.
Sheet DepthSheet(std::span<const Vec3> positions, std::span<const Face> faces, std::int64_t cell);

//! Projects a painted sheet (any size with the sheet's 3 : 2 proportions,
//! at least 1 × 1) back onto the mesh. The result holds positions, normals,
//! faces, colours, texture coordinates and a JPEG atlas: the painted sheet
//! scaled to at most `budget` pixels wide (at least 1) behind an 8-pixel
//! white strip, where faces that no view sees well point, taking their
//! colour from the vertex colours instead.
Model Bake(std::span<const Vec3> positions, std::span<const Face> faces, const imgx::Image& painted,
           std::int64_t budget, const Sheet& sheet);

//! PNG of 256 × 256: view 0's cell of the painted sheet, transparent where
//! view 0 shows background.
std::string FrontThumb(const imgx::Image& painted, const Sheet& sheet);

}  // namespace gw::mesh
