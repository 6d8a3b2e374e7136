// Colour bleeding by push-pull (the pull-push fill of Gortler et al., "The
// Lumigraph", 1996, without its filter kernels: plain 2 × 2 sums down, the
// parent's colour up), vertex colour diffusion, and the sRGB curves.
//
// Results depend on the order of floating-point sums, which is fixed here:
// - bleed sums the four children of a coarse cell as ((c00 + c10) + c01) + c11
//   (the finer level's row-major order), in 32-bit floats;
// - diffuse adds each vertex's neighbour terms in the order of the faces and,
//   within a face, of the corner pairs (0, 1), (0, 2), (1, 0), (1, 2), (2, 0),
//   (2, 1) (first corner receiving, second giving), in 64-bit floats.
#include "mesh/color.h"

#include "mesh/internal/bleed.h"
#include "mesh/internal/pixel.h"

#include <algorithm>
#include <cmath>

namespace gw::mesh {
namespace {

constexpr float kTiny = 0.000001f;

struct Level {
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::vector<float> c;   // weighted RGB sums, then colours
  std::vector<float> wt;  // weight sums
};

// The next coarser level: each cell sums its (up to four) children.
Level coarser(const Level& fine) {
  Level out;
  out.w = (fine.w + 1) / 2;
  out.h = (fine.h + 1) / 2;
  out.c.assign(static_cast<std::size_t>(out.w * out.h * 3), 0.0f);
  out.wt.assign(static_cast<std::size_t>(out.w * out.h), 0.0f);
  for (std::int64_t y = 0; y < out.h; ++y) {
    const std::int64_t y0 = 2 * y, y1 = 2 * y + 1;
    for (std::int64_t x = 0; x < out.w; ++x) {
      const std::int64_t x0 = 2 * x, x1 = 2 * x + 1;
      // Children in the finer level's row-major order: the order in which a
      // row-by-row scatter would add them.
      std::int64_t kids[4];
      int n = 0;
      kids[n++] = y0 * fine.w + x0;
      if (x1 < fine.w) kids[n++] = y0 * fine.w + x1;
      if (y1 < fine.h) {
        kids[n++] = y1 * fine.w + x0;
        if (x1 < fine.w) kids[n++] = y1 * fine.w + x1;
      }
      const std::int64_t at = y * out.w + x;
      float r = fine.c[3 * kids[0]], g = fine.c[3 * kids[0] + 1], b = fine.c[3 * kids[0] + 2], wt = fine.wt[kids[0]];
      for (int k = 1; k < n; ++k) {
        r += fine.c[3 * kids[k]];
        g += fine.c[3 * kids[k] + 1];
        b += fine.c[3 * kids[k] + 2];
        wt += fine.wt[kids[k]];
      }
      out.c[3 * at] = r;
      out.c[3 * at + 1] = g;
      out.c[3 * at + 2] = b;
      out.wt[at] = wt;
    }
  }
  return out;
}

}  // namespace

double toLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double toSRGB(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

double clamp01(double x) { return std::max(0.0, std::min(1.0, x)); }

namespace internal {

Bled bledPyramid(const imgx::Image& picture, Mask mask_in) {
  Bled out;
  out.picture = &picture;
  out.mask = std::move(mask_in);
  const Mask& mask = out.mask;
  const std::int64_t w = mask.w, h = mask.h;
  out.pw = std::min<std::int64_t>(w, picture.width);
  out.ph = std::min<std::int64_t>(h, picture.height);
  if (mask.Empty() || (w == 1 && h == 1)) return out;

  // Level 0 is never stored: a cell's sums are its bytes and 1 on the
  // subject, 0 elsewhere (cells beyond the picture count as elsewhere), and
  // its pulled colour is its own bytes or its parent's colour (Bled::at).
  Level first;
  first.w = (w + 1) / 2;
  first.h = (h + 1) / 2;
  first.c.assign(static_cast<std::size_t>(first.w * first.h * 3), 0.0f);
  first.wt.assign(static_cast<std::size_t>(first.w * first.h), 0.0f);
  for (std::int64_t y = 0; y < first.h; ++y) {
    for (std::int64_t x = 0; x < first.w; ++x) {
      // Children in row-major order, as in coarser(); an absent or
      // unweighted child adds zeros, which leaves the sums unchanged.
      float r = 0, g = 0, b = 0, wt = 0;
      for (std::int64_t cy = 2 * y; cy < std::min(h, 2 * y + 2); ++cy) {
        const std::uint8_t* row = cy < out.ph ? picture.Row(static_cast<int>(cy)) : nullptr;
        for (std::int64_t cx = 2 * x; cx < std::min(w, 2 * x + 2); ++cx) {
          if (!out.inside(cx, cy)) continue;
          r += static_cast<float>(row[4 * cx]);
          g += static_cast<float>(row[4 * cx + 1]);
          b += static_cast<float>(row[4 * cx + 2]);
          wt += 1.0f;
        }
      }
      const std::int64_t at = y * first.w + x;
      first.c[3 * at] = r;
      first.c[3 * at + 1] = g;
      first.c[3 * at + 2] = b;
      first.wt[at] = wt;
    }
  }
  std::vector<Level> levels;
  levels.push_back(std::move(first));
  // Push down to a single cell. Stopping at min(w, h) = 1 instead would
  // leave a 2 × 1 top on a 3 : 2 picture, whose empty half would pull black
  // into half the picture.
  while (levels.back().w > 1 || levels.back().h > 1) levels.push_back(coarser(levels.back()));

  // Pull: the top's colours, then each level's own colour where it has
  // weight and its parent's elsewhere. Colours overwrite the sums.
  Level& top = levels.back();
  for (std::size_t i = 0; i < top.wt.size(); ++i) {
    const float d = std::max(top.wt[i], kTiny);
    for (int k = 0; k < 3; ++k) top.c[3 * i + k] = top.c[3 * i + k] / d;
  }
  for (std::size_t level = levels.size() - 1; level-- > 0;) {
    Level& fine = levels[level];
    const Level& up = levels[level + 1];
    for (std::int64_t y = 0; y < fine.h; ++y) {
      for (std::int64_t x = 0; x < fine.w; ++x) {
        const std::int64_t i = y * fine.w + x;
        if (fine.wt[i] > kTiny) {
          const float d = fine.wt[i];
          for (int k = 0; k < 3; ++k) fine.c[3 * i + k] = fine.c[3 * i + k] / d;
        } else {
          const std::int64_t p = (y / 2) * up.w + x / 2;
          for (int k = 0; k < 3; ++k) fine.c[3 * i + k] = up.c[3 * p + k];
        }
      }
    }
    levels.pop_back();
  }
  out.up_w = levels[0].w;
  out.up = std::move(levels[0].c);
  return out;
}

Bled bledReferencePyramid(const imgx::Image& picture, const Mask& mask) {
  return bledReferencePyramid(picture, mask, filter(mask, kReferenceErosion, false));
}

bool bleedsFromEroded(const Mask& eroded) { return count(eroded) > 100; }

Bled bledReferencePyramid(const imgx::Image& picture, const Mask& mask, Mask eroded) {
  if (!bleedsFromEroded(eroded)) return bledPyramid(picture, mask);
  return bledPyramid(picture, std::move(eroded));
}

}  // namespace internal

namespace internal {

// Bled::at of each cell, a row at a time: the picture's bytes where the
// mask holds, the pulled colour of the next level (or 0) elsewhere.
void Bled::row(std::int64_t y, float* out) const {
  const std::int64_t w = mask.w;
  const float* pulled = up.empty() ? nullptr : up.data() + (y / 2) * up_w * 3;
  const std::uint8_t* on = mask.b.data() + y * w;
  // Cells at or beyond `own` (or any, on a row beyond the picture) are not
  // the picture's.
  const std::int64_t own = y < ph ? pw : 0;
  const std::uint8_t* pix = own > 0 ? picture->Row(static_cast<int>(y)) : nullptr;
  for (std::int64_t x = 0; x < w; ++x) {
    float* cell = out + 3 * x;
    if (x < own && on[x] != 0) {
      for (int k = 0; k < 3; ++k) cell[k] = static_cast<float>(pix[4 * x + k]);
    } else if (pulled != nullptr) {
      for (int k = 0; k < 3; ++k) cell[k] = pulled[3 * (x / 2) + k];
    } else {
      for (int k = 0; k < 3; ++k) cell[k] = 0.0f;
    }
  }
}

std::vector<float> materialise(const Bled& bled) {
  const std::int64_t w = bled.mask.w, h = bled.mask.h;
  std::vector<float> out(static_cast<std::size_t>(w * h * 3));
  for (std::int64_t y = 0; y < h; ++y) bled.row(y, out.data() + y * w * 3);
  return out;
}

}  // namespace internal

namespace {

using internal::materialise;
using internal::nrgba;

}  // namespace

std::vector<float> bleed(const imgx::Image& picture, const Mask& mask) {
  if (mask.Empty()) return {};
  imgx::Image scratch;
  return materialise(internal::bledPyramid(nrgba(picture, scratch), mask));
}

std::vector<float> bledReference(const imgx::Image& picture, const Mask& mask) {
  if (mask.Empty()) return {};
  imgx::Image scratch;
  return materialise(internal::bledReferencePyramid(nrgba(picture, scratch), mask));
}

std::vector<Vec3> diffuse(std::span<const Face> faces, std::span<const Vec3> colors, std::span<const double> weights,
                          int rounds) {
  const std::size_t n = colors.size();
  // State per vertex: premultiplied colour and weight, double buffered so a
  // round reads only the state at its start.
  struct State {
    double p[3];
    double w;
  };
  std::vector<State> now(n), next(n);
  std::vector<std::uint8_t> fixed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = i < weights.size() ? weights[i] : 0;
    now[i] = {{colors[i][0] * w, colors[i][1] * w, colors[i][2] * w}, w};
    fixed[i] = w >= 0.999;
  }

  // Neighbour lists (compressed rows), each in the order a face-by-face
  // scatter would add to that vertex, so a gather gives the same sums.
  std::vector<std::uint32_t> start(n + 1, 0);
  static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
  for (const Face& f : faces) {
    for (const auto& pair : kPairs) ++start[static_cast<std::size_t>(f[pair[0]]) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> from(start[n]);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const Face& f : faces) {
      for (const auto& pair : kPairs) {
        from[fill[static_cast<std::size_t>(f[pair[0]])]++] = static_cast<std::uint32_t>(f[pair[1]]);
      }
    }
  }

  const auto update = [&](std::size_t i) {
    const State& s = now[i];
    double sum[3] = {0, 0, 0};
    double q = 0;
    for (std::uint32_t k = start[i]; k < start[i + 1]; ++k) {
      const State& o = now[from[k]];
      sum[0] += o.p[0];
      sum[1] += o.p[1];
      sum[2] += o.p[2];
      q += o.w;
    }
    const bool open = q > 0.000001 && !fixed[i];
    double c[3];
    double w;
    if (open) {
      const double d = std::max(q, 1e-9);
      for (int k = 0; k < 3; ++k) c[k] = sum[k] / d;
      w = std::min(1.0, std::max(s.w, q / 6));
    } else {
      const double d = std::max(s.w, 1e-9);
      for (int k = 0; k < 3; ++k) c[k] = s.p[k] / d;
      w = fixed[i] ? 1.0 : s.w;
    }
    next[i] = {{c[0] * w, c[1] * w, c[2] * w}, w};
  };

  // A fixed vertex takes weight 1 and colour P / weight in the first round
  // and never changes again, so later rounds visit only the others; its
  // settled state is written to both buffers.
  std::vector<std::uint32_t> moving;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fixed[i]) moving.push_back(static_cast<std::uint32_t>(i));
  }
  for (int round = 0; round < rounds; ++round) {
    if (round == 0) {
      for (std::size_t i = 0; i < n; ++i) update(i);
      for (std::size_t i = 0; i < n; ++i) {
        if (fixed[i]) now[i] = next[i];
      }
    } else {
      for (std::uint32_t i : moving) update(i);
    }
    now.swap(next);
  }

  std::vector<Vec3> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::max(now[i].w, 1e-9);
    out[i] = {now[i].p[0] / d, now[i].p[1] / d, now[i].p[2] / d};
  }
  return out;
}

}  // namespace gw::mesh
