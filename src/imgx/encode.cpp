// Encoders for uploads and previews: PNG through libspng (zlib), JPEG through
// TurboJPEG, and the 256-pixel thumbnails.
#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"

namespace gw::imgx {
namespace {

constexpr int kThumbBound = 256;
constexpr int kThumbJpegQuality = 82;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

struct PngSettings {
  int level;
  int strategy;
  int filters;
};

// Fast: the Sub filter (one subtraction per byte) and run-length matching
// only. On photos, renders and cut-outs with transparent areas this is both
// quicker and smaller than zlib's level 1, whose match search costs most of
// the time and finds little in filtered pixel data. Best: zlib's top level
// with libspng's per-row choice among all filters and its usual strategy for
// filtered data.
constexpr PngSettings kPngFast{Z_BEST_SPEED, Z_RLE, SPNG_FILTER_CHOICE_SUB};
constexpr PngSettings kPngBest{Z_BEST_COMPRESSION, Z_FILTERED, SPNG_FILTER_CHOICE_ALL};

std::string encodePng(const Image& image, PngSettings settings) {
  Image scratch;
  const Image* src = &internal::asNRGBA(image, scratch);
  if (src->Empty()) return {};
  if (src->stride != src->width * 4) {
    // libspng wants packed rows.
    Image packed = Image::New(src->width, src->height);
    for (int y = 0; y < src->height; ++y) std::memcpy(packed.Row(y), src->Row(y), packed.stride);
    scratch = std::move(packed);
    src = &scratch;
  }

  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.level);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, settings.filters);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(src->width);
  ihdr.height = static_cast<std::uint32_t>(src->height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (spng_encode_image(ctx.get(), src->pix.data(), src->pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return {};
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr || err != 0) {
    std::free(buf);
    return {};
  }
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::string EncodePNG(const Image& image) { return encodePng(image, kPngFast); }

std::string EncodePNGBest(const Image& image) { return encodePng(image, kPngBest); }

std::string EncodeJPEG(const Image& image, int quality) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.Empty()) return {};
  quality = std::clamp(quality, 1, 100);

  const int w = src.width, h = src.height;
  bool opaque = true;
  for (int y = 0; y < h && opaque; ++y) {
    const std::uint8_t* s = src.Row(y);
    for (int x = 0; x < w; ++x) opaque &= s[x * 4 + 3] == 255;
  }

  // An opaque picture goes to the encoder as it is (the alpha byte is
  // skipped); otherwise it is drawn over white first: c·a + 255·(1 − a), in
  // whole numbers and rounded.
  std::vector<std::uint8_t> rgb;
  if (!opaque) {
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    std::uint8_t* d = rgb.data();
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = src.Row(y);
      for (int x = 0; x < w; ++x, s += 4, d += 3) {
        const unsigned a = s[3];
        const unsigned white = 255u * (255u - a);
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + white + 127u) / 255u);
      }
    }
  }
  const unsigned char* pixels = opaque ? src.pix.data() : rgb.data();
  const int pitch = opaque ? src.stride : w * 3;
  const int pixel_format = opaque ? TJPF_RGBX : TJPF_RGB;

  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) return {};
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // TurboJPEG asks libjpeg for baseline-compatible tables at every quality,
  // and without TJFLAG_PROGRESSIVE writes a baseline file.
  if (tjCompress2(handle.get(), pixels, w, pitch, h, pixel_format, &jpeg, &jpeg_size, TJSAMP_420, quality, 0) != 0) {
    tjFree(jpeg);
    return {};
  }
  std::string out(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  return out;
}

namespace {

// The picture fitted within the thumbnail bound; a picture small enough is
// encoded as it is, without a copy.
template <class Encode>
std::string thumb(const Image& image, Encode encode) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.Empty()) return {};
  const Size size = Fit(src.width, src.height, kThumbBound);
  if (size.width == src.width && size.height == src.height) return encode(src);
  return encode(Resize(src, size.width, size.height));
}

}  // namespace

std::string ThumbJPEG(const Image& image) {
  return thumb(image, [](const Image& img) { return EncodeJPEG(img, kThumbJpegQuality); });
}

std::string ThumbPNG(const Image& image) {
  return thumb(image, [](const Image& img) { return EncodePNG(img); });
}

}  // namespace gw::imgx
