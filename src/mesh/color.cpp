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

std::vector<float> bleed(const imgx::Image& picture_in, const Mask& mask) {
  if (mask.Empty()) return {};
  imgx::Image scratch;
  const bool ready = picture_in.format == imgx::PixelFormat::NRGBA && picture_in.min_x == 0 &&
                     picture_in.min_y == 0 && picture_in.WellFormed();
  if (!ready) scratch = imgx::ToNRGBA(picture_in);
  const imgx::Image& picture = ready ? picture_in : scratch;

  std::vector<Level> levels(1);
  Level& base = levels[0];
  base.w = mask.w;
  base.h = mask.h;
  base.c.assign(static_cast<std::size_t>(mask.w * mask.h * 3), 0.0f);
  base.wt.assign(static_cast<std::size_t>(mask.w * mask.h), 0.0f);
  const std::int64_t pw = std::min<std::int64_t>(mask.w, picture.width);
  const std::int64_t ph = std::min<std::int64_t>(mask.h, picture.height);
  for (std::int64_t y = 0; y < ph; ++y) {
    const std::uint8_t* row = picture.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < pw; ++x) {
      const std::int64_t i = y * mask.w + x;
      if (!mask.b[i]) continue;
      base.c[3 * i] = row[4 * x];
      base.c[3 * i + 1] = row[4 * x + 1];
      base.c[3 * i + 2] = row[4 * x + 2];
      base.wt[i] = 1.0f;
    }
  }

  // Push down to a single cell. Stopping at min(w, h) = 1 instead would leave
  // a 2 × 1 top on a 3 : 2 picture, whose empty half would pull black into
  // half the picture.
  while (levels.back().w > 1 || levels.back().h > 1) levels.push_back(coarser(levels.back()));

  // Pull: the top's colours, then each level's own colour where it has
  // weight and its parent's elsewhere. Colours overwrite the sums in place.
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
  return std::move(levels[0].c);
}

std::vector<float> bledReference(const imgx::Image& picture, const Mask& mask) {
  Mask eroded = filter(mask, 5, false);
  if (count(eroded) <= 100) return bleed(picture, mask);
  return bleed(picture, eroded);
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
