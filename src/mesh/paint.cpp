// Depth sheet and paint bake: orthographic depth views rasterised by dense
// barycentric sampling (every face sampled on a power-of-two lattice finer
// than its longest edge, so no pixel inside it is missed), and projective
// texturing back from the painted views with a per-face choice of the best
// view, in the manner of multi-view texture baking (Lempitsky and Ivanov,
// "Seamless mosaicing of image-based texture maps", 2007, without its seam
// optimisation: the best-facing view wins).
//
// Sums are evaluated left to right as written (a·x0 + b·x1 + c·x2 is
// ((a·x0 + b·x1) + c·x2)); the code is built with -ffp-contract=off.
#include "mesh/paint.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

#include "mesh/color.h"
#include "mesh/internal/bleed.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/pixel.h"
#include "mesh/multiview.h"

namespace gw::mesh {
namespace {

using internal::nrgba;
using internal::pixel;
using internal::roundHalfAway;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kViews = 6;
constexpr int kStrip = 8;           // white columns at the left of the atlas
constexpr int kDiffuseRounds = 120;

// pixel() for the rasteriser's inner loop, without branches: anything below
// zero (NaN too) rounds to a value that clamps to 0, and anything at or past
// the last pixel rounds to it, so the coordinate is clamped first; in
// between, rounding half away from zero is truncation plus one when the
// fraction is at least one half. `last` is size − 1.
inline std::int64_t clampedPixel(double v, double last) {
  const double u = std::min(last, std::max(0.0, v));
  const auto t = static_cast<std::int64_t>(u);
  return t + (u - static_cast<double>(t) >= 0.5);
}

// Smallest power of two ≥ m, for 1 ≤ m ≤ 2048.
inline std::int64_t powerOfTwoAtLeast(std::int64_t m) {
  std::int64_t n = 1;
  while (n < m) n *= 2;
  return n;
}

// Sampling lattice of a face: 2^⌈log2(min(max(⌈1.3·longest edge⌉, 1), 2048))⌉.
std::int64_t latticeOf(double x0, double y0, double x1, double y1, double x2, double y2) {
  const double e01 = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));
  const double e12 = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
  const double e20 = std::sqrt((x0 - x2) * (x0 - x2) + (y0 - y2) * (y0 - y2));
  const double longest = std::max({e01, e12, e20}) * 1.3;
  const double up = std::ceil(longest);
  // Non-finite spans (a vertex far outside any picture) take the finest lattice.
  const std::int64_t m = !(up < 2048) ? 2048 : up < 1 ? 1 : static_cast<std::int64_t>(up);
  return powerOfTwoAtLeast(m);
}

}  // namespace

ViewBasis viewBasis(double yaw_degrees, double pitch_degrees) {
  const double y = yaw_degrees * std::numbers::pi / 180;
  const double p = pitch_degrees * std::numbers::pi / 180;
  const double sy = std::sin(y), cy = std::cos(y), sp = std::sin(p), cp = std::cos(p);
  return {{cy, 0, -sy}, {-sy * sp, cp, -cy * sp}, {cp * sy, sp, cp * cy}};
}

namespace {

// Whether no sample of a face can change the buffer: every sample's depth
// is below what every pixel it can reach already holds. The samples are
// convex combinations with exact weights (a, b and c are multiples of 1/n
// summing to 1), so a computed position or depth exceeds the corners' range
// by at most three roundings: 1e-15 of the largest magnitude bounds that.
// The test reads the face's pixel box, so it is tried only when the box is
// smaller than the lattice; skipping such a face changes nothing.
bool hidden(double x0, double y0, double x1, double y1, double x2, double y2, double d0, double d1, double d2,
            std::int64_t n, double last_x, double last_y, std::int64_t width, const double* buf) {
  const auto slack = [](double a, double b, double c) {
    return 1e-15 * std::max({std::fabs(a), std::fabs(b), std::fabs(c)}) + 1e-300;
  };
  const double dx = slack(x0, x1, x2), dy = slack(y0, y1, y2);
  const std::int64_t px0 = clampedPixel(std::min({x0, x1, x2}) - dx, last_x);
  const std::int64_t px1 = clampedPixel(std::max({x0, x1, x2}) + dx, last_x);
  const std::int64_t py0 = clampedPixel(std::min({y0, y1, y2}) - dy, last_y);
  const std::int64_t py1 = clampedPixel(std::max({y0, y1, y2}) + dy, last_y);
  if ((px1 - px0 + 1) * (py1 - py0 + 1) > (n + 1) * (n + 2) / 2) return false;
  const double deepest = std::max({d0, d1, d2}) + slack(d0, d1, d2);
  if (!(deepest == deepest)) return false;
  for (std::int64_t py = py0; py <= py1; ++py) {
    const double* row = buf + py * width;
    for (std::int64_t px = px0; px <= px1; ++px) {
      if (!(deepest < row[px])) return false;
    }
  }
  return true;
}

// zbuffer into `buf` (width × height, reset to −∞ first), so that the depth
// sheet reuses one buffer for its six views.
void rasterise(std::span<const double> x, std::span<const double> y, std::span<const double> depth,
               std::span<const Face> faces, std::int64_t width, std::int64_t height, std::vector<double>& buf) {
  buf.assign(static_cast<std::size_t>(width * height), -kInf);
  double* const out = buf.data();
  const auto last_x = static_cast<double>(width - 1), last_y = static_cast<double>(height - 1);
  for (const Face& f : faces) {
    const auto i0 = static_cast<std::size_t>(f[0]);
    const auto i1 = static_cast<std::size_t>(f[1]);
    const auto i2 = static_cast<std::size_t>(f[2]);
    const double x0 = x[i0], x1 = x[i1], x2 = x[i2];
    const double y0 = y[i0], y1 = y[i1], y2 = y[i2];
    const double d0 = depth[i0], d1 = depth[i1], d2 = depth[i2];
    const std::int64_t n = latticeOf(x0, y0, x1, y1, x2, y2);
    if (hidden(x0, y0, x1, y1, x2, y2, d0, d1, d2, n, last_x, last_y, width, out)) continue;
    // n is a power of two, so i × (1 / n) is exactly i / n. The products of
    // the first corner and 1 − a are the same for a whole row of samples;
    // each sample is still P0·a + P1·b + P2·c, summed left to right, with
    // c = (1 − a) − b.
    const double step = 1.0 / static_cast<double>(n);
    for (std::int64_t i = 0; i <= n; ++i) {
      const double a = static_cast<double>(i) * step;
      const double rest = 1 - a;
      const double xa = x0 * a, ya = y0 * a, da = d0 * a;
      // Neighbouring samples mostly fall in the same pixel: their maximum is
      // kept in a register and merged into the buffer when the pixel
      // changes. Starting from −∞ and comparing with ">" keeps the order of
      // comparisons per pixel, so the buffer ends exactly as if each sample
      // had been compared with it in turn.
      std::int64_t run_at = -1;
      double run_max = -kInf;
      for (std::int64_t j = 0; j <= n - i; ++j) {
        const double b = static_cast<double>(j) * step;
        const double c = rest - b;
        const double px = xa + x1 * b + x2 * c;
        const double py = ya + y1 * b + y2 * c;
        const double d = da + d1 * b + d2 * c;
        const std::int64_t at = clampedPixel(py, last_y) * width + clampedPixel(px, last_x);
        if (at != run_at) {
          if (run_at >= 0) out[run_at] = run_max > out[run_at] ? run_max : out[run_at];
          run_at = at;
          run_max = -kInf;
        }
        run_max = d > run_max ? d : run_max;
      }
      if (run_at >= 0) out[run_at] = run_max > out[run_at] ? run_max : out[run_at];
    }
  }
}

}  // namespace

std::vector<double> zbuffer(std::span<const double> x, std::span<const double> y, std::span<const double> depth,
                            std::span<const Face> faces, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return {};
  std::vector<double> buf;
  rasterise(x, y, depth, faces, width, height, buf);
  return buf;
}

Sheet DepthSheet(std::span<const Vec3> positions, std::span<const Face> faces, std::int64_t cell) {
  assert(cell >= 1 && "the cell size must be positive");
  const std::int64_t n = std::max<std::int64_t>(1, cell);
  const std::size_t count = positions.size();
  Sheet sheet;
  sheet.cell = n;
  sheet.img = imgx::Image::New(static_cast<int>(3 * n), static_cast<int>(2 * n));
  for (std::size_t i = 3; i < sheet.img.pix.size(); i += 4) sheet.img.pix[i] = 255;
  sheet.mask = NewMask(3 * n, 2 * n);

  // Positions relative to the box centre, and the radius of the object.
  const internal::Box box = internal::bounds(positions);
  const Vec3 centre = {(box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2, (box.min[2] + box.max[2]) / 2};
  std::vector<Vec3> rel(count);
  double radius = 1e-6;
  for (std::size_t i = 0; i < count; ++i) {
    rel[i] = Sub(positions[i], centre);
    radius = std::max(radius, Len(rel[i]));
  }

  const double half = static_cast<double>(n) / 2;
  std::vector<double> t(count), u(count), r(count), lx(count), ly(count), z;
  for (int view = 0; view < kViews; ++view) {
    const ViewBasis basis = viewBasis(kSheetViews[view].yaw, kSheetViews[view].pitch);
    double tmin = kInf, tmax = -kInf, umin = kInf, umax = -kInf, rmin = kInf, rmax = -kInf;
    for (std::size_t i = 0; i < count; ++i) {
      t[i] = Dot(basis.r, rel[i]);
      u[i] = Dot(basis.u, rel[i]);
      r[i] = Dot(basis.d, rel[i]);
      tmin = std::min(tmin, t[i]);
      tmax = std::max(tmax, t[i]);
      umin = std::min(umin, u[i]);
      umax = std::max(umax, u[i]);
      rmin = std::min(rmin, r[i]);
      rmax = std::max(rmax, r[i]);
    }
    const double s = std::min(0.86 * static_cast<double>(n) / std::max({tmax - tmin, umax - umin, 1e-6}),
                              0.86 * static_cast<double>(n) / (2 * radius) * 1.6);
    const auto x0 = static_cast<double>(n * (view % 3));
    const auto y0 = static_cast<double>(n * (view / 3));
    SheetView& sv = sheet.views[view];
    sv.d = basis.d;
    sv.px.resize(count);
    sv.py.resize(count);
    sv.vis.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      sv.px[i] = t[i] * s + half + x0 - (tmin + tmax) / 2 * s;
      sv.py[i] = half + y0 + (umin + umax) / 2 * s - u[i] * s;
      lx[i] = sv.px[i] - x0;
      ly[i] = sv.py[i] - y0;
    }
    rasterise(lx, ly, r, faces, n, n, z);

    // Grey depth: nearest 255, farthest 51.
    const double range = std::max(rmax - rmin, 1e-6);
    for (std::int64_t py = 0; py < n; ++py) {
      std::uint8_t* row = sheet.img.Row(static_cast<int>(y0) + static_cast<int>(py)) + 4 * static_cast<std::int64_t>(x0);
      std::uint8_t* cells = sheet.mask.b.data() + (static_cast<std::int64_t>(y0) + py) * 3 * n + static_cast<std::int64_t>(x0);
      for (std::int64_t px = 0; px < n; ++px) {
        const double depth = z[py * n + px];
        if (!std::isfinite(depth)) continue;
        const auto grey = static_cast<std::uint8_t>(
            std::clamp<std::int64_t>(roundHalfAway(((depth - rmin) * 0.8 / range + 0.2) * 255), 0, 255));
        row[4 * px] = row[4 * px + 1] = row[4 * px + 2] = grey;
        cells[px] = 1;
      }
    }

    // Visible: not behind the nearest surface of the 3 × 3 pixels around it
    // (wrapping inside the cell) by more than 2 % of the object's diameter.
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t cx = pixel(lx[i], n), cy = pixel(ly[i], n);
      double nearest = kInf;
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const std::int64_t yy = ((cy + dy) % n + n) % n;
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          const std::int64_t xx = ((cx + dx) % n + n) % n;
          nearest = std::min(nearest, z[yy * n + xx]);
        }
      }
      sv.vis[i] = r[i] >= nearest - 0.04 * radius ? 1 : 0;
    }
  }
  return sheet;
}

Model Bake(std::span<const Vec3> positions, std::span<const Face> faces, const imgx::Image& painted_in,
           std::int64_t budget, const Sheet& sheet) {
  const std::size_t count = positions.size();
  imgx::Image scratch;
  const imgx::Image* painted_ptr = &nrgba(painted_in, scratch);
  if (painted_ptr->Empty()) {
    scratch = imgx::Image::New(1, 1);
    painted_ptr = &scratch;
  }
  const imgx::Image& painted = *painted_ptr;
  const std::int64_t wp = painted.width, hp = painted.height;
  const std::int64_t n = std::max<std::int64_t>(1, sheet.cell);

  // 1. The colour reference: the painting, with subject colours bled
  // outwards over the background so that projections near an edge stay on
  // the object's colours.
  // (Read on demand: the texture and a few vertices are all that need it.)
  const internal::Bled ref = internal::bledReferencePyramid(painted, resizeNearest(sheet.mask, wp, hp));
  const auto refAt = [&](std::int64_t x, std::int64_t y, int k) { return ref.at(x, y, k); };

  // 2. Vertex positions in painted pixels. A sheet made for another mesh
  // (a caller's mistake) leaves every vertex unseen.
  const double k = static_cast<double>(wp) / static_cast<double>(3 * n);
  std::array<std::vector<double>, kViews> sx, sy;
  std::vector<std::uint8_t> seen(count, 0);  // bit v: visible in view v
  for (int view = 0; view < kViews; ++view) {
    const SheetView& sv = sheet.views[view];
    const bool matches = sv.px.size() == count && sv.py.size() == count && sv.vis.size() == count;
    assert(matches && "the sheet was made for another mesh");
    sx[view].assign(count, 0);
    sy[view].assign(count, 0);
    if (!matches) continue;
    for (std::size_t i = 0; i < count; ++i) {
      sx[view][i] = sv.px[i] * k;
      sy[view][i] = sv.py[i] * k;
      seen[i] |= static_cast<std::uint8_t>((sv.vis[i] ? 1 : 0) << view);
    }
  }

  // 3. Each face's view: the best-facing (weighted) view that sees all three
  // corners, if it faces the view well enough; −1 for untextured faces.
  std::vector<std::int8_t> face_view(faces.size(), -1);
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const Face& f = faces[face_idx];
    const auto a = static_cast<std::size_t>(f[0]), b = static_cast<std::size_t>(f[1]), c = static_cast<std::size_t>(f[2]);
    Vec3 normal = Cross(Sub(positions[b], positions[a]), Sub(positions[c], positions[a]));
    const double len = Len(normal);
    if (len > 1e-12) normal = {normal[0] / len, normal[1] / len, normal[2] / len};
    const std::uint8_t all = seen[a] & seen[b] & seen[c];
    int best = -1;
    double best_score = -kInf;
    for (int view = 0; view < kViews; ++view) {
      if (!(all >> view & 1)) continue;
      const double score = Dot(normal, sheet.views[view].d) * kSheetViews[view].weight;
      if (score > best_score) {
        best_score = score;
        best = view;
      }
    }
    if (best >= 0 && best_score > 0.12) face_view[face_idx] = static_cast<std::int8_t>(best);
  }

  // 4. Weld coincident vertices so that colours and normals agree across
  // the seams of the input mesh.
  const WeldedMesh weld = weldMesh(positions, faces);
  const std::size_t welded_count = weld.positions.size();
  const std::vector<Face>& welded_faces = weld.faces;
  const std::vector<Vec3>& normals = weld.normals;

  // 5. Per welded vertex: the best-facing visible view, a confidence from
  // how well it faces it, and the reference colour under its delegate.
  std::vector<std::uint8_t> welded_seen(welded_count, 0);
  for (std::size_t i = 0; i < count; ++i) welded_seen[static_cast<std::size_t>(weld.map[i])] |= seen[i];
  std::vector<Vec3> colors(welded_count);
  std::vector<double> weights(welded_count);
  for (std::size_t w = 0; w < welded_count; ++w) {
    int view = 0;
    double score = -1;
    bool any = false;
    for (int v = 0; v < kViews; ++v) {
      if (!(welded_seen[w] >> v & 1)) continue;
      const double s = Dot(normals[w], sheet.views[v].d);
      if (!any || s > score) {
        score = s;
        view = v;
        any = true;
      }
    }
    double weight = clamp01((score - 0.1) * 2);
    if (weight > 0.5) weight = 1;
    weights[w] = weight;
    const auto rep = static_cast<std::size_t>(weld.representative[w]);
    const std::int64_t x = pixel(sx[view][rep], wp), y = pixel(sy[view][rep], hp);
    colors[w] = {refAt(x, y, 0) / 255.0, refAt(x, y, 1) / 255.0, refAt(x, y, 2) / 255.0};
  }

  // 6. Spread colours to the vertices no view sees with confidence; the
  // result is linear light, as glTF vertex colours are.
  const std::vector<Vec3> spread = diffuse(welded_faces, colors, weights, kDiffuseRounds);
  std::vector<Vec3> final_colors(welded_count);
  for (std::size_t w = 0; w < welded_count; ++w) {
    for (int c = 0; c < 3; ++c) {
      final_colors[w][c] = toLinear(clamp01(colors[w][c] * weights[w] + (1 - weights[w]) * spread[w][c]));
    }
  }

  // 7. Atlas: the painting scaled to the budget, after an 8-pixel strip.
  const double f = std::min(1.0, static_cast<double>(std::max<std::int64_t>(1, budget)) / static_cast<double>(wp));
  const std::int64_t atlas_w = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(wp) * f)));
  const std::int64_t atlas_h = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(hp) * f)));
  const std::int64_t atlas_e = atlas_w + kStrip;

  // 8. One output vertex per (input vertex, face view), numbered in order of
  // first use; the key space is small enough for a direct table.
  Model model;
  constexpr int kKeys = kViews + 1;  // the views, and "untextured"
  std::vector<std::int32_t> out_of(count * kKeys, -1);
  model.faces.resize(faces.size());
  model.positions.reserve(count);
  model.normals.reserve(count);
  model.colors.reserve(count);
  model.uv.reserve(count);
  const double e = static_cast<double>(atlas_e);
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const int view = face_view[face_idx];
    for (int corner = 0; corner < 3; ++corner) {
      const auto v = static_cast<std::size_t>(faces[face_idx][corner]);
      std::int32_t& slot = out_of[v * kKeys + static_cast<std::size_t>(view + 1)];
      if (slot < 0) {
        slot = static_cast<std::int32_t>(model.positions.size());
        const auto w = static_cast<std::size_t>(weld.map[v]);
        model.positions.push_back(positions[v]);
        model.normals.push_back(normals[w]);
        if (view >= 0) {
          const double x = sx[view][v], y = sy[view][v];
          model.uv.push_back({static_cast<float>((kStrip + (x + 0.5) * f) / e),
                              static_cast<float>((y + 0.5) / static_cast<double>(hp))});
          model.colors.push_back({1, 1, 1});
        } else {
          model.uv.push_back({static_cast<float>(kStrip / 2 / e), 0.5f});
          model.colors.push_back(final_colors[w]);
        }
      }
      model.faces[face_idx][corner] = slot;
    }
  }

  // 9. The atlas picture from the colour reference.
  imgx::Image full = imgx::Image::New(static_cast<int>(wp), static_cast<int>(hp));
  for (std::int64_t y = 0; y < hp; ++y) {
    std::uint8_t* row = full.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < wp; ++x) {
      for (int c = 0; c < 3; ++c) {
        row[4 * x + c] = static_cast<std::uint8_t>(roundHalfAway(std::clamp(static_cast<double>(refAt(x, y, c)), 0.0, 255.0)));
      }
      row[4 * x + 3] = 255;
    }
  }
  const imgx::Image scaled = imgx::Resize(std::move(full), static_cast<int>(atlas_w), static_cast<int>(atlas_h));
  imgx::Image atlas = imgx::Image::New(static_cast<int>(atlas_e), static_cast<int>(atlas_h));
  std::fill(atlas.pix.begin(), atlas.pix.end(), std::uint8_t{255});
  for (int y = 0; y < scaled.height; ++y) {
    std::copy_n(scaled.Row(y), 4 * scaled.width, atlas.Row(y) + 4 * kStrip);
  }
  const std::string jpeg = imgx::EncodeJPEG(atlas, 90);
  model.texture.assign(jpeg.begin(), jpeg.end());
  return model;
}

std::string FrontThumb(const imgx::Image& painted_in, const Sheet& sheet) {
  constexpr int kSide = 256;
  imgx::Image scratch;
  const imgx::Image& painted = nrgba(painted_in, scratch);
  const std::int64_t n = std::max<std::int64_t>(1, sheet.cell);
  const std::int64_t wp = painted.width, hp = painted.height;
  // View 0's cell in painted pixels. At least one pixel (a painting narrower
  // than 3 pixels would otherwise give an empty crop) and never past the
  // painting's height (a painting of other proportions).
  const std::int64_t side = std::clamp<std::int64_t>(n * wp / (3 * n), 1, std::max<std::int64_t>(1, std::min(wp, hp)));
  imgx::Image crop = imgx::Image::New(static_cast<int>(side), static_cast<int>(side));
  if (!painted.Empty()) {
    for (std::int64_t y = 0; y < side; ++y) {
      std::copy_n(painted.Row(static_cast<int>(y)), 4 * side, crop.Row(static_cast<int>(y)));
    }
  }
  imgx::Image thumb = imgx::Resize(std::move(crop), kSide, kSide);

  const std::int64_t mw = std::min(n, sheet.mask.w), mh = std::min(n, sheet.mask.h);
  Mask front = NewMask(n, n);
  for (std::int64_t y = 0; y < mh; ++y) {
    std::copy_n(sheet.mask.b.data() + y * sheet.mask.w, mw, front.b.data() + y * n);
  }
  const imgx::Image cover = imgx::Resize(Gray(front), kSide, kSide);
  for (int y = 0; y < kSide; ++y) {
    std::uint8_t* row = thumb.Row(y);
    const std::uint8_t* m = cover.Row(y);
    for (int x = 0; x < kSide; ++x) row[4 * x + 3] = m[4 * x];
  }
  return imgx::EncodePNG(thumb);
}

}  // namespace gw::mesh
