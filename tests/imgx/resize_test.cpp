/*
 * Checks Resize against a slow reference that averages source pixels by the exact area each one
 * covers. Colours are weighted by alpha, so transparent pixels add none. Small hand-made pictures
 * pin single rules, such as rounding and clear areas, while seeded noise is compared byte for byte
 * with referenceResize over many size pairs. The remaining tests cover reuse of the buffer, size
 * limits and grey input.
 */
#include <gtest/gtest.h>

#include "imgx/imgx.h"
#include "imgx_fixtures.h"

namespace gw::imgx {
namespace {

using testing::NoiseImage;
using testing::PixelAt;
using testing::Rgba;

// The filter read literally, pixel by pixel, in exact integers: lengths are
// counted in units of 1/(w·h) of a source pixel so that every overlap is a
// whole number, and each output is the rational average rounded halves up.
Image referenceResize(const Image& src, int w, int h) {
  // 64-bit from here on, so that the products and sums below are computed without overflow for the
  // sizes used.
  const std::int64_t W = src.width, H = src.height;
  Image out = Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    const std::int64_t y_start = y * H, y_end = (y + 1) * H;  // in units of 1/h
    for (int x = 0; x < w; ++x) {
      const std::int64_t x_start = x * W, x_end = (x + 1) * W;  // in units of 1/w
      std::int64_t sum[3] = {0, 0, 0}, alpha = 0, area = 0;
      // Starts at the first source row the output row touches. For H = 8, h = 3, y = 1 the span is
      // 8 to 16, so sy runs from 8 / 3 = 2 to 5.
      for (std::int64_t sy = y_start / h; sy * h < y_end && sy < H; ++sy) {
        // Overlap of the two spans. In that example source row 2 covers 6 to 9 and gives 1; rows
        // 3, 4 and 5 give 3, 3 and 1, which add up to H = 8.
        const std::int64_t fy = std::min(y_end, (sy + 1) * h) - std::max(y_start, sy * h);
        for (std::int64_t sx = x_start / w; sx * w < x_end && sx < W; ++sx) {
          const std::int64_t fx = std::min(x_end, (sx + 1) * w) - std::max(x_start, sx * w);
          const Rgba p = PixelAt(src, static_cast<int>(sx), static_cast<int>(sy));
          const std::int64_t f = fx * fy;
          // Colour is weighted by alpha as well as area, so it must later be divided by the alpha
          // sum, not by the area.
          sum[0] += p.r * p.a * f;
          sum[1] += p.g * p.a * f;
          sum[2] += p.b * p.a * f;
          alpha += p.a * f;
          area += f;
        }
      }
      auto round_div = [](std::int64_t num, std::int64_t den) {
        // Adding half the divisor, with both sides doubled to stay in integers, rounds halves up:
        // 255 over 2 becomes (510 + 2) / 4 = 128.
        return static_cast<std::uint8_t>(std::min<std::int64_t>(255, (2 * num + den) / (2 * den)));
      };
      Rgba o{0, 0, 0, round_div(alpha, area)};
      // Tests the exact sum, not the rounded o.a: a zero sum would divide by zero, while a tiny
      // non-zero one may round to alpha 0 and still keep its colour.
      if (alpha != 0) o = {round_div(sum[0], alpha), round_div(sum[1], alpha), round_div(sum[2], alpha), o.a};
      testing::SetPixel(out, x, y, o);
    }
  }
  return out;
}

TEST(Resize, SameSizeReturnsTheVeryPicture) {
  Image img = NoiseImage(7, 5, 3);
  const std::uint8_t* pixels = img.pix.data();
  const Image out = Resize(std::move(img), 7, 5);
  EXPECT_EQ(out.pix.data(), pixels);
}

TEST(Resize, TransparentNeighbourDoesNotBleed) {
  Image img = Image::New(2, 1);
  testing::SetPixel(img, 0, 0, {255, 0, 0, 255});
  testing::SetPixel(img, 1, 0, {0, 0, 255, 0});
  const Image out = Resize(img, 1, 1);
  // Alpha 127.5 rounds up; the colour is the opaque red alone.
  EXPECT_EQ(PixelAt(out, 0, 0), (Rgba{255, 0, 0, 128}));
}

TEST(Resize, FullyTransparentAreaStaysBlackAndClear) {
  Image img = Image::New(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) testing::SetPixel(img, x, y, {200, 100, 50, 0});
  // Four columns into three makes output pixels share source columns, so partial overlaps are
  // covered too.
  const Image out = Resize(img, 3, 1);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(PixelAt(out, x, 0), (Rgba{0, 0, 0, 0}));
}

TEST(Resize, EnlargingReplicatesPixels) {
  const Image img = NoiseImage(3, 2, 11, {0, 90, 255});
  const Image out = Resize(img, 9, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) {
      // Both sides grow exactly threefold, so each output pixel lies inside a single source pixel
      // and its average is that pixel.
      const Rgba src = PixelAt(img, x / 3, y / 3);
      const Rgba want = src.a == 0 ? Rgba{0, 0, 0, 0} : src;  // no colour survives zero alpha
      ASSERT_EQ(PixelAt(out, x, y), want) << x << "," << y;
    }
}

TEST(Resize, MatchesTheLiteralFilter) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {
      {8, 8, 2, 2},   {8, 8, 3, 3},   {7, 5, 3, 2},  {5, 7, 4, 6},   {4, 4, 7, 5},  {3, 3, 8, 8},
      {16, 9, 6, 4},  {13, 11, 5, 9}, {9, 1, 4, 1},  {1, 9, 1, 4},   {6, 6, 1, 1},  {12, 12, 8, 8},
      {10, 3, 15, 2}, {31, 17, 7, 5}, {40, 40, 15, 15}, {2, 5, 9, 3},
  };
  // Fully opaque, opaque mixed with clear, unrestricted random alpha (the empty list), and values
  // near the ends, where rounding matters most.
  const std::vector<std::vector<std::uint8_t>> alpha_sets = {{255}, {0, 255}, {}, {0, 1, 2, 128, 254}};
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    for (const auto& alphas : alpha_sets) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " seed " << seed);
      // The seed advances only after the trace above has recorded it, so a failure message names
      // the seed that rebuilds this picture.
      const Image src = NoiseImage(c.sw, c.sh, seed++, alphas);
      const Image got = Resize(src, c.dw, c.dh);
      const Image want = referenceResize(src, c.dw, c.dh);
      ASSERT_EQ(got.width, c.dw);
      ASSERT_EQ(got.height, c.dh);
      EXPECT_EQ(got.pix, want.pix);
    }
  }
}

TEST(Resize, LargeRatiosUseWideSums) {
  // 1000 × 1000 → 3 × 7: a destination pixel spans 1000 × 1000 units after
  // reduction, beyond what 32-bit sums can hold.
  const Image src = NoiseImage(1000, 1000, 5, {255, 3});
  // With alpha 255 a colour sum can approach 1,000,000 * 255 * 255, about 65 billion, against some
  // 4.3 billion for 32 bits.
  EXPECT_EQ(Resize(src, 3, 7).pix, referenceResize(src, 3, 7).pix);
}

TEST(Resize, SizeBeyondTheLimitsGivesEmptyPicture) {
  const Image src = NoiseImage(4, 4, 1);
  struct Case {
    int w, h;
  };
  // 16384 × 4097 is 67,125,248 pixels, one row above 2^26, so the product is probed as well as the
  // single sides.
  const Case cases[] = {{0, 4}, {4, -1}, {16385, 1}, {1, 16385}, {16384, 4097}, {100000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_TRUE(Resize(src, c.w, c.h).Empty());
  }
  // A source beyond the limits is not read at all.
  Image wide;
  // Stride and buffer agree with the width and the 1 × 1 target is small, which leaves the source
  // width as the reason for refusal.
  wide.width = 70000;
  wide.height = 1;
  wide.stride = 4 * 70000;
  wide.pix.resize(4 * 70000);
  EXPECT_TRUE(Resize(wide, 1, 1).Empty());
}

TEST(Resize, AcceptsOtherFormats) {
  Image grey;
  grey.width = 4;
  grey.height = 2;
  grey.stride = 4;
  grey.format = PixelFormat::Gray;
  grey.pix = {0, 10, 20, 31, 40, 50, 60, 70};
  const Image out = Resize(grey, 2, 1);
  EXPECT_EQ(PixelAt(out, 0, 0), (Rgba{25, 25, 25, 255}));  // (0+10+40+50)/4
  EXPECT_EQ(PixelAt(out, 1, 0), (Rgba{45, 45, 45, 255}));  // (20+31+60+70)/4 = 45.25
}

}  // namespace
}  // namespace gw::imgx
