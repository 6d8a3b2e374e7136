// Encoders for uploads and previews: PNG through libspng (zlib) for the best
// compression and the quick writer of png_fast.cpp for the fast one, JPEG
// through libjpeg-turbo, and the 256-pixel thumbnails.
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"
#include "imgx/internal/png_fast.h"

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

// Run-length matching where it does as well: on photographs, renders and
// cut-outs the filtered rows hold almost no longer repeats, so zlib's match
// search costs most of the time and finds next to nothing (at its top level
// it even spends bits on short matches that run-length coding stores
// cheaper). The largest symbol buffer (memory level 9) halves the number of
// blocks, whose Huffman trees cost time and bytes.
constexpr int kMemLevel = 9;
constexpr PngSettings kPngBestRle{Z_BEST_COMPRESSION, Z_RLE, SPNG_FILTER_CHOICE_ALL};
constexpr PngSettings kPngBestMatch{Z_BEST_COMPRESSION, Z_FILTERED, SPNG_FILTER_CHOICE_ALL};

// Called from C: an allocation failure must not unwind through libspng, so
// it becomes libspng's write error.
int SPNG_CDECL appendTo(spng_ctx*, void* user, void* data, std::size_t length) {
  try {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
  return 0;
}

// `rows` rows of packed RGBA pixels as a PNG.
std::string encodeRows(const std::uint8_t* pixels, int width, int rows, PngSettings settings) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {};
  const std::size_t size = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(rows);
  std::string out;
  // Room for the pixels stored as they are plus the chunk and block headers:
  // one allocation written once, never a growing buffer copied along. Pages
  // past the end of the data are never touched; a result much smaller than
  // the room is moved into a fitting string at the end.
  out.reserve(size + size / 128 + 1024);
  spng_set_png_stream(ctx.get(), appendTo, &out);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.level);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy);
  spng_set_option(ctx.get(), SPNG_IMG_MEM_LEVEL, kMemLevel);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, settings.filters);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(rows);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (spng_encode_image(ctx.get(), pixels, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

// Best compression: run-length coding is as small as zlib's full match
// search on photograph-like pictures and several times quicker; drawings,
// masks and flat graphics repeat longer sequences that only the match
// search finds. A sample of bands spread over the picture, about 1/32 of
// its rows, is encoded both ways and the whole picture the way that gave
// the smaller sample.
PngSettings bestSettings(const Image& src) {
  constexpr int kBands = 8;
  const int band = src.height / (32 * kBands);
  if (band == 0) return kPngBestMatch;  // small pictures: the search costs little
  Image sample = Image::New(src.width, band * kBands);
  for (int b = 0; b < kBands; ++b) {
    const int first = static_cast<int>(static_cast<std::int64_t>(src.height - band) * b / (kBands - 1));
    std::memcpy(sample.Row(b * band), src.Row(first), static_cast<std::size_t>(band) * src.stride);
  }
  const std::size_t rle = encodeRows(sample.pix.data(), sample.width, sample.height, kPngBestRle).size();
  const std::size_t match = encodeRows(sample.pix.data(), sample.width, sample.height, kPngBestMatch).size();
  return match < rle ? kPngBestMatch : kPngBestRle;
}

std::string encodePngBest(const Image& image) {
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
  return encodeRows(src->pix.data(), src->width, src->height, bestSettings(*src));
}

// libjpeg reports a failure through error_exit, which must not return: it
// jumps back to the encoder's entry, where the half-written output is
// dropped. Warnings are ignored, as TurboJPEG does when compressing.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpegNoMessage(j_common_ptr, int) {}

// Compressed bytes go straight into the result string, grown by doubling:
// no intermediate buffer and no copy at the end.
struct StringDestination {
  jpeg_destination_mgr mgr;
  std::string* out;
};

void destInit(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->mgr.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
  dest->mgr.free_in_buffer = dest->out->size();
}

boolean destGrow(j_compress_ptr cinfo) {
  // Called with the whole buffer full.
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  internal::GrowUncleared(*dest->out, 2 * used);
  dest->mgr.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data() + used);
  dest->mgr.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void destTerm(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->mgr.free_in_buffer);
}

// Rows handed to the encoder at a time: one band of 4:2:0 blocks.
constexpr int kBandRows = 16;

// Whether every pixel of the row is opaque: the row ANDed together eight
// bytes (two pixels) at a time, a reduction the compiler vectorises where a
// loop over every fourth byte stays scalar, then the two alpha bytes of the
// result looked at.
bool rowOpaque(const std::uint8_t* row, int width) {
  std::uint64_t all = ~std::uint64_t{0};
  const int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    std::uint64_t v;
    std::memcpy(&v, row + 8 * i, 8);
    all &= v;
  }
  std::uint8_t bytes[8];
  std::memcpy(bytes, &all, 8);
  std::uint8_t alpha = bytes[3] & bytes[7];
  if (width % 2 != 0) alpha &= row[4 * (width - 1) + 3];
  return alpha == 255;
}

// The row drawn over opaque white: c·a + 255·(1 − a), in whole numbers and
// rounded; the fourth byte of each pixel is left for the encoder to skip.
void overWhite(const std::uint8_t* s, std::uint8_t* d, int width) {
  for (int x = 0; x < width; ++x, s += 4, d += 4) {
    const unsigned a = s[3];
    const unsigned white = 255u * (255u - a);
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + white + 127u) / 255u);
  }
}

// Baseline JPEG with the settings TurboJPEG's tjCompress2 uses for 4:2:0
// (libjpeg's defaults, the quality's tables scaled for baseline, the fast
// integer transform below quality 96 and the accurate one from 96 on,
// Y'CbCr with chroma halved both ways), fed a band of rows at a time. An
// opaque row goes to the encoder as it is (its alpha byte skipped); any
// other row is first drawn over white into a band-sized buffer, so no
// full-size copy of the picture is ever made. Only plain data lives in this
// function: libjpeg leaves it by longjmp on failure.
bool compressJpeg(const Image& src, int quality, std::uint8_t* band, std::string& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegNoMessage;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  StringDestination dest;
  dest.mgr.init_destination = destInit;
  dest.mgr.empty_output_buffer = destGrow;
  dest.mgr.term_destination = destTerm;
  dest.out = &out;
  cinfo.dest = &dest.mgr;

  const int w = src.width, h = src.height;
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.in_color_space = JCS_EXT_RGBX;
  cinfo.input_components = 4;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);

  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  JSAMPROW rows[kBandRows];
  for (int y0 = 0; y0 < h; y0 += kBandRows) {
    const int n = std::min(kBandRows, h - y0);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* row = src.Row(y0 + i);
      if (rowOpaque(row, w)) {
        rows[i] = const_cast<JSAMPROW>(row);  // read only: libjpeg's row type is not const
      } else {
        overWhite(row, band + i * row_bytes, w);
        rows[i] = band + i * row_bytes;
      }
    }
    for (int done = 0; done < n;) done += static_cast<int>(jpeg_write_scanlines(&cinfo, rows + done, n - done));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::string EncodePNG(const Image& image) { return internal::EncodePngFast(image); }

std::string EncodePNGBest(const Image& image) { return encodePngBest(image); }

std::string EncodeJPEG(const Image& image, int quality) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.Empty()) return {};
  quality = std::clamp(quality, 1, 100);
  // A first guess of the size, an eighth of the pixel bytes (more than a
  // photograph takes at quality 90), that the destination doubles as needed.
  std::string out;
  internal::GrowUncleared(out, std::max<std::size_t>(4096, src.pix.size() / 8));
  std::vector<std::uint8_t> band(static_cast<std::size_t>(src.width) * 4 * kBandRows);
  if (!compressJpeg(src, quality, band.data(), out)) return {};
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
