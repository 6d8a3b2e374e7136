#include "meshgen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "imgx/imgx.h"

namespace gw::meshgen {
namespace {

using mesh::Face;
using mesh::Vec3;

constexpr int kSegments = 960;   // around the sphere
constexpr int kRings = 480;      // from pole to pole
constexpr int kSlabCells = 120;  // per side of the slab
constexpr int kFragments = 272;

// splitmix64: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  double next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

std::int32_t vertexCount(const mesh::Model& m) { return static_cast<std::int32_t>(m.positions.size()); }

void addSphere(mesh::Model& m, Random& rnd) {
  auto radius = [&](const Vec3& d) {
    const double waves = 0.04 * std::sin(5 * d[0]) * std::sin(4 * d[1] + 1) * std::sin(3 * d[2] + 2);
    return 1 + waves + 0.002 * (rnd.next() - 0.5);
  };
  const std::int32_t top = vertexCount(m);
  m.positions.push_back({0, radius({0, 1, 0}), 0});
  for (int ring = 1; ring < kRings; ++ring) {
    const double polar = std::numbers::pi * ring / kRings;
    for (int seg = 0; seg < kSegments; ++seg) {
      const double azimuth = 2 * std::numbers::pi * seg / kSegments;
      const Vec3 d = {std::sin(polar) * std::cos(azimuth), std::cos(polar), std::sin(polar) * std::sin(azimuth)};
      m.positions.push_back(mesh::Scale(d, radius(d)));
    }
  }
  const std::int32_t bottom = vertexCount(m);
  m.positions.push_back({0, -radius({0, -1, 0}), 0});
  auto at = [&](int ring, int seg) { return top + 1 + (ring - 1) * kSegments + seg % kSegments; };
  for (int seg = 0; seg < kSegments; ++seg) m.faces.push_back({top, at(1, seg + 1), at(1, seg)});
  for (int ring = 1; ring < kRings - 1; ++ring) {
    for (int seg = 0; seg < kSegments; ++seg) {
      m.faces.push_back({at(ring, seg), at(ring, seg + 1), at(ring + 1, seg + 1)});
      m.faces.push_back({at(ring, seg), at(ring + 1, seg + 1), at(ring + 1, seg)});
    }
  }
  for (int seg = 0; seg < kSegments; ++seg) m.faces.push_back({bottom, at(kRings - 1, seg), at(kRings - 1, seg + 1)});
}

// A thin box of cells × cells quads a side: two gridded plates from −half
// to half in X and Z, joined by side strips.
void addSlabBox(mesh::Model& m, double half, double top_y, double bottom_y, int cells) {
  const int n = cells + 1;
  auto grid = [&](double y) {
    const std::int32_t first = vertexCount(m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        m.positions.push_back({-half + 2 * half * i / cells, y, -half + 2 * half * j / cells});
      }
    }
    return first;
  };
  const std::int32_t top = grid(top_y);
  const std::int32_t bottom = grid(bottom_y);
  for (int i = 0; i < cells; ++i) {
    for (int j = 0; j < cells; ++j) {
      const std::int32_t a = i * n + j, b = a + n;
      m.faces.push_back({top + a, top + a + 1, top + b + 1});
      m.faces.push_back({top + a, top + b + 1, top + b});
      m.faces.push_back({bottom + a, bottom + b + 1, bottom + a + 1});
      m.faces.push_back({bottom + a, bottom + b, bottom + b + 1});
    }
  }
  // Sides: walk the border of the grid and join top to bottom.
  auto border = [&](int k) -> std::int32_t {
    const int side = k / cells, step = k % cells;
    switch (side) {
      case 0: return step * n;                     // j = 0, i rising
      case 1: return cells * n + step;             // i = last, j rising
      case 2: return (cells - step) * n + cells;   // j = last, i falling
      default: return cells - step;                // i = 0, j falling
    }
  };
  for (int k = 0; k < 4 * cells; ++k) {
    const std::int32_t a = border(k), b = border((k + 1) % (4 * cells));
    m.faces.push_back({top + a, bottom + a, bottom + b});
    m.faces.push_back({top + a, bottom + b, top + b});
  }
}

// A thin box under the sphere.
void addSlab(mesh::Model& m) { addSlabBox(m, 2.5, -1.02, -1.06, kSlabCells); }

// A unit icosahedron (20 faces), or split once with shared edge midpoints
// pushed onto the sphere (42 vertices, 80 faces).
mesh::Mesh icosphere(bool split) {
  const double t = (1 + std::sqrt(5.0)) / 2;
  const std::vector<Vec3> ico = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                 {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  const std::vector<Face> ico_faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  if (!split) {
    mesh::Mesh out{ico, ico_faces};
    for (Vec3& v : out.vertices) v = mesh::Scale(v, 1 / mesh::Len(v));
    return out;
  }
  std::vector<Vec3> verts = ico;
  std::vector<Face> faces;
  std::vector<std::array<std::int32_t, 3>> edges;  // (a, b, midpoint), a < b
  auto midpoint = [&](std::int32_t a, std::int32_t b) {
    if (a > b) std::swap(a, b);
    for (const auto& e : edges) {
      if (e[0] == a && e[1] == b) return e[2];
    }
    const auto id = static_cast<std::int32_t>(verts.size());
    const Vec3 sum = mesh::Add(verts[static_cast<std::size_t>(a)], verts[static_cast<std::size_t>(b)]);
    verts.push_back(mesh::Scale(sum, 0.5));
    edges.push_back({a, b, id});
    return id;
  };
  for (const Face& f : ico_faces) {
    const std::int32_t ab = midpoint(f[0], f[1]), bc = midpoint(f[1], f[2]), ca = midpoint(f[2], f[0]);
    faces.insert(faces.end(), {{f[0], ab, ca}, {f[1], bc, ab}, {f[2], ca, bc}, {ab, bc, ca}});
  }
  for (Vec3& v : verts) v = mesh::Scale(v, 1 / mesh::Len(v));
  return {std::move(verts), std::move(faces)};
}

// Small floating pieces: icosahedra split once (80 faces), scattered in a
// shell around the sphere.
void addFragments(mesh::Model& m, Random& rnd) {
  const mesh::Mesh piece = icosphere(true);
  const std::vector<Vec3>& verts = piece.vertices;
  const std::vector<Face>& faces = piece.faces;
  for (int k = 0; k < kFragments; ++k) {
    const double polar = std::acos(2 * rnd.next() - 1), azimuth = 2 * std::numbers::pi * rnd.next();
    const double distance = 1.2 + 0.6 * rnd.next(), size = 0.01 + 0.03 * rnd.next();
    const Vec3 centre = {distance * std::sin(polar) * std::cos(azimuth), distance * std::cos(polar),
                         distance * std::sin(polar) * std::sin(azimuth)};
    const std::int32_t first = vertexCount(m);
    for (const Vec3& v : verts) m.positions.push_back(mesh::Add(centre, mesh::Scale(v, size)));
    for (const Face& f : faces) m.faces.push_back({first + f[0], first + f[1], first + f[2]});
  }
}

// A surface of revolution around the axis through `base` along `axis`
// (Y or, for the arms, tilted), from `from` to `to` along it, radius
// profile(s) for s in [0, 1], closed by a vertex at each end: segments ×
// (rings − 1) quads and two fans. Elliptic sections scale x and z.
template <class Profile>
void addRevolved(mesh::Model& m, const Vec3& base, double height, double sx, double sz, int segments, int rings,
                 Profile profile) {
  const std::int32_t bottom = vertexCount(m);
  m.positions.push_back(base);
  for (int ring = 1; ring < rings; ++ring) {
    const double s = static_cast<double>(ring) / rings;
    const double r = profile(s);
    for (int seg = 0; seg < segments; ++seg) {
      const double az = 2 * std::numbers::pi * seg / segments;
      m.positions.push_back({base[0] + sx * r * std::cos(az), base[1] + height * s, base[2] - sz * r * std::sin(az)});
    }
  }
  const std::int32_t top = vertexCount(m);
  m.positions.push_back({base[0], base[1] + height, base[2]});
  auto at = [&](int ring, int seg) { return bottom + 1 + (ring - 1) * segments + seg % segments; };
  for (int seg = 0; seg < segments; ++seg) m.faces.push_back({bottom, at(1, seg + 1), at(1, seg)});
  for (int ring = 1; ring < rings - 1; ++ring) {
    for (int seg = 0; seg < segments; ++seg) {
      m.faces.push_back({at(ring, seg), at(ring, seg + 1), at(ring + 1, seg + 1)});
      m.faces.push_back({at(ring, seg), at(ring + 1, seg + 1), at(ring + 1, seg)});
    }
  }
  for (int seg = 0; seg < segments; ++seg) m.faces.push_back({top, at(rings - 1, seg), at(rings - 1, seg + 1)});
}

// An ellipsoid of radii (rx, ry, rz) centred at c, of about `faces` faces.
void addEllipsoid(mesh::Model& m, const Vec3& c, double rx, double ry, double rz, std::int64_t faces) {
  const int segments = std::max(8, static_cast<int>(std::lround(std::sqrt(static_cast<double>(faces)))));
  const int rings = std::max(4, segments / 2 + 1);
  addRevolved(m, {c[0], c[1] - ry, c[2]}, 2 * ry, rx, rz, segments, rings,
              [](double s) { return std::sqrt(std::max(0.0, 1 - (2 * s - 1) * (2 * s - 1))); });
}


// A thin flat ring lying on Y = 0 from radius r0 to r1, drooping towards its
// rim: an upper and a lower sheet of `segments` × `rings` quads joined at
// both edges, so the ring is closed and one part.
void addSkirt(mesh::Model& m, double r0, double r1, double thickness, int segments, int rings) {
  const std::int32_t first = vertexCount(m);
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (int ring = 0; ring <= rings; ++ring) {
      const double t = static_cast<double>(ring) / rings;
      const double r = r0 + (r1 - r0) * t;
      const double y = sheet == 0 ? thickness * (1 - 0.5 * t) : 0.0;
      for (int seg = 0; seg < segments; ++seg) {
        const double az = 2 * std::numbers::pi * seg / segments;
        m.positions.push_back({r * std::cos(az), y, -r * std::sin(az)});
      }
    }
  }
  auto at = [&](int sheet, int ring, int seg) {
    return first + (sheet * (rings + 1) + ring) * segments + seg % segments;
  };
  for (int ring = 0; ring < rings; ++ring) {
    for (int seg = 0; seg < segments; ++seg) {
      m.faces.push_back({at(0, ring, seg), at(0, ring, seg + 1), at(0, ring + 1, seg + 1)});
      m.faces.push_back({at(0, ring, seg), at(0, ring + 1, seg + 1), at(0, ring + 1, seg)});
      m.faces.push_back({at(1, ring, seg), at(1, ring + 1, seg + 1), at(1, ring, seg + 1)});
      m.faces.push_back({at(1, ring, seg), at(1, ring + 1, seg), at(1, ring + 1, seg + 1)});
    }
  }
  for (int seg = 0; seg < segments; ++seg) {
    for (const int ring : {0, rings}) {
      m.faces.push_back({at(0, ring, seg), at(1, ring, seg), at(1, ring, seg + 1)});
      m.faces.push_back({at(0, ring, seg), at(1, ring, seg + 1), at(0, ring, seg + 1)});
    }
  }
}

// Pieces floating close around the figurine, within its footprint so that
// they never widen the object's box.
void addNearFragments(mesh::Model& m, Random& rnd, int count, bool split) {
  const mesh::Mesh piece = icosphere(split);
  for (int k = 0; k < count; ++k) {
    const double azimuth = 2 * std::numbers::pi * rnd.next(), distance = 0.5 + 0.08 * rnd.next();
    const Vec3 centre = {distance * std::cos(azimuth), 0.3 + 1.7 * rnd.next(), distance * std::sin(azimuth)};
    const double size = 0.015 + 0.02 * rnd.next();
    const std::int32_t first = vertexCount(m);
    for (const Vec3& v : piece.vertices) m.positions.push_back(mesh::Add(centre, mesh::Scale(v, size)));
    for (const Face& f : piece.faces) m.faces.push_back({first + f[0], first + f[1], first + f[2]});
  }
}

// Colour bands for a texture, never dark and never white.
std::uint8_t band(double v) { return static_cast<std::uint8_t>(40 + std::lround(170 * (0.5 + 0.5 * std::sin(v)))); }

std::vector<std::uint8_t> jpegOf(int side, bool metallic_roughness) {
  imgx::Image img = imgx::Image::New(side, side);
  for (int y = 0; y < side; ++y) {
    std::uint8_t* row = img.Row(y);
    const double fy = static_cast<double>(y) / side;
    for (int x = 0; x < side; ++x) {
      const double fx = static_cast<double>(x) / side;
      std::uint8_t* p = row + 4 * x;
      if (metallic_roughness) {
        p[0] = 255;                    // occlusion, unused
        p[1] = band(13 * fx + 5 * fy);  // roughness
        p[2] = fx < 0.5 ? 0 : 220;      // metallic
      } else {
        p[0] = band(23 * fx + 1);
        p[1] = band(17 * fy + 2);
        p[2] = band(11 * (fx + fy) + 3);
      }
      p[3] = 255;
    }
  }
  const std::string jpeg = imgx::EncodeJPEG(img, 90);
  return {jpeg.begin(), jpeg.end()};
}

void turnAll(std::vector<Vec3>& positions, const mesh::Mat3& turn) {
  for (Vec3& p : positions) p = mesh::Apply(turn, p);
}
}  // namespace

mesh::Model FigurineModel(std::int64_t faces) {
  mesh::Model m;
  m.name = "figurine";
  const auto share = [faces](double part) { return std::max<std::int64_t>(64, std::llround(faces * part)); };
  // Pedestal: a flat cylinder with bevelled rims (a profile that is wide
  // almost to its ends).
  {
    const std::int64_t budget = share(0.12);
    const int segments = std::max(12, static_cast<int>(std::lround(std::sqrt(budget * 4.0))));
    const int rings = std::max(4, static_cast<int>(budget / (2 * segments)) + 1);
    addRevolved(m, {0, 0, 0}, 0.16, 1, 1, segments, rings,
                [](double s) { return 0.62 * std::min(1.0, std::min(s, 1 - s) * 12 + 0.55); });
  }
  addEllipsoid(m, {-0.14, 0.42, 0}, 0.11, 0.28, 0.12, share(0.08));   // legs
  addEllipsoid(m, {0.14, 0.42, 0}, 0.11, 0.28, 0.12, share(0.08));
  addEllipsoid(m, {0, 0.92, 0}, 0.33, 0.4, 0.24, share(0.24));        // body
  addEllipsoid(m, {-0.42, 0.95, 0.06}, 0.09, 0.3, 0.09, share(0.07));  // arms
  addEllipsoid(m, {0.42, 0.95, 0.06}, 0.09, 0.3, 0.09, share(0.07));
  addEllipsoid(m, {0, 0.98, -0.27}, 0.22, 0.26, 0.1, share(0.07));    // backpack
  addEllipsoid(m, {0, 1.52, 0}, 0.22, 0.24, 0.22, share(0.16));       // head
  addEllipsoid(m, {0, 1.5, 0.22}, 0.05, 0.05, 0.07, share(0.02));     // nose
  {
    // Hat: a cone over a brim.
    const std::int64_t budget = share(0.09);
    const int segments = std::max(12, static_cast<int>(std::lround(std::sqrt(budget * 2.0))));
    const int rings = std::max(4, static_cast<int>(budget / (2 * segments)) + 1);
    addRevolved(m, {0, 1.68, 0}, 0.4, 1, 1, segments, rings,
                [](double s) { return s < 0.08 ? 0.3 : 0.2 * (1 - s) / 0.92 + 0.005; });
  }
  m.normals = mesh::VertexNormals(m.positions, m.faces);
  m.colors.assign(m.positions.size(), Vec3{0.8, 0.8, 0.8});
  return m;
}

mesh::Model BenchmarkModel() {
  mesh::Model m;
  m.name = "banc d'essai";
  Random rnd{20240601};
  addSphere(m, rnd);
  addSlab(m);
  addFragments(m, rnd);
  m.normals = mesh::VertexNormals(m.positions, m.faces);
  m.colors.reserve(m.positions.size());
  for (const Vec3& n : m.normals) m.colors.push_back({0.5 + 0.5 * n[0], 0.5 + 0.5 * n[1], 0.5 + 0.5 * n[2]});
  return m;
}

mesh::Model RawShapeModel(std::int64_t faces, const mesh::Mat3& turn) {
  mesh::Model m = FigurineModel(faces * 4 / 5);
  m.name = "forme brute";
  const std::size_t figurine_faces = m.faces.size();
  Random rnd{20261215};
  // Ground slab: about 6 % of the faces, 4 units wide under a figurine 1.24
  // wide, so that its rim overhangs and what lies under the foot is small.
  const int cells = std::max(6, static_cast<int>(std::sqrt(0.015 * static_cast<double>(faces))));
  addSlabBox(m, 2, -0.005, -0.025, cells);
  // Skirt around the pedestal's foot: about 1.5 % of the faces.
  {
    const double budget = 0.015 * static_cast<double>(faces);
    const int segments = std::max(16, static_cast<int>(1.4 * std::sqrt(budget)));
    const int rings = std::max(1, static_cast<int>(budget / (4 * segments)) - 1);
    addSkirt(m, 0.58, 0.95, 0.008, segments, rings);
  }
  // Fragments: about 2 % of the faces, each well under 2 % of the largest
  // part so that none survives the clean-up.
  const bool split = faces >= 40000;
  const int fragment_faces = split ? 80 : 20;
  addNearFragments(m, rnd, std::max(3, static_cast<int>(0.02 * static_cast<double>(faces)) / fragment_faces), split);

  // Litter scattered through the face list: degenerate triangles (1 %) and
  // repeats of earlier figurine faces, some with their corners rotated, for
  // the rest of the budget.
  const auto clean_count = static_cast<std::int64_t>(m.faces.size());
  const std::int64_t degenerate = faces / 100;
  const std::int64_t litter = std::max<std::int64_t>(degenerate, faces - clean_count);
  std::vector<Face> out;
  out.reserve(static_cast<std::size_t>(clean_count + litter));
  std::int64_t placed = 0;
  for (std::int64_t i = 0; i < clean_count; ++i) {
    out.push_back(m.faces[static_cast<std::size_t>(i)]);
    // Litter item k goes after face trunc(k × clean_count ÷ litter).
    while (placed < litter && placed * clean_count / litter <= i) {
      const Face& f = m.faces[static_cast<std::size_t>(rnd.next() * static_cast<double>(
                                                           std::min<std::size_t>(figurine_faces, i + 1)))];
      if ((placed + 1) * degenerate / litter > placed * degenerate / litter) {
        out.push_back({f[0], f[0], f[1]});
      } else if (placed % 3 == 0) {
        out.push_back({f[1], f[2], f[0]});
      } else {
        out.push_back(f);
      }
      ++placed;
    }
  }
  m.faces = std::move(out);
  turnAll(m.positions, turn);
  m.normals = mesh::VertexNormals(m.positions, m.faces);
  m.colors.assign(m.positions.size(), Vec3{0, 0, 0});
  return m;
}

mesh::Model TexturedModel(std::int64_t faces, int side, bool metallic_roughness, const mesh::Mat3& turn) {
  const mesh::Model figurine = FigurineModel(faces);
  mesh::Model m;
  m.name = "figurine texturée";
  // Two charts, front (z ≥ 0 at the face's centre) and back; a vertex used
  // by both is doubled.
  Vec3 lo = figurine.positions[0], hi = lo;
  for (const Vec3& p : figurine.positions) {
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  std::vector<std::int32_t> copy[2];
  copy[0].assign(figurine.positions.size(), -1);
  copy[1].assign(figurine.positions.size(), -1);
  m.faces.reserve(figurine.faces.size());
  for (const Face& f : figurine.faces) {
    const double z = figurine.positions[static_cast<std::size_t>(f[0])][2] +
                     figurine.positions[static_cast<std::size_t>(f[1])][2] +
                     figurine.positions[static_cast<std::size_t>(f[2])][2];
    const int chart = z >= 0 ? 0 : 1;
    Face g;
    for (std::size_t k = 0; k < 3; ++k) {
      std::int32_t& to = copy[chart][static_cast<std::size_t>(f[k])];
      if (to < 0) {
        to = vertexCount(m);
        const Vec3& p = figurine.positions[static_cast<std::size_t>(f[k])];
        m.positions.push_back(p);
        const double u = 0.5 * chart + 0.01 + 0.48 * (p[0] - lo[0]) / (hi[0] - lo[0]);
        const double v = 0.01 + 0.98 * (hi[1] - p[1]) / (hi[1] - lo[1]);
        m.uv.push_back({static_cast<float>(u), static_cast<float>(v)});
      }
      g[k] = to;
    }
    m.faces.push_back(g);
  }
  turnAll(m.positions, turn);
  m.normals = mesh::VertexNormals(m.positions, m.faces);
  m.colors.assign(m.positions.size(), Vec3{1, 1, 1});
  m.texture = jpegOf(side, false);
  if (metallic_roughness) m.mr_texture = jpegOf(side, true);
  return m;
}

}  // namespace gw::meshgen
