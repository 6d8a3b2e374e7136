// The quick PNG paths against libspng: the same pixels for every file they
// take, and every file they do not take, damaged ones above all, left to
// libspng.
#include <spng.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imgx/imgx.h"
#include "imgx/internal/png_fast.h"
#include "imgx_fixtures.h"
#include "support/matchers.h"

namespace gw::imgx {
namespace {

using gw::testing::IsOk;
using testing::NoiseImage;
using testing::PngChunk;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// What libspng alone makes of a file: RGBA pixels with transparency applied,
// or nothing when it refuses the file.
std::optional<std::vector<std::uint8_t>> spngPixels(const std::string& png) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return std::nullopt;
  std::vector<std::uint8_t> pix(size);
  if (spng_decode_image(ctx.get(), pix.data(), pix.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  return pix;
}

int SPNG_CDECL appendTo(spng_ctx*, void* user, void* data, std::size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return 0;
}

// `img` written by libspng as 8-bit RGB (alpha dropped) or RGBA, every row
// with the filters `filters` allow.
std::string spngEncode(const Image& img, bool rgb, int filters, int interlace = SPNG_INTERLACE_NONE) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < img.pix.size(); i += 4)
    data.insert(data.end(), img.pix.begin() + i, img.pix.begin() + i + (rgb ? 3 : 4));
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  std::string out;
  spng_set_png_stream(ctx.get(), appendTo, &out);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filters);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(img.width);
  ihdr.height = static_cast<std::uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = static_cast<std::uint8_t>(interlace);
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  EXPECT_EQ(spng_encode_image(ctx.get(), data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  return out;
}

struct Chunk {
  std::string type, data;
};

std::vector<Chunk> chunksOf(const std::string& png) {
  std::vector<Chunk> chunks;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
    const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    chunks.push_back({png.substr(pos + 4, 4), png.substr(pos + 8, length)});
    pos += 12 + length;
  }
  return chunks;
}

// The file rebuilt with its image data cut into IDAT chunks of `piece`
// bytes (one chunk for 0), `before` inserted ahead of them and `after`
// behind them.
std::string rebuilt(const std::string& png, std::size_t piece, const std::vector<Chunk>& before = {},
                    const std::vector<Chunk>& after = {}) {
  std::string out = png.substr(0, 8), stream;
  for (const Chunk& c : chunksOf(png)) {
    if (c.type == "IDAT") stream += c.data;
    if (c.type == "IHDR") PngChunk(out, "IHDR", c.data);
  }
  for (const Chunk& c : before) PngChunk(out, c.type.c_str(), c.data);
  if (piece == 0) piece = stream.size();
  for (std::size_t at = 0; at < stream.size(); at += piece) PngChunk(out, "IDAT", stream.substr(at, piece));
  for (const Chunk& c : after) PngChunk(out, c.type.c_str(), c.data);
  PngChunk(out, "IEND", "");
  return out;
}

// The file with the single IDAT chunk's data changed by `edit` and its
// checksum made right again, so that only the stream itself is wrong.
template <class Edit>
std::string withStream(const std::string& png, Edit edit) {
  std::string out = png.substr(0, 8);
  for (Chunk c : chunksOf(png)) {
    if (c.type == "IDAT") edit(c.data);
    PngChunk(out, c.type.c_str(), c.data);
  }
  return out;
}

TEST(PngFast, DecodesWhatLibspngDecodesByteForByte) {
  const struct {
    const char* name;
    int filters;
  } filters[] = {{"none", SPNG_FILTER_CHOICE_NONE},   {"sub", SPNG_FILTER_CHOICE_SUB},
                 {"up", SPNG_FILTER_CHOICE_UP},       {"avg", SPNG_FILTER_CHOICE_AVG},
                 {"paeth", SPNG_FILTER_CHOICE_PAETH}, {"all", SPNG_FILTER_CHOICE_ALL}};
  const Chunk text{"tEXt", std::string("prompt\0{\"1\": {}}", 17)};
  for (const int width : {1, 2, 7, 33}) {
    const Image img = NoiseImage(width, 6, static_cast<std::uint32_t>(width), {0, 255, 128});
    for (const bool rgb : {false, true}) {
      for (const auto& f : filters) {
        const std::string png = spngEncode(img, rgb, f.filters);
        const std::optional<std::vector<std::uint8_t>> want = spngPixels(png);
        ASSERT_TRUE(want.has_value());
        // One chunk, chunks of one byte, of a few bytes, and with a text
        // chunk ahead of them as ComfyUI writes its pictures.
        const std::string files[] = {rebuilt(png, 0), rebuilt(png, 1), rebuilt(png, 7), rebuilt(png, 5, {text})};
        for (const std::string& file : files) {
          SCOPED_TRACE(::testing::Message() << "width " << width << (rgb ? " rgb " : " rgba ") << f.name << ", "
                                            << chunksOf(file).size() << " chunks");
          const std::optional<Image> fast = internal::DecodePngFast(file);
          ASSERT_TRUE(fast.has_value());
          EXPECT_EQ(fast->width, width);
          EXPECT_EQ(fast->height, 6);
          EXPECT_EQ(fast->stride, width * 4);
          EXPECT_EQ(fast->pix, *want);
          auto decoded = Decode(file);
          ASSERT_THAT(decoded, IsOk());
          EXPECT_EQ(decoded->pix, *want);
        }
      }
    }
  }
}

TEST(PngFast, OtherPicturesAreLeftToLibspng) {
  const Image img = NoiseImage(9, 5, 3, {0, 200, 255});
  const std::string rgb = spngEncode(img, true, SPNG_FILTER_CHOICE_ALL);
  const std::string black(6, '\0');  // the transparent colour: red, green, blue, 16 bits each
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"grey", testing::PngFile(2, 1, 8, 0, std::string("\0\x10\xF0", 3))},
      {"rgba 16-bit", testing::PngFile(1, 1, 16, 6, std::string("\0\x12\x34\x56\x78\x9A\xBC\xFF\xFF", 9))},
      {"interlaced", spngEncode(img, false, SPNG_FILTER_CHOICE_ALL, SPNG_INTERLACE_ADAM7)},
      {"rgb with a transparent colour", rebuilt(rgb, 0, {{"tRNS", black}})},
      {"text after the pixels", rebuilt(rgb, 0, {}, {{"tEXt", std::string("k\0v", 3)}})},
      // libspng stops reading once the rows are out.
      {"bytes after the stream", rebuilt(withStream(rgb, [](std::string& z) { z += "xyz"; }), 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(internal::DecodePngFast(c.file).has_value());
    const std::optional<std::vector<std::uint8_t>> want = spngPixels(c.file);
    ASSERT_TRUE(want.has_value());
    auto decoded = Decode(c.file);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(decoded->pix, *want);
  }
}

TEST(PngFast, DamagedFilesAreLeftToLibspngAndFail) {
  const Image img = NoiseImage(40, 30, 5, {255, 9});
  const std::string rgba = spngEncode(img, false, SPNG_FILTER_CHOICE_ALL);
  const std::string png = rebuilt(rgba, 0);
  const std::string split = rebuilt(rgba, 100);
  const std::size_t idat = png.find("IDAT");
  std::string bad_crc = split;
  bad_crc[split.find("IDAT", split.find("IDAT") + 4) + 20] ^= 0x10;  // data of the second IDAT chunk
  std::string long_length = png, short_length = png;
  long_length[idat - 1] = static_cast<char>(long_length[idat - 1] + 1);
  short_length[idat - 1] = static_cast<char>(short_length[idat - 1] - 1);
  const char* const crc = "invalid chunk checksum";
  const char* const cut = "unexpected end of data (truncated file)";
  // libspng's own words, as Decode has always given them.
  const struct {
    const char* name;
    std::string file;
    const char* message;
  } cases[] = {
      {"checksum of an IDAT chunk", bad_crc, crc},
      {"IDAT length one too long", long_length, crc},
      {"IDAT length one too short", short_length, crc},
      {"cut in the image data", png.substr(0, png.size() / 2), cut},
      {"cut before IEND", png.substr(0, png.size() - 12), cut},
      {"cut inside IEND", png.substr(0, png.size() - 4), cut},
      {"stream damaged", withStream(png, [](std::string& z) { z[z.size() / 2] ^= 0x55; }), "IDAT stream error"},
      {"stream cut", withStream(png, [](std::string& z) { z.resize(z.size() / 2); }), "IDAT stream too short"},
      {"stream's checksum", withStream(png, [](std::string& z) { z.back() ^= 0x01; }), "IDAT stream error"},
      {"stream's checksum, in chunks", rebuilt(withStream(png, [](std::string& z) { z.back() ^= 0x01; }), 100),
       "IDAT stream error"},

      {"unknown row filter", testing::PngFile(1, 1, 8, 6, std::string("\x05\x01\x02\x03\x04", 5)),
       "invalid scanline filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(internal::DecodePngFast(c.file).has_value());
    auto decoded = Decode(c.file);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), std::string("png: ") + c.message);
  }
}

TEST(PngFast, EncodedPicturesReadBackExactly) {
  // A band of filtered rows is 64 KiB: the tallest case spans several.
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {2, 3}, {7, 5}, {301, 120}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    const Image img = NoiseImage(s.w, s.h, 11, {0, 1, 254, 255});
    const std::string png = EncodePNG(img);
    const std::optional<std::vector<std::uint8_t>> back = spngPixels(png);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, img.pix);
  }
  // Rows further apart than their width, as in a picture cut out of another.
  const Image packed = NoiseImage(5, 4, 2);
  Image wide = packed;
  wide.stride = 24;
  wide.pix.assign(24 * 4, 0xEE);
  for (int y = 0; y < 4; ++y) std::copy_n(packed.Row(y), 20, wide.Row(y));
  const std::optional<std::vector<std::uint8_t>> back = spngPixels(EncodePNG(wide));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, packed.pix);
}

}  // namespace
}  // namespace gw::imgx
