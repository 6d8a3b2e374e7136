// The picture record and its conversion to straight-alpha RGBA at (0, 0).
#include <cstring>
#include <limits>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"

namespace gw::imgx {

int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::NRGBA:
    case PixelFormat::RGBA:
      return 4;
    case PixelFormat::RGB:
      return 3;
    case PixelFormat::Gray:
      return 1;
  }
  // Reached only by a value outside the enumerators; 4 is the widest layout, so WellFormed then
  // asks for the most bytes.
  return 4;
}

Image Image::New(int width, int height) {
  Image img;
  // The cap keeps the int product width * 4 from overflowing: 536870911 * 4 = 2147483644 still
  // fits. A refused size returns the default 0 × 0 picture, for which Empty() is true.
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4) return img;
  img.width = width;
  img.height = height;
  img.stride = width * 4;
  img.pix.assign(static_cast<std::size_t>(img.stride) * height, 0);
  return img;
}

bool Image::WellFormed() const {
  if (width <= 0 || height <= 0) return false;
  // Computed in 64 bits because the sides come unchecked. For RGB, 10 × 3 with stride 32,
  // row_bytes is 30 and need is 32 * 2 + 30 = 94.
  const std::int64_t row_bytes = static_cast<std::int64_t>(width) * BytesPerPixel(format);
  if (stride < row_bytes) return false;
  // The last row only needs its own pixels, not a whole stride.
  const std::int64_t need = static_cast<std::int64_t>(stride) * (height - 1) + row_bytes;
  return static_cast<std::int64_t>(pix.size()) >= need;
}

namespace {

bool isPlainNRGBA(const Image& image) {
  return image.format == PixelFormat::NRGBA && image.min_x == 0 && image.min_y == 0 && image.WellFormed();
}

// Draws any well-formed picture, replacing, into a new NRGBA one at (0, 0).
Image convert(const Image& src) {
  if (!src.WellFormed()) return Image{};
  Image dst = Image::New(src.width, src.height);
  const std::size_t row_bytes = static_cast<std::size_t>(src.width) * 4;
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* s = src.Row(y);
    std::uint8_t* d = dst.Row(y);
    switch (src.format) {
      case PixelFormat::NRGBA:
        // Reached when the corner is not (0, 0); going row by row drops any padding in the source
        // stride.
        std::memcpy(d, s, row_bytes);
        break;
      case PixelFormat::RGBA:
        for (int x = 0; x < src.width; ++x, s += 4, d += 4) {
          const unsigned a = s[3];
          // Avoids dividing by zero below; the colour of a fully transparent pixel is dropped.
          if (a == 0) {
            d[0] = d[1] = d[2] = d[3] = 0;
            continue;
          }
          for (int c = 0; c < 3; ++c) {
            // Adding a / 2 rounds to nearest: colour 100 at alpha 200 gives 25600 / 200 = 128. A
            // colour above its alpha would exceed 255, hence the clamp.
            const unsigned v = (s[c] * 255u + a / 2) / a;
            d[c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
          }
          d[3] = static_cast<std::uint8_t>(a);
        }
        break;
      case PixelFormat::RGB:
        for (int x = 0; x < src.width; ++x, s += 3, d += 4) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = 255;
        }
        break;
      case PixelFormat::Gray:
        for (int x = 0; x < src.width; ++x, ++s, d += 4) {
          d[0] = d[1] = d[2] = *s;
          d[3] = 255;
        }
        break;
    }
  }
  return dst;
}

}  // namespace

Image ToNRGBA(Image&& image) {
  // Only this branch empties the caller's picture; convert just reads it.
  if (isPlainNRGBA(image)) return std::move(image);
  return convert(image);
}

Image ToNRGBA(const Image& image) {
  if (isPlainNRGBA(image)) return image;
  return convert(image);
}

namespace internal {

// The result refers to one of the two arguments, so both must outlive its use. An ill-formed
// picture leaves an empty one in scratch, which callers can detect with Empty().
const Image& asNRGBA(const Image& image, Image& scratch) {
  if (isPlainNRGBA(image)) return image;
  scratch = convert(image);
  return scratch;
}

}  // namespace internal
}  // namespace gw::imgx
