// Decoding of PNG (libspng) and JPEG (TurboJPEG) with the size check done on
// the header, before any pixel buffer is allocated.
#include <spng.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"
#include "imgx/internal/png_fast.h"

namespace gw::imgx {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

constexpr char kPngEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xAE', '\x42', '\x60', '\x82'};

Error tooLarge() { return Error("image trop grande", ErrorKind::TooLarge); }

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Error pngError(int code) {
  // A cut file shows up as the end of the buffer being reached: say so plainly.
  if (code == SPNG_EOF || code == SPNG_IO_EOF) return Error("png: unexpected end of data (truncated file)");
  return Error(std::string("png: ") + spng_strerror(code));
}

Result<Image> decodePng(std::string_view bytes) {
  // The common pictures, whole and sound, take the quick path; everything
  // else, including every damaged or cut file, is read by libspng alone, so
  // what is refused and how it is said does not depend on the path.
  if (std::optional<Image> img = internal::DecodePngFast(bytes)) return std::move(*img);
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return Error("png: out of memory");
  spng_set_chunk_limits(ctx.get(), internal::kPngChunkSizeLimit, internal::kPngChunkCacheLimit);
  if (int r = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); r != 0) return pngError(r);

  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr); r != 0) return pngError(r);
  if (!internal::SizeAccepted(ihdr.width, ihdr.height)) return tooLarge();

  std::size_t out_size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size); r != 0) return pngError(r);
  const int width = static_cast<int>(ihdr.width), height = static_cast<int>(ihdr.height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (out_size != row_bytes * static_cast<std::size_t>(height)) return Error("png: unexpected decoded size");
  Image img;
  // Transparency chunks (tRNS) become real alpha; gamma is left alone, as
  // every consumer of these pictures treats the bytes as sRGB.
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    // Row after row, each appended to the picture's reserved memory from a
    // row buffer that stays in cache: the pixels are written once, never
    // zero-filled first.
    if (int r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        r != 0)
      return pngError(r);
    img.width = width;
    img.height = height;
    img.stride = static_cast<int>(row_bytes);
    img.pix.reserve(out_size);
    std::vector<std::uint8_t> row(row_bytes);
    for (int y = 0; y < height; ++y) {
      if (int r = spng_decode_row(ctx.get(), row.data(), row.size()); r != 0 && !(r == SPNG_EOI && y == height - 1))
        return pngError(r);
      img.pix.insert(img.pix.end(), row.begin(), row.end());
    }
  } else {
    // Interlaced passes write their pixels all over the picture.
    img = Image::New(width, height);
    if (int r = spng_decode_image(ctx.get(), img.pix.data(), img.pix.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        r != 0)
      return pngError(r);
  }
  // Read on to IEND: a file cut after its last pixel row is still a cut
  // file. libspng does not insist on IEND's checksum, and IEND's twelve
  // bytes never vary, so the last check is on those bytes themselves.
  if (int r = spng_decode_chunks(ctx.get()); r != 0) return pngError(r);
  if (bytes.rfind(std::string_view(kPngEnd, sizeof kPngEnd)) == std::string_view::npos) return pngError(SPNG_EOF);
  return img;
}

struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

bool isTruncationWarning(const char* msg) {
  // libjpeg only warns when the data stops early and fills the rest with
  // grey; a cut file must not pass for a picture.
  const std::string text = msg ? msg : "";
  return text.find("remature end") != std::string::npos;
}

// Whether the file has its end-of-image marker after its last scan. Entropy
// coded data never holds FF D9 or FF DA (an FF there is followed by 00 or a
// restart code), so the last of each is a real marker; markers inside an
// embedded thumbnail all come before the main scans.
bool hasEndMarker(std::string_view bytes) {
  const std::size_t eoi = bytes.rfind("\xFF\xD9");
  const std::size_t sos = bytes.rfind("\xFF\xDA");
  return eoi != std::string_view::npos && sos != std::string_view::npos && eoi > sos;
}

Result<Image> decodeJpeg(std::string_view bytes) {
  std::unique_ptr<void, TjFree> handle(tjInitDecompress());
  if (!handle) return Error("jpeg: cannot start the decoder");
  auto* buf = reinterpret_cast<const unsigned char*>(bytes.data());
  // TurboJPEG takes an unsigned long size; no accepted file comes near it.
  const auto size = static_cast<unsigned long>(bytes.size());

  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), buf, size, &width, &height, &subsamp, &colorspace) != 0)
    return Error(std::string("jpeg: ") + tjGetErrorStr2(handle.get()));
  // A header cut before its frame reads as a 0 × 0 picture.
  if (width < 1 || height < 1) return Error("jpeg: no frame header (truncated or invalid file)");
  if (!internal::SizeAccepted(width, height)) return tooLarge();

  Image img = Image::New(width, height);
  // LIMITSCANS bounds the time a progressive file with endless scans can take.
  if (tjDecompress2(handle.get(), buf, size, img.pix.data(), width, img.stride, height, TJPF_RGBA,
                    TJFLAG_LIMITSCANS) != 0) {
    const char* msg = tjGetErrorStr2(handle.get());
    if (tjGetErrorCode(handle.get()) != TJERR_WARNING || isTruncationWarning(msg))
      return Error(std::string("jpeg: ") + msg);
  }
  // libjpeg stops once the last row is out and never looks for the end
  // marker, so a file cut just before it would pass for whole.
  if (!hasEndMarker(bytes)) return Error("jpeg: unexpected end of data (truncated file)");
  return img;
}

}  // namespace

Result<Image> Decode(std::string_view bytes) {
  if (bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0)
    return decodePng(bytes);
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8)
    return decodeJpeg(bytes);
  return Error("image: unknown format");
}

}  // namespace gw::imgx
