#include "mesh/paint.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "picture_fixture.h"
#include "support/matchers.h"

namespace gw::mesh {
namespace {

using ::gw::testing::IsOk;
using namespace ::gw::mesh::testing;

// A unit cube centred at the origin: corner i has x, y, z positive for its
// bits 1, 2, 4. Faces wind outwards, two per side, in the order −Z, +Z, −X,
// +X, −Y, +Y.
Mesh cube() {
  Mesh m;
  for (int i = 0; i < 8; ++i) m.vertices.push_back({i & 1 ? 0.5 : -0.5, i & 2 ? 0.5 : -0.5, i & 4 ? 0.5 : -0.5});
  m.faces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 4, 2}, {2, 4, 6},
             {1, 3, 5}, {3, 7, 5}, {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7}};
  return m;
}

const Sheet& cubeSheet512() {
  static const Sheet sheet = [] {
    const Mesh m = cube();
    return DepthSheet(m.vertices, m.faces, 512);
  }();
  return sheet;
}

// The covered box of one cell of the sheet, in cell pixels.
MaskBox cellBox(const Sheet& sheet, int view) {
  const std::int64_t n = sheet.cell, x0 = n * (view % 3), y0 = n * (view / 3);
  Mask cell = NewMask(n, n);
  for (std::int64_t y = 0; y < n; ++y)
    for (std::int64_t x = 0; x < n; ++x) cell.b[y * n + x] = sheet.mask.at(x0 + x, y0 + y);
  return BBox(cell);
}

TEST(ViewBasis, IsARightHandedOrthonormalFrame) {
  const ViewBasis front = viewBasis(0, 0);
  EXPECT_EQ(front.r, (Vec3{1, 0, -0.0}));
  EXPECT_EQ(front.u, (Vec3{-0.0, 1, -0.0}));
  EXPECT_EQ(front.d, (Vec3{0, 0, 1}));
  const ViewBasis side = viewBasis(90, 0);
  EXPECT_NEAR(side.d[0], 1, 1e-15);
  EXPECT_NEAR(side.r[2], -1, 1e-15);
  for (const auto& v : kSheetViews) {
    SCOPED_TRACE(v.yaw);
    const ViewBasis b = viewBasis(v.yaw, v.pitch);
    const Vec3 dr = Cross(b.d, b.r);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(dr[a], b.u[a], 1e-15);
    EXPECT_NEAR(Dot(b.r, b.u), 0, 1e-15);
    EXPECT_NEAR(Len(b.d), 1, 1e-15);
    EXPECT_NEAR(b.d[1], std::sin(v.pitch * std::numbers::pi / 180), 1e-15);
  }
}

TEST(ZBuffer, SamplesOnALatticeRoundedHalfAway) {
  // Longest edge 4√2 × 1.3 → ⌈7.35⌉ = 8 → lattice 8: samples every half
  // pixel along the legs, rounded half away from zero.
  const std::vector<double> x = {0, 4, 0}, y = {0, 0, 4}, d = {1, 1, 1};
  const std::vector<double> z = zbuffer(x, y, d, std::vector<Face>{{0, 1, 2}}, 6, 6);
  const auto covered = [&](int px, int py) { return std::isfinite(z[py * 6 + px]); };
  EXPECT_TRUE(covered(0, 0));
  EXPECT_TRUE(covered(4, 0));
  EXPECT_TRUE(covered(0, 4));
  EXPECT_TRUE(covered(3, 2));  // the sample (2.5, 1.5) rounds to (3, 2)
  EXPECT_TRUE(covered(4, 1));  // (3.5, 0.5) → (4, 1)
  EXPECT_FALSE(covered(3, 3));
  EXPECT_FALSE(covered(5, 0));
  EXPECT_EQ(z[5 * 6 + 5], -std::numeric_limits<double>::infinity());
}

TEST(ZBuffer, KeepsTheNearestAndClampsIntoTheBuffer) {
  // Two overlapping squares' worth of triangles at depths 1 and 2, in both
  // orders; and one far outside the buffer, drawn on its edge.
  const std::vector<double> x = {0, 3, 0, 0, 3, 0, -40, -30, -40}, y = {0, 0, 3, 0, 0, 3, 1, 1, 2};
  const std::vector<double> d = {1, 1, 1, 2, 2, 2, 7, 7, 7};
  for (const std::vector<Face>& order : {std::vector<Face>{{0, 1, 2}, {3, 4, 5}}, std::vector<Face>{{3, 4, 5}, {0, 1, 2}}}) {
    const std::vector<double> z = zbuffer(x, y, d, order, 4, 4);
    EXPECT_EQ(z[1 * 4 + 1], 2);
  }
  const std::vector<double> z = zbuffer(x, y, d, std::vector<Face>{{6, 7, 8}}, 4, 4);
  EXPECT_EQ(z[1 * 4 + 0], 7);
  EXPECT_EQ(z[2 * 4 + 0], 7);
  EXPECT_EQ(z[1 * 4 + 1], -std::numeric_limits<double>::infinity());
}

TEST(ZBuffer, CapsTheLatticeAt2048) {
  // An edge of 100 pixels gets lattice 256: every pixel along it. One of
  // 4000 pixels is capped at 2048 samples per side and leaves gaps.
  const auto rowCovered = [](double length) {
    const std::vector<double> x = {0, length, 0}, y = {0, 0, 0.2}, d = {0, 0, 0};
    const auto w = static_cast<std::int64_t>(length) + 1;
    const std::vector<double> z = zbuffer(x, y, d, std::vector<Face>{{0, 1, 2}}, w, 1);
    return std::count_if(z.begin(), z.end(), [](double v) { return std::isfinite(v); });
  };
  EXPECT_EQ(rowCovered(100), 101);
  const auto long_row = rowCovered(4000);
  EXPECT_LT(long_row, 4001);
  EXPECT_GT(long_row, 2000);
}

// The rasteriser as the rule reads, sample by sample: the fast one must give
// the same buffer bit for bit.
std::vector<double> plainZBuffer(const std::vector<double>& x, const std::vector<double>& y,
                                 const std::vector<double>& d, const std::vector<Face>& faces, int w, int h) {
  std::vector<double> buf(static_cast<std::size_t>(w * h), -std::numeric_limits<double>::infinity());
  for (const Face& f : faces) {
    const auto p0 = static_cast<std::size_t>(f[0]), p1 = static_cast<std::size_t>(f[1]), p2 = static_cast<std::size_t>(f[2]);
    const double longest = std::max({std::hypot(x[p1] - x[p0], y[p1] - y[p0]), std::hypot(x[p2] - x[p1], y[p2] - y[p1]),
                                     std::hypot(x[p0] - x[p2], y[p0] - y[p2])}) * 1.3;
    const double m = std::min(std::max(std::ceil(longest), 1.0), 2048.0);
    const int n = 1 << static_cast<int>(std::ceil(std::log2(m)));
    for (int i = 0; i <= n; ++i) {
      for (int j = 0; j <= n - i; ++j) {
        const double a = static_cast<double>(i) / n, b = static_cast<double>(j) / n, c = 1 - a - b;
        const double px = x[p0] * a + x[p1] * b + x[p2] * c, py = y[p0] * a + y[p1] * b + y[p2] * c;
        const double depth = d[p0] * a + d[p1] * b + d[p2] * c;
        const auto cx = std::clamp<long long>(std::llround(px), 0, w - 1), cy = std::clamp<long long>(std::llround(py), 0, h - 1);
        double& slot = buf[static_cast<std::size_t>(cy * w + cx)];
        slot = std::max(slot, depth);
      }
    }
  }
  return buf;
}

TEST(ZBuffer, GivesTheSameBufferAsSampleBySample) {
  // Random overlapping triangles of every size, partly off the buffer, at
  // depths that tie and cross.
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  std::vector<double> x, y, d;
  std::vector<Face> faces;
  for (int t = 0; t < 400; ++t) {
    const double cx = next() * 90 - 10, cy = next() * 70 - 10, size = t % 10 == 0 ? 60 * next() : 6 * next();
    for (int k = 0; k < 3; ++k) {
      x.push_back(cx + size * (next() - 0.5));
      y.push_back(cy + size * (next() - 0.5));
      d.push_back(t % 7 == 0 ? 0.5 : next() * 4 - 2);
    }
    faces.push_back({3 * t, 3 * t + 1, 3 * t + 2});
  }
  EXPECT_EQ(zbuffer(x, y, d, faces, 80, 60), plainZBuffer(x, y, d, faces, 80, 60));
}

TEST(DepthSheet, FramesAUnitCubeInEachCell) {
  const Sheet& sheet = cubeSheet512();
  ASSERT_EQ(sheet.img.width, 1536);
  ASSERT_EQ(sheet.img.height, 1024);
  EXPECT_EQ(sheet.cell, 512);
  // View 0: the front and the top, scale 0.86·512 / (cos 15° + sin 15°):
  // 359.5 pixels wide, 440.3 tall, centred in cell (0, 0).
  const MaskBox front = cellBox(sheet, 0);
  EXPECT_NEAR(front.max_x - front.min_x + 1, 360, 1);
  EXPECT_NEAR(front.max_y - front.min_y + 1, 440, 1);
  EXPECT_NEAR((front.min_x + front.max_x) / 2.0, 255.5, 1);
  EXPECT_NEAR((front.min_y + front.max_y) / 2.0, 255.5, 1);
  // View 4 from above: the top face, a square whose scale is bound by the
  // object's radius (√3 / 2): 0.86·512 / √3 × 1.6 = 406.8.
  const MaskBox top = cellBox(sheet, 4);
  EXPECT_NEAR(top.max_x - top.min_x + 1, 407, 1);
  // At 89.9° the front side still shows, 0.0017 of the height.
  EXPECT_NEAR(top.max_y - top.min_y + 1, 408, 1);
  // The views' projections land in their own cells.
  for (int view = 0; view < 6; ++view) {
    SCOPED_TRACE(view);
    const SheetView& v = sheet.views[view];
    const auto [xmin, xmax] = std::minmax_element(v.px.begin(), v.px.end());
    EXPECT_NEAR((*xmin + *xmax) / 2, 512 * (view % 3) + 256, 1e-9);
    const auto [ymin, ymax] = std::minmax_element(v.py.begin(), v.py.end());
    EXPECT_NEAR((*ymin + *ymax) / 2, 512 * (view / 3) + 256, 1e-9);
    EXPECT_EQ(v.d, viewBasis(kSheetViews[view].yaw, kSheetViews[view].pitch).d);
  }
}

TEST(DepthSheet, HidesWhatLiesBehindTheSurface) {
  // The cube with its back side (−Z) made a fan around its centre, vertex 8.
  Mesh m = cube();
  m.vertices.push_back({0, 0, -0.5});
  m.faces.erase(m.faces.begin(), m.faces.begin() + 2);
  for (const Face& f : {Face{0, 2, 8}, Face{2, 3, 8}, Face{3, 1, 8}, Face{1, 0, 8}}) m.faces.push_back(f);
  const Sheet sheet = DepthSheet(m.vertices, m.faces, 128);
  // From the front, the back centre is hidden; every corner lies on the
  // silhouette, beside uncovered pixels, and counts as visible.
  EXPECT_EQ(sheet.views[0].vis, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  // From behind it faces the camera.
  EXPECT_EQ(sheet.views[2].vis[8], 1);
}

TEST(DepthSheet, GreysRunFromFiftyOneToWhiteOnBlack) {
  // One slanted triangle shows its nearest and farthest vertex in view 0.
  // A pixel keeps the nearest of its samples; at cell 512 the farthest
  // edge's pixels are within a quarter grey of the farthest depth.
  const std::vector<Vec3> tri = {{-1, -1, -1}, {1, -1, -1}, {0, 1, 1}};
  const Sheet sheet = DepthSheet(tri, std::vector<Face>{{0, 1, 2}}, 512);
  int lo = 256, hi = -1;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const Rgba p = PixelAt(sheet.img, x, y);
      EXPECT_EQ(p[3], 255);
      if (!sheet.mask.at(x, y)) {
        ASSERT_EQ(p, (Rgba{0, 0, 0, 255})) << x << "," << y;
        continue;
      }
      lo = std::min<int>(lo, p[0]);
      hi = std::max<int>(hi, p[0]);
    }
  }
  EXPECT_EQ(lo, 51);
  EXPECT_EQ(hi, 255);
  EXPECT_EQ(count(sheet.mask) > 0, true);
  // A vertex beside an uncovered pixel is always visible.
  for (int view = 0; view < 6; ++view) EXPECT_EQ(sheet.views[view].vis, (std::vector<std::uint8_t>{1, 1, 1})) << view;
}

// A painted sheet: one flat colour per cell, so a texel's cell names its view.
imgx::Image paintedCells(int w, int h) {
  return Picture(w, h, [&](int x, int y) -> Rgba {
    const int view = (y * 2 / h) * 3 + x * 3 / w;
    return {static_cast<std::uint8_t>(40 * view), static_cast<std::uint8_t>(250 - 40 * view), 128, 255};
  });
}

TEST(Bake, SizesTheAtlasFromTheBudget) {
  const Mesh m = cube();
  const struct {
    int w, h, atlas_w, atlas_h;
  } cases[] = {{2304, 1536, 2056, 1365}, {1536, 1024, 1544, 1024}, {300, 200, 308, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const Model model = Bake(m.vertices, m.faces, paintedCells(c.w, c.h), 2048, cubeSheet512());
    auto atlas = imgx::Decode(std::string_view(reinterpret_cast<const char*>(model.texture.data()), model.texture.size()));
    ASSERT_THAT(atlas, IsOk());
    EXPECT_EQ(atlas->width, c.atlas_w);
    EXPECT_EQ(atlas->height, c.atlas_h);
    // The strip is white (within JPEG's rounding); the sheet starts after it.
    const Rgba strip = PixelAt(*atlas, 2, c.atlas_h / 2);
    EXPECT_GE(strip[0] + strip[1] + strip[2], 3 * 250);
    const Rgba sheet = PixelAt(*atlas, 8 + 20, 20);
    EXPECT_NEAR(sheet[1], 250, 6);
  }
}

TEST(Bake, TexturesEachFaceFromTheViewThatFacesItBest) {
  const Mesh m = cube();
  const Model model = Bake(m.vertices, m.faces, paintedCells(1536, 1024), 2048, cubeSheet512());
  ASSERT_EQ(model.faces.size(), 12u);
  ASSERT_EQ(model.uv.size(), model.positions.size());
  ASSERT_EQ(model.normals.size(), model.positions.size());
  ASSERT_EQ(model.colors.size(), model.positions.size());
  const double e = 1544;
  // −Z is seen best by view 2 (from behind), +Z by 0, −X by 3, +X by 1, +Y
  // by 4 (0.85 beats view 5's 0.9 × sin 40°); nothing sees −Y.
  const int want[6] = {2, 0, 3, 1, -1, 4};
  for (std::size_t face_idx = 0; face_idx < 12; ++face_idx) {
    SCOPED_TRACE(face_idx);
    for (int corner = 0; corner < 3; ++corner) {
      const auto v = static_cast<std::size_t>(model.faces[face_idx][corner]);
      const UV uv = model.uv[v];
      const int view = want[face_idx / 2];
      if (view < 0) {
        EXPECT_EQ(uv[0], static_cast<float>(4 / e));
        EXPECT_EQ(uv[1], 0.5f);
        EXPECT_NE(model.colors[v], (Vec3{1, 1, 1}));
        continue;
      }
      EXPECT_EQ(model.colors[v], (Vec3{1, 1, 1}));
      // The texel lies in the view's cell of the atlas.
      const double x = uv[0] * e - 8, y = uv[1] * 1024;
      EXPECT_EQ(static_cast<int>(x) / 512, view % 3) << x;
      EXPECT_EQ(static_cast<int>(y) / 512, view / 3) << y;
    }
  }
  // Exactly: u = (8 + (x + 0.5)·f) / E, v = (y + 0.5) / Hp with (x, y) the
  // scaled position (here k = 1, f = 1) of the face's view.
  const auto corner = static_cast<std::size_t>(model.faces[2][0]);  // +Z face, view 0, vertex 4
  EXPECT_EQ(model.uv[corner][0], static_cast<float>((8 + (cubeSheet512().views[0].px[4] + 0.5)) / e));
  EXPECT_EQ(model.uv[corner][1], static_cast<float>((cubeSheet512().views[0].py[4] + 0.5) / 1024));
}

TEST(Bake, SplitsVerticesPerViewAndWeldsTheirColourAndNormal) {
  const Mesh m = cube();
  const Model model = Bake(m.vertices, m.faces, paintedCells(1536, 1024), 2048, cubeSheet512());
  // Every corner meets three sides, each from another view (or none).
  EXPECT_EQ(model.positions.size(), 24u);
  std::map<std::array<double, 3>, std::set<std::pair<float, float>>> uvs_of;
  for (std::size_t i = 0; i < model.positions.size(); ++i) {
    uvs_of[model.positions[i]].insert({model.uv[i][0], model.uv[i][1]});
  }
  EXPECT_EQ(uvs_of.size(), 8u);
  for (const auto& [pos, uvs] : uvs_of) EXPECT_EQ(uvs.size(), 3u);

  // A cube with one vertex list per side (24 vertices), one copy nudged by a
  // quarter of the weld step: colours and normals still agree per corner.
  Mesh split;
  for (const Face& f : m.faces) {
    Face g;
    for (int k = 0; k < 3; ++k) {
      g[k] = static_cast<std::int32_t>(split.vertices.size());
      split.vertices.push_back(m.vertices[static_cast<std::size_t>(f[k])]);
    }
    split.faces.push_back(g);
  }
  split.vertices[0][0] += 0.25 / 20000;
  const Sheet sheet = DepthSheet(split.vertices, split.faces, 128);
  const Model baked = Bake(split.vertices, split.faces, paintedCells(384, 256), 2048, sheet);
  std::map<std::array<long, 3>, std::set<std::array<double, 3>>> normals_of;
  std::map<std::array<long, 3>, std::set<std::array<double, 3>>> bottom_colors_of;
  for (std::size_t i = 0; i < baked.positions.size(); ++i) {
    const Vec3& p = baked.positions[i];
    const std::array<long, 3> corner = {std::lround(p[0] * 2), std::lround(p[1] * 2), std::lround(p[2] * 2)};
    normals_of[corner].insert(baked.normals[i]);
    if (baked.colors[i] != Vec3{1, 1, 1}) bottom_colors_of[corner].insert(baked.colors[i]);
  }
  EXPECT_EQ(normals_of.size(), 8u);
  for (const auto& [corner, normals] : normals_of) EXPECT_EQ(normals.size(), 1u);
  // The bottom's four corners carry vertex colours, one per corner.
  EXPECT_EQ(bottom_colors_of.size(), 4u);
  for (const auto& [corner, colors] : bottom_colors_of) EXPECT_EQ(colors.size(), 1u);
  // The smooth normal of a corner points out along the diagonal.
  const Vec3 n = *normals_of[{1, 1, 1}].begin();
  EXPECT_NEAR(n[0], 1 / std::sqrt(3.0), 1e-12);
}

TEST(Bake, SurvivesPaintingsOfAnyShape) {
  const Mesh m = cube();
  for (const auto& size : {std::pair{1, 1}, std::pair{2, 1}, std::pair{300, 10}, std::pair{10, 300}}) {
    SCOPED_TRACE(size.first);
    const Model model = Bake(m.vertices, m.faces, Solid(size.first, size.second, {9, 9, 9, 255}), 2048, cubeSheet512());
    EXPECT_EQ(model.faces.size(), 12u);
    EXPECT_FALSE(model.texture.empty());
    for (const UV& uv : model.uv) {
      EXPECT_TRUE(std::isfinite(uv[0]) && std::isfinite(uv[1]));
    }
  }
}

TEST(FrontThumb, IsView0TransparentOutsideTheObject) {
  const std::string png = FrontThumb(paintedCells(1536, 1024), cubeSheet512());
  auto thumb = imgx::Decode(png);
  ASSERT_THAT(thumb, IsOk());
  ASSERT_EQ(thumb->width, 256);
  ASSERT_EQ(thumb->height, 256);
  EXPECT_EQ(PixelAt(*thumb, 2, 2)[3], 0);
  EXPECT_EQ(PixelAt(*thumb, 128, 128), (Rgba{0, 250, 128, 255}));
}

TEST(FrontThumb, CropsAtLeastOnePixelOfNarrowPaintings) {
  // A painting under 3 pixels wide has a cell of less than one pixel: the
  // thumbnail still shows its top-left pixel.
  for (const auto& size : {std::pair{1, 1}, std::pair{2, 1}, std::pair{2, 5}, std::pair{600, 3}}) {
    SCOPED_TRACE(size.first);
    auto thumb = imgx::Decode(FrontThumb(Solid(size.first, size.second, {200, 10, 10, 255}), cubeSheet512()));
    ASSERT_THAT(thumb, IsOk());
    EXPECT_EQ(thumb->width, 256);
    EXPECT_EQ(PixelAt(*thumb, 128, 128), (Rgba{200, 10, 10, 255}));
  }
}

}  // namespace
}  // namespace gw::mesh
