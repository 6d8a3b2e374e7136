#include "mesh/camera.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "mesh/internal/parallel.h"
#include "mesh/internal/silhouette.h"
#include "picture_fixture.h"

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;

bool finite(const Camera& c) {
  for (const auto& row : c.r)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  for (double v : c.c)
    if (!std::isfinite(v)) return false;
  for (double v : {c.d, c.s, c.ax, c.tx, c.ty, c.yaw, c.pitch})
    if (!std::isfinite(v)) return false;
  return true;
}

bool sameBits(const Camera& a, const Camera& b) {
  return std::memcmp(&a.r, &b.r, sizeof a.r) == 0 && std::memcmp(&a.c, &b.c, sizeof a.c) == 0 &&
         std::memcmp(&a.d, &b.d, sizeof(double)) == 0 && std::memcmp(&a.s, &b.s, sizeof(double)) == 0 &&
         std::memcmp(&a.ax, &b.ax, sizeof(double)) == 0 && std::memcmp(&a.tx, &b.tx, sizeof(double)) == 0 &&
         std::memcmp(&a.ty, &b.ty, sizeof(double)) == 0 && std::memcmp(&a.yaw, &b.yaw, sizeof(double)) == 0 &&
         std::memcmp(&a.pitch, &b.pitch, sizeof(double)) == 0;
}

bool sameMask(const Mask& a, const Mask& b) { return a.w == b.w && a.h == b.h && a.b == b.b; }

// The front orthographic camera every fit that has nothing to fit returns.
void expectFront(const Camera& c, const Vec3& centre) {
  EXPECT_EQ(c.r, viewMatrix(0, 0));
  EXPECT_EQ(c.c, centre);
  EXPECT_EQ(c.d, 0);
  EXPECT_EQ(c.s, 1);
  EXPECT_EQ(c.ax, 1);
  EXPECT_EQ(c.tx, 0);
  EXPECT_EQ(c.ty, 0);
  EXPECT_EQ(c.yaw, 0);
  EXPECT_EQ(c.pitch, 0);
}

// A camera with the given frame and placement.
Camera cam(double yaw, double pitch, double d, double s, double ax, double tx, double ty) {
  Camera c;
  c.r = viewMatrix(yaw, pitch);
  c.d = d;
  c.s = s;
  c.ax = ax;
  c.tx = tx;
  c.ty = ty;
  c.yaw = yaw;
  c.pitch = pitch;
  return c;
}

const FitOpts kFront{0, 90, -5, 45};

// ---- the camera ----

TEST(ViewMatrix, RowsAreTheCameraAxes) {
  const struct {
    double yaw, pitch;
    Vec3 eye;  // row 2: from the look-at point towards the eye
  } cases[] = {
      {0, 0, {0, 0, 1}},      // from +Z
      {90, 0, {-1, 0, 0}},    // a positive yaw moves the eye towards −X
      {-90, 0, {1, 0, 0}},
      {0, 90, {0, 1, 0}},     // a positive pitch looks from above
      {180, -30, {0, -0.5, -std::sqrt(3.0) / 2}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.yaw << ", " << row.pitch);
    const Mat3 r = viewMatrix(row.yaw, row.pitch);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[2][k], row.eye[k], 1e-15);
    // An orthonormal right-handed frame: right × up = towards the eye.
    const Vec3 cross = Cross(r[0], r[1]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(cross[k], r[2][k], 1e-15);
    EXPECT_NEAR(Dot(r[0], r[1]), 0, 1e-15);
    EXPECT_NEAR(r[0][1], 0, 1e-15);  // the right axis stays horizontal
  }
  EXPECT_EQ(viewMatrix(0, 0), (Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
}

TEST(CameraProject, PlacesPointsInThePicture) {
  const struct {
    const char* name;
    Camera camera;
    Vec3 point;
    Camera::Point want;
  } cases[] = {
      {"orthographic ignores depth", cam(0, 0, 0, 100, 1, 50, 60), {0.5, 0.25, 0.9}, {100, 35, 0.9}},
      {"orthographic behind", cam(0, 0, 0, 100, 1, 50, 60), {0.5, 0.25, -3}, {100, 35, -3}},
      {"aspect scales x only", cam(0, 0, 0, 100, 1.1, 50, 60), {0.5, 0.25, 0}, {105, 35, 0}},
      {"a point at the look-at point lands on (tx, ty)", cam(37, 12, 2.5, 100, 1, 50, 60), {0, 0, 0}, {50, 60, 0}},
      // One unit nearer the eye than the look-at point: 2.5 / 1.5 larger.
      {"perspective enlarges nearer points", cam(0, 0, 2.5, 90, 1, 0, 0), {1, 1, 1}, {150, -150, 1}},
      {"perspective shrinks farther points", cam(0, 0, 2.5, 70, 1, 0, 0), {1, 1, -1}, {50, -50, -1}},
      // At or behind the eye the divisor stays 0.001.
      {"at the eye", cam(0, 0, 2.5, 1, 1, 0, 0), {1, 0, 2.5}, {2500, -0.0, 2.5}},
      {"behind the eye", cam(0, 0, 2.5, 1, 1, 0, 0), {1, 0, 4}, {2500, -0.0, 4}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Camera::Point p = row.camera.Project(row.point);
    EXPECT_NEAR(p.x, row.want.x, 1e-9);
    EXPECT_NEAR(p.y, row.want.y, 1e-9);
    EXPECT_NEAR(p.depth, row.want.depth, 1e-12);
  }
  // Depth is along the view: yaw 90 looks from −X.
  EXPECT_NEAR(cam(90, 0, 0, 1, 1, 0, 0).Project({-2, 0, 0}).depth, 2, 1e-12);
}

TEST(CameraToward, PointsAtTheEye) {
  const Camera ortho = cam(30, 20, 0, 1, 1, 0, 0);
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{5, -3, 2}, Vec3{-1e6, 0, 1e6}}) EXPECT_EQ(ortho.Toward(p), ortho.r[2]);

  Camera persp = cam(90, 0, 2, 1, 1, 0, 0);
  persp.c = {1, 1, 1};  // the eye is at (−1, 1, 1)
  const Vec3 t = persp.Toward({-1, 1, 4});
  EXPECT_NEAR(t[0], 0, 1e-15);
  EXPECT_NEAR(t[1], 0, 1e-15);
  EXPECT_NEAR(t[2], -1, 1e-15);
  EXPECT_NEAR(Len(persp.Toward({3, -2, 7})), 1, 1e-15);
  EXPECT_EQ(persp.Toward({-1, 1, 1}), persp.r[2]);  // at the eye: no direction of its own
}

TEST(ClampF, KeepsValuesInRange) {
  const struct {
    double v, want;
  } cases[] = {{0.5, 0.85}, {1, 1}, {1.2, 1.15}, {0.85, 0.85}, {std::nan(""), 1.15},
               {-std::numeric_limits<double>::infinity(), 0.85}};
  for (const auto& row : cases) EXPECT_EQ(clampF(row.v, 0.85, 1.15), row.want) << row.v;
}

TEST(Sample, SpreadsEvenlyByRepeatedSteps) {
  const struct {
    std::size_t count, limit;
    std::vector<std::int32_t> want;
  } cases[] = {
      {5, 5, {0, 1, 2, 3, 4}},
      {3, 10, {0, 1, 2}},
      {10, 4, {0, 2, 5, 7}},  // step 2.5
      {7, 3, {0, 2, 4}},      // step 2.333…: 0, 2.33, 4.67
      {10, 1, {0}},
      {4, 0, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.count << " / " << row.limit);
    std::vector<Vec3> vertices(row.count);
    for (std::size_t i = 0; i < row.count; ++i) vertices[i] = {static_cast<double>(i), 0, 0};
    std::vector<Vec3> storage;
    const std::span<const Vec3> got = sample(vertices, row.limit, storage);
    std::vector<std::int32_t> at;
    for (const Vec3& v : got) at.push_back(static_cast<std::int32_t>(v[0]));
    EXPECT_EQ(at, row.want);
    if (row.count <= row.limit) {
      EXPECT_EQ(got.data(), vertices.data());  // the list itself
    }
  }
}

// ---- the target ----

TEST(NewSilTarget, ScalesTheLargerSideToTheSize) {
  const struct {
    std::int64_t w, h, size, tw, th;
  } cases[] = {
      {512, 512, 256, 256, 256},
      {600, 400, 256, 256, 170},
      {400, 600, 256, 170, 256},
      // 49 × (256 / 49) is 255.99… in floating point: still 256 cells.
      {49, 20, 256, 256, 104},
      {206, 103, 256, 256, 128},
      {3000, 2, 256, 256, 1},
      {10, 10, 256, 256, 256},  // enlarged
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.w << " x " << row.h);
    const Mask m = Rect(row.w, row.h, 0, 0, row.w, row.h);
    const std::optional<silTarget> t = newSilTarget(m, row.size);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->w, row.tw);
    EXPECT_EQ(t->h, row.th);
    EXPECT_EQ(t->n, row.tw * row.th);
    EXPECT_EQ(t->k, static_cast<double>(row.tw) / static_cast<double>(row.w));
  }
}

TEST(NewSilTarget, KeepsTheBoxAndTheShape) {
  // A 100 × 50 block at (200, 100) in an 800 × 400 mask: a 32 × 16 block
  // at (64, 32) in the 256 × 128 target.
  const Mask m = Rect(800, 400, 200, 100, 300, 150);
  const std::optional<silTarget> t = newSilTarget(m, 256);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->box, (std::array<double, 4>{200, 100, 300, 150}));
  EXPECT_EQ(t->n, 32 * 16);
  EXPECT_EQ(t->b[static_cast<std::size_t>(32 * 256 + 64)], 1);
  EXPECT_EQ(t->b[static_cast<std::size_t>(47 * 256 + 95)], 1);
  EXPECT_EQ(t->b[static_cast<std::size_t>(31 * 256 + 64)], 0);
  EXPECT_EQ(t->b[static_cast<std::size_t>(32 * 256 + 96)], 0);

  EXPECT_FALSE(newSilTarget(NewMask(64, 64), 256).has_value());
  EXPECT_FALSE(newSilTarget(Mask{}, 256).has_value());
  EXPECT_FALSE(newSilTarget(Rect(8, 8, 0, 0, 8, 8), 0).has_value());
  Mask broken = Rect(8, 8, 0, 0, 8, 8);
  broken.b.resize(10);  // fewer cells than its size says
  EXPECT_FALSE(newSilTarget(broken, 256).has_value());
}

// ---- the silhouette ----

silTarget blankTarget(std::int64_t w, std::int64_t h) {
  silTarget t;
  t.w = w;
  t.h = h;
  t.k = 1;
  t.b.assign(static_cast<std::size_t>(w * h), 0);
  return t;
}

// An orthographic front camera mapping mesh (x, y) to picture (x, h − y).
Camera flat(double h) { return cam(0, 0, 0, 1, 1, 0, h); }

TEST(SilRaster, MarksCellsWhoseCentresAFaceCovers) {
  const silTarget t = blankTarget(6, 5);
  const struct {
    const char* name;
    std::vector<Vec3> v;
    std::vector<const char*> want;
  } cases[] = {
      // Mesh y = 5 − picture row: the triangle (0, 0), (4, 0), (0, 4) in the
      // picture covers the centres with x + y ≤ 4 (on the edge counts).
      {"right triangle", {{0, 5, 0}, {4, 5, 0}, {0, 1, 0}},
       {"####..", "###...", "##....", "#.....", "......"}},
      {"winding does not matter", {{0, 5, 0}, {0, 1, 0}, {4, 5, 0}},
       {"####..", "###...", "##....", "#.....", "......"}},
      {"clipped at the edges", {{-10, 20, 0}, {30, 20, 0}, {-10, -20, 0}},
       {"######", "######", "######", "######", "######"}},
      {"entirely outside", {{10, 5, 0}, {14, 5, 0}, {10, 1, 0}}, {"......", "......", "......", "......", "......"}},
      {"collinear", {{0, 5, 0}, {2, 3, 0}, {4, 1, 0}}, {"......", "......", "......", "......", "......"}},
      {"between centres", {{1.6, 3.6, 0}, {2.4, 3.6, 0}, {2, 3.4, 0}}, {"......", "......", "......", "......", "......"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> buffer(30, 1);  // reused: cleared first
    silRaster(row.v, std::vector<Face>{{0, 1, 2}}, buffer, flat(5), t);
    Mask got = NewMask(6, 5);
    got.b = buffer;
    std::string want;
    for (const char* r : row.want) want += std::string(r) + "\n";
    EXPECT_EQ(Rows(got), want);
  }
}

TEST(SilRaster, DrawsNothingForPointsThatAreNotNumbers) {
  const silTarget t = blankTarget(4, 4);
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::vector<Vec3>& v : {std::vector<Vec3>{{std::nan(""), 0, 0}, {4, 4, 0}, {0, 4, 0}},
                                     std::vector<Vec3>{{-inf, 0, 0}, {inf, 4, 0}, {0, 4, 0}},
                                     std::vector<Vec3>{{0, inf, 0}, {4, -inf, 0}, {0, 4, 0}}}) {
    std::vector<std::uint8_t> buffer;
    silRaster(v, std::vector<Face>{{0, 1, 2}}, buffer, flat(4), t);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(16, 0));
  }
}

// silRaster's rule read plainly: every face of twice its area at least 1e-12
// tests every cell of its box, columns floor(min x) … ceil(max x) and rows
// alike within the target, by its three edge functions times the sign of
// the area against −1e-9 × |area|.
std::vector<std::uint8_t> plainRaster(const std::vector<internal::CellPoint>& p, const std::vector<Face>& faces,
                                      std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h), 0);
  for (const Face& f : faces) {
    const internal::CellPoint a = p[static_cast<std::size_t>(f[0])], b = p[static_cast<std::size_t>(f[1])],
                              c = p[static_cast<std::size_t>(f[2])];
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (!(std::fabs(area) >= 1e-12)) continue;
    const double sign = area > 0 ? 1 : -1, limit = -1e-9 * std::fabs(area);
    const auto lo = [](double v) { return static_cast<std::int64_t>(std::max(0.0, std::floor(v))); };
    const auto hi = [](double v, std::int64_t side) {
      return static_cast<std::int64_t>(std::min<double>(static_cast<double>(side - 1), std::ceil(v)));
    };
    const std::int64_t x0 = lo(std::min({a.x, b.x, c.x})), y0 = lo(std::min({a.y, b.y, c.y}));
    const std::int64_t x1 = hi(std::max({a.x, b.x, c.x}), w), y1 = hi(std::max({a.y, b.y, c.y}), h);
    for (std::int64_t j = y0; j <= y1; ++j) {
      for (std::int64_t i = x0; i <= x1; ++i) {
        const double px = static_cast<double>(i) + 0.5, py = static_cast<double>(j) + 0.5;
        const double e0 = sign * ((b.x - px) * (c.y - py) - (c.x - px) * (b.y - py));
        const double e1 = sign * ((c.x - px) * (a.y - py) - (a.x - px) * (c.y - py));
        const double e2 = sign * ((a.x - px) * (b.y - py) - (b.x - px) * (a.y - py));
        if (e0 >= limit && e1 >= limit && e2 >= limit) out[static_cast<std::size_t>(j * w + i)] = 1;
      }
    }
  }
  return out;
}

// Uniform doubles in [0, 1) from a fixed seed (splitmix64).
struct Random {
  std::uint64_t state;
  double operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  }
};

// The rasteriser visits only the cells a face can take, skips cells already
// marked and tests small faces two cells at a time; alone, each face must
// mark exactly what testing every cell of its box marks.
TEST(SilRaster, SkippingCellsNeverChangesTheSilhouette) {
  Random next{12345};
  constexpr std::int64_t kW = 64, kH = 48;
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    // Sizes from a hundredth of a cell to far beyond the target, slivers and
    // nearly flat edges among them.
    const double size = std::pow(10.0, -2 + 6 * next());
    const double cx = -20 + 104 * next(), cy = -20 + 88 * next();
    double x[3], y[3];
    for (int k = 0; k < 3; ++k) x[k] = cx + size * (next() - 0.5), y[k] = cy + size * (next() - 0.5);
    if (trial % 3 == 1) {  // a sliver: the third corner near the first edge
      const double t = next();
      x[2] = x[0] + (x[1] - x[0]) * t;
      y[2] = y[0] + (y[1] - y[0]) * t + 1e-3 * (next() - 0.5);
    }
    if (trial % 3 == 2) y[1] = y[0] + 1e-6 * (next() - 0.5);  // a nearly flat edge
    // Cell centres exactly on a corner now and then.
    if (trial % 7 == 0) x[0] = std::floor(x[0]) + 0.5, y[0] = std::floor(y[0]) + 0.5;
    std::vector<internal::CellPoint> p(3);
    for (int k = 0; k < 3; ++k) p[k] = {x[k], y[k]};
    std::vector<std::uint8_t> fast(kW * kH, 0);
    const std::vector<Face> face = {{0, 1, 2}};
    internal::rasterise(p, face, kW, kH, fast.data());
    ASSERT_EQ(fast, plainRaster(p, face, kW, kH)) << p[0].x << "," << p[0].y << " " << p[1].x << "," << p[1].y
                                                  << " " << p[2].x << "," << p[2].y;
  }
}

// Many faces over one another, mostly under a cell as in a detailed mesh,
// with either winding: which faces find their cells already marked, and
// which are tested in pairs, must never show. The scratch is reused across
// meshes of different sizes.
TEST(SilRaster, OverlappingFacesMarkWhatTestingEveryCellMarks) {
  Random next{987654321};
  std::vector<internal::PointCells> scratch;
  const struct {
    std::int64_t w, h;
    double size;  // faces' reach, in cells
  } shapes[] = {{40, 30, 0.6}, {40, 30, 1.8}, {17, 61, 3}, {64, 64, 12}, {5, 3, 2.5}, {1, 1, 1.5}};
  for (int trial = 0; trial < 600; ++trial) {
    const auto& shape = shapes[trial % std::size(shapes)];
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << shape.w << " x " << shape.h);
    // Faces crowded into part of the target (and a little beyond it), each
    // new corner near a corner of the face before, so that they overlap.
    const double spread_x = (static_cast<double>(shape.w) + 4) * (0.1 + 0.9 * next());
    const double spread_y = (static_cast<double>(shape.h) + 4) * (0.1 + 0.9 * next());
    std::vector<internal::CellPoint> p;
    std::vector<Face> faces;
    const auto add = [&](double x, double y) {
      p.push_back({x, y});
      return static_cast<std::int32_t>(p.size() - 1);
    };
    const auto count = static_cast<int>(20 + 400 * next());
    for (int k = 0; k < count; ++k) {
      std::int32_t a;
      if (k % 3 != 0) {
        a = faces.back()[k % 2 + 1];  // shared with the face before
      } else {
        double x = -2 + spread_x * next(), y = -2 + spread_y * next();
        if (k % 11 == 0) x = std::floor(x) + 0.5;  // on a cell centre
        if (k % 13 == 0) y = std::floor(y);        // on a cell edge
        a = add(x, y);
      }
      const std::int32_t b = add(p[a].x + shape.size * (next() - 0.5), p[a].y + shape.size * (next() - 0.5));
      const std::int32_t c = add(p[a].x + shape.size * (next() - 0.5), p[a].y + shape.size * (next() - 0.5));
      faces.push_back({a, b, c});
    }
    if (trial % 5 == 0) faces.push_back({0, 4, 7});  // one face of any size
    std::vector<std::uint8_t> fast(static_cast<std::size_t>(shape.w * shape.h), 0);
    internal::rasterise(p, faces, shape.w, shape.h, fast.data(), scratch);
    ASSERT_EQ(fast, plainRaster(p, faces, shape.w, shape.h));
  }
}

TEST(SilIoU, IsTheShareOfCommonCells) {
  silTarget t = blankTarget(4, 1);
  const struct {
    std::vector<std::uint8_t> raster, target;
    double want;
  } cases[] = {
      {{1, 1, 0, 0}, {1, 1, 0, 0}, 1},
      {{1, 1, 0, 0}, {0, 1, 1, 0}, 1.0 / 3},
      {{1, 0, 0, 0}, {0, 0, 0, 1}, 0},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},  // nothing in either: 0, not NaN
      {{1, 1, 1, 1}, {0, 1, 0, 0}, 0.25},
  };
  for (const auto& row : cases) {
    t.b = row.target;
    EXPECT_DOUBLE_EQ(silIoU(row.raster, t), row.want);
  }
}

TEST(BoxFit, CentresTheProjectedBoxOnTheMasksBox) {
  // A 2 × 1 rectangle; box 300 wide and 100 high: the height sets the
  // scale (100), the width then wants an aspect of 1.5, held to 1.15.
  const std::vector<Vec3> rect = {{-1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {-1, 1, 0}};
  silTarget t = blankTarget(1, 1);
  const struct {
    std::array<double, 4> box;
    double s, ax;
  } cases[] = {
      {{100, 50, 400, 150}, 100, 1.15},
      {{100, 50, 300, 150}, 100, 1},
      {{0, 0, 170, 100}, 100, 0.85},
      {{10, 20, 10, 20}, 0, 1.15},  // an empty box: a zero scale, never NaN
  };
  for (const auto& row : cases) {
    t.box = row.box;
    const Camera c = boxFit(rect, cam(0, 0, 0, 7, 7, 7, 7), t);
    EXPECT_DOUBLE_EQ(c.s, row.s);
    EXPECT_DOUBLE_EQ(c.ax, row.ax);
    ASSERT_TRUE(finite(c));
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (const Vec3& v : rect) {
      const Camera::Point p = c.Project(v);
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    EXPECT_NEAR((x0 + x1) / 2, (row.box[0] + row.box[2]) / 2, 1e-9);
    EXPECT_NEAR((y0 + y1) / 2, (row.box[1] + row.box[3]) / 2, 1e-9);
    EXPECT_NEAR(y1 - y0, row.box[3] - row.box[1], 1e-9);
  }
}

// The scorer each task runs is the candidate evaluation written out: box
// fit on the sampled vertices, silhouette of the whole mesh, IoU.
TEST(SilhouetteScorer, EvaluatesACandidateAsTheSearchDefinesIt) {
  const Mesh m = Figurine(3000);
  const Camera truth = Placed(m, 20, 10, 2.5, {60, 20, 200, 240});
  const std::optional<silTarget> t = newSilTarget(SilhouetteMask(m, truth, 256, 256), 128);
  ASSERT_TRUE(t.has_value());
  // A short sample, so that the box fit sees only part of the mesh.
  const std::vector<std::int32_t> sampled = internal::sampleIndices(m.vertices.size(), 500);
  std::vector<Vec3> storage;
  const std::span<const Vec3> some = sample(m.vertices, 500, storage);
  internal::SilhouetteScorer scorer(m.vertices, m.faces, *t, sampled);
  for (const Camera& c : {cam(25, 5, 0, 0, 0, 0, 0), cam(-40, 30, 1.4, 0, 0, 0, 0), cam(25, 5, 0, 0, 0, 0, 0)}) {
    Camera at = c;
    at.c = Centre(m);
    const CameraFit got = scorer.evaluate(at);
    const Camera fitted = boxFit(some, at, *t);
    std::vector<std::uint8_t> raster;
    silRaster(m.vertices, m.faces, raster, fitted, *t);
    EXPECT_TRUE(sameBits(got.camera, fitted));
    EXPECT_EQ(got.iou, silIoU(raster, *t));
    // Scoring the fitted camera as it is draws the same silhouette.
    EXPECT_EQ(scorer.score(fitted), got.iou);
  }
}

// The bar is the first count of outside cells at which the best IoU still
// reachable, n ÷ (n + outside) as silIoU would compute it, is ruled out.
TEST(OutsideLimit, IsTheFewestOutsideCellsThatRuleACandidateOut) {
  for (const std::int64_t n : {std::int64_t{1}, std::int64_t{7}, std::int64_t{1300}}) {
    for (const double bar : {0.0, 0.3, 0.5, 0.9, 0.999, 1.0}) {
      for (const bool strict : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " bar " << bar << (strict ? " <" : " <="));
        const auto useless = [&](double v) { return strict ? v < bar : v <= bar; };
        const std::int64_t cells = 4 * n + 3;
        std::int64_t want = internal::kNoLimit;
        for (std::int64_t o = 0; o <= cells; ++o) {
          if (useless(static_cast<double>(n) / static_cast<double>(n + o))) {
            want = o;
            break;
          }
        }
        EXPECT_EQ(internal::outsideLimit(n, cells, useless), want);
      }
    }
  }
}

// A candidate given up on could not have reached the bar; every other one
// scores exactly what it scores when drawn in full.
TEST(SilhouetteScorer, GivesUpOnlyOnCandidatesBelowTheBar) {
  const Mesh m = Figurine(3000);
  const std::optional<silTarget> t =
      newSilTarget(SilhouetteMask(m, Placed(m, 20, 10, 2.5, {60, 20, 200, 240}), 256, 256), 128);
  ASSERT_TRUE(t.has_value());
  const std::vector<std::int32_t> sampled = internal::sampleIndices(m.vertices.size(), 20000);
  internal::SilhouetteScorer scorer(m.vertices, m.faces, *t, sampled);
  int cut = 0;
  for (const Camera& c : {cam(20, 10, 2.5, 0, 0, 0, 0), cam(25, 5, 0, 0, 0, 0, 0), cam(-40, 30, 1.4, 0, 0, 0, 0),
                          cam(90, 0, 0, 0, 0, 0, 0), cam(180, 45, 4, 0, 0, 0, 0)}) {
    Camera at = c;
    at.c = Centre(m);
    const CameraFit full = scorer.evaluate(at);
    ASSERT_GE(full.iou, 0);
    for (const double bar : {0.3, 0.6, 0.9, 0.99, full.iou}) {
      SCOPED_TRACE(::testing::Message() << "yaw " << c.yaw << " bar " << bar);
      const std::int64_t limit =
          internal::outsideLimit(scorer.targetCells(), scorer.cells(), [bar](double v) { return v < bar; });
      const CameraFit got = scorer.evaluate(at, limit);
      EXPECT_TRUE(sameBits(got.camera, full.camera));
      if (got.iou == internal::kCut) {
        EXPECT_LT(full.iou, bar);
        ++cut;
      } else {
        EXPECT_EQ(std::memcmp(&got.iou, &full.iou, sizeof(double)), 0);
      }
      EXPECT_EQ(scorer.score(full.camera, limit), got.iou);
    }
  }
  EXPECT_GT(cut, 0);  // the bars do rule some out
}

// With the faces' chunks a candidate is also given up on by the target
// cells it can no longer reach: never one that reaches the bar, and the
// others score exactly what they score drawn in full.
TEST(SilhouetteScorer, GivesUpByLostTargetCellsOnlyBelowTheBar) {
  const Mesh m = Figurine(3000);
  const std::optional<silTarget> t =
      newSilTarget(SilhouetteMask(m, Placed(m, 20, 10, 2.5, {60, 20, 200, 240}), 256, 256), 128);
  ASSERT_TRUE(t.has_value());
  const std::vector<std::int32_t> sampled = internal::sampleIndices(m.vertices.size(), 20000);
  const internal::FaceChunks chunks = internal::faceChunks(m.vertices.size(), m.faces);
  internal::SilhouetteScorer plain(m.vertices, m.faces, *t, sampled);
  internal::SilhouetteScorer chunked(m.vertices, m.faces, chunks, *t, sampled);
  int cut = 0;
  for (const Camera& c : {cam(20, 10, 2.5, 0, 0, 0, 0), cam(22, 12, 1.8, 0, 0, 0, 0), cam(25, 5, 0, 0, 0, 0, 0),
                          cam(-40, 30, 1.4, 0, 0, 0, 0), cam(90, 0, 0, 0, 0, 0, 0), cam(180, 45, 4, 0, 0, 0, 0)}) {
    Camera at = c;
    at.c = Centre(m);
    const CameraFit full = plain.evaluate(at);
    ASSERT_GE(full.iou, 0);
    // A camera the box fit would not place: more of the target is missed.
    Camera shrunk = full.camera;
    shrunk.s *= 0.9;
    const double shrunk_iou = plain.score(shrunk);
    for (const double bar : {0.3, 0.6, 0.9, 0.97, 0.99, full.iou, shrunk_iou}) {
      SCOPED_TRACE(::testing::Message() << "yaw " << c.yaw << " bar " << bar);
      const internal::Useless useless = [bar](double v) { return v < bar; };
      const CameraFit got = chunked.evaluate(at, internal::kNoLimit, &useless);
      EXPECT_TRUE(sameBits(got.camera, full.camera));
      if (got.iou == internal::kCut) {
        EXPECT_LT(full.iou, bar);
        ++cut;
      } else {
        EXPECT_EQ(std::memcmp(&got.iou, &full.iou, sizeof(double)), 0);
      }
      const double got_shrunk = chunked.score(shrunk, internal::kNoLimit, &useless);
      if (got_shrunk == internal::kCut) {
        EXPECT_LT(shrunk_iou, bar);
        ++cut;
      } else {
        EXPECT_EQ(std::memcmp(&got_shrunk, &shrunk_iou, sizeof(double)), 0);
      }
    }
  }
  EXPECT_GT(cut, 0);  // with no limit on the cells outside, the lost ones rule some out
}

// ---- the grids ----

TEST(CoarseCameras, CoverTheRangeOnceInOrder) {
  const Vec3 centre = {0.5, 1, -0.25};
  const struct {
    FitOpts opts;
    std::size_t pitches, yaws;
    double first_yaw, last_yaw;
  } cases[] = {
      {{0, 90, -5, 45}, 11, 37, -90, 90},
      // A full turn is not closed twice: -180 … 175, and 180 is not repeated.
      {{0, 180, 0, 0}, 1, 72, -180, 175},
      {{90, 180, 0, 0}, 1, 72, -90, 265},
      {{0, 200, 10, 12}, 1, 72, -200, 155},
      {{10, 2, 3, 3}, 1, 1, 8, 8},
      {{0, 0, 0, 0}, 1, 1, 0, 0},
      // A pitch range beyond a full turn is cut the same way.
      {{0, 0, -1000, 1000}, 72, 1, 0, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.opts.yaw << " ± " << row.opts.yaw_span);
    const std::vector<Camera> grid = coarseCameras(row.opts, centre);
    ASSERT_EQ(grid.size(), row.pitches * row.yaws * 2);
    EXPECT_EQ(grid.front().yaw, row.first_yaw);
    EXPECT_EQ(grid[2 * row.yaws - 1].yaw, row.last_yaw);
    EXPECT_EQ(grid.front().pitch, row.opts.pitch_min);
    // Distances 0 then 2.5; yaws before the next pitch.
    EXPECT_EQ(grid[0].d, 0);
    EXPECT_EQ(grid[1].d, 2.5);
    if (row.yaws > 1) {
      EXPECT_EQ(grid[2].yaw, row.first_yaw + 5);
    }
    if (row.pitches > 1) {
      EXPECT_EQ(grid[2 * row.yaws].pitch, row.opts.pitch_min + 5);
    }
    for (const Camera& c : grid) {
      EXPECT_EQ(c.c, centre);
      EXPECT_EQ(c.r, viewMatrix(c.yaw, c.pitch));
      EXPECT_EQ(c.s, 0);
    }
  }
  EXPECT_EQ(coarseCameras({0, 90, -5, 45}, centre).size(), 814u);
}

TEST(CoarseCameras, NoneForRangesThatAreEmptyOrNotNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const FitOpts& opts : {FitOpts{0, -5, 0, 10}, FitOpts{0, 10, 20, 10}, FitOpts{std::nan(""), 90, -5, 45},
                              FitOpts{0, inf, -5, 45}, FitOpts{0, 90, -inf, 45}, FitOpts{0, 90, -5, inf}}) {
    EXPECT_TRUE(coarseCameras(opts, {0, 0, 0}).empty());
  }
}

TEST(FineCameras, Are405AroundTheCandidate) {
  Camera around = cam(30, 10, 2.5, 100, 1, 5, 5);
  const std::vector<Camera> grid = fineCameras(around, {1, 2, 3});
  ASSERT_EQ(grid.size(), 405u);
  const double distances[] = {0, 4, 2.5, 1.8, 1.4};
  std::size_t i = 0;
  for (int dp = -4; dp <= 4; ++dp) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (double d : distances) {
        EXPECT_EQ(grid[i].yaw, 30 + dy);
        EXPECT_EQ(grid[i].pitch, 10 + dp);
        EXPECT_EQ(grid[i].d, d);
        EXPECT_EQ(grid[i].r, viewMatrix(30 + dy, 10 + dp));
        EXPECT_EQ(grid[i].c, (Vec3{1, 2, 3}));
        ++i;
      }
    }
  }
}

// ---- the tasks ----

TEST(Parallel, RunsEveryTaskOnceAndWaitsForAll) {
  for (int n : {1, 2, 8}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
    internal::parallel(n, [&](int i) { runs[static_cast<std::size_t>(i)]++; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(Parallel, ACrashInATaskReachesTheCallerAfterAllEnded) {
  std::atomic<int> ended{0};
  std::atomic<bool> crashed{false};
  const auto run = [&] {
    internal::parallel(
        8,
        [&](int i) {
          if (i == 3) throw std::runtime_error("task 3");
          ended++;
        },
        &crashed);
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(ended.load(), 7);  // the others finished before the crash came back
  EXPECT_TRUE(crashed.load());
}

TEST(ForEach, WorksEveryIndexOnceWhateverTheTasks) {
  for (const int tasks : {0, 1, 2, 3, 8}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{100}}) {
      SCOPED_TRACE(::testing::Message() << tasks << " tasks, " << count << " indices");
      std::vector<std::atomic<int>> runs(count);
      internal::forEach(count, tasks, [&](std::size_t i) { runs[i]++; });
      for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
  }
}

TEST(ForEach, ACrashReachesTheCaller) {
  for (const int tasks : {1, 2}) {
    EXPECT_THROW(internal::forEach(10, tasks,
                                   [](std::size_t i) {
                                     if (i == 4) throw std::runtime_error("index 4");
                                   }),
                 std::runtime_error);
  }
}

// ---- the search ----

TEST(FitCameraWith, NothingToFitGivesTheFrontCamera) {
  const Mesh m = Figurine(600);
  const Mask mask = SilhouetteMask(m, Placed(m, 0, 10, 0, {20, 10, 100, 120}), 128, 128);
  {
    SCOPED_TRACE("empty mask");
    const CameraFit fit = FitCameraWith(m.vertices, m.faces, kFront, NewMask(128, 128));
    EXPECT_EQ(fit.iou, 0);
    expectFront(fit.camera, Centre(m));
  }
  {
    SCOPED_TRACE("no mask");
    const CameraFit fit = FitCameraWith(m.vertices, m.faces, kFront, Mask{});
    EXPECT_EQ(fit.iou, 0);
    expectFront(fit.camera, Centre(m));
  }
  {
    SCOPED_TRACE("no vertices: the origin, not the middle of an inverted box");
    const CameraFit fit = FitCameraWith({}, {}, kFront, mask);
    EXPECT_EQ(fit.iou, 0);
    expectFront(fit.camera, {0, 0, 0});
  }
  {
    SCOPED_TRACE("options that allow no view");
    const CameraFit fit = FitCameraWith(m.vertices, m.faces, {0, 90, 50, 40}, mask);
    EXPECT_EQ(fit.iou, 0);
    expectFront(fit.camera, Centre(m));
  }
}

// Meshes and masks that leave nothing sensible to find: the fit ends with a
// finite camera and an IoU in [0, 1].
TEST(FitCameraWith, DegenerateInputStaysFinite) {
  const Mesh fig = Figurine(600);
  const Mask mask = SilhouetteMask(fig, Placed(fig, 0, 10, 0, {20, 10, 100, 120}), 128, 128);
  const Mesh huge = [&] {
    Mesh m = fig;
    for (Vec3& v : m.vertices) v = Scale(v, 1e300);
    return m;
  }();
  const Mesh far = [&] {
    Mesh m = fig;
    for (Vec3& v : m.vertices) v = Add(v, Vec3{1e9, -1e9, 1e9});
    return m;
  }();
  const struct {
    const char* name;
    Mesh mesh;
    Mask mask;
    double min_iou;
  } cases[] = {
      {"one vertex", {{{0.5, 0.5, 0.5}}, {{0, 0, 0}}}, mask, 0},
      {"all vertices equal", {std::vector<Vec3>(12, Vec3{1, 2, 3}), {{0, 1, 2}, {3, 4, 5}, {9, 10, 11}}}, mask, 0},
      {"one face", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}, mask, 0},
      {"a mask of one cell", fig, Rect(128, 128, 60, 60, 61, 61), 0},
      {"a mask of one cell in a corner", fig, Rect(300, 200, 299, 199, 300, 200), 0},
      {"huge coordinates", huge, mask, 0.9},
      {"far from the origin", far, mask, 0.9},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CameraFit fit = FitCameraWith(row.mesh.vertices, row.mesh.faces, kFront, row.mask);
    EXPECT_TRUE(finite(fit.camera));
    EXPECT_GE(fit.iou, row.min_iou);
    EXPECT_LE(fit.iou, 1);
    EXPECT_GE(fit.camera.ax, 0.85);
    EXPECT_LE(fit.camera.ax, 1.15);
  }
}

// When every candidate scores the same, the result is the grid's first
// camera: the sort keeps the grid's order, the fine grid does not replace it
// with an equal score, and the local search accepts nothing.
TEST(FitCameraWith, TiesKeepTheEarliestCandidate) {
  const Mesh points = [] {
    Mesh m = Figurine(600);
    m.faces.clear();  // nothing to draw: every IoU is 0
    return m;
  }();
  const Mask mask = Rect(100, 100, 20, 10, 80, 90);
  const CameraFit fit = FitCameraWith(points.vertices, points.faces, {10, 30, 5, 20}, mask);
  EXPECT_EQ(fit.iou, 0);
  EXPECT_EQ(fit.camera.yaw, -20);
  EXPECT_EQ(fit.camera.pitch, 5);
  EXPECT_EQ(fit.camera.d, 0);
  std::vector<Vec3> storage;
  const std::optional<silTarget> t = newSilTarget(mask, 256);
  Camera first = coarseCameras({10, 30, 5, 20}, Centre(points)).front();
  EXPECT_TRUE(sameBits(fit.camera, boxFit(sample(points.vertices, 20000, storage), first, *t)));
}

// The same camera, bit for bit, whatever the number of tasks.
TEST(FitCameraWith, TheTaskCountNeverShows) {
  const Mesh m = Figurine(4000);
  const Mask mask = SilhouetteMask(m, Placed(m, 25, 15, 2.5, {150, 60, 330, 460}), 480, 500);
  const CameraFit one = FitCameraWith(m.vertices, m.faces, kFront, mask, 1);
  EXPECT_GT(one.iou, 0.9);
  for (int tasks : {8, 3, 2, 64}) {
    SCOPED_TRACE(tasks);
    const CameraFit many = FitCameraWith(m.vertices, m.faces, kFront, mask, tasks);
    EXPECT_TRUE(sameBits(one.camera, many.camera));
    EXPECT_EQ(std::memcmp(&one.iou, &many.iou, sizeof(double)), 0);
  }
}

// The search read plainly, one candidate after another: Project each vertex,
// test every cell of every face's box, box-fit on Project's own ranges, and
// walk the local search trial by trial. Nothing of the search's own
// machinery (tasks, frames kept between cameras, cells skipped, results
// reused or cut short) is involved.
CameraFit plainSearch(const Mesh& m, const FitOpts& opts, const Mask& mask) {
  const silTarget t = *newSilTarget(mask, 256);
  const Vec3 centre = Centre(m);
  std::vector<Vec3> storage;
  const std::span<const Vec3> some = sample(m.vertices, 20000, storage);
  const auto draw = [&](const Camera& c) {
    std::vector<internal::CellPoint> p(m.vertices.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      const Camera::Point q = c.Project(m.vertices[i]);
      p[i] = {q.x * t.k, q.y * t.k};
    }
    return silIoU(plainRaster(p, m.faces, t.w, t.h), t);
  };
  const auto evaluate = [&](const Camera& c) {
    Camera unit = c;
    unit.s = 1, unit.ax = 1, unit.tx = 0, unit.ty = 0;
    double x0 = 1e308, x1 = -1e308, y0 = 1e308, y1 = -1e308;
    for (const Vec3& v : some) {
      const Camera::Point q = unit.Project(v);
      x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
    Camera f = c;
    f.s = (t.box[3] - t.box[1]) / std::max(y1 - y0, 1e-9);
    f.ax = clampF((t.box[2] - t.box[0]) / std::max(x1 - x0, 1e-9) / f.s, 0.85, 1.15);
    f.tx = (t.box[0] + t.box[2]) / 2 - (x0 + x1) * f.ax * f.s / 2;
    f.ty = (t.box[1] + t.box[3]) / 2 - f.s * (y0 + y1) / 2;
    return CameraFit{f, draw(f)};
  };
  std::vector<CameraFit> ranked;
  for (const Camera& c : coarseCameras(opts, centre)) ranked.push_back(evaluate(c));
  std::stable_sort(ranked.begin(), ranked.end(), [](const CameraFit& a, const CameraFit& b) { return a.iou > b.iou; });
  CameraFit best = ranked.front();
  for (std::size_t i = 0; i < std::min<std::size_t>(3, ranked.size()); ++i) {
    for (const Camera& c : fineCameras(ranked[i].camera, centre)) {
      const CameraFit f = evaluate(c);
      if (f.iou > best.iou) best = f;
    }
  }
  const double box_w = t.box[2] - t.box[0];
  double step = 1;
  for (int round = 0; round < 80 && step > 0.12; ++round) {
    bool accepted = false;
    for (const double e : {1.0, -1.0}) {
      for (int trial = 0; trial < 4; ++trial) {
        const double g = 1 + 0.01 * e * step;
        const double h = 0.005 * e * step * box_w;
        Camera c = best.camera;
        if (trial == 0) c.s = c.s * g;
        if (trial == 1) c.ax = clampF(c.ax * g, 0.85, 1.15);
        if (trial == 2) c.tx = c.tx + h;
        if (trial == 3) c.ty = c.ty + h;
        const double iou = draw(c);
        if (iou - best.iou > 0.000001) {
          best = {c, iou};
          accepted = true;
        }
      }
    }
    if (!accepted) step /= 2;
  }
  return best;
}

// The search finds exactly the camera and score of the plain search, bit
// for bit: a figurine fine enough that most faces hold under a cell, drawn
// by the independent renderer in perspective, and a coarser one seen from
// behind through a mask with a bite out of it.
TEST(FitCameraWith, FindsExactlyWhatThePlainSearchFinds) {
  const Mesh fine = Figurine(6000);
  const Mesh coarse = Figurine(1500);
  Mask bitten = Render(coarse, Placed(coarse, 160, 5, 0, {90, 30, 250, 300}), 320, 330, Bands).mask;
  for (std::int64_t y = 100; y < 140; ++y) {
    for (std::int64_t x = 60; x < 170; ++x) bitten.b[static_cast<std::size_t>(y * bitten.w + x)] = 0;
  }
  const struct {
    const char* name;
    const Mesh* mesh;
    Mask mask;
    FitOpts opts;
  } cases[] = {
      {"fine, perspective", &fine, Render(fine, Placed(fine, 22, 12, 2.5, {150, 50, 390, 500}), 520, 540, Bands).mask,
       kFront},
      {"coarse, from behind, bitten", &coarse, bitten, {180, 60, 0, 5}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CameraFit want = plainSearch(*row.mesh, row.opts, row.mask);
    for (int tasks : {1, 8}) {
      SCOPED_TRACE(tasks);
      const CameraFit got = FitCameraWith(row.mesh->vertices, row.mesh->faces, row.opts, row.mask, tasks);
      EXPECT_TRUE(sameBits(got.camera, want.camera))
          << "yaw " << got.camera.yaw << " / " << want.camera.yaw << ", pitch " << got.camera.pitch << " / "
          << want.camera.pitch << ", d " << got.camera.d << " / " << want.camera.d;
      EXPECT_EQ(std::memcmp(&got.iou, &want.iou, sizeof(double)), 0) << got.iou << " / " << want.iou;
    }
  }
}

// The figurine drawn through a known camera is fitted back: the angles
// within the search's fine step and a near-perfect overlap. The mask comes
// from the fixture's own scanline renderer, not from silRaster, so a fault
// shared by the drawing and the search cannot hide.
TEST(FitCameraWith, RecoversTheCameraOfASilhouette) {
  const Mesh m = Figurine(6000);
  const struct {
    double yaw, pitch, d;
    std::array<double, 4> box;
    std::int64_t w, h;
  } cases[] = {
      {0, 10, 0, {140, 40, 360, 470}, 500, 500},
      {30, 20, 0, {100, 50, 300, 400}, 400, 450},
      {-55, 5, 0, {300, 80, 520, 500}, 640, 520},
      {15, 30, 2.5, {120, 40, 380, 480}, 512, 512},
      {-20, 0, 2.5, {200, 100, 420, 560}, 600, 600},
      {70, 40, 4, {60, 30, 260, 330}, 320, 360},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << "yaw " << row.yaw << " pitch " << row.pitch << " d " << row.d);
    const Camera truth = Placed(m, row.yaw, row.pitch, row.d, row.box);
    const Mask mask = Render(m, truth, static_cast<int>(row.w), static_cast<int>(row.h), Bands).mask;
    const CameraFit fit = FitCameraWith(m.vertices, m.faces, kFront, mask);
    // The fine grid's step; the search usually lands on the angles exactly.
    EXPECT_NEAR(fit.camera.yaw, row.yaw, 1);
    EXPECT_NEAR(fit.camera.pitch, row.pitch, 1);
    EXPECT_GE(fit.iou, 0.97);
    // The camera found draws the mask itself at full size just as well.
    EXPECT_GE(MaskIoU(SilhouetteMask(m, fit.camera, row.w, row.h), mask), 0.95);
    RecordProperty("yaw_error", std::to_string(fit.camera.yaw - row.yaw));
  }
}

// A subject on a grey floor shadow: the dark subject stops the border fill,
// the grey shadow around its foot does not.
struct ShadowScene {
  Mesh mesh;
  imgx::Image picture;
  Mask mask;  // subject and shadow
};

ShadowScene shadowScene(std::int64_t shadow_rows, std::int64_t shadow_x0, std::int64_t shadow_x1) {
  ShadowScene s;
  s.mesh = Figurine(2000);
  const Camera truth = Placed(s.mesh, 10, 10, 0, {120, 40, 280, 330});
  const Shot shot = Render(s.mesh, truth, 400, 400, [](const Vec3&) { return std::array<std::uint8_t, 3>{90, 30, 20}; });
  s.picture = shot.picture;
  s.mask = shot.mask;
  // A flat grey shadow across the foot.
  for (std::int64_t y = 330 - shadow_rows / 2; y < 330 + (shadow_rows + 1) / 2; ++y) {
    for (std::int64_t x = shadow_x0; x < shadow_x1; ++x) {
      if (s.mask.at(x, y)) continue;
      std::uint8_t* p = s.picture.Row(static_cast<int>(y)) + 4 * x;
      p[0] = p[1] = p[2] = 150;
      s.mask.b[static_cast<std::size_t>(y * 400 + x)] = 1;
    }
  }
  return s;
}

TEST(FitNoShadow, RefitsWithoutAShadowThatMatters) {
  const ShadowScene scene = shadowScene(30, 90, 320);
  const ShadowFreeFit fit = FitNoShadow(scene.mesh.vertices, scene.mesh.faces, scene.picture, kFront, scene.mask);
  const CameraFit with_shadow = FitCameraWith(scene.mesh.vertices, scene.mesh.faces, kFront, scene.mask);
  EXPECT_LT(count(fit.mask), count(scene.mask));
  EXPECT_TRUE(sameMask(fit.mask, withoutShadow(scene.picture, scene.mask)));
  EXPECT_GT(fit.iou, with_shadow.iou);
}

// The two fits run at once: the result is, bit for bit, that of fitting
// the mask, then the shadow-free mask, one after the other.
TEST(FitNoShadow, GivesWhatTheTwoFitsOneAfterTheOtherGive) {
  const ShadowScene scene = shadowScene(30, 90, 320);
  const Mask shadowless = withoutShadow(scene.picture, scene.mask);
  const CameraFit first = FitCameraWith(scene.mesh.vertices, scene.mesh.faces, kFront, scene.mask, 1);
  const CameraFit second = FitCameraWith(scene.mesh.vertices, scene.mesh.faces, kFront, shadowless, 1);
  const CameraFit& want = second.iou > first.iou ? second : first;
  for (const int tasks : {1, 8}) {
    SCOPED_TRACE(tasks);
    const ShadowFreeFit fit =
        FitNoShadow(scene.mesh.vertices, scene.mesh.faces, scene.picture, kFront, scene.mask, tasks);
    EXPECT_TRUE(sameBits(fit.camera, want.camera));
    EXPECT_EQ(std::memcmp(&fit.iou, &want.iou, sizeof(double)), 0);
    EXPECT_TRUE(sameMask(fit.mask, second.iou > first.iou ? shadowless : scene.mask));
  }
}

TEST(FitNoShadow, KeepsTheMaskWhenNoSecondFitIsDue) {
  const ShadowScene big = shadowScene(30, 90, 320);
  const ShadowScene thin = shadowScene(1, 150, 230);
  const imgx::Image other_size = imgx::Resize(big.picture, 401, 400);
  // Under half a percent of the mask is shadow in the thin scene.
  ASSERT_LT(count(thin.mask) - count(withoutShadow(thin.picture, thin.mask)), count(thin.mask) / 200);
  const struct {
    const char* name;
    const ShadowScene* scene;
    const imgx::Image* picture;
  } cases[] = {
      {"a picture of another size", &big, &other_size},
      {"no picture", &big, nullptr},
      {"a shadow of under half a percent", &thin, &thin.picture},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Mesh& m = row.scene->mesh;
    const ShadowFreeFit fit = FitNoShadow(m.vertices, m.faces, row.picture ? *row.picture : imgx::Image{}, kFront,
                                          row.scene->mask);
    const CameraFit plain = FitCameraWith(m.vertices, m.faces, kFront, row.scene->mask);
    EXPECT_TRUE(sameMask(fit.mask, row.scene->mask));
    EXPECT_TRUE(sameBits(fit.camera, plain.camera));
    EXPECT_EQ(fit.iou, plain.iou);
  }
}

}  // namespace
}  // namespace gw::mesh
