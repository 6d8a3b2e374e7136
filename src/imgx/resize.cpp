// Exact alpha-weighted box resampling.
//
// Coordinates are scaled so that every pixel boundary of both pictures falls
// on an integer: with g = gcd(W, w), a source column spans w/g units and a
// destination column W/g units (likewise for rows). Overlaps are then whole
// numbers and every sum of the filter is an exact integer, so the result is
// the true rational average rounded once, halves up, whatever the ratio.
//
// The filter is separable (overlap area = overlap width × overlap height), so
// each source row is reduced horizontally once, in a single streaming read,
// and the reduced rows are accumulated vertically into the destination row
// they overlap. Memory traffic is one pass over the source; the per-row
// buffers stay in cache.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "imgx/imgx.h"
#include "imgx/internal/pixels.h"

namespace gw::imgx {
namespace {

// Which source pixels each destination column (or row) covers, and by how
// many units.
struct Spans {
  std::vector<std::uint32_t> first;   // first source index per destination index
  std::vector<std::uint32_t> count;   // number of source indices
  std::vector<std::uint32_t> offset;  // where its weights start in `weight`
  std::vector<std::uint32_t> weight;  // overlap of each source index, in units
  std::uint32_t span = 0;             // units per destination pixel (sum of its weights)
};

Spans makeSpans(int src_len, int dst_len) {
  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(src_len), static_cast<std::uint64_t>(dst_len));
  const std::uint64_t dst_units = src_len / g;  // width of a destination pixel
  const std::uint64_t src_units = dst_len / g;  // width of a source pixel
  Spans s;
  s.span = static_cast<std::uint32_t>(dst_units);
  s.first.resize(dst_len);
  s.count.resize(dst_len);
  s.offset.resize(dst_len);
  s.weight.reserve(static_cast<std::size_t>(src_len) + dst_len);
  for (int d = 0; d < dst_len; ++d) {
    const std::uint64_t start = d * dst_units;
    const std::uint64_t end = start + dst_units;
    const std::uint64_t i0 = start / src_units;
    const std::uint64_t i1 = std::min<std::uint64_t>((end + src_units - 1) / src_units, src_len);
    s.first[d] = static_cast<std::uint32_t>(i0);
    s.count[d] = static_cast<std::uint32_t>(i1 - i0);
    s.offset[d] = static_cast<std::uint32_t>(s.weight.size());
    for (std::uint64_t i = i0; i < i1; ++i) {
      const std::uint64_t lo = std::max(start, i * src_units);
      const std::uint64_t hi = std::min(end, (i + 1) * src_units);
      s.weight.push_back(static_cast<std::uint32_t>(hi - lo));
    }
  }
  return s;
}

// Horizontal reduction of one source row: per destination column, the sums
// of R·A·f, G·A·f, B·A·f and A·f. Bounded by 255² × span ≤ 255² × 16384, so
// they fit 32 bits.
void reduceRow(const std::uint8_t* src, const Spans& xs, int dst_width, std::uint32_t* out) {
  const std::uint32_t* weights = xs.weight.data();
  for (int x = 0; x < dst_width; ++x) {
    const std::uint8_t* p = src + static_cast<std::size_t>(xs.first[x]) * 4;
    const std::uint32_t* wt = weights + xs.offset[x];
    const std::uint32_t n = xs.count[x];
    std::uint32_t r = 0, g = 0, b = 0, a = 0;
    for (std::uint32_t k = 0; k < n; ++k, p += 4) {
      const std::uint32_t aw = p[3] * wt[k];
      r += p[0] * aw;
      g += p[1] * aw;
      b += p[2] * aw;
      a += aw;
    }
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out[3] = a;
    out += 4;
  }
}

// num ÷ den rounded to the nearest integer, halves up, for num ÷ den below
// 2^20. The division is done in double for speed and then corrected with
// exact integer comparisons, so ties land where the rational value says.
inline std::uint32_t roundDiv(std::uint64_t num, std::uint64_t den) {
  auto k = static_cast<std::uint64_t>(static_cast<double>(num) / static_cast<double>(den) + 0.5);
  // The answer k satisfies (2k − 1)·den ≤ 2·num < (2k + 1)·den.
  if (2 * num >= (2 * k + 1) * den) {
    ++k;
  } else if (k > 0 && 2 * num < (2 * k - 1) * den) {
    --k;
  }
  return static_cast<std::uint32_t>(k);
}

template <class Acc>
Image resizeWith(const Image& src, int width, int height, const Spans& xs, const Spans& ys) {
  Image dst = Image::New(width, height);
  const std::size_t lanes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint32_t> reduced(lanes);
  std::vector<Acc> acc(lanes);
  const std::uint64_t area = static_cast<std::uint64_t>(xs.span) * ys.span;
  int reduced_row = -1;  // the source row `reduced` currently holds

  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), Acc{0});
    const std::uint32_t* wy = ys.weight.data() + ys.offset[y];
    for (std::uint32_t k = 0; k < ys.count[y]; ++k) {
      const int sy = static_cast<int>(ys.first[y] + k);
      // Consecutive destination rows share at most their boundary row, so
      // keeping the last reduced row avoids reducing any row twice.
      if (sy != reduced_row) {
        reduceRow(src.Row(sy), xs, width, reduced.data());
        reduced_row = sy;
      }
      const Acc fy = wy[k];
      const std::uint32_t* in = reduced.data();
      Acc* out = acc.data();
      for (std::size_t i = 0; i < lanes; ++i) out[i] += static_cast<Acc>(in[i]) * fy;
    }
    std::uint8_t* row = dst.Row(y);
    for (int x = 0; x < width; ++x) {
      const Acc* s = acc.data() + static_cast<std::size_t>(x) * 4;
      const std::uint64_t alpha_sum = s[3];
      std::uint8_t* d = row + static_cast<std::size_t>(x) * 4;
      if (alpha_sum != 0) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, roundDiv(s[c], alpha_sum)));
      }
      d[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, roundDiv(alpha_sum, area)));
    }
  }
  return dst;
}

Image resizeNRGBA(const Image& src, int width, int height) {
  const Spans xs = makeSpans(src.width, width);
  const Spans ys = makeSpans(src.height, height);
  // Sums reach 255² × (units per destination pixel); 32-bit accumulators
  // halve the vertical pass's traffic whenever they suffice.
  const std::uint64_t max_sum = 255ull * 255ull * xs.span * ys.span;
  if (max_sum <= UINT32_MAX) return resizeWith<std::uint32_t>(src, width, height, xs, ys);
  return resizeWith<std::uint64_t>(src, width, height, xs, ys);
}

// Pictures never exceed what Decode accepts; the guard also keeps every sum
// of the filter within its integer type.
bool withinLimits(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

}  // namespace

Image Resize(Image&& image, int width, int height) {
  Image src = ToNRGBA(std::move(image));
  if (src.width == width && src.height == height) return src;
  if (!withinLimits(width, height) || !withinLimits(src.width, src.height)) return Image{};
  return resizeNRGBA(src, width, height);
}

Image Resize(const Image& image, int width, int height) {
  Image scratch;
  const Image& src = internal::asNRGBA(image, scratch);
  if (src.width == width && src.height == height) return &src == &scratch ? std::move(scratch) : src;
  if (!withinLimits(width, height) || !withinLimits(src.width, src.height)) return Image{};
  return resizeNRGBA(src, width, height);
}

}  // namespace gw::imgx
