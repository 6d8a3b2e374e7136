// Image utilities: decoding with size limits, exact box resampling, the
// wrap-around tools that make textures tileable, and the encoders used for
// uploads and thumbnails.
//
// Everything here is a pure function of its inputs: no I/O, no Context, no
// threads. Pictures are 8-bit RGBA with straight (not premultiplied) alpha
// and their top-left corner at (0, 0); masks are single-precision reals from
// 0 to 1, one per pixel in row-major order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gw::imgx {

//! How the bytes of a pixel are laid out. Every operation of this module
//! produces NRGBA; the other forms exist so that pictures built elsewhere
//! (a grey mask, an opaque RGB buffer, premultiplied pixels) can be brought
//! to it with ToNRGBA.
enum class PixelFormat : std::uint8_t {
  NRGBA,  //!< R, G, B, A; straight alpha
  RGBA,   //!< R, G, B, A; colour premultiplied by alpha
  RGB,    //!< R, G, B; opaque
  Gray,   //!< one grey byte; opaque
};

//! Bytes per pixel of a format.
int BytesPerPixel(PixelFormat format);

//! A picture. Row y (0 at the top) starts at pix[y * stride]. min_x and min_y
//! name the top-left corner in the picture's own coordinates (a picture cut
//! out of a larger one keeps its position); the pixels themselves always
//! start at pix[0]. Everything this module returns is NRGBA at (0, 0) with
//! stride 4 × width.
struct Image {
  int width = 0;
  int height = 0;
  int stride = 0;  //!< bytes from one row to the next, at least width × bytes per pixel
  int min_x = 0;
  int min_y = 0;
  PixelFormat format = PixelFormat::NRGBA;
  std::vector<std::uint8_t> pix;

  //! A fully transparent black NRGBA picture (0 × 0 when a side is not
//! positive or a row would not fit an int).
  static Image New(int width, int height);

  //! Sides positive and pix large enough for the stride and the format.
  //! Operations treat a picture that is not well formed as an empty one.
  bool WellFormed() const;
  bool Empty() const { return width <= 0 || height <= 0; }

  std::uint8_t* Row(int y) { return pix.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* Row(int y) const { return pix.data() + static_cast<std::size_t>(y) * stride; }
};

//! Per-pixel reals from 0 to 1, row-major, width × height values.
using Mask = std::vector<float>;

//! Largest side and largest pixel count Decode accepts.
inline constexpr int kMaxSide = 16384;
inline constexpr std::int64_t kMaxPixels = 67'108'864;

//! Decodes a PNG or JPEG file into NRGBA. The header is read first: a side
//! outside 1..16384 or more than 67,108,864 pixels fails with "image trop
//! grande" (kind TooLarge) before any pixel is decoded. Any other failure is
//! the decoder's own error: "image: unknown format" for anything that is not
//! PNG or JPEG (GIF, WebP...), "png: ..." or "jpeg: ..." for damaged or cut
//! files. Memory is bounded by the accepted picture size.
Result<Image> Decode(std::string_view bytes);

//! The picture as NRGBA with its top-left corner at (0, 0). A picture already
//! in that form is handed back as is (the rvalue overload moves it, without
//! copying pixels); anything else is drawn, replacing, into a new picture of
//! the same size. A picture that is not well formed gives an empty picture.
Image ToNRGBA(Image&& image);
Image ToNRGBA(const Image& image);

//! Exact alpha-weighted box filter to width × height: every destination
//! pixel averages the source area it covers, each source pixel weighted by
//! its overlap and its alpha, so transparent pixels do not bleed colour.
//! Averages when shrinking, replicates pixels when enlarging. When the
//! picture already has that size it is returned itself (moved by the rvalue
//! overload). A source or a size beyond Decode's limits (a side not within
//! 1..16384, more than 67,108,864 pixels) gives an empty picture.
Image Resize(Image&& image, int width, int height);
Image Resize(const Image& image, int width, int height);

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

//! The size that fits within bound × bound keeping the proportions: the
//! longer side becomes the bound and the other other × bound ÷ longer (whole
//! division, at least 1). Unchanged when neither side exceeds the bound.
Size Fit(int width, int height, int bound);

//! The picture shifted by half its size with wrap-around: destination (x, y)
//! takes source ((x + ⌊W/2⌋) mod W, (y + ⌊H/2⌋) mod H), so the former edges
//! meet in the middle.
Image Roll(const Image& image);

//! Destination (x, y) takes source ((x + dx) mod W, (y + dy) mod H); the
//! modulo is never negative, so dx and dy may be of either sign.
Image ShiftOnly(const Image& image, int dx, int dy);

//! A soft cross centred on the middle of a width × height picture: 1 on the
//! columns [⌊w/2⌋ − band, ⌊w/2⌋ + band) and rows [⌊h/2⌋ − band,
//! ⌊h/2⌋ + band), 0 elsewhere, then BoxBlur three times with radius
//! max(1, ⌊band/3⌋). It covers the seams that Roll moves to the middle.
Mask CrossMask(int width, int height, int band);

//! Box blur in place: a horizontal then a vertical pass, each value the plain
//! average of the values within radius, windows cut at the borders. Does
//! nothing when the mask does not hold width × height values or radius < 1.
void BoxBlur(Mask& mask, int width, int height, int radius);

//! PNG (EncodePNG) of the picture with each alpha set to round((1 − m) × 255):
//! fully transparent where the mask is 1. Missing mask values count as 0.
std::string WithHole(const Image& image, const Mask& mask);

//! A new opaque picture the size of b; each colour channel is
//! round(a × m + b × (1 − m)) in single precision, m being the pixel's mask
//! value. Pixels outside a, and missing mask values, count as 0.
Image Mix(const Image& a, const Image& b, const Mask& mask);

//! Makes a texture tile by cross-fading it with its half-shifted copy near
//! the edges, over a distance of fraction × half the side inwards (the
//! texture jobs use 0.25). A fraction that is not positive gives the picture
//! unchanged.
Image BlendTileable(const Image& image, double fraction);

//! Baseline JPEG (4:2:0) at quality 1..100 (clamped) of the picture drawn
//! over opaque white, so transparent parts turn white. Empty for an empty
//! picture.
std::string EncodeJPEG(const Image& image, int quality);

//! 8-bit RGBA PNG with the fastest compression. Empty for an empty picture.
std::string EncodePNG(const Image& image);

//! 8-bit RGBA PNG with the best compression. Empty for an empty picture.
std::string EncodePNGBest(const Image& image);

//! The picture fitted within 256 × 256 and resized, as JPEG at quality 82.
std::string ThumbJPEG(const Image& image);

//! The picture fitted within 256 × 256 and resized, as PNG (EncodePNG).
std::string ThumbPNG(const Image& image);

}  // namespace gw::imgx
