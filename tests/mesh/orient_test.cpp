#include "mesh/orient.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "picture_fixture.h"

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;

const Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The surface of the box [lo, hi] as a grid of n × n quads per side, so
// that its vertices cover its silhouette densely, as a scanned or generated
// mesh's do.
void addBox(Mesh& m, const Vec3& lo, const Vec3& hi, int n) {
  for (int axis = 0; axis < 3; ++axis) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    for (const double side : {lo[axis], hi[axis]}) {
      const auto first = static_cast<std::int32_t>(m.vertices.size());
      for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
          Vec3 p{};
          p[axis] = side;
          p[u] = lo[u] + (hi[u] - lo[u]) * i / n;
          p[v] = lo[v] + (hi[v] - lo[v]) * j / n;
          m.vertices.push_back(p);
        }
      }
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const std::int32_t a = first + i * (n + 1) + j;
          m.faces.push_back({a, a + n + 1, a + n + 2});
          m.faces.push_back({a, a + n + 2, a + 1});
        }
      }
    }
  }
}

// A figure whose four quarter-turn silhouettes all differ: a body, an arm
// out to +X and a long nose out to +Z.
Mesh lopsided() {
  Mesh m;
  addBox(m, {-0.5, 0, -0.2}, {0.5, 2, 0.2}, 24);
  addBox(m, {0.5, 1.2, -0.1}, {1.1, 1.5, 0.1}, 12);
  addBox(m, {-0.3, 1.6, 0.2}, {0, 1.8, 0.9}, 12);
  return m;
}

Mesh turned(const Mesh& m, const Mat3& r) {
  Mesh out = m;
  for (Vec3& v : out.vertices) v = Apply(r, v);
  return out;
}

// The transpose, which undoes a rotation.
Mat3 inverse(const Mat3& r) {
  Mat3 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = r[j][i];
  return t;
}

// The mesh seen from the front (+Z), orthographic, as the subject's mask:
// 300 pixels high, as wide as its proportions say, 40 pixels of margin.
Mask frontMask(const Mesh& m) {
  const internal::Box box = internal::bounds(m.vertices);
  const double wide = std::round(300 * (box.max[0] - box.min[0]) / (box.max[1] - box.min[1]));
  return SilhouetteMask(m, Placed(m, 0, 0, 0, {40, 40, 40 + wide, 340}), static_cast<std::int64_t>(wide) + 80, 380);
}

TEST(SilhouetteTarget, StretchesTheSubjectsBoxOntoTheSquare) {
  // An L: a 40 × 10 bar over a 10 × 30 leg, in a 100 × 80 mask.
  Mask l = Rect(100, 80, 20, 30, 60, 40);
  for (std::int64_t y = 40; y < 70; ++y)
    for (std::int64_t x = 20; x < 30; ++x) l.b[static_cast<std::size_t>(y * 100 + x)] = 1;
  const std::optional<SilhouetteTarget> t = silhouetteTarget(l, 8);
  ASSERT_TRUE(t.has_value());
  EXPECT_DOUBLE_EQ(t->aspect, 1.0);  // 40 × 40 box
  Mask got = NewMask(8, 8);
  got.b = t->cells;
  EXPECT_EQ(Rows(got), "########\n########\n##......\n##......\n##......\n##......\n##......\n##......\n");

  // Cells of partial cover count from a red byte above 90: a 3-cell-wide
  // box on 2 cells gives cells 1.5 wide, half covered at the edge.
  const std::optional<SilhouetteTarget> bar = silhouetteTarget(Rect(10, 10, 2, 4, 8, 6), 4);
  ASSERT_TRUE(bar.has_value());
  EXPECT_DOUBLE_EQ(bar->aspect, 3.0);
  EXPECT_EQ(bar->cells, std::vector<std::uint8_t>(16, 1));

  EXPECT_FALSE(silhouetteTarget(NewMask(10, 10), 64).has_value());
  EXPECT_FALSE(silhouetteTarget(Mask{}, 64).has_value());
  EXPECT_FALSE(silhouetteTarget(Rect(10, 10, 0, 0, 10, 10), 0).has_value());
}

TEST(SilhouetteScore, ComparesStretchedPointRasters) {
  // A single vertex: ranges of 1e-9, its raster one dilated cell at the
  // bottom-left corner.
  std::vector<std::uint8_t> corner(16, 0);
  corner[8] = corner[9] = corner[12] = corner[13] = 1;
  const std::vector<Vec3> one = {{3, 4, 5}};
  EXPECT_DOUBLE_EQ(silhouetteScore(one, corner, 1, kIdentity), 1);
  EXPECT_DOUBLE_EQ(silhouetteScore(one, corner, 4, kIdentity), (0.5 * 0.25 + 0.5) * 1);

  // All equal vertices behave as one; no vertex scores 0.
  EXPECT_DOUBLE_EQ(silhouetteScore(std::vector<Vec3>(5, Vec3{1, 1, 1}), corner, 1, kIdentity), 1);
  EXPECT_EQ(silhouetteScore({}, corner, 1, kIdentity), 0);
  EXPECT_EQ(silhouetteScore(one, {}, 1, kIdentity), 0);
  EXPECT_EQ(silhouetteScore(one, corner, 0, kIdentity), 0);
  EXPECT_EQ(silhouetteScore(one, corner, std::nan(""), kIdentity), 0);

  // Huge coordinates neither crash nor give NaN.
  const std::vector<Vec3> huge = {{-1e308, -1e308, 0}, {1e308, 1e308, 0}, {0, 0, 0}};
  const double s = silhouetteScore(huge, std::vector<std::uint8_t>(16, 1), 1, kIdentity);
  EXPECT_GE(s, 0);
  EXPECT_LE(s, 1);
}

TEST(SilhouetteScore, ProportionsTellAStretchedShapeApart) {
  // A box twice as wide as it is deep and tall: front and side are both
  // rectangles that fill the square, told apart only by their proportions.
  Mesh slab;
  addBox(slab, {-1, 0, -0.5}, {1, 1, 0.5}, 80);
  const std::optional<SilhouetteTarget> t = silhouetteTarget(frontMask(slab), 64);
  ASSERT_TRUE(t.has_value());
  const double front = silhouetteScore(slab.vertices, t->cells, t->aspect, quarterTurn(0));
  const double side = silhouetteScore(slab.vertices, t->cells, t->aspect, quarterTurn(1));
  EXPECT_GT(front, 0.9);
  EXPECT_NEAR(side / front, 0.75, 0.03);  // the same raster, an aspect agreement of 1/2
}

TEST(QuarterTurn, IsExact) {
  EXPECT_EQ(quarterTurn(0), kIdentity);
  EXPECT_EQ(quarterTurn(1), (Mat3{{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}}));
  EXPECT_EQ(quarterTurn(2), (Mat3{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}));
  EXPECT_EQ(quarterTurn(3), (Mat3{{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}}));
  for (int j = 0; j < 4; ++j) {
    for (const auto& row : quarterTurn(j))
      for (double v : row) EXPECT_FALSE(v == 0 && std::signbit(v)) << j;  // no −0
  }
}

TEST(PickTurn, TurnsOnlyWhenClearlyBetter) {
  const struct {
    std::array<double, 4> scores;
    int want;
  } cases[] = {
      {{0.5, 0.54, 0.3, 0.2}, 0},   // 0.04 better: not turned
      {{0.5, 0.56, 0.3, 0.2}, 1},   // 0.06 better
      {{0.2, 0.9, 0.9, 0.1}, 1},    // the earliest of equal scores
      {{0.1, 0.3, 0.6, 0.6}, 2},
      {{0.5, 0.5, 0.5, 0.5}, 0},
      {{0, 0, 0, 0.05}, 3},         // exactly 0.05 better is clearly better
      {{0.7, 0.2, 0.1, 0.0}, 0},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(pickTurn(row.scores), row.want) << row.scores[0] << " " << row.scores[1] << " " << row.scores[2] << " "
                                               << row.scores[3];
  }
}

// A mesh turned by j quarter turns is turned back by the j-th turn.
TEST(FindOrientation, RecoversAQuarterTurn) {
  const Mesh figure = lopsided();
  const Mask mask = frontMask(figure);
  for (int j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    const Mesh given = turned(figure, inverse(quarterTurn(j)));
    const Orientation o = FindOrientation(given.vertices, mask);
    EXPECT_EQ(o.rotation, quarterTurn(j));
    EXPECT_GT(o.score, 0.8);
  }
}

TEST(FindOrientation, ASlabTurnedSidewaysIsTurnedBack) {
  Mesh slab;
  addBox(slab, {-1, 0, -0.5}, {1, 1, 0.5}, 80);
  const Mask mask = frontMask(slab);
  const Orientation o = FindOrientation(turned(slab, quarterTurn(1)).vertices, mask);
  // Turns 1 and 3 both show the wide side; the earlier wins.
  EXPECT_EQ(o.rotation, quarterTurn(1));
  EXPECT_GT(o.score, 0.9);
}

TEST(FindOrientation, NothingToMatchGivesTheIdentity) {
  const Mesh figure = lopsided();
  const struct {
    const char* name;
    std::vector<Vec3> vertices;
    Mask mask;
  } cases[] = {
      {"empty mask", figure.vertices, NewMask(50, 50)},
      {"no mask", figure.vertices, Mask{}},
      {"no vertices", {}, frontMask(figure)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Orientation o = FindOrientation(row.vertices, row.mask);
    EXPECT_EQ(o.rotation, kIdentity);
    EXPECT_EQ(o.score, 0);
  }
  // A single vertex or a mask of one cell still give a score in range.
  for (const auto& [vertices, mask] :
       {std::pair{std::vector<Vec3>{{1, 2, 3}}, frontMask(figure)}, std::pair{figure.vertices, Rect(9, 9, 4, 4, 5, 5)}}) {
    const Orientation o = FindOrientation(vertices, mask);
    EXPECT_GE(o.score, 0);
    EXPECT_LE(o.score, 1);
  }
}

}  // namespace
}  // namespace gw::mesh
