#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cpu.h"
#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- fixtures ----

// A strip of `faces` triangles (i, i+1, i+2) over fresh vertices on a line
// bent into a zigzag, starting at index `first`; appends to the mesh.
void addStrip(Mesh& m, int faces, double x0) {
  const auto first = static_cast<std::int32_t>(m.vertices.size());
  for (int i = 0; i < faces + 2; ++i) m.vertices.push_back({x0 + i * 0.5, double(i % 2), 0});
  for (int i = 0; i < faces; ++i) m.faces.push_back({first + i, first + i + 1, first + i + 2});
}

// A ring of n vertices at height y and radius r; returns the first index.
std::int32_t addRing(Mesh& m, int n, double y, double r) {
  const auto first = static_cast<std::int32_t>(m.vertices.size());
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    m.vertices.push_back({r * std::cos(a), y, r * std::sin(a)});
  }
  return first;
}

// Quads between two rings of n vertices, as two triangles each.
void joinRings(Mesh& m, std::int32_t lower, std::int32_t upper, int n) {
  for (int i = 0; i < n; ++i) {
    const std::int32_t j = (i + 1) % n;
    m.faces.push_back({lower + i, upper + i, upper + j});
    m.faces.push_back({lower + i, upper + j, lower + j});
  }
}

// A square grid of (cells + 1)² vertices at height y over [-half, half]².
std::int32_t addGrid(Mesh& m, int cells, double half, double y) {
  const auto first = static_cast<std::int32_t>(m.vertices.size());
  for (int i = 0; i <= cells; ++i) {
    for (int j = 0; j <= cells; ++j) {
      m.vertices.push_back({-half + 2 * half * i / cells, y, -half + 2 * half * j / cells});
    }
  }
  for (int i = 0; i < cells; ++i) {
    for (int j = 0; j < cells; ++j) {
      const std::int32_t a = first + i * (cells + 1) + j;
      const std::int32_t b = a + cells + 1;
      m.faces.push_back({a, b, b + 1});
      m.faces.push_back({a, b + 1, a + 1});
    }
  }
  return first;
}

// A tower: rings of 8 vertices of radius 0.5 at the given heights, joined.
void addTower(Mesh& m, const std::vector<double>& heights, int n = 8, double r = 0.5) {
  std::int32_t previous = -1;
  for (double y : heights) {
    const std::int32_t ring = addRing(m, n, y, r);
    if (previous >= 0) joinRings(m, previous, ring, n);
    previous = ring;
  }
}

// The closed unit cube as 12 outward triangles.
Mesh cube() {
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  m.faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
             {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  return m;
}

// ---- plain versions of the kernels, straight from their definitions ----

// Random meshes for comparing a kernel with its plain version: points on a
// small lattice (so that many coincide, exactly or within the welding
// tolerance), some moved onto or beside a rounding boundary, and faces over
// them.
Mesh randomMesh(std::uint64_t seed, int vertex_count, int face_count) {
  std::uint64_t state = seed;
  auto next = [&](std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  Mesh m;
  // Two corners fix the size at 4, so a welding key is the coordinate ×
  // 50,000: points are put on, and next to, the halves between keys.
  m.vertices = {{0, 0, 0}, {4, 4, 4}};
  for (int i = 2; i < vertex_count; ++i) {
    Vec3 v{next(9) / 2.0, next(9) / 2.0, next(9) / 2.0};
    const int a = static_cast<int>(next(3));
    if (next(3) == 0 && v[a] < 4) {  // staying inside the corners keeps the size
      v[a] = (std::floor(v[a] * 50000) + 0.5) / 50000;
      if (next(3) == 0) v[a] = std::nextafter(v[a], next(2) ? 10.0 : -10.0);
    }
    m.vertices.push_back(v);
  }
  for (int i = 0; i < face_count; ++i) {
    m.faces.push_back({static_cast<std::int32_t>(next(vertex_count)), static_cast<std::int32_t>(next(vertex_count)),
                       static_cast<std::int32_t>(next(vertex_count))});
  }
  return m;
}

// Nearest whole number, halves away from zero. Not std::round, which on
// MinGW rounds the largest doubles below a half up.
double halfAway(double v) {
  const double whole = std::trunc(v);
  const double frac = v - whole;
  return frac >= 0.5 ? whole + 1 : frac <= -0.5 ? whole - 1 : whole;
}

Mesh plainWeld(std::span<const Vec3> vertices, std::span<const Face> faces) {
  const internal::Box box = internal::bounds(vertices);
  const double size = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2], 1e-9});
  std::map<std::array<std::int64_t, 3>, std::int32_t> ids;
  Mesh out;
  std::vector<std::int32_t> remap;
  for (const Vec3& v : vertices) {
    std::array<std::int64_t, 3> key;
    for (int a = 0; a < 3; ++a) key[a] = internal::toInt64(halfAway(v[a] / size * 200000));
    const auto [it, added] = ids.emplace(key, static_cast<std::int32_t>(out.vertices.size()));
    if (added) out.vertices.push_back(v);
    remap.push_back(it->second);
  }
  std::vector<Face> rewritten;
  for (const Face& f : faces) rewritten.push_back({remap[f[0]], remap[f[1]], remap[f[2]]});
  out.faces = CleanFaces(rewritten);
  return out;
}

Mesh plainDecimate(std::span<const Vec3> vertices, std::span<const Face> faces, std::int64_t target) {
  if (target >= static_cast<std::int64_t>(faces.size())) return {{vertices.begin(), vertices.end()}, {faces.begin(), faces.end()}};
  const internal::Box box = internal::bounds(vertices);
  double size = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
  if (!(size > 0)) size = 1;
  std::vector<std::int32_t> cluster;
  std::vector<Face> kept;
  for (int d = 256; d >= 16; d = static_cast<int>(d * 0.8)) {
    std::map<std::int64_t, std::int32_t> ids;
    cluster.clear();
    for (const Vec3& v : vertices) {
      std::int64_t c[3];
      for (int a = 0; a < 3; ++a) {
        // Outside the box (not a number) clamps to the grid.
        const double x = (v[a] - box.min[a]) / size * (d - 0.000001);
        c[a] = !(x >= 0) ? 0 : !(x < d) ? d - 1 : static_cast<std::int64_t>(std::floor(x));
      }
      const std::int64_t key = (c[0] * d + c[1]) * d + c[2];
      cluster.push_back(ids.emplace(key, static_cast<std::int32_t>(ids.size())).first->second);
    }
    std::vector<Face> rewritten;
    for (const Face& f : faces) rewritten.push_back({cluster[f[0]], cluster[f[1]], cluster[f[2]]});
    kept = CleanFaces(rewritten);
    if (static_cast<std::int64_t>(kept.size()) <= target) break;
  }
  const std::size_t clusters = cluster.empty() ? 0 : static_cast<std::size_t>(*std::max_element(cluster.begin(), cluster.end())) + 1;
  std::vector<Vec3> sums(clusters, Vec3{0, 0, 0});
  std::vector<double> counts(clusters, 0);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    sums[cluster[i]] = Add(sums[cluster[i]], vertices[i]);
    counts[cluster[i]] += 1;
  }
  for (std::size_t c = 0; c < clusters; ++c) sums[c] = {sums[c][0] / counts[c], sums[c][1] / counts[c], sums[c][2] / counts[c]};
  return internal::compact(sums, kept);
}

// Equal to the bit, so that NaN coordinates compare too.
::testing::AssertionResult sameMesh(const Mesh& got, const Mesh& want) {
  if (got.faces != want.faces) return ::testing::AssertionFailure() << "faces differ";
  if (got.vertices.size() != want.vertices.size()) {
    return ::testing::AssertionFailure() << got.vertices.size() << " vertices, want " << want.vertices.size();
  }
  for (std::size_t i = 0; i < got.vertices.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      if (std::bit_cast<std::uint64_t>(got.vertices[i][a]) != std::bit_cast<std::uint64_t>(want.vertices[i][a])) {
        return ::testing::AssertionFailure() << "vertex " << i << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- bounds and union-find ----

TEST(Bounds, CoversEveryVertex) {
  const internal::Box box = internal::bounds(std::vector<Vec3>{{1, -2, 3}, {-1, 5, 0}, {0, 0, 9}});
  EXPECT_EQ(box.min, (Vec3{-1, -2, 0}));
  EXPECT_EQ(box.max, (Vec3{1, 5, 9}));
  const double inf = std::numeric_limits<double>::infinity();
  const internal::Box empty = internal::bounds({});
  EXPECT_EQ(empty.min, (Vec3{inf, inf, inf}));
  EXPECT_EQ(empty.max, (Vec3{-inf, -inf, -inf}));
}

TEST(UnionFind, SmallerIndexStaysRoot) {
  internal::unionFind uf(8);
  uf.unite(5, 7);
  uf.unite(7, 6);
  uf.unite(6, 2);
  uf.unite(3, 4);
  for (std::int32_t v : {2, 5, 6, 7}) EXPECT_EQ(uf.find(v), 2) << v;
  EXPECT_EQ(uf.find(4), 3);
  EXPECT_EQ(uf.find(0), 0);
  uf.unite(4, 7);
  for (std::int32_t v : {2, 3, 4, 5, 6, 7}) EXPECT_EQ(uf.find(v), 2) << v;
}

// ---- CleanFaces ----

TEST(CleanFaces, DropsDegenerateAndRepeatedTriangles) {
  const struct {
    const char* name;
    std::vector<Face> in;
    std::vector<Face> out;
  } cases[] = {
      {"degenerate", {{3, 3, 7}, {1, 2, 2}, {4, 5, 4}, {1, 2, 3}}, {{1, 2, 3}}},
      {"rotation repeats", {{1, 2, 3}, {3, 1, 2}}, {{1, 2, 3}}},
      {"reversed winding repeats", {{3, 2, 1}, {1, 2, 3}}, {{3, 2, 1}}},
      {"order kept", {{5, 6, 7}, {0, 1, 2}, {7, 6, 5}, {2, 3, 4}, {1, 0, 2}}, {{5, 6, 7}, {0, 1, 2}, {2, 3, 4}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanFaces(c.in), c.out);
  }
}

TEST(CleanFaces, ScalesToManyDistinctTriangles) {
  std::vector<Face> faces;
  for (std::int32_t i = 0; i < 100000; ++i) faces.push_back({i, i + 1, i + 2});
  for (std::int32_t i = 0; i < 100000; i += 2) faces.push_back({i + 2, i, i + 1});
  const std::vector<Face> out = CleanFaces(faces);
  EXPECT_EQ(out, std::vector<Face>(faces.begin(), faces.begin() + 100000));
}

TEST(CleanFaces, MatchesAPlainSetOnRandomFaces) {
  // Random faces over few vertices repeat often; a large fan exercises the
  // path for many faces sharing their smallest index.
  std::uint64_t state = 12345;
  auto next = [&](std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int32_t>((state >> 33) % bound);
  };
  for (const std::uint32_t vertex_count : {4u, 12u, 60u, 3000u}) {
    SCOPED_TRACE(vertex_count);
    std::vector<Face> faces;
    for (int i = 0; i < 20000; ++i) faces.push_back({next(vertex_count), next(vertex_count), next(vertex_count)});
    for (std::int32_t i = 1; i < 200; ++i) faces.push_back({0, i % 50 + 1, (i * 7) % 50 + 1});
    std::set<std::array<std::int32_t, 3>> seen;
    std::vector<Face> expected;
    for (const Face& f : faces) {
      if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) continue;
      Face key = f;
      std::sort(key.begin(), key.end());
      if (seen.insert(key).second) expected.push_back(f);
    }
    EXPECT_EQ(CleanFaces(faces), expected);
  }
}

TEST(TriangleSet, GrowsFromASmallGuess) {
  internal::TriangleSet set;
  set.reset(1);
  for (std::uint32_t i = 0; i < 10000; ++i) EXPECT_TRUE(set.insert(i, i + 1, i + 7)) << i;
  for (std::uint32_t i = 0; i < 10000; ++i) EXPECT_FALSE(set.insert(i, i + 1, i + 7)) << i;
  EXPECT_TRUE(set.insert(0, 1, 2));
  set.reset(4);
  EXPECT_TRUE(set.insert(0, 1, 7));
}

// ---- KeepMainParts ----

TEST(KeepMainParts, KeepsPartsAboveTheThreshold) {
  const struct {
    const char* name;
    std::vector<int> parts;  // face counts, in order
    std::vector<int> kept;   // face counts of the kept parts
  } cases[] = {
      {"2 % of 1000 is 20", {1000, 20, 19}, {1000, 20}},
      {"floor of 8 over 2 % of 100", {100, 8, 7, 2}, {100, 8}},
      {"largest below 8 goes too", {7, 3}, {}},
      {"small part first", {9, 400}, {9, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m;
    for (std::size_t p = 0; p < c.parts.size(); ++p) addStrip(m, c.parts[p], 1000.0 * p);
    const Mesh out = KeepMainParts(m.vertices, m.faces, 0.02);
    int expected_faces = 0;
    int expected_vertices = 0;
    for (int k : c.kept) {
      expected_faces += k;
      expected_vertices += k + 2;  // a strip of k faces uses k + 2 vertices
    }
    EXPECT_EQ(static_cast<int>(out.faces.size()), expected_faces);
    EXPECT_EQ(static_cast<int>(out.vertices.size()), expected_vertices);
  }
}

TEST(KeepMainParts, RenumbersInOrderOfFirstUse) {
  // Vertex 0 and 5 are used by no face; the face order decides the numbers.
  Mesh m;
  m.vertices = {{9, 9, 9}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {8, 8, 8}};
  for (int i = 0; i < 4; ++i) {
    m.faces.push_back({4, 2, 3});
    m.faces.push_back({3, 2, 1});
  }
  const Mesh out = KeepMainParts(m.vertices, m.faces, 0.02);
  EXPECT_THAT(out.vertices, ElementsAre(Vec3{1, 1, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 0}));
  ASSERT_EQ(out.faces.size(), 8u);
  EXPECT_EQ(out.faces[0], (Face{0, 1, 2}));
  EXPECT_EQ(out.faces[1], (Face{2, 1, 3}));
}

TEST(KeepMainParts, ReturnsInputWithoutFaces) {
  const std::vector<Vec3> vertices = {{1, 2, 3}, {4, 5, 6}};
  const Mesh out = KeepMainParts(vertices, {}, 0.02);
  EXPECT_EQ(out.vertices, vertices);
  EXPECT_THAT(out.faces, IsEmpty());
}

// ---- StripPlates ----

// A tower of radius 0.5 from y = 0.1 to 1 (80 vertices) standing on a grid
// plate at y = 0 that is `half` × 2 wide.
Mesh towerOnPlate(int rings, int plate_cells, double half) {
  Mesh m;
  std::vector<double> heights;
  for (int i = 0; i < rings; ++i) heights.push_back(0.1 + 0.9 * i / std::max(1, rings - 1));
  addTower(m, heights);
  addGrid(m, plate_cells, half, 0);
  return m;
}

TEST(StripPlates, CutsTheOverhangingRimOfAGroundSlab) {
  // Plate 4 units wide under a tower 1 unit wide: the rim goes, the part of
  // the plate within the tower's footprint plus 3 % stays.
  const Mesh m = towerOnPlate(10, 40, 2);
  const std::vector<Face> out = StripPlates(m.vertices, m.faces);
  ASSERT_LT(out.size(), m.faces.size());
  const std::size_t tower_faces = 9 * 16;
  std::size_t plate_faces = 0;
  for (const Face& f : out) {
    for (std::int32_t v : f) {
      const Vec3& p = m.vertices[static_cast<std::size_t>(v)];
      if (p[1] != 0) continue;
      // far box: x, z in [-0.5, 0.5] (ring points at ±0.5 on both axes)
      EXPECT_LE(std::fabs(p[0]), 0.53 + 1e-12);
      EXPECT_LE(std::fabs(p[2]), 0.53 + 1e-12);
    }
    if (m.vertices[static_cast<std::size_t>(f[0])][1] == 0) ++plate_faces;
  }
  // The grid has 0.1-wide cells: x, z in [-0.5, 0.5] keeps 10 × 10 cells.
  EXPECT_EQ(plate_faces, 2u * 10 * 10);
  EXPECT_EQ(out.size(), tower_faces + plate_faces);
  // The tower is untouched, in order.
  EXPECT_TRUE(std::equal(m.faces.begin(), m.faces.begin() + tower_faces, out.begin()));
}

TEST(StripPlates, LeavesMeshesWithoutAPlateAlone) {
  const struct {
    const char* name;
    Mesh mesh;
  } cases[] = {
      {"fewer than 50 vertices off the plane", towerOnPlate(6, 40, 2)},             // 48 far
      {"fewer than 5 % near the side", towerOnPlate(10, 1, 2)},                     // 4 of 84
      {"plate not 1.6 times the footprint", towerOnPlate(10, 10, 0.6)},             // 1.44 vs 1
      {"no faces at all", Mesh{towerOnPlate(10, 40, 2).vertices, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripPlates(c.mesh.vertices, c.mesh.faces), c.mesh.faces);
  }
}

// ---- StripSkirt ----

// A column of radius 0.5 and height 1 made of 64-vertex rings; its foot ring
// at y = 0 is the edge of a flat skirt reaching radius `skirt`, and a small
// disc (a hole in the foot) sits inside the column at y = 0.
Mesh columnWithSkirt(double skirt) {
  Mesh m;
  addTower(m, {0, 0.05, 0.1, 0.2, 0.5, 1}, 64, 0.5);
  std::int32_t previous = 0;  // the foot ring
  for (double r : {1.0, 1.5, skirt}) {
    const std::int32_t ring = addRing(m, 64, 0, r);
    joinRings(m, previous, ring, 64);
    previous = ring;
  }
  const std::int32_t hole = addRing(m, 16, 0, 0.2);
  const std::int32_t centre = static_cast<std::int32_t>(m.vertices.size());
  m.vertices.push_back({0, 0, 0});
  for (int i = 0; i < 16; ++i) m.faces.push_back({centre, hole + i, hole + (i + 1) % 16});
  return m;
}

TEST(StripSkirt, RemovesTheSkirtAndKeepsEnclosedHoles) {
  const Mesh m = columnWithSkirt(2);
  const std::vector<Face> out = StripSkirt(m.vertices, m.faces);
  const std::size_t column_faces = 5 * 128;
  // Skirt rings of radius ≥ 1 lie outside the band's outline: their faces
  // (3 ring gaps × 128) go; the column and the inner disc stay, in order.
  std::vector<Face> expected(m.faces.begin(), m.faces.begin() + column_faces);
  expected.insert(expected.end(), m.faces.end() - 16, m.faces.end());
  EXPECT_EQ(out, expected);
}

TEST(StripSkirt, LeavesMeshesWithoutASkirtAlone) {
  Mesh flat = columnWithSkirt(2);
  for (Vec3& v : flat.vertices) v[1] = 0;
  Mesh sparse_foot;  // 4 used foot vertices only
  addTower(sparse_foot, {0, 0.05, 0.1, 1}, 4, 0.5);
  Mesh narrow_foot;  // the foot is no wider than the band
  addTower(narrow_foot, {0, 0.05, 0.1, 1}, 64, 0.5);
  Mesh unused_foot = narrow_foot;  // foot vertices that no face uses do not count
  for (int i = 0; i < 20; ++i) unused_foot.vertices.push_back({5.0 + i, 0, 5.0});
  const struct {
    const char* name;
    Mesh mesh;
  } cases[] = {
      {"no height", flat},
      {"fewer than 8 foot vertices", sparse_foot},
      {"foot not 1.4 times the band", narrow_foot},
      {"unused foot vertices", unused_foot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripSkirt(c.mesh.vertices, c.mesh.faces), c.mesh.faces);
  }
}

TEST(StripSkirt, FarAwayFootVertexKeepsTheResult) {
  // One skirt triangle very far out makes the full grid enormous; the result
  // must still be computed, and the far triangle is skirt.
  Mesh m = columnWithSkirt(2);
  const std::vector<Face> near_result = StripSkirt(m.vertices, m.faces);
  const auto first = static_cast<std::int32_t>(m.vertices.size());
  m.vertices.push_back({1e7, 0, 1e7});
  m.vertices.push_back({1e7 + 1, 0, 1e7});
  m.vertices.push_back({1e7, 0, 1e7 + 1});
  m.faces.push_back({first, first + 1, first + 2});
  EXPECT_EQ(StripSkirt(m.vertices, m.faces), near_result);
}

// ---- Decimate ----

TEST(Decimate, ReturnsInputWhenWithinTarget) {
  const Mesh m = cube();
  for (std::int64_t target : {12, 13, 1000}) {
    const Mesh out = Decimate(m.vertices, m.faces, target);
    EXPECT_EQ(out.vertices, m.vertices);
    EXPECT_EQ(out.faces, m.faces);
  }
}

TEST(Decimate, ClustersToMeansAndCompacts) {
  // Vertex 4 shares vertex 0's cell from the first pass (256 cells): the
  // two faces become one, vertex 3 is unused and dropped.
  const std::vector<Vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.001, 0, 0}};
  const std::vector<Face> faces = {{0, 1, 2}, {4, 1, 2}};
  const Mesh out = Decimate(vertices, faces, 1);
  EXPECT_THAT(out.vertices, ElementsAre(Vec3{0.0005, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}));
  EXPECT_THAT(out.faces, ElementsAre(Face{0, 1, 2}));
}

TEST(Decimate, ShrinksTheGridDownTo16Cells) {
  // 0.055 of the size apart: separate cells down to 20 cells, one cell at 16.
  // A target of 0 is never reached, so the 16-cell result comes back.
  const std::vector<Vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.055, 0, 0}};
  const std::vector<Face> faces = {{0, 1, 2}, {3, 1, 2}};
  const Mesh at_0 = Decimate(vertices, faces, 0);
  EXPECT_THAT(at_0.vertices, ElementsAre(Vec3{0.0275, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}));
  EXPECT_THAT(at_0.faces, ElementsAre(Face{0, 1, 2}));
  // With a target of 1 it stops at the same pass.
  const Mesh at_1 = Decimate(vertices, faces, 1);
  EXPECT_EQ(at_1.vertices, at_0.vertices);
  EXPECT_EQ(at_1.faces, at_0.faces);
}

TEST(Decimate, StopsWhenAPassCollapsesEverything) {
  // A tiny triangle in one cell of the first grid: nothing is left after one
  // pass, which already meets a target of 0.
  const std::vector<Vec3> vertices = {{0, 0, 0}, {1e-4, 0, 0}, {0, 1e-4, 0}, {1, 1, 1}};
  const Mesh out = Decimate(vertices, std::vector<Face>{{0, 1, 2}}, 0);
  EXPECT_THAT(out.vertices, IsEmpty());
  EXPECT_THAT(out.faces, IsEmpty());
}

TEST(Decimate, ReachesTheBudgetOnADenseMesh) {
  Mesh m;
  std::vector<double> heights;
  for (int i = 0; i <= 100; ++i) heights.push_back(i / 100.0);
  addTower(m, heights, 200, 0.5);  // 40,000 faces
  // 1 is out of reach: the 16-cell result comes back, above the target.
  for (std::int64_t target : {10000, 3000, 1}) {
    SCOPED_TRACE(target);
    const Mesh out = Decimate(m.vertices, m.faces, target);
    if (target > 1) {
      EXPECT_LE(static_cast<std::int64_t>(out.faces.size()), target);
    }
    EXPECT_GT(out.faces.size(), 1u);
    EXPECT_EQ(CleanFaces(out.faces), out.faces);
    std::vector<bool> used(out.vertices.size());
    for (const Face& f : out.faces) {
      for (std::int32_t v : f) used[static_cast<std::size_t>(v)] = true;
    }
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }));
  }
}

TEST(Decimate, MatchesThePlainDefinition) {
  // Targets that stop at the first grid, a later one, none (the 16-cell
  // result) and below zero; a coordinate that is not a number clamps to the
  // grid's first cell. Repeated calls on one thread reuse its scratch. The
  // baseline kernels are held to the same on a processor with wider ones.
  for (const bool baseline : {false, true}) {
    std::optional<cpu::BaselineOnly> only;
    if (baseline) only.emplace();
    for (std::uint64_t seed : {1, 2, 3}) {
      Mesh m = randomMesh(seed, 3001, 6007);
      if (seed == 3) m.vertices[17][1] = std::numeric_limits<double>::quiet_NaN();
      for (std::int64_t target : {6006, 4000, 500, 0, -1}) {
        SCOPED_TRACE(::testing::Message() << "baseline " << baseline << " seed " << seed << " target " << target);
        EXPECT_TRUE(sameMesh(Decimate(m.vertices, m.faces, target), plainDecimate(m.vertices, m.faces, target)));
      }
    }
  }
}

// ---- VertexNormals, orientOutward, normalize ----

TEST(VertexNormals, WeighsFacesByArea) {
  const std::vector<Vec3> vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}, {1, 0, 0}, {5, 5, 5}};
  // Face A: normal (0, 0, 4); face B: (0, 0, 1) × (1, 0, 0) = (0, 1, 0).
  const std::vector<Face> faces = {{0, 1, 2}, {0, 3, 4}};
  const std::vector<Vec3> normals = VertexNormals(vertices, faces);
  const double s = std::sqrt(17.0);
  EXPECT_EQ(normals[0], (Vec3{0, 1 / s, 4 / s}));
  EXPECT_EQ(normals[1], (Vec3{0, 0, 1}));
  EXPECT_EQ(normals[3], (Vec3{0, 1, 0}));
  EXPECT_EQ(normals[5], (Vec3{0, 0, 0}));  // used by no face
}

TEST(OrientOutward, FlipsInsideOutMeshesOnly) {
  Mesh outward = cube();
  std::vector<Face> faces = outward.faces;
  internal::orientOutward(outward.vertices, faces);
  EXPECT_EQ(faces, outward.faces);

  std::vector<Face> inward = outward.faces;
  for (Face& f : inward) std::swap(f[0], f[1]);
  internal::orientOutward(outward.vertices, inward);
  for (std::size_t i = 0; i < inward.size(); ++i) {
    const Face& f = outward.faces[i];
    EXPECT_EQ(inward[i], (Face{f[1], f[2], f[0]})) << i;  // (b, a, c) becomes (b, c, a)
  }
}

TEST(Normalize, StandsOnTheFloorWithUnitWidth) {
  std::vector<Vec3> vertices = {{2, 1, 0}, {4, 7, 1}, {3, 4, 0.5}};
  internal::normalize(vertices);
  EXPECT_THAT(vertices, ElementsAre(Vec3{-0.5, 0, -0.25}, Vec3{0.5, 3, 0.25}, Vec3{0, 1.5, 0}));
  std::vector<Vec3> point = {{3, 3, 3}};
  internal::normalize(point);
  EXPECT_THAT(point, ElementsAre(Vec3{0, 0, 0}));
}

// ---- Weld ----

TEST(Weld, MergesByRoundedKeys) {
  // Size 1: keys are coordinates × 200,000, rounded.
  const std::vector<Vec3> vertices = {
      {0, 0, 0},           // 0
      {1, 1, 1},           // 1: sets the size
      {0.1, 0.2, 0},       // 2
      {0.1 + 1e-7, 0.2, 0},  // 3 -> 2 (same key)
      {1, 1, 1},           // 4 -> 1, used by no face
      {2.4e-6, 0, 0},      // 5: key 0.48 -> 0 -> vertex 0
      {2.6e-6, 0, 0},      // 6: key 0.52 -> 1, closer to 5 than 5 is to 0 yet apart
      {0.5, 0.5, 0.5},     // 7: unused, kept
  };
  const std::vector<Face> faces = {{0, 1, 2}, {5, 1, 3}, {6, 1, 2}};
  const Mesh out = Weld(vertices, faces);
  EXPECT_THAT(out.vertices, ElementsAre(Vec3{0, 0, 0}, Vec3{1, 1, 1}, Vec3{0.1, 0.2, 0}, Vec3{2.6e-6, 0, 0},
                                        Vec3{0.5, 0.5, 0.5}));
  // (5, 1, 3) becomes (0, 1, 2), a repeat of the first face.
  EXPECT_THAT(out.faces, ElementsAre(Face{0, 1, 2}, Face{3, 1, 2}));
}

TEST(Weld, MatchesThePlainDefinition) {
  // Larger and smaller meshes in turn (the thread's table is reused, never
  // cleared), a mesh far from the origin, and coordinates that are not finite
  // (their keys fall outside the box's, which takes the general path).
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    Mesh m = randomMesh(seed, seed % 2 ? 5000 : 300, seed % 2 ? 8000 : 500);
    if (seed == 4) {
      for (Vec3& v : m.vertices) v = {v[0] + 1e7, v[1] - 3e9, v[2]};
    }
    if (seed == 5) m.vertices[3][2] = std::numeric_limits<double>::quiet_NaN();
    if (seed == 6) m.vertices[5][0] = std::numeric_limits<double>::infinity();
    SCOPED_TRACE(seed);
    EXPECT_TRUE(sameMesh(Weld(m.vertices, m.faces), plainWeld(m.vertices, m.faces)));
  }
}

TEST(Weld, RoundsHalvesAwayFromZero) {
  // Size 2 (from -1 to 1): key = x / 2 × 200,000; ±2.5e-5 give ±2.5 -> ±3.
  const std::vector<Vec3> vertices = {{-1, 0, 0}, {1, 0, 0}, {2.5e-5, 0, 0}, {3e-5, 0, 0}, {-2.5e-5, 0, 0},
                                      {-3e-5, 0, 0}};
  const Mesh out = Weld(vertices, {});
  EXPECT_THAT(out.vertices, ElementsAre(Vec3{-1, 0, 0}, Vec3{1, 0, 0}, Vec3{2.5e-5, 0, 0}, Vec3{-2.5e-5, 0, 0}));
}

}  // namespace
}  // namespace gw::mesh
