// Sizing and the wrap-around tools that make textures tileable: half-size
// roll, soft cross mask, mask blending and edge cross-fading.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"

namespace gw::imgx {
namespace {

// Mathematical modulo: never negative, whatever the sign of v.
int wrap(long long v, int n) {
  const long long m = v % n;
  return static_cast<int>(m < 0 ? m + n : m);
}

// Channel = round(a × m + b × (1 − m)) in single precision; alpha 255. The
// sums stay in float on purpose (and the build forbids fused multiply-add),
// so the bytes are the same on every compiler. `weight(x, y)` gives m.
template <class Weight>
Image mixWith(const Image& a, const Image& b, Weight weight) {
  Image out = Image::New(b.width, b.height);
  for (int y = 0; y < b.height; ++y) {
    const std::uint8_t* pb = b.Row(y);
    const std::uint8_t* pa = y < a.height ? a.Row(y) : nullptr;
    std::uint8_t* d = out.Row(y);
    for (int x = 0; x < b.width; ++x, pb += 4, d += 4) {
      const float m = weight(x, y);
      const float im = 1.0f - m;
      const bool inside_a = pa != nullptr && x < a.width;
      for (int c = 0; c < 3; ++c) {
        const float av = inside_a ? static_cast<float>(pa[x * 4 + c]) : 0.0f;
        const float v = av * m + static_cast<float>(pb[c]) * im;
        // Widening to double makes "+ 0.5 then truncate" an exact
        // halves-away rounding for the non-negative float v.
        d[c] = internal::roundByte(static_cast<double>(v));
      }
      d[3] = 255;
    }
  }
  return out;
}

// 1 at the edges, 0 from a distance fraction × n/2 inwards, smoothstep between.
std::vector<float> edgeWeights(int n, double fraction) {
  std::vector<float> w(n);
  for (int i = 0; i < n; ++i) {
    const double dist = std::min(i, n - 1 - i);
    const double t = std::min(1.0, dist / (n * 0.5) / fraction);
    w[i] = static_cast<float>(1.0 - (3.0 - 2.0 * t) * t * t);
  }
  return w;
}

}  // namespace

Size Fit(int width, int height, int bound) {
  if (bound < 1 || (width <= bound && height <= bound)) return {width, height};
  if (width >= height) {
    const auto other = static_cast<long long>(height) * bound / width;
    return {bound, static_cast<int>(std::max(1LL, other))};
  }
  const auto other = static_cast<long long>(width) * bound / height;
  return {static_cast<int>(std::max(1LL, other)), bound};
}

Image ShiftOnly(const Image& image, int dx, int dy) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.Empty()) return Image{};
  const int w = src.width, h = src.height;
  const int sx = wrap(dx, w);
  Image out = Image::New(w, h);
  const std::size_t head = static_cast<std::size_t>(w - sx) * 4;  // bytes taken from column sx onwards
  const std::size_t tail = static_cast<std::size_t>(sx) * 4;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.Row(wrap(static_cast<long long>(y) + dy, h));
    std::uint8_t* d = out.Row(y);
    std::memcpy(d, s + tail, head);
    std::memcpy(d + head, s, tail);
  }
  return out;
}

Image Roll(const Image& image) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  return ShiftOnly(src, src.width / 2, src.height / 2);
}

void BoxBlur(Mask& mask, int width, int height, int radius) {
  if (width <= 0 || height <= 0 || radius < 1) return;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (mask.size() != n) return;
  // A window wider than the mask averages the whole row or column anyway.
  radius = std::min(radius, std::max(width, height));
  // Sliding sums in double: the window sums of single-precision values stay
  // exact or within far less than a float's rounding step.
  std::vector<float> scratch(n);
  for (int y = 0; y < height; ++y) {
    const float* in = mask.data() + static_cast<std::size_t>(y) * width;
    float* out = scratch.data() + static_cast<std::size_t>(y) * width;
    double sum = 0;
    for (int x = 0; x < std::min(radius, width); ++x) sum += in[x];
    for (int x = 0; x < width; ++x) {
      if (x + radius < width) sum += in[x + radius];
      if (x - radius - 1 >= 0) sum -= in[x - radius - 1];
      const int lo = std::max(0, x - radius), hi = std::min(width - 1, x + radius);
      out[x] = static_cast<float>(sum / (hi - lo + 1));
    }
  }
  // The vertical pass walks whole rows, keeping one running sum per column.
  std::vector<double> col(width, 0.0);
  for (int y = 0; y < std::min(radius, height); ++y) {
    const float* in = scratch.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) col[x] += in[x];
  }
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) {
      const float* in = scratch.data() + static_cast<std::size_t>(y + radius) * width;
      for (int x = 0; x < width; ++x) col[x] += in[x];
    }
    if (y - radius - 1 >= 0) {
      const float* in = scratch.data() + static_cast<std::size_t>(y - radius - 1) * width;
      for (int x = 0; x < width; ++x) col[x] -= in[x];
    }
    const int count = std::min(height - 1, y + radius) - std::max(0, y - radius) + 1;
    float* out = mask.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = static_cast<float>(col[x] / count);
  }
}

Mask CrossMask(int width, int height, int band) {
  if (width <= 0 || height <= 0) return {};
  Mask mask(static_cast<std::size_t>(width) * height, 0.0f);
  const long long cx = width / 2, cy = height / 2;
  const long long x0 = std::max(0LL, cx - band), x1 = std::min<long long>(width, cx + band);
  const long long y0 = std::max(0LL, cy - band), y1 = std::min<long long>(height, cy + band);
  for (int y = 0; y < height; ++y) {
    float* row = mask.data() + static_cast<std::size_t>(y) * width;
    if (y >= y0 && y < y1) {
      std::fill(row, row + width, 1.0f);
    } else {
      for (long long x = x0; x < x1; ++x) row[x] = 1.0f;
    }
  }
  const int radius = std::max(1, band / 3);
  for (int pass = 0; pass < 3; ++pass) BoxBlur(mask, width, height, radius);
  return mask;
}

std::string WithHole(const Image& image, const Mask& mask) {
  Image out = ToNRGBA(image);
  if (out.Empty()) return {};
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.Row(y);
    for (int x = 0; x < out.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * out.width + x;
      const double m = i < mask.size() ? std::clamp(static_cast<double>(mask[i]), 0.0, 1.0) : 0.0;
      row[x * 4 + 3] = internal::roundByte((1.0 - m) * 255.0);
    }
  }
  return EncodePNG(out);
}

Image Mix(const Image& a, const Image& b, const Mask& mask) {
  Image scratch_a, scratch_b;
  const Image& na = internal::asNRGBA(a, scratch_a);
  const Image& nb = internal::asNRGBA(b, scratch_b);
  if (nb.Empty()) return Image{};
  const auto width = static_cast<std::size_t>(nb.width);
  return mixWith(na, nb, [&](int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y) * width + x;
    return i < mask.size() ? mask[i] : 0.0f;
  });
}

Image BlendTileable(const Image& image, double fraction) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.Empty()) return Image{};
  if (!(fraction > 0)) return &src == &scratch ? std::move(scratch) : src;
  const int w = src.width, h = src.height;
  // The masks only vary along one axis, so they are kept as one row or
  // column of weights rather than a full picture of floats.
  const std::vector<float> wx = edgeWeights(w, fraction);
  const std::vector<float> wy = edgeWeights(h, fraction);
  Image across = mixWith(ShiftOnly(src, w / 2, 0), src, [&](int x, int) { return wx[x]; });
  return mixWith(ShiftOnly(across, 0, h / 2), across, [&](int, int y) { return wy[y]; });
}

}  // namespace gw::imgx
