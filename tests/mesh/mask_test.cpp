#include "mesh/mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "picture_fixture.h"
#include "support/matchers.h"

namespace gw::mesh {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::IsOk;
using namespace ::gw::mesh::testing;

constexpr Rgba kWhite = {255, 255, 255, 255};
constexpr Rgba kBlack = {0, 0, 0, 255};

// ---- the Mask value ----

TEST(Mask, CountShareAndBox) {
  const Mask empty = NewMask(640, 480);
  EXPECT_EQ(count(empty), 0);
  EXPECT_EQ(Share(empty), 0);
  EXPECT_EQ(BBox(empty), (MaskBox{640, 480, -1, -1}));

  const Mask m = Drawn({
      "......",
      "..#...",
      ".##..#",
      "......",
  });
  EXPECT_EQ(count(m), 4);
  EXPECT_DOUBLE_EQ(Share(m), 4.0 / 24);
  EXPECT_EQ(BBox(m), (MaskBox{1, 1, 5, 2}));

  const Mask zero;
  EXPECT_TRUE(zero.Empty());
  EXPECT_EQ(Share(zero), 0);
  EXPECT_EQ(BBox(zero), (MaskBox{0, 0, -1, -1}));
  EXPECT_TRUE(NewMask(0, 7).Empty());
  EXPECT_TRUE(NewMask(-3, 7).b.empty());
}

TEST(Mask, FilterIsSeparableAndClippedAtTheEdges) {
  const struct {
    const char* name;
    Mask in;
    std::int64_t size;
    bool value;
    Mask want;
  } cases[] = {
      {"erosion removes a one-cell line",
       Drawn({".....", ".....", "#####", ".....", "....."}), 3, false,
       NewMask(5, 5)},
      {"erosion leaves the centre of a 3 x 3 block",
       Drawn({".....", ".###.", ".###.", ".###.", "....."}), 3, false,
       Drawn({".....", ".....", "..#..", ".....", "....."})},
      {"erosion of a full mask keeps it full: the window is clipped, not padded",
       Drawn({"####", "####", "####"}), 3, false, Drawn({"####", "####", "####"})},
      {"dilation grows a cell into a square", Drawn({".....", ".....", "..#..", ".....", "....."}), 3, true,
       Drawn({".....", ".###.", ".###.", ".###.", "....."})},
      {"dilation of a corner is clipped", Drawn({"#....", ".....", "....."}), 5, true,
       Drawn({"###..", "###..", "###.."})},
      {"size 4 is a 5 x 5 window (r = 2)", Drawn({".......", ".......", ".......", "...#...", "......."}), 4, true,
       Drawn({".......", ".#####.", ".#####.", ".#####.", ".#####."})},
      {"size 1 changes nothing", Drawn({"#.", ".#"}), 1, false, Drawn({"#.", ".#"})},
      {"a window wider than the mask", Drawn({"#...", "...."}), 1000, true, Drawn({"####", "####"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mask got = filter(c.in, c.size, c.value);
    EXPECT_EQ(Rows(got), Rows(c.want));
  }
}

// Every cell against its whole window, on random masks of odd shapes.
TEST(Mask, FilterTakesAnyCellOfTheClippedWindow) {
  std::uint64_t seed = 99;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {9, 4}, {4, 9}, {17, 13}}) {
    Mask m = NewMask(w, h);
    for (auto& b : m.b) b = next() % 3 == 0 ? 1 : 0;
    for (const std::int64_t size : {0, 1, 2, 3, 5, 8, 40}) {
      for (const bool value : {false, true}) {
        SCOPED_TRACE(::testing::Message() << w << " x " << h << ", size " << size << ", value " << value);
        const std::int64_t r = size / 2;
        Mask want = NewMask(w, h);
        for (std::int64_t y = 0; y < h; ++y) {
          for (std::int64_t x = 0; x < w; ++x) {
            bool found = false;
            for (std::int64_t yy = std::max<std::int64_t>(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
              for (std::int64_t xx = std::max<std::int64_t>(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                found = found || m.at(xx, yy) == value;
              }
            }
            want.b[static_cast<std::size_t>(y * w + x)] = found == value ? 1 : 0;
          }
        }
        EXPECT_EQ(Rows(filter(m, size, value)), Rows(want));
      }
    }
  }
}

TEST(Mask, ResizeNearestAndGray) {
  const Mask m = Drawn({
      "#..#",
      ".##.",
  });
  EXPECT_EQ(Rows(resizeNearest(m, 2, 1)), "#.\n");
  EXPECT_EQ(Rows(resizeNearest(m, 8, 2)), "##....##\n..####..\n");
  EXPECT_EQ(Rows(resizeNearest(m, 3, 3)), "#..\n#..\n.##\n");
  EXPECT_EQ(Rows(resizeNearest(Mask{}, 2, 2)), "..\n..\n");
  EXPECT_TRUE(resizeNearest(m, 0, 5).Empty());

  const imgx::Image g = Gray(m);
  ASSERT_EQ(g.width, 4);
  ASSERT_EQ(g.height, 2);
  EXPECT_EQ(PixelAt(g, 0, 0), kWhite);
  EXPECT_EQ(PixelAt(g, 1, 0), kBlack);
  EXPECT_EQ(PixelAt(g, 2, 1), kWhite);
  EXPECT_TRUE(Gray(Mask{}).Empty());
}

// ---- border fill ----

TEST(FloodBorders, SeedsEveryStepAndFillsThroughPassableCells) {
  // 128 × 128: seeds every 2 cells along each side.
  const std::int64_t w = 128, h = 128;
  const auto run = [&](const std::vector<std::uint8_t>& pass) {
    return floodBorders(w, h, [&](std::int64_t i) { return pass[i] != 0; });
  };
  std::vector<std::uint8_t> pass(w * h, 0);
  // Isolated passable border cells: x = 4 is a seed, x = 1 lies between two.
  pass[1] = 1;
  pass[4] = 1;
  // A passable block inside, not touching the border.
  for (int y = 50; y < 60; ++y)
    for (int x = 50; x < 60; ++x) pass[y * w + x] = 1;
  // Corridors from the left border: row 20 starts at a seed, row 23 does not.
  for (int x = 0; x < 40; ++x) pass[20 * w + x] = pass[23 * w + x] = 1;
  const auto reached = run(pass);
  ASSERT_EQ(reached.size(), static_cast<std::size_t>(w * h));
  EXPECT_EQ(reached[1], 0);
  EXPECT_EQ(reached[4], 1);
  EXPECT_EQ(reached[55 * w + 55], 0);
  EXPECT_EQ(reached[20 * w + 39], 1);
  EXPECT_EQ(reached[23 * w + 0], 0);
  // Joined to row 20 by one cell, row 23 fills through it.
  pass[21 * w + 30] = pass[22 * w + 30] = 1;
  EXPECT_EQ(run(pass)[23 * w + 0], 1);
  EXPECT_TRUE(floodBorders(0, 5, [](std::int64_t) { return true; }).empty());
}

TEST(FloodBorders, FillsAPictureSizedSerpentineWithoutRecursion) {
  // Walls every two columns, open alternately at the bottom and the top:
  // one passage millions of cells long.
  const std::int64_t w = 3001, h = 2000;
  std::vector<std::uint8_t> pass(w * h, 1);
  for (std::int64_t x = 2; x < w; x += 4) {
    for (std::int64_t y = 0; y < h - 1; ++y) pass[y * w + x] = 0;
    if (x + 2 < w) {
      for (std::int64_t y = 1; y < h; ++y) pass[y * w + x + 2] = 0;
    }
  }
  const auto reached = floodBorders(w, h, [&](std::int64_t i) { return pass[i] != 0; });
  EXPECT_EQ(reached, pass);
}

TEST(KeepMain, KeepsRegionsOfAtLeastTheShareOfTheLargest) {
  // Largest region 100 cells (a 10 × 10 block), then regions of 3 and 2
  // cells: with share 0.03 the first is kept (3 ≥ 3), the second dropped.
  Mask m = Rect(30, 12, 0, 0, 10, 10);
  m.b[0 * 30 + 20] = m.b[0 * 30 + 21] = m.b[0 * 30 + 22] = 1;
  m.b[5 * 30 + 20] = m.b[5 * 30 + 21] = 1;
  // Diagonal neighbours are not connected: two 1-cell regions.
  m.b[11 * 30 + 28] = m.b[10 * 30 + 29] = 1;
  const Mask kept = keepMain(m, 0.03);
  EXPECT_EQ(count(kept), 103);
  EXPECT_TRUE(kept.at(22, 0));
  EXPECT_FALSE(kept.at(20, 5));
  EXPECT_FALSE(kept.at(29, 10));
  EXPECT_EQ(count(keepMain(m, 0.02)), 105);
  EXPECT_EQ(count(keepMain(m, 0.0)), 107);
  EXPECT_EQ(count(keepMain(NewMask(4, 4), 0.03)), 0);
}

// ---- mask sources ----

TEST(AlphaMask, TrustsAlphaOnlyWhenMoreThanTwoPercentIsTranslucent) {
  const struct {
    const char* name;
    int translucent;  // pixels (of 100) with alpha 100
    bool meaningful;
  } cases[] = {{"opaque", 0, false}, {"exactly 2 %", 2, false}, {"3 %", 3, true}, {"background", 60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const imgx::Image img = Picture(10, 10, [&](int x, int y) {
      return Rgba{9, 9, 9, static_cast<std::uint8_t>(y * 10 + x < c.translucent ? 100 : 255)};
    });
    const auto [mask, ok] = AlphaMask(img);
    EXPECT_EQ(ok, c.meaningful);
    EXPECT_EQ(count(mask), 100 - c.translucent);
  }
  // 127 is out, 128 in, 249 counts as translucent.
  const imgx::Image edges = Picture(3, 1, [](int x, int) {
    return Rgba{0, 0, 0, static_cast<std::uint8_t>(x == 0 ? 127 : x == 1 ? 128 : 249)};
  });
  const auto [m, ok] = AlphaMask(edges);
  EXPECT_EQ(Rows(m), ".##\n");
  EXPECT_TRUE(ok);
}

TEST(ObjectMask, RemovesWhiteAndPaleShadowsButKeepsSaturatedParts) {
  // 40 × 20 on white: a dark subject at x 10..19, on its right a pale grey
  // shadow at x 20..25 touching the white above and below, then a light but
  // saturated part at x 26..29 (spread 40) where the growth stops.
  const imgx::Image img = Picture(40, 20, [](int x, int y) -> Rgba {
    if (y < 5 || y >= 15) return kWhite;
    if (x >= 10 && x < 20) return {40, 30, 20, 255};
    if (x >= 20 && x < 26) return {200, 205, 210, 255};
    if (x >= 26 && x < 30) return {215, 240, 255, 255};
    // Near-white that passes the border test (lo 233 = 255 − 22, spread 18).
    if (x < 5) return {233, 251, 240, 255};
    return kWhite;
  });
  const Mask m = ObjectMask(img, 22);
  EXPECT_EQ(BBox(m), (MaskBox{10, 5, 29, 14})) << Rows(m);
  EXPECT_EQ(count(m), (10 + 4) * 10) << Rows(m);
  EXPECT_FALSE(m.at(22, 9));
  EXPECT_TRUE(m.at(27, 9));
}

TEST(ObjectMask, TolerancesDecideTheBorderFill) {
  // One column per candidate colour between white columns; the border fill
  // passes cells with lo ≥ 233 and spread ≤ 18, the growth lo ≥ 175 and
  // spread ≤ 16. A column that neither passes stays subject.
  const struct {
    Rgba color;
    bool subject;
  } cases[] = {
      {{233, 233, 233, 255}, false},  // border fill
      {{232, 232, 232, 255}, false},  // not the fill, but the growth eats it
      {{255, 255, 236, 255}, true},   // lo 236, spread 19: neither
      {{240, 255, 255, 255}, false},  // spread 15: fill
      {{174, 174, 174, 255}, true},   // too dark to grow into
      {{180, 196, 190, 255}, false},  // spread 16: growth
      {{180, 197, 190, 255}, true},   // spread 17: neither
  };
  const int n = static_cast<int>(std::size(cases));
  const imgx::Image img = Picture(4 * n + 1, 9, [&](int x, int y) -> Rgba {
    if (y < 1 || y >= 8 || x % 4 != 2) return kWhite;
    return cases[x / 4].color;
  });
  const Mask m = ObjectMask(img, 22);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Closing may fill the gap next to a kept column; the column itself tells.
    EXPECT_EQ(m.at(4 * i + 2, 4), cases[i].subject) << Rows(m);
  }
}

TEST(ObjectMask, GrowsAtMost400Rounds) {
  // White at x = 0, then 599 columns of pale grey: the growth eats columns
  // 1..400 and stops; the rest stays subject.
  const imgx::Image img = Picture(600, 3, [](int x, int) -> Rgba { return x == 0 ? kWhite : Rgba{200, 200, 200, 255}; });
  const Mask m = ObjectMask(img, 22);
  EXPECT_EQ(BBox(m), (MaskBox{401, 0, 599, 2}));
  EXPECT_EQ(count(m), 199 * 3);
}

TEST(UniformBgMask, FindsTheSubjectAtWorkingSizeAndScalesBack) {
  // 2000 × 1000 blue with a red 1000 × 500 rectangle and a small red speck:
  // worked out at 512 × 256, where the speck is far below 3 % of the
  // rectangle; the rectangle maps back exactly.
  const imgx::Image img = Picture(2000, 1000, [](int x, int y) -> Rgba {
    if (x >= 500 && x < 1500 && y >= 250 && y < 750) return {200, 20, 20, 255};
    if (x >= 1700 && x < 1710 && y >= 100 && y < 110) return {200, 20, 20, 255};
    return {30, 60, 200, 255};
  });
  const auto [m, ok] = UniformBgMask(img, 30);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.w, 2000);
  EXPECT_EQ(m.h, 1000);
  EXPECT_EQ(BBox(m), (MaskBox{500, 250, 1499, 749}));
  EXPECT_EQ(count(m), 1000 * 500);
}

TEST(UniformBgMask, RefusesABusyBorder) {
  // Half sky, half ground: the median matches only half the samples.
  const imgx::Image img = Picture(300, 200, [](int, int y) -> Rgba {
    return y < 100 ? Rgba{120, 170, 230, 255} : Rgba{90, 70, 40, 255};
  });
  const auto [m, ok] = UniformBgMask(img, 30);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(m.Empty());
}

TEST(SoftMask, DropsNearWhiteAndErodesWithAWindowFromTheSize) {
  const struct {
    int width;
    std::int64_t first, last;  // the kept block's columns, inclusive
  } cases[] = {{1000, 110, 289}, {200, 52, 147}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::int64_t x0 = c.width == 1000 ? 100 : 50, x1 = c.width == 1000 ? 300 : 150;
    const Mask m = Rect(c.width, 20, x0, 0, x1, 20);
    const imgx::Image img = Solid(c.width, 20, {10, 10, 10, 255});
    const Mask soft = softMask(img, m);
    EXPECT_EQ(BBox(soft), (MaskBox{c.first, 0, c.last, 19}));
    EXPECT_EQ(count(soft), (c.last - c.first + 1) * 20);
  }
  // Near-white (lo ≥ 225 and spread ≤ 20) goes before the erosion.
  const imgx::Image pale = Picture(30, 30, [](int x, int) -> Rgba {
    return x < 15 ? Rgba{230, 230, 250, 255} : Rgba{230, 230, 251, 255};
  });
  const Mask soft = softMask(pale, Rect(30, 30, 0, 0, 30, 30));
  EXPECT_EQ(BBox(soft), (MaskBox{17, 0, 29, 29}));
  EXPECT_TRUE(softMask(pale, NewMask(3, 3)).Empty());
}

TEST(WithoutShadow, RemovesGreyConnectedToTheBackground) {
  // A dark subject (x 10..19) with a grey shadow on its right (x 20..29)
  // reaching the border, and a grey patch inside the subject that the dark
  // cells wall off.
  const imgx::Image img = Picture(30, 20, [](int x, int y) -> Rgba {
    if (x >= 20) return {120, 125, 130, 255};
    if (x >= 13 && x < 16 && y >= 8 && y < 11) return {120, 120, 120, 255};
    if (x >= 10) return {40, 20, 10, 255};
    return kWhite;
  });
  const Mask m = Rect(30, 20, 10, 2, 30, 18);
  const Mask out = withoutShadow(img, m);
  EXPECT_EQ(BBox(out), (MaskBox{10, 2, 19, 17}));
  EXPECT_EQ(count(out), 10 * 16);
  EXPECT_TRUE(out.at(14, 9));
}

// ---- reference pictures ----

TEST(PrepareReference, CentresTheSubjectAtSeventyPercent) {
  // A 100 × 50 subject in a 300 × 200 picture: placed as 1434 × 717 at
  // (307, 665) on a 2048 canvas.
  const imgx::Image img = Picture(300, 200, [](int x, int y) -> Rgba {
    return x >= 40 && x < 140 && y >= 60 && y < 110 ? Rgba{10, 120, 230, 255} : kWhite;
  });
  auto ref = PrepareReference(img, Rect(300, 200, 40, 60, 140, 110), 2048);
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ(BBox(ref->mask), (MaskBox{307, 665, 307 + 1433, 665 + 716}));
  EXPECT_EQ(PixelAt(ref->composite, 1000, 1000), (Rgba{10, 120, 230, 255}));
  EXPECT_EQ(PixelAt(ref->composite, 306, 1000), kWhite);
  EXPECT_EQ(PixelAt(ref->cutout, 1000, 1000), (Rgba{10, 120, 230, 255}));
  EXPECT_EQ(PixelAt(ref->cutout, 1000, 664), (Rgba{0, 0, 0, 0}));
}

TEST(PrepareReference, BlendsPartialCoverage) {
  // An L of three cells in a 2 × 2 box on a canvas of 2: one pixel of
  // coverage 191/255 (3/4 of 255, rounded).
  const imgx::Image img = Solid(2, 2, {100, 0, 200, 255});
  auto ref = PrepareReference(img, Drawn({"##", "#."}), 2);
  ASSERT_THAT(ref, IsOk());
  // trunc(100·F + (1 − F)·255 + 0.5) with F = 191/255: 138.9 + 0.5 → 139.
  EXPECT_EQ(PixelAt(ref->composite, 0, 0), (Rgba{139, 64, 214, 255}));
  EXPECT_EQ(PixelAt(ref->cutout, 0, 0), (Rgba{100, 0, 200, 191}));
  EXPECT_EQ(Rows(ref->mask), "#.\n..\n");
  EXPECT_EQ(PixelAt(ref->composite, 1, 1), kWhite);
}

TEST(PrepareReference, RefusesAnEmptyOrTinySubject) {
  const imgx::Image img = Solid(100, 100, kWhite);
  const struct {
    const char* name;
    Mask mask;
  } cases[] = {
      {"empty", NewMask(100, 100)},
      {"19 cells of 10000 (0.19 %)", Rect(100, 100, 0, 0, 19, 1)},
      {"another size", Rect(50, 50, 0, 0, 20, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(PrepareReference(img, c.mask, 64), ErrorHasMessage("aucun objet trouvé dans l'image"));
  }
  EXPECT_THAT(PrepareReference(img, Rect(100, 100, 0, 0, 20, 1), 64), IsOk());
}

}  // namespace
}  // namespace gw::mesh
