/*
 * Checks the arithmetic behind seamless tiles on small pictures, where a wrong index or rounding
 * shows at once. BlendTileable fades a picture into a copy shifted by half its size, while Mix
 * blends two pictures under a mask such as the soft cross, which is a hard cross blurred three
 * times. Wanted values come from hand-worked numbers, index arithmetic or a direct sum. Masks are
 * row-major floats, one for each pixel, and BoxBlur changes its mask in place.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "imgx/imgx.h"
#include "imgx_fixtures.h"
#include "support/matchers.h"

namespace gw::imgx {
namespace {

using gw::testing::IsOk;
using testing::NoiseImage;
using testing::PixelAt;
using testing::Rgba;

// The longer side is brought down to the bound and the other follows, rounded down but kept at 1
// or more: 257 × 100 gives 100 × 256 / 257 = 99.6, so 99, and 3000 × 2 gives 0.17, so 1. A picture
// already within the bound is not enlarged.
TEST(Fit, KeepsProportionsWithinBound) {
  struct Case {
    int w, h, bound;
    Size want;
  };
  const Case cases[] = {
      {1024, 512, 256, {256, 128}}, {3000, 2, 256, {256, 1}},   {200, 100, 256, {200, 100}},
      {512, 1024, 256, {128, 256}}, {2, 3000, 256, {1, 256}},   {300, 300, 256, {256, 256}},
      {256, 256, 256, {256, 256}},  {4096, 3000, 2048, {2048, 1500}}, {257, 100, 256, {256, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.bound);
    EXPECT_EQ(Fit(c.w, c.h, c.bound), c.want);
  }
}

// Two half shifts of 3 and 2 make a full turn of 6 and 4. This holds for even sides alone: on a
// side of 5 the shift is 2, and twice 2 falls one short.
TEST(Roll, TwiceGivesBackAnEvenPicture) {
  const Image img = NoiseImage(6, 4, 9);
  EXPECT_EQ(Roll(Roll(img)).pix, img.pix);
}

TEST(Roll, MovesTheCornersToTheMiddle) {
  const Image img = NoiseImage(5, 3, 2);
  const Image out = Roll(img);
  // The shift is half of each side rounded down, so pixel (0, 0) of the result is source (2, 1),
  // the centre of the 5 × 3 picture.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(PixelAt(out, x, y), PixelAt(img, (x + 2) % 5, (y + 1) % 3));
}

TEST(ShiftOnly, WrapsInBothDirections) {
  struct Case {
    int dx, dy;
  };
  // Includes shifts longer than a side in both signs, and (5, 3), a full turn that must give the
  // picture back.
  const Case cases[] = {{0, 0}, {1, 0}, {0, 2}, {3, 1}, {-1, 0}, {-4, -7}, {12, 25}, {5, 3}};
  const Image img = NoiseImage(5, 3, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    const Image out = ShiftOnly(img, c.dx, c.dy);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        // In C++ the remainder keeps the sign of the left operand, so one more side is added
        // before reducing again: x = 0 with dx = -4 gives -4, then 1.
        const int sx = ((x + c.dx) % 5 + 5) % 5, sy = ((y + c.dy) % 3 + 3) % 3;
        ASSERT_EQ(PixelAt(out, x, y), PixelAt(img, sx, sy));
      }
  }
}

// Each value the plain mean of its cut window, summed directly.
std::vector<float> directBlur(const std::vector<float>& in, int w, int h, int r) {
  // Rows are averaged into mid and columns of mid into out. With separate buffers no averaged
  // value is read as input within the same pass.
  std::vector<float> mid(in.size()), out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      int n = 0;
      // n counts the samples really inside the row, so a window cut by the edge is divided by its
      // own size and not by 2r + 1.
      for (int i = std::max(0, x - r); i <= std::min(w - 1, x + r); ++i, ++n) s += in[y * w + i];
      mid[y * w + x] = static_cast<float>(s / n);
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      int n = 0;
      for (int j = std::max(0, y - r); j <= std::min(h - 1, y + r); ++j, ++n) s += mid[j * w + x];
      out[y * w + x] = static_cast<float>(s / n);
    }
  return out;
}

TEST(BoxBlur, AveragesCutWindows) {
  struct Case {
    int w, h, r;
  };
  // Radius 10 reaches past both sides of the 9 × 4 mask, and the one-column mask leaves the row
  // pass nothing to mix.
  const Case cases[] = {{7, 5, 1}, {7, 5, 2}, {9, 4, 10}, {1, 6, 2}, {16, 16, 3}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " r" << c.r);
    Mask mask(static_cast<std::size_t>(c.w) * c.h);
    for (float& v : mask) v = dist(rng);
    // Must come before BoxBlur, which overwrites the input that the direct sum reads.
    const std::vector<float> want = directBlur(mask, c.w, c.h, c.r);
    BoxBlur(mask, c.w, c.h, c.r);
    for (std::size_t i = 0; i < mask.size(); ++i) ASSERT_NEAR(mask[i], want[i], 1e-6) << i;
  }
}

TEST(BoxBlur, CornerSeesOnlyItsCutWindow) {
  // A single 1 in a corner: with radius 1 the corner's window is 2 × 2.
  Mask mask(9, 0.0f);
  mask[0] = 1;
  BoxBlur(mask, 3, 3, 1);
  // The row pass leaves 1/2 in the corner and the column pass halves it again.
  EXPECT_FLOAT_EQ(mask[0], 0.25f);
  EXPECT_FLOAT_EQ(mask[4], 1.0f / 9.0f);  // (1/3 + 0 + 0) / 3
  EXPECT_FLOAT_EQ(mask[8], 0.0f);
}

TEST(BoxBlur, HugeRadiusAveragesEverything) {
  Mask mask = {1, 0, 0, 0, 0, 1};
  // The radius still fits an int, but a window width worked out as 2r + 1 would not. Each row
  // averages to 1/3, and so do the columns.
  BoxBlur(mask, 3, 2, 1 << 30);
  for (float v : mask) EXPECT_FLOAT_EQ(v, 1.0f / 3.0f);
}

TEST(BoxBlur, WrongSizeLeavesMaskAlone) {
  Mask mask = {1, 0, 0};
  // Three values cannot be a 2 × 2 mask, so the call must return without writing.
  BoxBlur(mask, 2, 2, 1);
  EXPECT_EQ(mask, (Mask{1, 0, 0}));
}

TEST(CrossMask, SoftCrossCentredAndSymmetric) {
  const int n = 1024;
  // The bars reach 113 to each side of the middle: 512 - 113 = 399 up to, but not including, 625.
  const Mask mask = CrossMask(n, n, 113);
  ASSERT_EQ(mask.size(), static_cast<std::size_t>(n) * n);
  auto at = [&](int x, int y) { return mask[static_cast<std::size_t>(y) * n + x]; };
  EXPECT_FLOAT_EQ(at(512, 512), 1.0f);
  EXPECT_FLOAT_EQ(at(512, 0), 1.0f);   // inside the vertical bar
  EXPECT_FLOAT_EQ(at(0, 511), 1.0f);   // inside the horizontal bar
  EXPECT_NEAR(at(0, 0), 0.0f, 1e-6);
  EXPECT_NEAR(at(n - 1, n - 1), 0.0f, 1e-6);
  EXPECT_NEAR(at(n - 1, 0), 0.0f, 1e-6);
  // The band [399, 625) is symmetric about 511.5, and the picture is square.
  for (int y = 0; y < n; y += 7)
    for (int x = 0; x < n; x += 5) {
      ASSERT_NEAR(at(x, y), at(n - 1 - x, y), 1e-6) << x << "," << y;
      // On a square picture, swapping x and y swaps the two bars, which have the same width.
      ASSERT_NEAR(at(x, y), at(y, x), 1e-6) << x << "," << y;
    }
  // Soft edge: strictly between 0 and 1 just outside the band.
  EXPECT_GT(at(395, 100), 0.0f);
  EXPECT_LT(at(395, 100), 1.0f);
}

TEST(CrossMask, MatchesThreeBlursOfTheHardCross) {
  // Half sides 20 and 15 with a band of 4 give the hard bars 16..23 and 11..18 drawn below.
  const int w = 40, h = 30, band = 4;
  Mask hard(static_cast<std::size_t>(w) * h, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x >= 16 && x < 24) || (y >= 11 && y < 19)) hard[y * w + x] = 1;
  for (int i = 0; i < 3; ++i) BoxBlur(hard, w, h, 1);
  // The floats are compared exactly, so CrossMask has to do the same blurs in the same order; an
  // equivalent formula with other rounding would fail.
  EXPECT_EQ(CrossMask(w, h, band), hard);
}

TEST(WithHole, MaskBecomesTransparency) {
  const Image img = NoiseImage(4, 1, 8, {255});
  const Mask mask = {0.0f, 1.0f, 0.5f, 0.25f};
  // Alpha is 255 × (1 - mask), read back through the encoded picture: 1 cuts the pixel out fully
  // and 0 keeps it.
  auto decoded = Decode(WithHole(img, mask));
  ASSERT_THAT(decoded, IsOk());
  const std::uint8_t want_alpha[] = {255, 0, 128, 191};  // 127.5 and 191.25 rounded
  for (int x = 0; x < 4; ++x) {
    SCOPED_TRACE(x);
    const Rgba got = PixelAt(*decoded, x, 0), src = PixelAt(img, x, 0);
    EXPECT_EQ(got.a, want_alpha[x]);
    // Alpha is set to 0 on both sides to compare colours alone. Pixel 1 is fully transparent and
    // must still keep its colour.
    EXPECT_EQ((Rgba{got.r, got.g, got.b, 0}), (Rgba{src.r, src.g, src.b, 0}));
  }
}

TEST(Mix, WeighsEachChannelByTheMask) {
  Image a = Image::New(4, 1), b = Image::New(4, 1);
  for (int x = 0; x < 4; ++x) {
    // The alphas 10 and 20 are there to be ignored: every wanted pixel below has alpha 255.
    testing::SetPixel(a, x, 0, {1, 200, 255, 10});
    testing::SetPixel(b, x, 0, {2, 100, 0, 20});
  }
  const Mask mask = {0.0f, 1.0f, 0.5f, 0.25f};
  // The mask is the weight of a, the rest goes to b. At 0.25 the green is 200 × 0.25 + 100 × 0.75
  // = 125.
  const Image out = Mix(a, b, mask);
  EXPECT_EQ(PixelAt(out, 0, 0), (Rgba{2, 100, 0, 255}));
  EXPECT_EQ(PixelAt(out, 1, 0), (Rgba{1, 200, 255, 255}));
  EXPECT_EQ(PixelAt(out, 2, 0), (Rgba{2, 150, 128, 255}));  // 1.5 and 127.5 round up
  EXPECT_EQ(PixelAt(out, 3, 0), (Rgba{2, 125, 64, 255}));   // 1.75, 125, 63.75
}

TEST(Mix, TakesTheSizeOfTheSecondPicture) {
  const Image a = NoiseImage(2, 2, 1, {255});
  const Image b = NoiseImage(3, 3, 2, {255});
  const Mask ones(9, 1.0f);
  const Image out = Mix(a, b, ones);
  ASSERT_EQ(out.width, 3);
  ASSERT_EQ(out.height, 3);
  EXPECT_EQ(PixelAt(out, 1, 1), PixelAt(a, 1, 1));
  // Where a has no pixel it counts as black, and weight 1 hides b completely.
  EXPECT_EQ(PixelAt(out, 2, 1), (Rgba{0, 0, 0, 255}));  // outside a
}

TEST(BlendTileable, EdgesComeFromTheShiftedCopyAndTheMiddleStays) {
  const int w = 32, h = 16;
  const Image img = NoiseImage(w, h, 6, {255});
  const Image out = BlendTileable(img, 0.25);
  ASSERT_EQ(out.width, w);
  // Weight 1 at the edges: the corner now holds the picture's centre.
  EXPECT_EQ(PixelAt(out, 0, 0), PixelAt(img, w / 2, h / 2));
  // The indices reduce to (15, 7), the source neighbour of the (16, 8) shown at the first corner.
  // That is why opposite edges join when the tile repeats.
  EXPECT_EQ(PixelAt(out, w - 1, h - 1), PixelAt(img, w - 1 + w / 2 - w, h - 1 + h / 2 - h));
  // Weight 0 from a quarter of the half-side inwards (4 columns, 2 rows).
  for (int y = 2; y <= h - 3; ++y)
    for (int x = 4; x <= w - 5; ++x) ASSERT_EQ(PixelAt(out, x, y), PixelAt(img, x, y)) << x << "," << y;
}

TEST(BlendTileable, PartialWeightFollowsSmoothstep) {
  const int w = 16;
  Image img = Image::New(w, 1);
  // The left half is 0 and the right half 200, so a shift by 8 columns swaps them and the blend
  // weight can be read straight from the red value.
  for (int x = 0; x < w; ++x) testing::SetPixel(img, x, 0, {static_cast<std::uint8_t>(x < w / 2 ? 0 : 200), 0, 0, 255});
  const Image out = BlendTileable(img, 0.5);
  // Column 1: t = 1 / 8 / 0.5 = 0.25, weight = 1 − 2.5 × 0.0625 = 0.84375;
  // the shifted copy is 200 there, the picture 0.
  EXPECT_EQ(PixelAt(out, 1, 0).r, static_cast<std::uint8_t>(std::lround(200 * 0.84375)));
}

TEST(BlendTileable, NonPositiveFractionLeavesPicture) {
  const Image img = NoiseImage(8, 8, 3);
  // The fraction is a divisor in the fade, so 0 has to be caught before it; the picture comes back
  // unchanged, alpha included.
  EXPECT_EQ(BlendTileable(img, 0).pix, img.pix);
}

}  // namespace
}  // namespace gw::imgx
