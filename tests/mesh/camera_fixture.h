// Meshes seen through a known camera, for the fitting, orientation and
// baking tests: the generated figurine, its silhouette drawn as a mask, and
// a picture of it coloured by a function of the surface point.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/camera.h"
#include "mesh/internal/geom.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"
#include "meshgen.h"

namespace gw::mesh::testing {

//! The figurine of about `faces` faces, normalised (larger horizontal extent
//! 1, standing on Y = 0): what the fitting works on.
inline Mesh Figurine(std::int64_t faces) {
  Model model = meshgen::FigurineModel(faces);
  Mesh m{std::move(model.positions), std::move(model.faces)};
  internal::normalize(m.vertices);
  return m;
}

//! The centre of the mesh's box, where fitted cameras look.
inline Vec3 Centre(const Mesh& m) {
  const internal::Box box = internal::bounds(m.vertices);
  return {(box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2, (box.min[2] + box.max[2]) / 2};
}

//! A camera looking at the mesh from (yaw, pitch) at distance d, placed so
//! that the mesh's projected box fills [x0, x1) × [y0, y1) of the picture
//! (as far as the aspect range allows).
inline Camera Placed(const Mesh& m, double yaw, double pitch, double d, std::array<double, 4> box) {
  Camera c;
  c.r = viewMatrix(yaw, pitch);
  c.c = Centre(m);
  c.d = d;
  c.yaw = yaw;
  c.pitch = pitch;
  silTarget t;
  t.k = 1;
  t.box = box;
  return boxFit(m.vertices, c, t);
}

//! The mesh's silhouette under the camera as a w × h mask, drawn the way the
//! fitting draws it, at full resolution.
inline Mask SilhouetteMask(const Mesh& m, const Camera& camera, std::int64_t w, std::int64_t h) {
  silTarget t;
  t.w = w;
  t.h = h;
  t.k = 1;
  Mask out = NewMask(w, h);
  silRaster(m.vertices, m.faces, out.b, camera, t);
  return out;
}

struct Shot {
  imgx::Image picture;  //!< the surface's colours over `background`
  Mask mask;            //!< the pixels the mesh covers
};

//! The mesh under the camera with a depth test: each pixel whose centre a
//! face covers takes colour(point) of the nearest such surface point
//! ({r, g, b} bytes); the rest is `background`. A plain scanline renderer,
//! independent of the code under test apart from Camera::Project.
template <class Colour>
Shot Render(const Mesh& m, const Camera& camera, int w, int h, Colour colour,
            std::array<std::uint8_t, 3> background = {255, 255, 255}) {
  Shot shot;
  shot.picture = imgx::Image::New(w, h);
  shot.mask = NewMask(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = shot.picture.Row(y) + 4 * x;
      p[0] = background[0];
      p[1] = background[1];
      p[2] = background[2];
      p[3] = 255;
    }
  }
  std::vector<double> depth(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                            -std::numeric_limits<double>::infinity());
  std::vector<Camera::Point> at(m.vertices.size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = camera.Project(m.vertices[i]);
  for (const Face& f : m.faces) {
    const Camera::Point& a = at[static_cast<std::size_t>(f[0])];
    const Camera::Point& b = at[static_cast<std::size_t>(f[1])];
    const Camera::Point& c = at[static_cast<std::size_t>(f[2])];
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (std::abs(area) < 1e-12) continue;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
    const int x1 = std::min(w - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
    const int y1 = std::min(h - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        const double cx = px + 0.5, cy = py + 0.5;
        const double wa = ((b.x - cx) * (c.y - cy) - (c.x - cx) * (b.y - cy)) / area;
        const double wb = ((c.x - cx) * (a.y - cy) - (a.x - cx) * (c.y - cy)) / area;
        const double wc = 1 - wa - wb;
        if (wa < -1e-9 || wb < -1e-9 || wc < -1e-9) continue;
        const double z = wa * a.depth + wb * b.depth + wc * c.depth;
        double& slot = depth[static_cast<std::size_t>(py) * w + px];
        if (z <= slot) continue;
        slot = z;
        Vec3 point{};
        for (int k = 0; k < 3; ++k) {
          point[k] = wa * m.vertices[static_cast<std::size_t>(f[0])][k] +
                     wb * m.vertices[static_cast<std::size_t>(f[1])][k] +
                     wc * m.vertices[static_cast<std::size_t>(f[2])][k];
        }
        const std::array<std::uint8_t, 3> rgb = colour(point);
        std::uint8_t* p = shot.picture.Row(py) + 4 * px;
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
        shot.mask.b[static_cast<std::size_t>(py) * w + px] = 1;
      }
    }
  }
  return shot;
}

//! Smooth bands of colour along each axis, never dark and never near-white,
//! so that a misplaced texture shows as a colour difference.
inline std::array<std::uint8_t, 3> Bands(const Vec3& p) {
  const auto band = [](double v) {
    return static_cast<std::uint8_t>(40 + std::lround(170 * (0.5 + 0.5 * std::sin(v))));
  };
  return {band(9 * p[0] + 1), band(6 * p[1] + 2), band(9 * p[2] + 3)};
}

//! Share of cells set in both masks among those set in either.
inline double MaskIoU(const Mask& a, const Mask& b) {
  std::int64_t both = 0, either = 0;
  for (std::size_t i = 0; i < std::min(a.b.size(), b.b.size()); ++i) {
    both += a.b[i] && b.b[i];
    either += a.b[i] || b.b[i];
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 0;
}

}  // namespace gw::mesh::testing
