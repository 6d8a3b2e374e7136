#include "mesh/color.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "picture_fixture.h"

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;

// The red channel of every cell of a bled picture, in row order.
std::vector<float> reds(const std::vector<float>& colors) {
  std::vector<float> out;
  for (std::size_t i = 0; i < colors.size(); i += 3) out.push_back(colors[i]);
  return out;
}

TEST(SRGB, TransferFunctionsRoundTrip) {
  EXPECT_DOUBLE_EQ(toLinear(0.04045), 0.04045 / 12.92);
  EXPECT_NEAR(toLinear(0.5), 0.214041140, 1e-9);
  EXPECT_DOUBLE_EQ(toLinear(1), 1);
  EXPECT_DOUBLE_EQ(toSRGB(0.0031308), 12.92 * 0.0031308);
  EXPECT_NEAR(toSRGB(0.214041140), 0.5, 1e-9);
  for (int i = 0; i <= 1000; ++i) {
    const double v = i / 1000.0;
    EXPECT_NEAR(toSRGB(toLinear(v)), v, 1e-12) << v;
  }
  EXPECT_EQ(clamp01(-0.5), 0);
  EXPECT_EQ(clamp01(0.25), 0.25);
  EXPECT_EQ(clamp01(7), 1);
}

TEST(Bleed, OneTrueCellColoursTheWholePictureWhateverItsShape) {
  // Includes the proportions of the painted sheet (3 : 2), whose pyramid
  // reaches 2 × 1 before it reaches one cell.
  const struct {
    int w, h, x, y;
  } cases[] = {{1, 1, 0, 0}, {8, 8, 3, 5}, {6, 4, 0, 0}, {48, 32, 0, 0}, {48, 32, 47, 31}, {5, 3, 4, 1},
               {1, 7, 0, 6}, {9, 1, 2, 0}, {1536, 1024, 10, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    const imgx::Image img = Picture(c.w, c.h, [&](int x, int y) -> Rgba {
      return x == c.x && y == c.y ? Rgba{10, 200, 30, 255} : Rgba{255, 0, 255, 255};
    });
    Mask m = NewMask(c.w, c.h);
    m.b[static_cast<std::size_t>(c.y * c.w + c.x)] = 1;
    const std::vector<float> out = bleed(img, m);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * c.w * c.h));
    for (std::size_t i = 0; i < out.size(); i += 3) {
      ASSERT_EQ(out[i], 10.0f) << "cell " << i / 3;
      ASSERT_EQ(out[i + 1], 200.0f) << "cell " << i / 3;
      ASSERT_EQ(out[i + 2], 30.0f) << "cell " << i / 3;
    }
  }
}

TEST(Bleed, PullsTheNearestAverages) {
  const imgx::Image img = Picture(4, 1, [](int x, int) -> Rgba {
    const std::uint8_t v[] = {10, 30, 0, 90};
    return {v[x], 0, 0, 255};
  });
  const struct {
    const char* mask;
    std::vector<float> want;
  } cases[] = {
      // Level 1: (10 + 30) / 2 on the left, nothing on the right; the top
      // holds the same average, which the right half pulls.
      {"##..", {10, 30, 20, 20}},
      // Each half has its own colour at level 1.
      {"#..#", {10, 10, 90, 90}},
      {"#.##", {10, 10, 0, 90}},
      {"....", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(reds(bleed(img, Drawn({c.mask}))), c.want);
  }
}

TEST(Bleed, KeepsTheSubjectColoursAndIgnoresCellsOutsideThePicture) {
  const imgx::Image img = Picture(3, 2, [](int x, int y) -> Rgba {
    return {static_cast<std::uint8_t>(50 * x + y), 7, 9, 255};
  });
  const std::vector<float> out = bleed(img, Drawn({"#.#", "##."}));
  EXPECT_EQ(reds(out)[0], 0);
  EXPECT_EQ(reds(out)[2], 100);
  EXPECT_EQ(reds(out)[4], 51);
  // A mask larger than the picture: the cells beyond it are not subject.
  const std::vector<float> wide = bleed(img, Drawn({"....#", "....."}));
  EXPECT_EQ(reds(wide), std::vector<float>(10, 0.0f));
}

TEST(BledReference, ErodesTheRimUnlessTooLittleWouldRemain) {
  // A block with a red rim and a green inside: eroded by a 5 × 5 square, the
  // rim's colours are replaced by pulled ones; a 9 × 10 block would keep
  // only 5 × 6 = 30 cells, so it is bled as it is.
  const struct {
    int side_w, side_h;
    bool rim_kept;
  } cases[] = {{9, 10, true}, {20, 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side_w);
    const int w = c.side_w + 10, h = c.side_h + 10;
    const imgx::Image img = Picture(w, h, [&](int x, int y) -> Rgba {
      const bool in = x >= 5 && x < 5 + c.side_w && y >= 5 && y < 5 + c.side_h;
      const bool rim = in && (x < 7 || x >= 3 + c.side_w || y < 7 || y >= 3 + c.side_h);
      return rim ? Rgba{255, 0, 0, 255} : in ? Rgba{0, 255, 0, 255} : Rgba{0, 0, 255, 255};
    });
    const std::vector<float> out = bledReference(img, Rect(w, h, 5, 5, 5 + c.side_w, 5 + c.side_h));
    const std::size_t rim_cell = static_cast<std::size_t>(5 * w + 5);
    EXPECT_EQ(out[3 * rim_cell] == 255.0f, c.rim_kept);
    EXPECT_EQ(out[3 * rim_cell + 2], 0.0f);  // never the background's blue
  }
}

TEST(Diffuse, FollowsTheRoundsByHand) {
  // Vertex 0 fixed red; vertex 1 green at weight 0.5; vertex 2 unknown.
  const std::vector<Face> faces = {{0, 1, 2}};
  const std::vector<Vec3> colors = {{1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 0.3}};
  const std::vector<double> weights = {1, 0.5, 0};
  // Round 1: vertex 1 sees P0 + P2 = red over a weight of 1; vertex 2 sees
  // red + half green over 1.5 and gains weight 1.5 / 6.
  const auto one = diffuse(faces, colors, weights, 1);
  EXPECT_EQ(one[0], (Vec3{1, 0, 0}));
  EXPECT_NEAR(one[1][0], 1, 1e-15);
  EXPECT_NEAR(one[1][1], 0, 1e-15);
  EXPECT_NEAR(one[2][0], 2.0 / 3, 1e-15);
  EXPECT_NEAR(one[2][1], 1.0 / 3, 1e-15);
  // Round 2: vertex 1 sees red + (2/3, 1/3)·0.25 over 1.25; vertex 2 sees red
  // + red·0.5 over 1.5.
  const auto two = diffuse(faces, colors, weights, 2);
  EXPECT_NEAR(two[1][0], (1 + 1.0 / 6) / 1.25, 1e-15);
  EXPECT_NEAR(two[1][1], (1.0 / 12) / 1.25, 1e-15);
  EXPECT_NEAR(two[2][0], 1, 1e-15);
  EXPECT_NEAR(two[2][1], 0, 1e-15);
}

TEST(Diffuse, CountsAnEdgeSharedByTwoFacesTwice) {
  // Vertex 1 is open; its neighbours are 0 and 2 in the first face, 2 and 3
  // in the second: blue (vertex 2) counts twice.
  const std::vector<Face> faces = {{0, 1, 2}, {1, 2, 3}};
  const std::vector<Vec3> colors = {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  const auto out = diffuse(faces, colors, std::vector<double>{1, 0, 1, 1}, 1);
  EXPECT_NEAR(out[1][0], 0.25, 1e-15);
  EXPECT_NEAR(out[1][1], 0.25, 1e-15);
  EXPECT_NEAR(out[1][2], 0.5, 1e-15);
}

TEST(Diffuse, KeepsFixedAndLoneVertices) {
  const std::vector<Face> faces = {{0, 1, 2}, {3, 4, 5}};
  const std::vector<Vec3> colors = {{0.2, 0.4, 0.6}, {0.9, 0.1, 0.5}, {0.7, 0.7, 0.1},
                                    {0.5, 0.5, 0.5}, {0.1, 0.2, 0.3}, {0.3, 0.6, 0.9}};
  const std::vector<double> weights = {0.999, 1, 0.3, 0, 0, 0};
  for (int rounds : {0, 1, 120}) {
    SCOPED_TRACE(rounds);
    const auto out = diffuse(faces, colors, weights, rounds);
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], colors[i][k], 1e-15);
    }
    // The second triangle has no weight anywhere: colour 0, weight 0.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(out[i], (Vec3{0, 0, 0}));
    if (rounds == 0) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[2][k], colors[2][k], 1e-15);
    } else if (rounds == 1) {
      // Open: the weighted average of its neighbours as they start.
      EXPECT_NEAR(out[2][0], (0.2 * 0.999 + 0.9) / 1.999, 1e-15);
    } else {
      // From the second round on, the fixed neighbours weigh 1 each.
      EXPECT_NEAR(out[2][0], (0.2 + 0.9) / 2, 1e-15);
    }
  }
}

}  // namespace
}  // namespace gw::mesh
