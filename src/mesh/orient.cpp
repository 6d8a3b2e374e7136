// Orientation by silhouette matching on a normalised square: both shapes
// are stretched to fill it, so the comparison sees only the outline, and the
// box proportions come back as a separate factor (the shape-context idea of
// comparing normalised outlines, reduced to a point raster and IoU).
#include "mesh/orient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "mesh/camera.h"
#include "mesh/internal/pixel.h"

namespace gw::mesh {
namespace {

constexpr std::int64_t kSide = 64;
constexpr std::size_t kSample = 60000;
constexpr double kClearlyBetter = 0.05;

}  // namespace

std::optional<SilhouetteTarget> silhouetteTarget(const Mask& mask, std::int64_t size) {
  if (mask.Empty() || size < 1 || size > imgx::kMaxSide || static_cast<std::int64_t>(mask.b.size()) != mask.w * mask.h) {
    return std::nullopt;
  }
  const MaskBox box = BBox(mask);
  if (box.max_x < 0) return std::nullopt;
  const std::int64_t bw = box.max_x - box.min_x + 1, bh = box.max_y - box.min_y + 1;
  // The box of the mask's grey picture, built directly.
  imgx::Image crop = imgx::Image::New(static_cast<int>(bw), static_cast<int>(bh));
  if (crop.Empty()) return std::nullopt;
  for (std::int64_t y = 0; y < bh; ++y) {
    const std::uint8_t* src = mask.b.data() + (box.min_y + y) * mask.w + box.min_x;
    std::uint8_t* dst = crop.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < bw; ++x) {
      const std::uint8_t v = src[x] ? 255 : 0;
      dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
      dst[4 * x + 3] = 255;
    }
  }
  const imgx::Image square = imgx::Resize(std::move(crop), static_cast<int>(size), static_cast<int>(size));
  if (square.Empty()) return std::nullopt;
  SilhouetteTarget t;
  t.cells.resize(static_cast<std::size_t>(size * size));
  for (std::int64_t y = 0; y < size; ++y) {
    const std::uint8_t* row = square.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < size; ++x) t.cells[static_cast<std::size_t>(y * size + x)] = row[4 * x] > 90 ? 1 : 0;
  }
  t.aspect = static_cast<double>(bw) / static_cast<double>(std::max<std::int64_t>(1, bh));
  return t;
}

double silhouetteScore(std::span<const Vec3> vertices, std::span<const std::uint8_t> target, double aspect,
                       const Mat3& rotation) {
  const auto n = static_cast<std::int64_t>(std::sqrt(static_cast<double>(target.size())));
  if (n < 1) return 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> xs(vertices.size()), ys(vertices.size());
  double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Vec3 v = Apply(rotation, vertices[i]);
    xs[i] = v[0];
    ys[i] = v[1];
    min_x = std::min(min_x, v[0]);
    max_x = std::max(max_x, v[0]);
    min_y = std::min(min_y, v[1]);
    max_y = std::max(max_y, v[1]);
  }
  const double rx = std::max(max_x - min_x, 1e-9), ry = std::max(max_y - min_y, 1e-9);

  // One cell per vertex, the mesh's box stretched onto the square, up on top.
  Mask points = NewMask(n, n);
  const auto last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const std::int64_t col = internal::pixel((xs[i] - min_x) / rx * last, n);
    const std::int64_t row = internal::pixel((1 - (ys[i] - min_y) / ry) * last, n);
    points.b[static_cast<std::size_t>(row * n + col)] = 1;
  }
  const Mask grown = filter(points, 3, true);

  std::int64_t both = 0, either = 0;
  for (std::size_t i = 0; i < grown.b.size(); ++i) {
    const bool a = grown.b[i] != 0, b = target[i] != 0;
    both += a && b;
    either += a || b;
  }
  const double iou = static_cast<double>(both) / static_cast<double>(std::max<std::int64_t>(1, either));
  if (!(aspect > 0)) return 0;
  const double mesh_aspect = rx / ry;
  const double ratio = std::min(mesh_aspect, aspect) / std::max(mesh_aspect, aspect);
  // A finite ratio always: both aspects are positive; one that overflowed
  // to infinity agrees with nothing finite.
  return (0.5 * (ratio == ratio ? ratio : 0) + 0.5) * iou;
}

Mat3 quarterTurn(int j) {
  const double angle = j * std::numbers::pi / 2;
  const double c = std::round(std::cos(angle)), s = std::round(std::sin(angle));
  // + 0.0 turns the −0 that rounding a tiny negative sine gives into 0.
  return {{{c + 0.0, 0, s + 0.0}, {0, 1, 0}, {-s + 0.0, 0, c + 0.0}}};
}

int pickTurn(const std::array<double, 4>& scores) {
  int best = 0;
  for (int j = 1; j < 4; ++j) {
    if (scores[j] > scores[best]) best = j;
  }
  return scores[best] - scores[0] < kClearlyBetter ? 0 : best;
}

Orientation FindOrientation(std::span<const Vec3> vertices, const Mask& mask) {
  const Mat3 identity = quarterTurn(0);
  const std::optional<SilhouetteTarget> target = silhouetteTarget(mask, kSide);
  if (!target || vertices.empty()) return {identity, 0};
  std::vector<Vec3> storage;
  const std::span<const Vec3> used = sample(vertices, kSample, storage);
  std::array<double, 4> scores{};
  for (int j = 0; j < 4; ++j) scores[j] = silhouetteScore(used, target->cells, target->aspect, quarterTurn(j));
  const int chosen = pickTurn(scores);
  return {quarterTurn(chosen), scores[chosen]};
}

}  // namespace gw::mesh
