#include "mesh/level.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh/color.h"
#include "mesh/internal/level.h"

namespace gw::mesh {
namespace {

// A square grid of n × n quads facing +Z, welded.
struct Plane {
  std::vector<Vec3> vertices;
  std::vector<Face> faces;
  WeldedMesh weld;
};

Plane plane(int n) {
  Plane p;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) p.vertices.push_back({static_cast<double>(j), static_cast<double>(i), 0});
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const std::int32_t a = i * (n + 1) + j;
      p.faces.push_back({a, a + 1, a + n + 2});
      p.faces.push_back({a, a + n + 2, a + n + 1});
    }
  }
  p.weld = weldMesh(p.vertices, p.faces);
  return p;
}

// The byte-scale value of a linear light level.
float byteOf(double linear) { return static_cast<float>(255 * toSRGB(linear)); }

// A view of a uniform picture of the given linear grey, seeing every
// vertex squarely.
ImageView greyView(std::size_t count, double linear, double weight = 1) {
  ImageView v;
  v.w = 40;
  v.h = 40;
  v.col.assign(40 * 40 * 3, byteOf(linear));
  v.px.assign(count, 20);
  v.py.assign(count, 20);
  v.vis.assign(count, 1);
  v.to.assign(count, Vec3{0, 0, 1});
  v.weight = weight;
  return v;
}

// The linear level a levelled picture shows (its first value).
double levelOf(const Levelled& l, const std::vector<ImageView>& views, std::size_t v) {
  const std::vector<float>& col = l.col[v].empty() ? views[v].col : l.col[v];
  return toLinear(col[0] / 255.0);
}

TEST(BoxBlur, AveragesTheClippedWindow) {
  // One channel of interest (red) in a 3 × 2 picture.
  const std::vector<float> red = {0, 3, 6, 9, 12, 15};
  std::vector<float> col;
  for (float v : red) col.insert(col.end(), {v, 1, 2});
  const std::vector<float> r0 = boxBlur(col, 3, 2, 0);
  EXPECT_EQ(r0, col);
  const std::vector<float> r1 = boxBlur(col, 3, 2, 1);
  // (0, 0): cells (0..1) × (0..1) = 0, 3, 9, 12; (1, 0): all six; (2, 1):
  // 3, 6, 12, 15.
  EXPECT_FLOAT_EQ(r1[0], 6);
  EXPECT_FLOAT_EQ(r1[3], 7.5);
  EXPECT_FLOAT_EQ(r1[3 * 5], 9);
  EXPECT_FLOAT_EQ(r1[1], 1);
  EXPECT_FLOAT_EQ(r1[2], 2);
  const std::vector<float> wide = boxBlur(col, 3, 2, 50);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(wide[3 * i], 7.5);
  // A list of the wrong size comes back as it is.
  EXPECT_EQ(boxBlur(std::vector<float>{1, 2}, 3, 2, 1), (std::vector<float>{1, 2}));
}

// The levelling reads the blur only where it samples: the same values,
// bit for bit, as the whole blurred picture holds there.
TEST(BoxBlur, AtChosenCellsIsTheWholeBlurThere) {
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  const struct {
    std::int64_t w, h, r;
  } cases[] = {{1, 1, 1}, {7, 5, 0}, {7, 5, 1}, {33, 17, 3}, {40, 64, 50}, {101, 3, 2}};
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.w << " x " << row.h << ", r " << row.r);
    std::vector<float> col(static_cast<std::size_t>(row.w * row.h * 3));
    // Fractions down to the last bits of a float, as bled colours have.
    for (float& v : col) v = static_cast<float>(next() * 255);
    const std::vector<float> whole = boxBlur(col, row.w, row.h, row.r);
    // Every cell, in a scrambled order, some twice.
    std::vector<std::int64_t> cells;
    for (std::int64_t i = 0; i < row.w * row.h; ++i) cells.push_back((i * 7919) % (row.w * row.h));
    cells.push_back(0);
    cells.push_back(row.w * row.h - 1);
    const std::vector<float> at = internal::blurAt(col, row.w, row.h, row.r, cells);
    ASSERT_EQ(at.size(), 3 * cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(at[3 * i + k]),
                  std::bit_cast<std::uint32_t>(whole[static_cast<std::size_t>(cells[i]) * 3 + k]))
            << "cell " << cells[i] << " channel " << k;
      }
    }
  }
}

TEST(ScaleLinear, AppliesAGainInLinearLight) {
  const std::vector<float> col = {0, 127.5f, 255, -5, 300, 64.4f};
  const std::vector<float> same = scaleLinear(col, {1, 1, 1});
  const std::vector<float> want_same = {0, 128, 255, 0, 255, 64};
  for (std::size_t i = 0; i < col.size(); ++i) EXPECT_NEAR(same[i], want_same[i], 1e-3) << i;
  const std::vector<float> half = scaleLinear(col, {0.5, 2, 0.5});
  EXPECT_FLOAT_EQ(half[2], static_cast<float>(255 * toSRGB(0.5)));   // white at half the light
  EXPECT_FLOAT_EQ(half[1], static_cast<float>(255 * toSRGB(toLinear(128 / 255.0) * 2)));  // doubled
  EXPECT_FLOAT_EQ(half[4], 255);  // doubled and capped at white
  EXPECT_FLOAT_EQ(half[5], static_cast<float>(255 * toSRGB(toLinear(64 / 255.0) * 0.5)));
}

TEST(LevelViews, FewerThanTwoOrMoreThanThirtyViewsStayAsTheyAre) {
  const Plane p = plane(6);
  const std::vector<std::int32_t> assignment(p.faces.size(), 0);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}}) {
    SCOPED_TRACE(n);
    std::vector<ImageView> views;
    for (std::size_t v = 0; v < n; ++v) views.push_back(greyView(p.vertices.size(), 0.1 * (1 + v % 5)));
    const Levelled l = levelViews(views, assignment, p.weld);
    ASSERT_EQ(l.col.size(), n);
    for (std::size_t v = 0; v < n; ++v) {
      EXPECT_TRUE(l.col[v].empty());
      EXPECT_EQ(l.gains[v], std::vector<Vec3>(p.weld.positions.size(), Vec3{1, 1, 1}));
    }
  }
}

// All faces taken by the reference, so no seams: the side view's picture
// is scaled by its global gain alone, and the reference not at all.
TEST(LevelViews, GlobalGainsBringSideViewsToTheReference) {
  const Plane p = plane(10);  // 121 vertices, all seen squarely by both views
  const std::size_t count = p.vertices.size();
  const std::vector<std::int32_t> assignment(p.faces.size(), 0);
  const struct {
    const char* name;
    double side;      // linear level of the side view (the reference is 0.2)
    double expected;  // what the side view shows after levelling
    std::size_t seen; // vertices the side view sees
  } cases[] = {
      {"twice as bright: gain 0.5", 0.4, 0.2, count},
      {"four times as bright: gain limited to 0.5", 0.8, 0.4, count},
      {"half as bright: gain 2", 0.1, 0.2, count},
      {"fewer than 30 shared vertices: no link, gain 1", 0.4, 0.4, 29},
      {"30 shared vertices make a link", 0.4, 0.2, 30},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<ImageView> views = {greyView(count, 0.2), greyView(count, row.side, 0.7)};
    for (std::size_t i = row.seen; i < count; ++i) views[1].vis[i] = 0;
    const Levelled l = levelViews(views, assignment, p.weld);
    EXPECT_TRUE(l.col[0].empty());  // the anchor never changes
    EXPECT_NEAR(levelOf(l, views, 1), row.expected, 0.004);
    for (std::size_t v = 0; v < 2; ++v) EXPECT_EQ(l.gains[v], std::vector<Vec3>(p.weld.positions.size(), Vec3{1, 1, 1}));
  }
}

// The left half of the plane taken by the reference, the right half by a
// side view four times as bright: the global gain (held at 0.5) leaves it
// twice as bright, and the seam corrections meet at the reference-weighted
// mean, 1.2 × the reference (4 × 1 + 1 × 2, over 5), the side view's
// correction held at 0.6.
TEST(LevelViews, SeamsMeetAtTheReferenceWeightedMean) {
  const int n = 12;
  const Plane p = plane(n);
  const std::size_t count = p.vertices.size();
  std::vector<std::int32_t> assignment(p.faces.size());
  for (std::size_t f = 0; f < p.faces.size(); ++f) assignment[f] = (f / 2) % n < n / 2 ? 0 : 1;
  const std::vector<ImageView> views = {greyView(count, 0.1), greyView(count, 0.4)};
  const Levelled l = levelViews(views, assignment, p.weld);

  // The corrections spread over each view's faces from its seam: constant
  // 1.2 on the left and 0.6 on the right, all of it moved into the
  // pictures, so every vertex factor is 1.
  EXPECT_NEAR(levelOf(l, views, 0), 0.12, 0.002);
  EXPECT_NEAR(levelOf(l, views, 1), 0.4 * 0.5 * 0.6, 0.002);
  for (std::size_t f = 0; f < p.faces.size(); ++f) {
    for (const std::int32_t w : p.weld.faces[f]) {
      const Vec3& g = l.gains[static_cast<std::size_t>(assignment[f])][static_cast<std::size_t>(w)];
      for (int k = 0; k < 3; ++k) {
        EXPECT_LE(g[k], 1);
        EXPECT_GT(g[k], 0.99);
      }
    }
  }
}

// A seam between views of no weight has no mean to meet at: nothing is
// corrected, and nothing becomes NaN.
TEST(LevelViews, ViewsOfNoWeightLeaveSeamsAlone) {
  const int n = 8;
  const Plane p = plane(n);
  const std::size_t count = p.vertices.size();
  std::vector<std::int32_t> assignment(p.faces.size());
  for (std::size_t f = 0; f < p.faces.size(); ++f) assignment[f] = (f / 2) % n < n / 2 ? 0 : 1;
  const std::vector<ImageView> views = {greyView(count, 0.1, 0), greyView(count, 0.2, 0)};
  const Levelled l = levelViews(views, assignment, p.weld);
  for (std::size_t v = 0; v < 2; ++v) {
    for (const Vec3& g : l.gains[v]) EXPECT_EQ(g, (Vec3{1, 1, 1}));
  }
  EXPECT_NEAR(levelOf(l, views, 1), 0.1, 0.002);  // the global gain still applies
}

// A view that takes no face keeps its global gain alone, not a near-black
// picture, since the fallback colours may still read it.
TEST(LevelViews, AViewWithoutFacesKeepsItsGlobalGain) {
  const Plane p = plane(10);
  const std::size_t count = p.vertices.size();
  const std::vector<ImageView> views = {greyView(count, 0.2), greyView(count, 0.3), greyView(count, 0.4)};
  std::vector<std::int32_t> assignment(p.faces.size(), 0);
  assignment[0] = 3;  // no view
  const Levelled l = levelViews(views, assignment, p.weld);
  EXPECT_NEAR(levelOf(l, views, 2), 0.2, 0.004);
  EXPECT_EQ(l.gains[2], std::vector<Vec3>(p.weld.positions.size(), Vec3{1, 1, 1}));
}

}  // namespace
}  // namespace gw::mesh
