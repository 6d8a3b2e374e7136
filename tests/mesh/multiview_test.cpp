#include "mesh/multiview.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "mesh/color.h"
#include "mesh/internal/multiview.h"
#include "mesh/internal/pixel.h"
#include "mesh/level.h"
#include "picture_fixture.h"
#include "support/matchers.h"

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;

std::string bytes(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// An orthographic camera looking from +Z (yaw 0, pitch 0) with scale s and
// the look-at point (the origin) at picture (tx, ty).
Camera front(double s, double tx, double ty) {
  Camera c;
  c.r = viewMatrix(0, 0);
  c.s = s;
  c.ax = 1;
  c.tx = tx;
  c.ty = ty;
  return c;
}

// Two squares facing +Z, one at z = 0.5 in front of one at z = −0.5, each
// split into a grid of n × n quads.
Mesh twoSheets(int n) {
  Mesh m;
  for (const double z : {0.5, -0.5}) {
    const auto first = static_cast<std::int32_t>(m.vertices.size());
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j) m.vertices.push_back({-1 + 2.0 * j / n, -1 + 2.0 * i / n, z});
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const std::int32_t a = first + i * (n + 1) + j;
        m.faces.push_back({a, a + 1, a + n + 2});
        m.faces.push_back({a, a + n + 2, a + n + 1});
      }
    }
  }
  return m;
}

// A view of a uniform picture with every vertex at (x, y), seen, looking
// back along `to`.
ImageView uniformView(std::size_t count, std::int64_t w, std::int64_t h, std::array<float, 3> rgb, double x, double y,
                      Vec3 to, double weight = 1) {
  ImageView v;
  v.w = w;
  v.h = h;
  v.col.resize(static_cast<std::size_t>(w * h * 3));
  for (std::size_t i = 0; i < v.col.size(); ++i) v.col[i] = rgb[i % 3];
  v.px.assign(count, x);
  v.py.assign(count, y);
  v.vis.assign(count, 1);
  v.to.assign(count, to);
  v.weight = weight;
  return v;
}

imgx::Image atlasOf(const Model& m) {
  auto img = imgx::Decode(bytes(m.texture));
  EXPECT_THAT(img, ::gw::testing::IsOk());
  return img.has_value() ? *img : imgx::Image{};
}

TEST(Layout, PlacesHalfTilesBesideAndBelowTheReference) {
  const struct {
    std::int64_t n, a;
    std::int64_t width, height;
    std::vector<Tile> tiles;
  } cases[] = {
      {1, 1024, 1024, 1024, {{0, 0, 1024, 1024}}},
      {2, 1024, 2048, 1024, {{0, 0, 1024, 1024}, {1024, 0, 512, 512}}},
      {5, 1024, 2048, 1024,
       {{0, 0, 1024, 1024}, {1024, 0, 512, 512}, {1536, 0, 512, 512}, {1024, 512, 512, 512}, {1536, 512, 512, 512}}},
      {6, 1024, 2048, 1536,
       {{0, 0, 1024, 1024},
        {1024, 0, 512, 512},
        {1536, 0, 512, 512},
        {1024, 512, 512, 512},
        {1536, 512, 512, 512},
        {0, 1024, 512, 512}}},
      {9, 1024, 2048, 1536, {}},
      {10, 1024, 2048, 2048, {}},
      {3, 5, 10, 5, {{0, 0, 5, 5}, {5, 0, 2, 2}, {7, 0, 2, 2}}},  // odd sizes: half tiles round down
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.n);
    const AtlasLayout l = layout(row.n, row.a);
    EXPECT_EQ(l.width, row.width);
    EXPECT_EQ(l.height, row.height);
    ASSERT_EQ(l.tiles.size(), static_cast<std::size_t>(row.n));
    if (!row.tiles.empty()) {
      EXPECT_EQ(l.tiles, row.tiles);
    }
  }
  EXPECT_EQ(layout(9, 1024).tiles[8], (Tile{1536, 1024, 512, 512}));
  EXPECT_EQ(layout(10, 1024).tiles[9], (Tile{0, 1536, 512, 512}));
}

TEST(WeldMesh, JoinsNearVerticesAndKeepsCollapsedFaces) {
  // Size 1 (largest extent): a step is 1/20000.
  const std::vector<Vec3> v = {
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0},
      {1.0 / 60000, 0, 0},  // a third of a step from vertex 0: joined
      {1.0 / 15000, 0, 0},  // over one step away: kept apart
      {1, 0, 1.0 / 100000},  // joined to vertex 1 (Weld's 200000 steps would not)
  };
  const std::vector<Face> f = {{0, 1, 2}, {3, 5, 2}, {0, 3, 4}};
  const WeldedMesh w = weldMesh(v, f);
  EXPECT_EQ(w.map, (std::vector<std::int32_t>{0, 1, 2, 0, 3, 1}));
  EXPECT_EQ(w.positions, (std::vector<Vec3>{v[0], v[1], v[2], v[4]}));
  EXPECT_EQ(w.representative, (std::vector<std::int32_t>{3, 5, 2, 4}));
  EXPECT_EQ(w.faces, (std::vector<Face>{{0, 1, 2}, {0, 1, 2}, {0, 0, 3}}));  // nothing dropped
  EXPECT_EQ(w.normals, VertexNormals(w.positions, w.faces));
  EXPECT_EQ(Weld(v, f).vertices.size(), 6u);  // the fine weld keeps them all apart

  const WeldedMesh empty = weldMesh({}, {});
  EXPECT_TRUE(empty.positions.empty());
  const WeldedMesh same = weldMesh(std::vector<Vec3>(4, Vec3{2, 2, 2}), std::vector<Face>{{0, 1, 2}});
  EXPECT_EQ(same.positions.size(), 1u);
  EXPECT_EQ(same.representative, (std::vector<std::int32_t>{3}));
}

TEST(NearestFill, SpreadsSeedColoursBreadthFirst) {
  // A strip 0-1-2-3-4 and a separate triangle 5-6-7.
  const std::vector<Face> faces = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {5, 6, 7}};
  std::vector<Vec3> colours = {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  std::vector<double> weights = {1, 0, 0, 0, 0.5, 0, 0, 0};
  nearestFill(faces, colours, weights);
  // 0 reaches 1 and 2 first; 4 reaches 3 before 1 or 2 can (2 is
  // marked already, and 4's list is visited in queue order after 0's).
  EXPECT_EQ(colours[1], (Vec3{1, 0, 0}));
  EXPECT_EQ(colours[2], (Vec3{1, 0, 0}));
  EXPECT_EQ(colours[3], (Vec3{0, 0, 1}));
  EXPECT_EQ(weights, (std::vector<double>{1, 0.15, 0.15, 0.15, 0.5, 0, 0, 0}));
  // The separate triangle has no seed: no colour, weight 0, and diffusion
  // keeps it at 0.
  EXPECT_EQ(colours[6], (Vec3{0, 0, 0}));
  EXPECT_EQ(diffuse(faces, colours, weights, 160)[6], (Vec3{0, 0, 0}));

  std::vector<Vec3> unseeded(3, Vec3{0.2, 0.3, 0.4});
  std::vector<double> zero(3, 0);
  nearestFill(std::vector<Face>{{0, 1, 2}}, unseeded, zero);
  EXPECT_EQ(unseeded, std::vector<Vec3>(3, Vec3{0.2, 0.3, 0.4}));
  EXPECT_EQ(zero, std::vector<double>(3, 0));
}

TEST(CameraView, SeesTheNearSurfaceInsideTheMask) {
  const Mesh m = twoSheets(8);
  const std::int64_t n = 81;  // vertices per sheet
  // 200 × 200 picture, the sheets 160 pixels wide around its centre.
  const Camera cam = front(80, 100, 100);
  const Mask full = Rect(200, 200, 0, 0, 200, 200);
  const imgx::Image picture = Solid(200, 200, {200, 100, 50, 255});
  const ImageView view = CameraView(m.vertices, m.faces, picture, 0.9, full, cam);
  EXPECT_EQ(view.w, 200);
  EXPECT_EQ(view.h, 200);
  EXPECT_EQ(view.weight, 0.9);
  ASSERT_EQ(view.col.size(), 200u * 200 * 3);
  EXPECT_EQ(view.col[0], 200);
  for (std::int64_t i = 0; i < 2 * n; ++i) {
    SCOPED_TRACE(i);
    const Camera::Point p = cam.Project(m.vertices[static_cast<std::size_t>(i)]);
    EXPECT_EQ(view.px[static_cast<std::size_t>(i)], p.x);
    EXPECT_EQ(view.py[static_cast<std::size_t>(i)], p.y);
    EXPECT_EQ(view.to[static_cast<std::size_t>(i)], (Vec3{0, 0, 1}));
    // The front sheet is seen, the one behind it is not, but for its rim:
    // a vertex next to an empty cell of the depth grid passes.
    const std::int64_t row = (i % n) / 9, col = (i % n) % 9;
    const bool rim = row == 0 || row == 8 || col == 0 || col == 8;
    if (i < n || !rim) {
      EXPECT_EQ(view.vis[static_cast<std::size_t>(i)], i < n ? 1 : 0);
    }
  }

  // Outside the (eroded) mask nothing is seen, hidden or not: the mask
  // covers the left half of the picture only.
  const ImageView half = CameraView(m.vertices, m.faces, picture, 1, Rect(200, 200, 0, 0, 100, 200), cam);
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = half.px[static_cast<std::size_t>(i)];
    if (x < 99) {
      EXPECT_EQ(half.vis[static_cast<std::size_t>(i)], 1) << i;
    } else if (x > 100) {
      EXPECT_EQ(half.vis[static_cast<std::size_t>(i)], 0) << i;
    }
  }

  // A vertex projected outside the picture is not seen.
  const ImageView shifted = CameraView(m.vertices, m.faces, picture, 1, full, front(80, 250, 100));
  EXPECT_EQ(shifted.vis[n - 1], 0);
}

// The colours are the bled reference of the picture under the mask, and
// what is seen is judged on the mask eroded by w ÷ 400, for pictures whose
// erosion is the bleed's own (2000 to 2399 columns) and others.
TEST(CameraView, ColoursAreTheBledReference) {
  const Mesh m = twoSheets(8);
  for (const int w : {256, 1999, 2000, 2399, 2400}) {
    for (const bool small : {false, true}) {
      SCOPED_TRACE(::testing::Message() << w << (small ? ", a small subject" : ""));
      const int h = 40;
      const imgx::Image picture = Picture(w, h, [](int x, int y) {
        return Rgba{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13),
                    static_cast<std::uint8_t>(x + y), 255};
      });
      // A ragged subject, so that the erosions differ from one size to the
      // next; or one so small that its erosion leaves too little to bleed
      // from.
      Mask mask = NewMask(w, h);
      for (std::int64_t y = 2; y < h - 2; ++y) {
        for (std::int64_t x = 3 + (y % 5); x < w - 4 - (y % 7); ++x) mask.b[static_cast<std::size_t>(y * w + x)] = 1;
      }
      if (small) mask = Rect(w, h, w / 2 - 6, 14, w / 2 + 6, 26);
      const Camera c = front(static_cast<double>(w) / 4, static_cast<double>(w) / 2, static_cast<double>(h) / 2);
      const ImageView view = CameraView(m.vertices, m.faces, picture, 1, mask, c);
      EXPECT_TRUE(view.col == bledReference(picture, mask));
      const Mask eroded = filter(mask, std::max(1, w / 400), false);
      for (std::size_t i = 0; i < m.vertices.size(); ++i) {
        const bool inside = eroded.at(internal::pixel(view.px[i], w), internal::pixel(view.py[i], h));
        if (!inside) {
          EXPECT_EQ(view.vis[i], 0) << i;
        }
      }
    }
  }
}

TEST(CameraView, UnusablePicturesAndMasksSeeNothing) {
  const Mesh m = twoSheets(2);
  const Camera cam = front(80, 100, 100);
  {
    SCOPED_TRACE("no mask");
    const ImageView v = CameraView(m.vertices, m.faces, Solid(200, 200, {9, 9, 9, 255}), 1, Mask{}, cam);
    EXPECT_EQ(v.w, 0);
    EXPECT_TRUE(v.col.empty());
    EXPECT_EQ(v.vis, std::vector<std::uint8_t>(m.vertices.size(), 0));
    EXPECT_EQ(v.px.size(), m.vertices.size());
  }
  {
    SCOPED_TRACE("a picture smaller than the mask: colours of the mask's size");
    const ImageView v = CameraView(m.vertices, m.faces, Solid(120, 90, {9, 9, 9, 255}), 1, Rect(200, 200, 0, 0, 200, 200), cam);
    EXPECT_EQ(v.col.size(), 200u * 200 * 3);
    for (float c : v.col) ASSERT_EQ(c, 9);
  }
  {
    SCOPED_TRACE("an empty mask");
    const ImageView v = CameraView(m.vertices, m.faces, Solid(200, 200, {9, 9, 9, 255}), 1, NewMask(200, 200), cam);
    EXPECT_EQ(v.vis, std::vector<std::uint8_t>(m.vertices.size(), 0));
  }
}

TEST(BakeViews, AtlasSizeFollowsTheViews) {
  const Mesh m = twoSheets(2);
  const std::size_t count = m.vertices.size();
  const struct {
    std::size_t views;
    std::int64_t w, h;  // of the first picture
    int atlas_w, atlas_h;
  } cases[] = {
      {1, 1200, 1100, 1024 + 64, 1024},
      {5, 1024, 1024, 2048 + 64, 1024},
      {6, 1024, 1024, 2048 + 64, 1536},
      {1, 300, 200, 300 + 64, 300},  // tile no larger than the first picture
      {0, 0, 0, 1024 + 64, 1024},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.views);
    std::vector<ImageView> views;
    for (std::size_t v = 0; v < row.views; ++v) views.push_back(uniformView(count, row.w, row.h, {50, 60, 70}, 5, 5, {0, 0, 1}));
    const Model model = BakeViews(m.vertices, m.faces, views, 1024);
    const imgx::Image atlas = atlasOf(model);
    EXPECT_EQ(atlas.width, row.atlas_w);
    EXPECT_EQ(atlas.height, row.atlas_h);
    // The strip at the right stays white.
    const std::uint8_t* p = atlas.Row(atlas.height / 2) + 4 * (atlas.width - 20);
    EXPECT_GE(std::min({p[0], p[1], p[2]}), 250);
  }
}

TEST(BakeViews, FacesNoViewSeesWellTakeVertexColours) {
  // A square facing +Z and one facing +X, joined at an edge. A single view
  // from +Z sees the first well and the second edge-on.
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, -1}, {1, 1, -1}};
  m.faces = {{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}};
  ImageView view = uniformView(m.vertices.size(), 64, 64, {200, 100, 50}, 0, 0, {0, 0, 1});
  for (std::size_t i = 0; i < m.vertices.size(); ++i) {
    view.px[i] = 10 + 40 * m.vertices[i][0];
    view.py[i] = 50 - 40 * m.vertices[i][1];
  }
  const Model model = BakeViews(m.vertices, m.faces, std::vector<ImageView>{view}, 1024);
  ASSERT_EQ(model.faces.size(), 4u);
  // Vertices 1 and 2 are used by faces of both kinds: 4 + 4 output vertices.
  EXPECT_EQ(model.positions.size(), 8u);
  const double atlas_w = 64 + 64;
  for (int face = 0; face < 2; ++face) {
    for (int corner = 0; corner < 3; ++corner) {
      const auto out = static_cast<std::size_t>(model.faces[static_cast<std::size_t>(face)][corner]);
      const auto in = static_cast<std::size_t>(m.faces[static_cast<std::size_t>(face)][corner]);
      EXPECT_FLOAT_EQ(model.uv[out][0], static_cast<float>(64 * (view.px[in] + 0.5) / 64 / atlas_w));
      EXPECT_FLOAT_EQ(model.uv[out][1], static_cast<float>(64 * (view.py[in] + 0.5) / 64 / 64));
      EXPECT_EQ(model.colors[out], (Vec3{1, 1, 1}));  // one view: no levelling
    }
  }
  // The side faces point into the middle of the white strip, with the
  // view's colour (seen at the shared edge, spread to the rest) in linear
  // light.
  const Vec3 linear = {toLinear(200 / 255.0), toLinear(100 / 255.0), toLinear(50 / 255.0)};
  for (int face = 2; face < 4; ++face) {
    for (int corner = 0; corner < 3; ++corner) {
      const auto out = static_cast<std::size_t>(model.faces[static_cast<std::size_t>(face)][corner]);
      EXPECT_FLOAT_EQ(model.uv[out][0], static_cast<float>((64 + 32) / atlas_w));
      EXPECT_FLOAT_EQ(model.uv[out][1], 0.5f);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(model.colors[out][k], linear[k], 1e-9);
    }
  }
}

TEST(BakeViews, EachFaceTakesTheViewThatFacesItBest) {
  // Two views of the same front square: a weighted view straight on and a
  // full-weight view at 60 degrees; 0.9 × 1 beats 1 × cos 60°.
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  m.faces = {{0, 1, 2}};
  const ImageView straight = uniformView(3, 32, 32, {10, 10, 10}, 1, 1, {0, 0, 1}, 0.9);
  const ImageView slanted = uniformView(3, 32, 32, {20, 20, 20}, 2, 2, {std::sqrt(3.0) / 2, 0, 0.5}, 1);
  const auto uOf = [&](const Model& model) { return model.uv[0][0]; };
  const float straight_u = static_cast<float>(32 * 1.5 / 32 / (64 + 64));
  EXPECT_FLOAT_EQ(uOf(BakeViews(m.vertices, m.faces, std::vector<ImageView>{slanted, straight}, 32)),
                  static_cast<float>((32 + 16 * 1.5 / 32) / (64 + 64)));
  EXPECT_FLOAT_EQ(uOf(BakeViews(m.vertices, m.faces, std::vector<ImageView>{straight, slanted}, 32)), straight_u);
  // A view that does not see a corner cannot take the face.
  ImageView blind = straight;
  blind.vis[2] = 0;
  EXPECT_FLOAT_EQ(uOf(BakeViews(m.vertices, m.faces, std::vector<ImageView>{blind, slanted}, 32)),
                  static_cast<float>((32 + 16 * 2.5 / 32) / (64 + 64)));
  // Nor can a view made for another mesh, or one without a picture.
  ImageView other = straight;
  other.px.pop_back();
  ImageView empty = straight;
  empty.col.clear();
  for (const ImageView& bad : {other, empty}) {
    const Model model = BakeViews(m.vertices, m.faces, std::vector<ImageView>{bad}, 32);
    EXPECT_FLOAT_EQ(model.uv[0][1], 0.5f);
  }
}

// The figurine coloured by position, photographed through a known camera,
// baked back: every textured vertex's texture coordinate points at the
// picture's colour of that vertex (through the JPEG atlas), and its fallback
// colours agree with the picture too.
TEST(BakeViews, TextureCoordinatesPointAtTheVertexInThePicture) {
  const Mesh m = Figurine(8000);
  const Camera cam = Placed(m, 20, 15, 2.5, {150, 40, 450, 560});
  const Shot shot = Render(m, cam, 600, 600, Bands);
  const ImageView view = CameraView(m.vertices, m.faces, shot.picture, 1, shot.mask, cam);
  const Model model = BakeViews(m.vertices, m.faces, std::vector<ImageView>{view}, 1024);
  const imgx::Image atlas = atlasOf(model);
  ASSERT_EQ(atlas.width, 600 + 64);

  const auto sampleAt = [&](const UV& uv, double du) {
    const auto x = std::clamp<int>(static_cast<int>((uv[0] + du) * atlas.width), 0, atlas.width - 1);
    const auto y = std::clamp<int>(static_cast<int>(uv[1] * atlas.height), 0, atlas.height - 1);
    return PixelAt(atlas, x, y);
  };
  // The picture's colour at each seen vertex against the atlas at its
  // texture coordinate; then the same with the coordinates shifted by 8
  // pixels, which a misplaced texture would look like.
  double diff = 0, shifted = 0;
  int textured = 0;
  for (std::size_t out = 0; out < model.positions.size(); ++out) {
    if (model.uv[out][0] * atlas.width >= 600) continue;  // the white strip
    const Vec3& p = model.positions[out];
    const Camera::Point q = cam.Project(p);
    const Rgba want = PixelAt(shot.picture, std::clamp(static_cast<int>(q.x), 0, 599), std::clamp(static_cast<int>(q.y), 0, 599));
    const Rgba got = sampleAt(model.uv[out], 0), off = sampleAt(model.uv[out], 8.0 / atlas.width);
    for (int k = 0; k < 3; ++k) {
      diff += std::abs(got[k] - want[k]);
      shifted += std::abs(off[k] - want[k]);
    }
    ++textured;
  }
  ASSERT_GT(textured, 1000);
  diff /= 3 * textured;
  shifted /= 3 * textured;
  EXPECT_LT(diff, 8);
  EXPECT_GT(shifted, 2 * diff);
  RecordProperty("mean_difference", std::to_string(diff));
}

TEST(BakeViews, MeshesWithoutFacesOrVertices) {
  const ImageView view = uniformView(1, 16, 16, {1, 2, 3}, 3, 3, {0, 0, 1});
  const Model one = BakeViews(std::vector<Vec3>{{0, 0, 0}}, {}, std::vector<ImageView>{view}, 1024);
  EXPECT_TRUE(one.positions.empty());
  EXPECT_TRUE(one.faces.empty());
  EXPECT_FALSE(one.texture.empty());
  const Model none = BakeViews({}, {}, {}, 1024);
  EXPECT_TRUE(none.positions.empty());
  // Out-of-range assignments mean no view.
  Mesh tri;
  tri.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  tri.faces = {{0, 1, 2}};
  const ImageView three = uniformView(3, 16, 16, {1, 2, 3}, 3, 3, {0, 0, 1});
  for (const std::int32_t bad : {-1, 1, 7}) {
    const Model model = bakeAssigned(tri.vertices, tri.faces, std::vector<ImageView>{three}, std::vector<std::int32_t>{bad}, 1024);
    EXPECT_FLOAT_EQ(model.uv[0][1], 0.5f) << bad;
  }
}

// Meshes that leave little to see, through the whole bake: two views with
// cameras placed on the mask's box, then the bake. No crash, nothing that
// reaches the GLB is NaN or infinite, and sheets far from the origin or of
// enormous size still take their front from the pictures.
TEST(BakeViews, DegenerateMeshesGiveAFiniteModel) {
  const auto scaled = [](Mesh m, double k, Vec3 shift) {
    for (Vec3& v : m.vertices) v = Add(Scale(v, k), shift);
    return m;
  };
  const struct {
    const char* name;
    Mesh mesh;
    bool textured;  // some face takes a view
  } cases[] = {
      {"one vertex, one collapsed face", {{{0.5, 0.5, 0.5}}, {{0, 0, 0}}}, false},
      {"all vertices equal", {std::vector<Vec3>(6, Vec3{1, 2, 3}), {{0, 1, 2}, {3, 4, 5}}}, false},
      {"huge coordinates", scaled(twoSheets(3), 1e300, {0, 0, 0}), true},
      {"far from the origin", scaled(twoSheets(3), 1, {1e9, -1e9, 1e9}), true},
  };
  const imgx::Image picture = Solid(64, 48, {120, 80, 40, 255});
  const Mask mask = Rect(64, 48, 8, 4, 56, 44);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Mesh& m = row.mesh;
    std::vector<ImageView> views;
    for (const double yaw : {0.0, 90.0}) {
      const Camera c = Placed(m, yaw, 10, 0, {8, 4, 56, 44});
      views.push_back(CameraView(m.vertices, m.faces, picture, 1, mask, c));
    }
    const Model model = BakeViews(m.vertices, m.faces, views, 1024);
    ASSERT_EQ(model.faces.size(), m.faces.size());
    ASSERT_EQ(model.uv.size(), model.positions.size());
    ASSERT_EQ(model.colors.size(), model.positions.size());
    for (std::size_t i = 0; i < model.positions.size(); ++i) {
      EXPECT_TRUE(std::isfinite(model.uv[i][0]) && std::isfinite(model.uv[i][1])) << i;
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::isfinite(model.normals[i][k])) << i;
        EXPECT_GE(model.colors[i][k], 0) << i;
        EXPECT_LE(model.colors[i][k], 1) << i;
      }
    }
    EXPECT_THAT(imgx::Decode(bytes(model.texture)), ::gw::testing::IsOk());
    // Two 64-pixel tiles and the strip: u = (128 + 32) / 192 there.
    const float strip_u = static_cast<float>((128 + 32) / 192.0);
    const bool textured = std::any_of(model.uv.begin(), model.uv.end(), [&](const UV& uv) { return uv[0] != strip_u; });
    EXPECT_EQ(textured, row.textured);
  }
}

// ---- the bake over several tasks, and on colours not held in full ----

// The figurine from the front and from both sides, the side pictures
// darker and brighter than the front, so that levelling rescales them.
struct Scene {
  Mesh mesh;
  std::vector<Shot> shots;
  std::vector<Camera> cameras;
};

const Scene& figurineScene() {
  static const Scene scene = [] {
    Scene s;
    s.mesh = Figurine(3000);
    const struct {
      double yaw;
      double light;
    } sides[] = {{0, 1}, {90, 0.6}, {-90, 1.25}};
    for (const auto& side : sides) {
      const Camera c = Placed(s.mesh, side.yaw, 10, 2.5, {60, 20, 196, 236});
      const auto colour = [&](const Vec3& p) {
        std::array<std::uint8_t, 3> rgb = Bands(p);
        for (std::uint8_t& v : rgb) v = static_cast<std::uint8_t>(std::min(255.0, std::round(v * side.light)));
        return rgb;
      };
      s.shots.push_back(Render(s.mesh, c, 256, 256, colour));
      s.cameras.push_back(c);
    }
    return s;
  }();
  return scene;
}

std::vector<ImageView> sceneViews(const Scene& s) {
  std::vector<ImageView> views;
  for (std::size_t i = 0; i < s.shots.size(); ++i) {
    views.push_back(
        CameraView(s.mesh.vertices, s.mesh.faces, s.shots[i].picture, i == 0 ? 1 : 0.9, s.shots[i].mask, s.cameras[i]));
  }
  return views;
}

// Faces shared out in turn: every view takes faces next to another's.
std::vector<std::int32_t> inTurn(std::size_t faces, std::size_t views) {
  std::vector<std::int32_t> out(faces);
  for (std::size_t i = 0; i < faces; ++i) out[i] = static_cast<std::int32_t>((i / 7) % views);
  return out;
}

void expectSameModel(const Model& a, const Model& b) {
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.normals, b.normals);
  EXPECT_EQ(a.faces, b.faces);
  EXPECT_EQ(a.colors, b.colors);
  EXPECT_EQ(a.uv, b.uv);
  EXPECT_TRUE(a.texture == b.texture);
}

TEST(BakeViews, TheTaskCountNeverShows) {
  const Scene& s = figurineScene();
  const std::vector<ImageView> views = sceneViews(s);
  const std::vector<std::int32_t> assignment = inTurn(s.mesh.faces.size(), views.size());
  const WeldedMesh weld = weldMesh(s.mesh.vertices, s.mesh.faces);
  const Levelled alone = levelViews(views, assignment, weld, 1);
  ASSERT_TRUE(std::any_of(alone.col.begin(), alone.col.end(), [](const auto& c) { return !c.empty(); }));
  const Model model = BakeViews(s.mesh.vertices, s.mesh.faces, views, 128, 1);
  const Model assigned = bakeAssigned(s.mesh.vertices, s.mesh.faces, views, assignment, 128, 1);
  for (const int tasks : {2, 3, 8}) {
    SCOPED_TRACE(tasks);
    const Levelled shared = levelViews(views, assignment, weld, tasks);
    EXPECT_TRUE(shared.col == alone.col);
    EXPECT_EQ(shared.gains, alone.gains);
    expectSameModel(BakeViews(s.mesh.vertices, s.mesh.faces, views, 128, tasks), model);
    expectSameModel(bakeAssigned(s.mesh.vertices, s.mesh.faces, views, assignment, 128, tasks), assigned);
  }
}

// The bake applies each view's picture gain as it reads the picture: the
// atlas is the pictures levelViews rescales, each in its tile.
TEST(BakeViews, TheAtlasShowsThePicturesAsLevelled) {
  const Scene& s = figurineScene();
  const std::vector<ImageView> views = sceneViews(s);
  const std::vector<std::int32_t> assignment = inTurn(s.mesh.faces.size(), views.size());
  const Levelled levelled = levelViews(views, assignment, weldMesh(s.mesh.vertices, s.mesh.faces));
  ASSERT_TRUE(std::any_of(levelled.col.begin(), levelled.col.end(), [](const auto& c) { return !c.empty(); }));
  const AtlasLayout tiles = layout(3, 128);
  imgx::Image atlas = imgx::Image::New(static_cast<int>(tiles.width + 64), static_cast<int>(tiles.height));
  std::fill(atlas.pix.begin(), atlas.pix.end(), std::uint8_t{255});
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::vector<float>& col = levelled.col[v].empty() ? views[v].col : levelled.col[v];
    imgx::Image full = imgx::Image::New(static_cast<int>(views[v].w), static_cast<int>(views[v].h));
    for (int y = 0; y < full.height; ++y) {
      for (int x = 0; x < full.width; ++x) {
        for (int k = 0; k < 3; ++k) {
          const double c =
              std::clamp(static_cast<double>(col[(static_cast<std::size_t>(y) * full.width + x) * 3 + k]), 0.0, 255.0);
          full.Row(y)[4 * x + k] = static_cast<std::uint8_t>(std::round(c));
        }
        full.Row(y)[4 * x + 3] = 255;
      }
    }
    const Tile& t = tiles.tiles[v];
    const imgx::Image scaled = imgx::Resize(full, static_cast<int>(t.w), static_cast<int>(t.h));
    for (int y = 0; y < scaled.height; ++y) {
      std::copy_n(scaled.Row(y), 4 * scaled.width, atlas.Row(static_cast<int>(t.y) + y) + 4 * t.x);
    }
  }
  const std::string want = imgx::EncodeJPEG(atlas, 90);
  const Model model = bakeAssigned(s.mesh.vertices, s.mesh.faces, views, assignment, 128);
  EXPECT_TRUE(bytes(model.texture) == want);
}

// What the shape finishing bakes from: the views without their colours in
// full, and the colours read from the bled pyramids, give the model of the
// views CameraView makes.
TEST(BakeViews, ColoursReadFromTheBledPyramidsAreThoseInFull) {
  const Scene& s = figurineScene();
  const std::vector<ImageView> full = sceneViews(s);
  std::vector<internal::LazyView> lazy;
  for (std::size_t i = 0; i < s.shots.size(); ++i) {
    lazy.push_back(internal::cameraView(s.mesh.vertices, s.mesh.faces, s.shots[i].picture, i == 0 ? 1 : 0.9,
                                        s.shots[i].mask, s.cameras[i]));
  }
  std::vector<ImageView> views;
  std::vector<internal::ViewPicture> colours(lazy.size());
  for (std::size_t i = 0; i < lazy.size(); ++i) {
    SCOPED_TRACE(i);
    const ImageView& v = lazy[i].view;
    EXPECT_TRUE(v.col.empty());
    EXPECT_EQ(v.w, full[i].w);
    EXPECT_EQ(v.h, full[i].h);
    EXPECT_EQ(v.px, full[i].px);
    EXPECT_EQ(v.py, full[i].py);
    EXPECT_EQ(v.vis, full[i].vis);
    EXPECT_EQ(v.to, full[i].to);
    EXPECT_EQ(v.weight, full[i].weight);
    EXPECT_TRUE(internal::materialise(lazy[i].bled) == full[i].col);
    views.push_back(v);
    colours[i].bled = &lazy[i].bled;
  }
  expectSameModel(internal::bakeViews(s.mesh.vertices, s.mesh.faces, views, colours, 128, 2),
                  BakeViews(s.mesh.vertices, s.mesh.faces, full, 128));
  const std::vector<std::int32_t> assignment = inTurn(s.mesh.faces.size(), views.size());
  expectSameModel(internal::bakeAssigned(s.mesh.vertices, s.mesh.faces, views, colours, assignment, 128, 2),
                  bakeAssigned(s.mesh.vertices, s.mesh.faces, full, assignment, 128));
}

}  // namespace
}  // namespace gw::mesh
