/*
 * Checks the image codecs by encoding small generated pictures, decoding them again and comparing
 * pixels. PNG must come back exactly, while JPEG is held to a tolerance. A second group feeds the
 * decoder files that are oversized, cut short, foreign or randomly damaged, and expects an error
 * whose kind and prefix tell the cause. The rest covers blending over white, quality limits, the
 * choice of PNG compression, empty pictures and thumbnail sizes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imgx/imgx.h"
#include "imgx_fixtures.h"
#include "support/matchers.h"

namespace gw::imgx {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::NoiseImage;
using testing::PixelAt;
using testing::Rgba;

// A picture of flat 8 × 8 blocks, which JPEG keeps almost exactly.
Image blocks(int w, int h) {
  // The block number b sets all three channels, and the casts keep the low 8 bits. For b = 3 that
  // gives 111, 273 - 256 = 17 and 216. Blocks line up with JPEG's 8 × 8 grid, so each one holds a
  // single colour.
  Image img = Image::New(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int b = (x / 8) + (y / 8) * 7;
      testing::SetPixel(img, x, y, {static_cast<std::uint8_t>(b * 37), static_cast<std::uint8_t>(b * 91),
                                    static_cast<std::uint8_t>(255 - b * 13), 255});
    }
  return img;
}

// The offset of the first SOF0 marker's height field in a JPEG file.
std::size_t sofSizeOffset(const std::string& jpeg) {
  // The height follows the marker (2 bytes), the segment length (2) and the sample precision (1),
  // hence 5, and the width comes 2 bytes later. A missing marker is passed on as npos, which the
  // caller must check.
  const std::size_t at = jpeg.find("\xFF\xC0");
  return at == std::string::npos ? at : at + 5;
}

TEST(Decode, PngRoundTripIsExact) {
  const Image img = NoiseImage(33, 17, 4, {0, 1, 128, 255});
  for (const std::string& png : {EncodePNG(img), EncodePNGBest(img)}) {
    auto decoded = Decode(png);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(decoded->width, 33);
    EXPECT_EQ(decoded->height, 17);
    EXPECT_EQ(decoded->pix, img.pix);
  }
}

TEST(Decode, JpegRoundTripIsClose) {
  const Image img = blocks(64, 48);
  auto decoded = Decode(EncodeJPEG(img, 95));
  ASSERT_THAT(decoded, IsOk());
  ASSERT_EQ(decoded->width, 64);
  ASSERT_EQ(decoded->height, 48);
  // Starts at 4 and steps by 8 to sample the middle of each block, away from edges where
  // neighbouring colours can bleed in.
  for (int y = 4; y < 48; y += 8)
    for (int x = 4; x < 64; x += 8) {
      const Rgba got = PixelAt(*decoded, x, y), want = PixelAt(img, x, y);
      ASSERT_NEAR(got.r, want.r, 6) << x << "," << y;
      ASSERT_NEAR(got.g, want.g, 6) << x << "," << y;
      ASSERT_NEAR(got.b, want.b, 6) << x << "," << y;
      ASSERT_EQ(got.a, 255);
    }
}

TEST(Decode, OtherPngColourTypesBecomeRgba) {
  struct Case {
    const char* name;
    int bit_depth, color_type;
    std::string rows;  // 2 × 1 pixels, filter byte first
    Rgba first, second;
  };
  // Grey is copied to all three colours, and a missing alpha becomes 255. Samples of 16 bits keep
  // their high byte, so 0x1234 becomes 0x12. The strings carry explicit lengths because they
  // contain zero bytes, which would otherwise end them early.
  const Case cases[] = {
      {"grey", 8, 0, std::string("\0\x10\xF0", 3), {16, 16, 16, 255}, {240, 240, 240, 255}},
      {"rgb", 8, 2, std::string("\0\x01\x02\x03\x04\x05\x06", 7), {1, 2, 3, 255}, {4, 5, 6, 255}},
      {"grey alpha", 8, 4, std::string("\0\x20\x00\x40\xFF", 5), {32, 32, 32, 0}, {64, 64, 64, 255}},
      {"rgba 16-bit", 16, 6, std::string("\0\x12\x34\x56\x78\x9A\xBC\xFF\xFF\x00\x00\x00\x00\x00\x00\x80\x00", 17),
       {0x12, 0x56, 0x9A, 0xFF}, {0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(testing::PngFile(2, 1, c.bit_depth, c.color_type, c.rows));
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(decoded->format, PixelFormat::NRGBA);
    EXPECT_EQ(PixelAt(*decoded, 0, 0), c.first);
    EXPECT_EQ(PixelAt(*decoded, 1, 0), c.second);
  }
}

TEST(Decode, OversizedHeadersFailBeforeThePixels) {
  std::string big_jpeg = EncodeJPEG(blocks(16, 16), 90);
  const std::size_t at = sofSizeOffset(big_jpeg);
  ASSERT_NE(at, std::string::npos);
  // The size fields are big-endian: 20000 is 0x4E20, so 0x4E goes into the first byte of both
  // height and width, and 0x20 into the second.
  big_jpeg[at] = big_jpeg[at + 2] = static_cast<char>(20000 >> 8);
  big_jpeg[at + 1] = big_jpeg[at + 3] = static_cast<char>(20000 & 0xFF);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The PNG cases are headers alone: reaching the pixels would fail on the
  // missing data instead, with another message.
  const Case cases[] = {
      {"100000 square", testing::PngHeader(100000, 100000)},
      {"16385 wide", testing::PngHeader(16385, 1)},
      {"16385 tall", testing::PngHeader(1, 16385)},
      {"10000 square", testing::PngHeader(10000, 10000)},
      {"one pixel over the area", testing::PngHeader(16384, 4097)},
      {"jpeg 20000 square", big_jpeg},
  };
  // Two limits are at work. A side of 16385 is too long even when the other is 1, while 10000 ×
  // 10000 has acceptable sides but too many pixels. 16384 × 4097 is a single row more than the
  // size that the next test decodes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.bytes);
    EXPECT_THAT(decoded, ErrorHasMessage("image trop grande"));
    EXPECT_THAT(decoded, ErrorIs(ErrorKind::TooLarge));
  }
}

TEST(Decode, LargestAcceptedSizeDecodes) {
  // Sits exactly on the limits: the longest side allowed and 16384 × 4096 = 67,108,864 pixels.
  const Image img = Image::New(16384, 4096);
  const std::string png = EncodePNG(img);
  auto decoded = Decode(png);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->width, 16384);
  EXPECT_EQ(decoded->height, 4096);
}

TEST(Decode, DamagedOrForeignFilesFailClearly) {
  const Image img = NoiseImage(64, 64, 12, {255});
  const std::string png = EncodePNG(img);
  const std::string jpeg = EncodeJPEG(img, 90);
  std::string bad_crc = png;
  // The signature (8), length (4), type (4) and header data (13) place the checksum at bytes 29 to
  // 32. By the same count, the 33-byte cut below keeps the whole IHDR chunk and nothing after it.
  bad_crc[30] ^= 0x01;  // IHDR's checksum

  struct Case {
    const char* name;
    std::string bytes;
    ::testing::Matcher<std::string> message;
  };
  const Case cases[] = {
      {"png cut in its data", png.substr(0, png.size() / 2), StartsWith("png: ")},
      {"png cut after the header", png.substr(0, 33), StartsWith("png: ")},
      {"png signature only", png.substr(0, 8), StartsWith("png: ")},
      {"png bad checksum", bad_crc, StartsWith("png: ")},
      {"jpeg cut in its data", jpeg.substr(0, jpeg.size() / 2), StartsWith("jpeg: ")},
      {"jpeg cut in its header", jpeg.substr(0, 40), StartsWith("jpeg: ")},
      {"jpeg marker only", std::string("\xFF\xD8", 2), StartsWith("jpeg: ")},
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13), HasSubstr("unknown format")},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), HasSubstr("unknown format")},
      {"empty", std::string(), HasSubstr("unknown format")},
      {"text", std::string("hello"), HasSubstr("unknown format")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message(), c.message);
    // Damage must not be reported as TooLarge, so that callers can tell a broken file from an
    // oversized one.
    EXPECT_FALSE(Is(decoded.error(), ErrorKind::TooLarge));
  }
}

TEST(Decode, EveryPrefixOfAFileFailsOrDecodesWithoutCrashing) {
  const Image img = NoiseImage(24, 24, 7, {255, 0});
  for (const std::string& file : {EncodePNG(img), EncodeJPEG(img, 80)}) {
    // n stays below the file size, so the complete file is never tried. Every prefix tested must
    // fail, including those that lack only the last few bytes.
    for (std::size_t n = 0; n < file.size(); n += 3) {
      auto decoded = Decode(file.substr(0, n));
      EXPECT_FALSE(decoded.has_value()) << "prefix of " << n << " bytes of " << file.size() << " decoded";
    }
  }
}

TEST(Decode, CorruptedBytesGiveAnErrorOrAPictureOfTheHeaderSize) {
  const Image img = NoiseImage(40, 30, 9, {255, 0, 77});
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 rng(21);
  for (const std::string& file : {EncodePNGBest(img), EncodeJPEG(img, 85)}) {
    for (int round = 0; round < 300; ++round) {
      std::string bad = file;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // The XOR value lies between 1 and 255, never 0, so each flip really changes the byte it
      // hits.
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      auto decoded = Decode(bad);
      if (decoded.has_value()) {
        // libjpeg conceals damage inside a scan, so a JPEG may still decode;
        // the picture must then be whole and within the limits.
        EXPECT_TRUE(decoded->WellFormed());
        // Widened to 64 bits before multiplying, so the check itself cannot overflow.
        EXPECT_LE(static_cast<std::int64_t>(decoded->width) * decoded->height, kMaxPixels);
      } else {
        EXPECT_FALSE(decoded.error().message().empty());
      }
    }
  }
}

TEST(EncodeJPEG, TransparentPictureIsWhite) {
  // JPEG has no alpha channel, so the encoder has to settle what shows through. Flat white
  // survives the compression unchanged, which allows an exact comparison here.
  const Image clear = Image::New(32, 32);
  auto decoded = Decode(EncodeJPEG(clear, 90));
  ASSERT_THAT(decoded, IsOk());
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(PixelAt(*decoded, x, y), (Rgba{255, 255, 255, 255}));
}

TEST(EncodeJPEG, HalfTransparentIsBlendedOverWhite) {
  Image img = Image::New(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) testing::SetPixel(img, x, y, {0, 0, 0, 128});
  auto decoded = Decode(EncodeJPEG(img, 100));
  ASSERT_THAT(decoded, IsOk());
  const Rgba p = PixelAt(*decoded, 8, 8);
  EXPECT_NEAR(p.r, 127, 2);  // 255 × (1 − 128/255)
  EXPECT_NEAR(p.g, 127, 2);
}

TEST(EncodeJPEG, QualityIsClampedAndBaseline) {
  const Image img = blocks(32, 32);
  // The values outside 1 to 100 must give the same bytes as the nearest bound, which the two
  // comparisons after the loop verify.
  for (int quality : {-5, 1, 50, 100, 400}) {
    SCOPED_TRACE(quality);
    const std::string jpeg = EncodeJPEG(img, quality);
    // Compressed scan data never holds FF followed by C0 or C2, since a literal FF is followed by
    // a zero byte there, so pixels cannot fake these markers.
    EXPECT_NE(jpeg.find("\xFF\xC0"), std::string::npos);       // baseline frame
    EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos);       // never progressive
    EXPECT_THAT(Decode(jpeg), IsOk());
  }
  EXPECT_EQ(EncodeJPEG(img, -5), EncodeJPEG(img, 1));
  EXPECT_EQ(EncodeJPEG(img, 400), EncodeJPEG(img, 100));
}

TEST(EncodePNG, BestIsNoLargerThanFast) {
  const Image img = blocks(256, 256);
  const std::string fast = EncodePNG(img), best = EncodePNGBest(img);
  EXPECT_LE(best.size(), fast.size());
  // The two encoders may differ in size but not in content.
  EXPECT_EQ(Decode(best)->pix, Decode(fast)->pix);
}

TEST(EncodePNG, BestRoundTripsWhicheverCodingTheSampleChooses) {
  // Tall enough for the sampled choice: noise favours run-length coding, a
  // repeating drawing the match search.
  const struct {
    const char* name;
    Image img;
  } cases[] = {
      {"noise", NoiseImage(96, 600, 9, {0, 7, 128, 255})},
      {"drawing", blocks(300, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whichever coding is picked, the result must not be larger than the fast one and must still
    // decode to the same pixels.
    const std::string fast = EncodePNG(c.img), best = EncodePNGBest(c.img);
    EXPECT_LE(best.size(), fast.size());
    auto decoded = Decode(best);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(decoded->pix, c.img.pix);
  }
}

TEST(EncodePNG, EmptyPictureGivesNoBytes) {
  // A picture without pixels is not an error for the encoders: they return an empty string, which
  // the caller has to check for.
  EXPECT_TRUE(EncodePNG(Image{}).empty());
  EXPECT_TRUE(EncodePNGBest(Image{}).empty());
  EXPECT_TRUE(EncodeJPEG(Image{}, 90).empty());
  EXPECT_TRUE(ThumbPNG(Image{}).empty());
}

TEST(Thumb, FitsWithin256) {
  struct Case {
    int w, h;
    Size want;
  };
  // The longer side is brought down to 256 and the other follows in proportion, cut to a whole
  // number: 300 × 256 / 3000 = 25.6 gives 25. Pictures that already fit, such as 100 × 50, are not
  // enlarged.
  const Case cases[] = {{1024, 512, {256, 128}}, {300, 3000, {25, 256}}, {100, 50, {100, 50}}, {256, 256, {256, 256}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const Image img = NoiseImage(c.w, c.h, 5, {255});
    auto jpeg = Decode(ThumbJPEG(img));
    auto png = Decode(ThumbPNG(img));
    ASSERT_THAT(jpeg, IsOk());
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ((Size{jpeg->width, jpeg->height}), c.want);
    EXPECT_EQ((Size{png->width, png->height}), c.want);
    // PNG loses nothing, so the thumbnail can be compared exactly with Resize at the same size.
    // For the JPEG, only the dimensions are checked.
    EXPECT_EQ(png->pix, Resize(img, c.want.width, c.want.height).pix);
  }
}

}  // namespace
}  // namespace gw::imgx
