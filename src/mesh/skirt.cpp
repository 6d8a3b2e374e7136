// Removing the skirt: a thin sheet that image-to-3D models spread around the
// foot of an object. The band just above the foot (3 % to 13 % of the
// height) outlines the object's footprint on a coarse (X, Z) grid; foot
// vertices in grid cells reachable from the grid's corner without crossing
// that outline are skirt. A hole enclosed by the footprint is not reachable
// and stays.
//
// The grid can be very large when a stray foot vertex lies far away, yet
// only the columns and rows near the band carry any blocked cell. Runs of
// wholly free columns (and rows) are collapsed into a single one: a path
// through such a run can always be shortened to cross a single column, so
// reachability, and hence the result, is unchanged while the grid stays
// about 30 × 30 cells.
#include <algorithm>
#include <cmath>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

struct FootBox {
  double min_x = 0, max_x = 0, min_z = 0, max_z = 0;
  std::size_t count = 0;
  void add(double x, double z) {
    if (count++ == 0) {
      min_x = max_x = x;
      min_z = max_z = z;
      return;
    }
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_z = std::min(min_z, z);
    max_z = std::max(max_z, z);
  }
  double extentX() const { return max_x - min_x; }
  double extentZ() const { return max_z - min_z; }
};

// One grid axis: cells 0..last, with the band's blocked range kept cell for
// cell and the free runs on either side collapsed to one cell each.
struct Axis {
  std::int64_t last = 0;  // highest cell index of the full grid
  std::int64_t lo = 0;    // blocked range [lo, hi] of the full grid
  std::int64_t hi = 0;
  std::int64_t left = 0;  // 1 when a collapsed run precedes lo

  void init(std::int64_t last_cell, std::int64_t band_lo, std::int64_t band_hi) {
    last = last_cell;
    // Saturating: cells are clamped to [0, last], and last may be huge.
    lo = band_lo < 2 ? 0 : band_lo - 2;
    hi = band_hi > last - 2 ? last : band_hi + 2;
    left = lo > 0 ? 1 : 0;
  }
  std::int64_t width() const { return left + (hi - lo + 1) + (hi < last ? 1 : 0); }
  std::int64_t map(std::int64_t i) const {
    if (i < lo) return 0;
    if (i > hi) return left + (hi - lo + 1);
    return left + (i - lo);
  }
};

}  // namespace

std::vector<Face> StripSkirt(std::span<const Vec3> vertices, std::span<const Face> faces) {
  std::vector<Face> out(faces.begin(), faces.end());
  const internal::Box box = internal::bounds(vertices);
  const double height = box.max[1] - box.min[1];
  if (!(height > 0)) return out;

  std::vector<std::uint8_t> used(vertices.size(), 0);
  for (const Face& f : faces) {
    used[static_cast<std::size_t>(f[0])] = used[static_cast<std::size_t>(f[1])] =
        used[static_cast<std::size_t>(f[2])] = 1;
  }

  // Foot slab (lowest 3 %) and the band above it (3 % to 13 %).
  const double slab_top = 0.03 * height;
  const double band_top = 0.13 * height;
  FootBox slab, band;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (!used[i]) continue;
    const double h = vertices[i][1] - box.min[1];
    if (h < slab_top) {
      slab.add(vertices[i][0], vertices[i][2]);
    } else if (h < band_top) {
      band.add(vertices[i][0], vertices[i][2]);
    }
  }
  if (slab.count < 8 || band.count < 8) return out;
  if (band.extentX() <= 0 || band.extentZ() <= 0) return out;
  if (1.4 * (band.extentX() * band.extentZ()) > slab.extentX() * slab.extentZ()) return out;

  // Grid over both boxes grown by three cells.
  const double cell = std::max(band.extentX(), band.extentZ()) / 24;
  const double pad = 3 * cell;
  const double x0 = std::min(slab.min_x, band.min_x) - pad;
  const double z0 = std::min(slab.min_z, band.min_z) - pad;
  const std::int64_t nx = internal::toInt64(std::ceil((std::max(slab.max_x, band.max_x) + pad - x0) / cell));
  const std::int64_t nz = internal::toInt64(std::ceil((std::max(slab.max_z, band.max_z) + pad - z0) / cell));
  const auto cellX = [&](double x) { return std::clamp<std::int64_t>(internal::toInt64((x - x0) / cell), 0, nx); };
  const auto cellZ = [&](double z) { return std::clamp<std::int64_t>(internal::toInt64((z - z0) / cell), 0, nz); };

  // Band cells, first on the full grid's coordinates to find their range.
  std::int64_t band_lo_i = nx, band_hi_i = 0, band_lo_j = nz, band_hi_j = 0;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (!used[i]) continue;
    const double h = vertices[i][1] - box.min[1];
    if (h < slab_top || h >= band_top) continue;
    const std::int64_t ci = cellX(vertices[i][0]);
    const std::int64_t cj = cellZ(vertices[i][2]);
    band_lo_i = std::min(band_lo_i, ci);
    band_hi_i = std::max(band_hi_i, ci);
    band_lo_j = std::min(band_lo_j, cj);
    band_hi_j = std::max(band_hi_j, cj);
  }
  Axis ax, az;
  ax.init(nx, band_lo_i, band_hi_i);
  az.init(nz, band_lo_j, band_hi_j);
  const std::int64_t width = ax.width();
  const std::int64_t depth = az.width();
  const auto index = [&](std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>(ax.map(i) * depth + az.map(j));
  };

  // Blocked cells: a 5 × 5 stamp around every cell holding a band vertex.
  std::vector<std::uint8_t> band_cell(static_cast<std::size_t>(width * depth), 0);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (!used[i]) continue;
    const double h = vertices[i][1] - box.min[1];
    if (h < slab_top || h >= band_top) continue;
    band_cell[index(cellX(vertices[i][0]), cellZ(vertices[i][2]))] = 1;
  }
  std::vector<std::uint8_t> blocked(band_cell.size(), 0);
  for (std::int64_t ci = 0; ci < width; ++ci) {
    for (std::int64_t cj = 0; cj < depth; ++cj) {
      if (!band_cell[static_cast<std::size_t>(ci * depth + cj)]) continue;
      // The blocked range keeps full-grid cells one to one, so a stamp can be
      // laid in compressed coordinates, clipped to the full grid's edges.
      const std::int64_t gi = ci - ax.left + ax.lo;
      const std::int64_t gj = cj - az.left + az.lo;
      for (std::int64_t di = -2; di <= 2; ++di) {
        for (std::int64_t dj = -2; dj <= 2; ++dj) {
          // Inside the full grid, tested without overflowing near its edges.
          if (di < 0 ? gi < -di : gi > nx - di) continue;
          if (dj < 0 ? gj < -dj : gj > nz - dj) continue;
          blocked[index(gi + di, gj + dj)] = 1;
        }
      }
    }
  }

  // Outside: flood fill from cell (0, 0) over free cells, last in first out.
  std::vector<std::uint8_t> outside(band_cell.size(), 0);
  std::vector<std::int64_t> stack;
  if (!blocked[0]) {
    outside[0] = 1;
    stack.push_back(0);
  }
  while (!stack.empty()) {
    const std::int64_t c = stack.back();
    stack.pop_back();
    const std::int64_t ci = c / depth, cj = c % depth;
    const std::int64_t next[4][2] = {{ci + 1, cj}, {ci - 1, cj}, {ci, cj + 1}, {ci, cj - 1}};
    for (const auto& nb : next) {
      if (nb[0] < 0 || nb[0] >= width || nb[1] < 0 || nb[1] >= depth) continue;
      const auto k = static_cast<std::size_t>(nb[0] * depth + nb[1]);
      if (blocked[k] || outside[k]) continue;
      outside[k] = 1;
      stack.push_back(nb[0] * depth + nb[1]);
    }
  }

  // Skirt vertices: used foot vertices in outside cells.
  std::vector<std::uint8_t> skirt(vertices.size(), 0);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (!used[i] || !(vertices[i][1] - box.min[1] < slab_top)) continue;
    skirt[i] = outside[index(cellX(vertices[i][0]), cellZ(vertices[i][2]))];
  }
  std::size_t kept = 0;
  for (const Face& f : out) {
    if (!skirt[static_cast<std::size_t>(f[0])] && !skirt[static_cast<std::size_t>(f[1])] &&
        !skirt[static_cast<std::size_t>(f[2])]) {
      out[kept++] = f;
    }
  }
  out.resize(kept);
  return out;
}

}  // namespace gw::mesh
