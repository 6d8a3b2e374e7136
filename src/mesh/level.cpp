// Colour levelling of the views of a multi-view bake, in the spirit of
// global colour adjustment for image mosaics (a gain per image solved from
// the overlaps by Gauss–Seidel sweeps in the log domain, as in Brown and
// Lowe's gain compensation for panoramas, 2007) followed by local seam
// corrections spread smoothly over each view's faces (a discrete Laplace
// fill with the seams held fixed, as in Lempitsky and Ivanov's seam
// levelling, 2007).
//
// Sums are evaluated in the order written: over views and vertices in index
// order, neighbour sums in the order of the faces and their edges.
#include "mesh/level.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "mesh/color.h"
#include "mesh/internal/bleed.h"
#include "mesh/internal/level.h"
#include "mesh/internal/parallel.h"
#include "mesh/internal/pixel.h"

namespace gw::mesh {
namespace {

using internal::forEach;
using internal::pixel;
using internal::roundHalfAway;

constexpr std::size_t kMaxViews = 30;
constexpr double kFacing = 0.3;
constexpr std::int64_t kMinShared = 30;
constexpr int kSweeps = 100;
constexpr int kSpreadRounds = 600;
constexpr double kReferenceTrust = 4;

// Evidence that two views disagree.
struct Link {
  std::size_t a, b;  // a < b
  double n;          // √(shared vertices)
  Vec3 r;            // log(Sb / Sa) per channel
};

bool usable(const ImageView& v, const internal::ViewPicture& picture, std::size_t count) {
  return v.w > 0 && v.h > 0 && static_cast<std::int64_t>(picture.size()) == v.w * v.h * 3 && v.px.size() == count &&
         v.py.size() == count && v.vis.size() == count && v.to.size() == count;
}

}  // namespace

std::vector<float> boxBlur(std::span<const float> col, std::int64_t w, std::int64_t h, std::int64_t r) {
  if (w <= 0 || h <= 0 || static_cast<std::int64_t>(col.size()) != w * h * 3) return {col.begin(), col.end()};
  r = std::max<std::int64_t>(0, r);
  std::vector<float> out(col.size());
  // Summed-area table per channel. The sums of 32-bit values in the byte
  // scale stay exact in 64 bits for any picture size we hold, so the order
  // of the additions does not matter.
  const std::int64_t sw = w + 1;
  std::vector<double> sat(static_cast<std::size_t>(sw * (h + 1)), 0);
  for (int k = 0; k < 3; ++k) {
    for (std::int64_t y = 0; y < h; ++y) {
      double row = 0;
      for (std::int64_t x = 0; x < w; ++x) {
        row += col[static_cast<std::size_t>((y * w + x) * 3 + k)];
        sat[static_cast<std::size_t>((y + 1) * sw + x + 1)] = sat[static_cast<std::size_t>(y * sw + x + 1)] + row;
      }
    }
    for (std::int64_t y = 0; y < h; ++y) {
      const std::int64_t y0 = std::max<std::int64_t>(0, y - r), y1 = std::min(h, y + r + 1);
      for (std::int64_t x = 0; x < w; ++x) {
        const std::int64_t x0 = std::max<std::int64_t>(0, x - r), x1 = std::min(w, x + r + 1);
        const double sum = sat[static_cast<std::size_t>(y1 * sw + x1)] - sat[static_cast<std::size_t>(y0 * sw + x1)] -
                           sat[static_cast<std::size_t>(y1 * sw + x0)] + sat[static_cast<std::size_t>(y0 * sw + x0)];
        out[static_cast<std::size_t>((y * w + x) * 3 + k)] =
            static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
      }
    }
  }
  return out;
}

std::vector<float> scaleLinear(std::span<const float> col, const std::array<double, 3>& g) {
  const internal::LinearTable table = internal::linearTable(g);
  std::vector<float> out(col.size());
  for (std::size_t i = 0; i < col.size(); ++i) out[i] = table[i % 3][internal::byteIndex(col[i])];
  return out;
}

namespace internal {

LinearTable linearTable(const std::array<double, 3>& g) {
  LinearTable table;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 256; ++j) {
      table[k][j] = static_cast<float>(255 * toSRGB(std::min(1.0, toLinear(j / 255.0) * g[k])));
    }
  }
  return table;
}

std::uint8_t byteIndex(float value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(roundHalfAway(value), 0, 255));
}

namespace {

// blurAt on a picture whose rows `row(y)` gives, 3 × w values each.
template <class Rows>
std::vector<float> blurRows(const Rows& row_of, std::int64_t w, std::int64_t h, std::int64_t r,
                            std::span<const std::int64_t> cells) {
  r = std::max<std::int64_t>(0, r);
  const std::size_t n = cells.size();
  // Each cell's window: rows y0 … y1 − 1 and columns x0 … x1 − 1, read from
  // the table's rows y0 and y1 at columns x0 and x1.
  struct Window {
    std::int64_t x0, x1, y0, y1;
  };
  std::vector<Window> windows(n);
  // The table rows (0 … h) the windows read, each with its readers: 2i for
  // cell i's row y0, 2i + 1 for its row y1.
  std::vector<std::uint32_t> start(static_cast<std::size_t>(h + 2), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = cells[i] % w, y = cells[i] / w;
    Window& win = windows[i];
    win = {std::max<std::int64_t>(0, x - r), std::min(w, x + r + 1), std::max<std::int64_t>(0, y - r),
           std::min(h, y + r + 1)};
    ++start[static_cast<std::size_t>(win.y0) + 1];
    ++start[static_cast<std::size_t>(win.y1) + 1];
  }
  for (std::size_t y = 0; y + 1 < start.size(); ++y) start[y + 1] += start[y];
  std::vector<std::uint32_t> readers(2 * n);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      readers[fill[static_cast<std::size_t>(windows[i].y0)]++] = static_cast<std::uint32_t>(2 * i);
      readers[fill[static_cast<std::size_t>(windows[i].y1)]++] = static_cast<std::uint32_t>(2 * i + 1);
    }
  }
  // corner[(2i + which) × 6 + 3 × side + k]: the table at cell i's row
  // (y0, y1), column (x0, x1), channel k.
  std::vector<double> corner(2 * n * 6, 0);
  // One row of boxBlur's summed-area table, 3 channels per column, grown
  // down in place: each entry is the one above it plus the row's running
  // sum, as boxBlur adds them.
  std::vector<double> sat(static_cast<std::size_t>((w + 1) * 3), 0);
  const auto read = [&](std::int64_t row) {
    for (std::uint32_t j = start[static_cast<std::size_t>(row)]; j < start[static_cast<std::size_t>(row) + 1]; ++j) {
      const std::uint32_t reader = readers[j];
      const Window& win = windows[reader / 2];
      double* out = corner.data() + static_cast<std::size_t>(reader) * 6;
      for (int k = 0; k < 3; ++k) {
        out[k] = sat[static_cast<std::size_t>(win.x0 * 3 + k)];
        out[3 + k] = sat[static_cast<std::size_t>(win.x1 * 3 + k)];
      }
    }
  };
  read(0);
  for (std::int64_t y = 0; y < h; ++y) {
    const float* in = row_of(y);
    double row[3] = {0, 0, 0};
    double* cell = sat.data() + 3;
    for (std::int64_t x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        row[k] += in[3 * x + k];
        cell[3 * x + k] = cell[3 * x + k] + row[k];
      }
    }
    read(y + 1);
  }
  std::vector<float> out(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Window& win = windows[i];
    const double* top = corner.data() + 2 * i * 6;
    const double* bottom = top + 6;
    const auto area = static_cast<double>((win.x1 - win.x0) * (win.y1 - win.y0));
    for (int k = 0; k < 3; ++k) {
      const double sum = bottom[3 + k] - top[3 + k] - bottom[k] + top[k];
      out[3 * i + static_cast<std::size_t>(k)] = static_cast<float>(sum / area);
    }
  }
  return out;
}

}  // namespace

std::vector<float> blurAt(std::span<const float> col, std::int64_t w, std::int64_t h, std::int64_t r,
                          std::span<const std::int64_t> cells) {
  return blurRows([&](std::int64_t y) { return col.data() + y * w * 3; }, w, h, r, cells);
}

LevelGains levelGains(std::span<const ImageView> views, std::span<const ViewPicture> pictures,
                      std::span<const std::int32_t> assignment, const WeldedMesh& weld, int tasks) {
  const std::size_t n = views.size();
  const std::size_t nw = weld.positions.size();
  const std::size_t count = weld.map.size();
  LevelGains out;
  out.rescaled.assign(n, 0);
  out.picture_gain.assign(n, {1, 1, 1});
  out.gains.assign(n, std::vector<Vec3>(nw, Vec3{1, 1, 1}));
  if (n < 2 || n > kMaxViews) return out;

  // 3. Visibility of the welded vertices; a view that does not describe
  // this mesh sees nothing.
  std::vector<std::uint8_t> ok(n);
  std::vector<std::vector<std::uint8_t>> vis(n, std::vector<std::uint8_t>(nw, 0));
  for (std::size_t v = 0; v < n; ++v) {
    ok[v] = usable(views[v], pictures[v], count);
    if (!ok[v]) continue;
    for (std::size_t i = 0; i < count; ++i) vis[v][static_cast<std::size_t>(weld.map[i])] |= views[v].vis[i];
  }

  // 4–5. Linear colours of the blurred pictures under each representative,
  // and how squarely each view faces it. The blur is worked out only where
  // it is read.
  // Copies of a named row: from a temporary one, MinGW's GCC 12 warns of a
  // bogus free of a non-heap pointer.
  const std::vector<Vec3> black(nw, Vec3{0, 0, 0});
  std::vector<std::vector<Vec3>> linear(n, black);
  std::vector<std::vector<double>> facing(n, std::vector<double>(nw, 0));
  forEach(n, tasks, [&](std::size_t v) {
    if (!ok[v]) return;
    const ImageView& view = views[v];
    std::vector<std::int64_t> at(nw);
    for (std::size_t w = 0; w < nw; ++w) {
      const auto rep = static_cast<std::size_t>(weld.representative[w]);
      at[w] = pixel(view.py[rep], view.h) * view.w + pixel(view.px[rep], view.w);
    }
    std::vector<float> scratch;
    const std::vector<float> blurred =
        blurRows([&](std::int64_t y) { return pictures[v].row(y, view.w, scratch); }, view.w, view.h,
                 std::max<std::int64_t>(1, std::max(view.w, view.h) / 100), at);
    for (std::size_t w = 0; w < nw; ++w) {
      const auto rep = static_cast<std::size_t>(weld.representative[w]);
      for (int k = 0; k < 3; ++k) linear[v][w][k] = toLinear(blurred[3 * w + static_cast<std::size_t>(k)] / 255.0);
      facing[v][w] = Dot(weld.normals[w], view.to[rep]);
    }
  });

  // 6. Links between views that see enough of the same surface squarely.
  std::vector<Link> links;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      Vec3 sa{0, 0, 0}, sb{0, 0, 0};
      std::int64_t m = 0;
      for (std::size_t w = 0; w < nw; ++w) {
        if (!vis[a][w] || !vis[b][w] || !(facing[a][w] > kFacing) || !(facing[b][w] > kFacing)) continue;
        sa = Add(sa, linear[a][w]);
        sb = Add(sb, linear[b][w]);
        ++m;
      }
      if (m < kMinShared) continue;
      Link link{a, b, std::sqrt(static_cast<double>(m)), {}};
      for (int k = 0; k < 3; ++k) link.r[k] = std::log(std::max(sb[k], 0.0001) / std::max(sa[k], 0.0001));
      links.push_back(link);
    }
  }

  // 7. Global log-gains by Gauss–Seidel sweeps, view 0 the anchor.
  const double lo = std::log(0.5), hi = std::log(2.0);
  std::vector<Vec3> x(n, Vec3{0, 0, 0});
  for (int sweep = 0; sweep < kSweeps && !links.empty(); ++sweep) {
    for (std::size_t l = 1; l < n; ++l) {
      Vec3 acc{0, 0, 0};
      double total = 0;
      for (const Link& link : links) {
        std::size_t other;
        double s;
        if (link.a == l) {
          other = link.b;
          s = 1;
        } else if (link.b == l) {
          other = link.a;
          s = -1;
        } else {
          continue;
        }
        for (int k = 0; k < 3; ++k) acc[k] += link.n * (x[other][k] + s * link.r[k]);
        total += link.n;
      }
      if (total > 0) {
        for (int k = 0; k < 3; ++k) x[l][k] = std::clamp(acc[k] / total, lo, hi);
      }
    }
  }
  std::vector<Vec3> gain(n);
  for (std::size_t v = 0; v < n; ++v) gain[v] = {std::exp(x[v][0]), std::exp(x[v][1]), std::exp(x[v][2])};

  // 8. The views whose faces touch each welded vertex.
  const auto none = static_cast<std::int32_t>(n);
  std::vector<std::uint32_t> sets(nw, 0);
  for (std::size_t face_idx = 0; face_idx < std::min(weld.faces.size(), assignment.size()); ++face_idx) {
    const std::int32_t v = assignment[face_idx];
    if (v < 0 || v >= none) continue;
    for (const std::int32_t w : weld.faces[face_idx]) sets[static_cast<std::size_t>(w)] |= 1u << v;
  }

  // 9. Seam corrections: where views meet, each is pulled towards the
  // trust-weighted mean of the globally corrected colours.
  std::vector<std::vector<Vec3>>& local = out.gains;  // worked in place, normalised at the end
  std::vector<std::vector<std::uint8_t>> seam(n, std::vector<std::uint8_t>(nw, 0));
  std::vector<std::uint8_t> has_seam(n, 0);
  for (std::size_t w = 0; w < nw; ++w) {
    if (std::popcount(sets[w]) < 2) continue;
    Vec3 weighted{0, 0, 0};
    double trust = 0;
    for (std::size_t m = 0; m < n; ++m) {
      if (!(sets[w] >> m & 1)) continue;
      const double t = views[m].weight * (m == 0 ? kReferenceTrust : 1);
      for (int k = 0; k < 3; ++k) weighted[k] += t * (linear[m][w][k] * gain[m][k]);
      trust += t;
    }
    // Views of no weight have no say; with none left there is no mean.
    if (!(trust > 0)) continue;
    const Vec3 mean = {weighted[0] / trust, weighted[1] / trust, weighted[2] / trust};
    for (std::size_t v = 0; v < n; ++v) {
      if (!(sets[w] >> v & 1)) continue;
      for (int k = 0; k < 3; ++k) {
        local[v][w][k] = std::clamp(mean[k] / std::max(linear[v][w][k] * gain[v][k], 0.0001), 0.6, 1.6);
      }
      seam[v][w] = 1;
      has_seam[v] = 1;
    }
  }

  // 10. Spread each view's seam corrections over its own faces: every other
  // vertex of them takes the mean of its neighbours along the faces' edges,
  // the seams held, 600 rounds from the state at each round's start.
  forEach(n, tasks, [&](std::size_t v) {
    if (!has_seam[v]) return;
    // Neighbour lists in the order a scatter over the faces and their edges
    // (0, 1), (1, 2), (2, 0) would add to each vertex, so that gathering
    // gives the same sums.
    std::vector<std::uint32_t> start(nw + 1, 0);
    for (std::size_t face_idx = 0; face_idx < std::min(weld.faces.size(), assignment.size()); ++face_idx) {
      if (assignment[face_idx] != static_cast<std::int32_t>(v)) continue;
      for (const std::int32_t w : weld.faces[face_idx]) start[static_cast<std::size_t>(w) + 1] += 2;
    }
    for (std::size_t w = 0; w < nw; ++w) start[w + 1] += start[w];
    std::vector<std::uint32_t> from(start[nw]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t face_idx = 0; face_idx < std::min(weld.faces.size(), assignment.size()); ++face_idx) {
      if (assignment[face_idx] != static_cast<std::int32_t>(v)) continue;
      const Face& f = weld.faces[face_idx];
      for (int i = 0; i < 3; ++i) {
        const auto p = static_cast<std::uint32_t>(f[i]), q = static_cast<std::uint32_t>(f[(i + 1) % 3]);
        from[fill[p]++] = q;
        from[fill[q]++] = p;
      }
    }
    std::vector<std::uint32_t> moving;
    for (std::size_t w = 0; w < nw; ++w) {
      if (start[w + 1] > start[w] && !seam[v][w]) moving.push_back(static_cast<std::uint32_t>(w));
    }
    if (moving.empty()) return;
    std::vector<Vec3>& g = local[v];
    std::vector<Vec3> next(moving.size());
    for (int round = 0; round < kSpreadRounds; ++round) {
      for (std::size_t i = 0; i < moving.size(); ++i) {
        const std::uint32_t w = moving[i];
        Vec3 sum{0, 0, 0};
        for (std::uint32_t k = start[w]; k < start[w + 1]; ++k) sum = Add(sum, g[from[k]]);
        const auto cnt = static_cast<double>(start[w + 1] - start[w]);
        next[i] = {sum[0] / cnt, sum[1] / cnt, sum[2] / cnt};
      }
      for (std::size_t i = 0; i < moving.size(); ++i) g[moving[i]] = next[i];
    }
  });

  // 11. The largest correction of each view goes into its picture, so that
  // every vertex factor stays at most 1. A view that took no face has no
  // correction of its own: its picture keeps its global gain only.
  for (std::size_t v = 0; v < n; ++v) {
    Vec3 d{0, 0, 0};
    bool any = false;
    for (std::size_t w = 0; w < nw; ++w) {
      if (!(sets[w] >> v & 1)) continue;
      any = true;
      for (int k = 0; k < 3; ++k) d[k] = std::max(d[k], local[v][w][k]);
    }
    for (int k = 0; k < 3; ++k) d[k] = any ? std::max(d[k], 0.001) : 1;
    for (std::size_t w = 0; w < nw; ++w) {
      for (int k = 0; k < 3; ++k) local[v][w][k] = std::min(1.0, local[v][w][k] / d[k]);
    }
    const std::array<double, 3> h = {d[0] * gain[v][0], d[1] * gain[v][1], d[2] * gain[v][2]};
    out.picture_gain[v] = h;
    out.rescaled[v] = ok[v] && (h[0] != 1 || h[1] != 1 || h[2] != 1) ? 1 : 0;
  }
  return out;
}

}  // namespace internal

Levelled levelViews(std::span<const ImageView> views, std::span<const std::int32_t> assignment, const WeldedMesh& weld,
                    int tasks) {
  std::vector<internal::ViewPicture> pictures(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) pictures[v].col = &views[v].col;
  internal::LevelGains levelled = internal::levelGains(views, pictures, assignment, weld, tasks);
  Levelled out;
  out.col.resize(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (levelled.rescaled[v]) out.col[v] = scaleLinear(views[v].col, levelled.picture_gain[v]);
  }
  out.gains = std::move(levelled.gains);
  return out;
}

}  // namespace gw::mesh
