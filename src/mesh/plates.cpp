// Removing ground plates: image-to-3D models often stand the object on a
// thin slab, or put one behind it. For each end of each axis, the vertices
// close to that end's plane form a plate when they spread over a much larger
// area than the rest of the object; only the rim that overhangs the rest's
// footprint (plus a small margin) is cut, so the part under the object stays.
#include <cmath>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

struct Rect {
  double min_u = 0, max_u = 0, min_v = 0, max_v = 0;
  bool empty = true;
  void add(double u, double v) {
    if (empty) {
      min_u = max_u = u;
      min_v = max_v = v;
      empty = false;
      return;
    }
    if (u < min_u) min_u = u;
    if (u > max_u) max_u = u;
    if (v < min_v) min_v = v;
    if (v > max_v) max_v = v;
  }
  double extentU() const { return max_u - min_u; }
  double extentV() const { return max_v - min_v; }
};

// Marks the plate vertices of one side, or returns false when the side has
// no plate.
bool findPlate(std::span<const Vec3> vertices, int k, double plane, double extent, std::vector<std::uint8_t>& near,
               std::vector<std::uint8_t>& plate) {
  const int u = (k + 1) % 3;
  const int v = (k + 2) % 3;
  const std::size_t n = vertices.size();

  // Near the plane: within 3 % of the axis extent.
  const double reach = 0.03 * extent;
  std::size_t near_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    near[i] = std::fabs(vertices[i][k] - plane) < reach;
    near_count += near[i];
  }
  if (static_cast<double>(near_count) < 0.05 * static_cast<double>(n) || n - near_count < 50) return false;

  // The plate must cover at least 1.6 times the footprint of the rest.
  Rect near_rect, far_rect;
  for (std::size_t i = 0; i < n; ++i) {
    (near[i] ? near_rect : far_rect).add(vertices[i][u], vertices[i][v]);
  }
  const double near_area = near_rect.extentU() * near_rect.extentV();
  const double far_area = far_rect.extentU() * far_rect.extentV();
  if (1.6 * far_area > near_area) return false;

  // Plate vertices: near ones outside the rest's footprint grown by 3 %.
  const double margin_u = 0.03 * far_rect.extentU();
  const double margin_v = 0.03 * far_rect.extentV();
  const double lo_u = far_rect.min_u - margin_u, hi_u = far_rect.max_u + margin_u;
  const double lo_v = far_rect.min_v - margin_v, hi_v = far_rect.max_v + margin_v;
  for (std::size_t i = 0; i < n; ++i) {
    const double pu = vertices[i][u];
    const double pv = vertices[i][v];
    plate[i] = near[i] && (pu < lo_u || pu > hi_u || pv < lo_v || pv > hi_v);
  }
  return true;
}

}  // namespace

std::vector<Face> StripPlates(std::span<const Vec3> vertices, std::span<const Face> faces) {
  std::vector<Face> out(faces.begin(), faces.end());
  const internal::Box box = internal::bounds(vertices);
  std::vector<std::uint8_t> near(vertices.size());
  std::vector<std::uint8_t> plate(vertices.size());
  for (int k = 0; k < 3; ++k) {
    const double extent = box.max[k] - box.min[k];
    if (!(extent > 0)) continue;
    for (const double plane : {box.min[k], box.max[k]}) {
      if (!findPlate(vertices, k, plane, extent, near, plate)) continue;
      std::size_t kept = 0;
      for (const Face& f : out) {
        if (!plate[static_cast<std::size_t>(f[0])] && !plate[static_cast<std::size_t>(f[1])] &&
            !plate[static_cast<std::size_t>(f[2])]) {
          out[kept++] = f;
        }
      }
      out.resize(kept);
    }
  }
  return out;
}

}  // namespace gw::mesh
