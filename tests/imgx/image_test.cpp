/*
 * Pins down ToNRGBA: pictures of several pixel formats come out as straight-alpha NRGBA at origin
 * 0,0 with packed rows. A picture already in that form keeps its own buffer when moved in. Input
 * whose fields contradict its buffer gives an empty result, and Resize and EncodePNG treat it
 * likewise.
 */
#include <gtest/gtest.h>

#include "imgx/imgx.h"
#include "imgx_fixtures.h"

namespace gw::imgx {
namespace {

using testing::PixelAt;
using testing::Rgba;

TEST(ToNRGBA, PlainPictureIsHandedBackWithoutCopy) {
  Image img = testing::NoiseImage(5, 3, 1);
  // Taken before the move, since only the address can tell a handed-over buffer from an equal
  // copy.
  const std::uint8_t* pixels = img.pix.data();
  Image out = ToNRGBA(std::move(img));
  EXPECT_EQ(out.pix.data(), pixels);
  EXPECT_EQ(out.width, 5);
  EXPECT_EQ(out.height, 3);
}

TEST(ToNRGBA, ConvertsEveryFormatToStraightAlphaAtOrigin) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<std::uint8_t> bytes;  // one pixel
    int min_x;
    Rgba want;
  };
  // Undoing premultiplication rounds to nearest: at alpha 128, 50 * 255 / 128 = 99.6 gives 100 and
  // 100 * 255 / 128 = 199.2 gives 199. Alpha 0 has no colour to recover, so the 9s become 0.
  const Case cases[] = {
      {"grey", PixelFormat::Gray, {77}, 0, {77, 77, 77, 255}},
      {"rgb", PixelFormat::RGB, {1, 2, 3}, 0, {1, 2, 3, 255}},
      {"premultiplied half", PixelFormat::RGBA, {50, 100, 0, 128}, 0, {100, 199, 0, 128}},
      {"premultiplied clear", PixelFormat::RGBA, {9, 9, 9, 0}, 0, {0, 0, 0, 0}},
      {"premultiplied opaque", PixelFormat::RGBA, {10, 20, 30, 255}, 0, {10, 20, 30, 255}},
      {"nrgba off origin", PixelFormat::NRGBA, {4, 5, 6, 7}, 3, {4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image in;
    in.width = in.height = 1;
    in.format = c.format;
    in.stride = BytesPerPixel(c.format);
    in.min_x = c.min_x;
    in.min_y = c.min_x;
    in.pix = c.bytes;
    const Image out = ToNRGBA(in);
    ASSERT_EQ(out.width, 1);
    EXPECT_EQ(out.format, PixelFormat::NRGBA);
    EXPECT_EQ(out.min_x, 0);
    EXPECT_EQ(out.min_y, 0);
    EXPECT_EQ(out.stride, 4);
    EXPECT_EQ(PixelAt(out, 0, 0), c.want);
  }
}

TEST(ToNRGBA, PaddedRowsAreRead) {
  Image in;
  in.width = 2;
  in.height = 2;
  in.stride = 7;  // RGB rows of 6 bytes plus one of padding
  in.format = PixelFormat::RGB;
  // The 99 is the padding. The last row has none, so 7 + 6 = 13 bytes must be accepted.
  in.pix = {1, 2, 3, 4, 5, 6, 99, 7, 8, 9, 10, 11, 12};
  const Image out = ToNRGBA(in);
  ASSERT_EQ(out.stride, 8);
  EXPECT_EQ(PixelAt(out, 1, 0), (Rgba{4, 5, 6, 255}));
  EXPECT_EQ(PixelAt(out, 0, 1), (Rgba{7, 8, 9, 255}));
  EXPECT_EQ(PixelAt(out, 1, 1), (Rgba{10, 11, 12, 255}));
}

TEST(ToNRGBA, MalformedPictureBecomesEmpty) {
  Image short_pix;
  short_pix.width = 4;
  short_pix.height = 4;
  short_pix.stride = 16;
  // Four rows of 16 bytes need 64, so this is one byte short.
  short_pix.pix.resize(63);
  Image short_stride = Image::New(4, 4);
  short_stride.stride = 12;
  Image negative = Image::New(2, 2);
  negative.height = -2;
  for (const Image* img : {&short_pix, &short_stride, &negative}) {
    EXPECT_FALSE(img->WellFormed());
    EXPECT_TRUE(ToNRGBA(*img).Empty());
    EXPECT_TRUE(Resize(*img, 2, 2).Empty());
    EXPECT_TRUE(EncodePNG(*img).empty());
  }
}

}  // namespace
}  // namespace gw::imgx
