// Multi-view texture baking: projective texturing from several calibrated
// pictures with a per-face choice of the best-facing view, in the manner of
// Lempitsky and Ivanov, "Seamless mosaicing of image-based texture maps"
// (2007), without their seam optimisation; the seams are evened out by
// levelling the views' colours instead. Visibility is a depth test against
// a coarse z-buffer of the mesh in each picture.
//
// Sums are evaluated left to right as written; the module is built with
// -ffp-contract=off.
#include "mesh/multiview.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "mesh/color.h"
#include "mesh/internal/bleed.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/level.h"
#include "mesh/internal/multiview.h"
#include "mesh/internal/parallel.h"
#include "mesh/internal/pixel.h"
#include "mesh/level.h"
#include "mesh/paint.h"

namespace gw::mesh {
namespace {

using internal::nrgba;
using internal::pixel;
using internal::roundHalfAway;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kWeldSteps = 20000;
constexpr double kFaceScoreFloor = 0.35;
constexpr int kDiffuseRounds = 160;
constexpr std::int64_t kStrip = 64;  // white columns right of the atlas

using internal::ViewPicture;

// Whether the view's lists describe this mesh and its picture.
bool usable(const ImageView& v, const ViewPicture& picture, std::size_t count) {
  return v.w > 0 && v.h > 0 && static_cast<std::int64_t>(picture.size()) == v.w * v.h * 3 && v.px.size() == count &&
         v.py.size() == count && v.vis.size() == count && v.to.size() == count;
}

// Key of the colour weld: each coordinate ÷ size × 20000, rounded.
struct WeldKey {
  std::int64_t k[3];
  bool operator==(const WeldKey& o) const { return k[0] == o.k[0] && k[1] == o.k[1] && k[2] == o.k[2]; }
};

std::uint64_t hashKey(const WeldKey& key) {
  return internal::mix64(static_cast<std::uint64_t>(key.k[0]) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<std::uint64_t>(key.k[1]) * 0xC2B2AE3D27D4EB4FULL ^
                         static_cast<std::uint64_t>(key.k[2]));
}

// Output vertex of each (input vertex, face view) pair: open addressing on
// the packed pair, in order of first use.
class KeyTable {
 public:
  explicit KeyTable(std::size_t expected) : slots_(internal::tableSize(expected), Slot{kEmpty, 0}) {
    mask_ = slots_.size() - 1;
  }
  // The value stored for key, or `fresh` stored for it when it is new.
  std::int32_t find(std::uint64_t key, std::int32_t fresh, bool& added) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Slot* s = probe(key);
    added = s->key == kEmpty;
    if (added) {
      *s = {key, fresh};
      ++count_;
    }
    return s->value;
  }

 private:
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  struct Slot {
    std::uint64_t key;
    std::int32_t value;
  };
  Slot* probe(std::uint64_t key) {
    std::size_t slot = static_cast<std::size_t>(internal::mix64(key)) & mask_;
    for (std::size_t step = 1;; ++step) {
      Slot& s = slots_[slot];
      if (s.key == kEmpty || s.key == key) return &s;
      slot = (slot + step) & mask_;
    }
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{kEmpty, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key != kEmpty) *probe(s.key) = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// A view's picture as levelled: its own colours, or those rescaled by its
// picture gain through scaleLinear's table, looked up as they are read.
struct LevelledPicture {
  const ImageView* view = nullptr;
  ViewPicture colours;
  bool rescaled = false;
  internal::LinearTable table{};

  float at(std::int64_t x, std::int64_t y, int k) const {
    const float c = colours.at(x, y, view->w, k);
    return rescaled ? table[static_cast<std::size_t>(k)][internal::byteIndex(c)] : c;
  }
  // The colour (0..255) at the rounded, clamped position.
  std::array<double, 3> colourAt(double x, double y) const {
    const std::int64_t px = pixel(x, view->w), py = pixel(y, view->h);
    return {at(px, py, 0), at(px, py, 1), at(px, py, 2)};
  }
  // The bytes the atlas shows: round(clamp(colour, 0, 255)); for a rescaled
  // picture a byte-to-byte table, since scaleLinear reads bytes too.
  void bytes(imgx::Image& out) const {
    std::array<std::array<std::uint8_t, 256>, 3> lookup{};
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t j = 0; j < 256; ++j) {
        lookup[k][j] = rescaled ? internal::byteIndex(table[k][j]) : static_cast<std::uint8_t>(j);
      }
    }
    std::vector<float> scratch;
    for (std::int64_t y = 0; y < view->h; ++y) {
      std::uint8_t* row = out.Row(static_cast<int>(y));
      const float* src = colours.row(y, view->w, scratch);
      for (std::int64_t x = 0; x < view->w; ++x) {
        for (int k = 0; k < 3; ++k) {
          row[4 * x + k] = lookup[static_cast<std::size_t>(k)][internal::byteIndex(src[3 * x + k])];
        }
        row[4 * x + 3] = 255;
      }
    }
  }
};

// The largest magnitude among the coordinates; NaN counts as infinite.
double largestCoordinate(std::span<const Vec3> points) {
  double big = 0;
  for (const Vec3& p : points) {
    for (const double v : p) big = std::max(big, std::fabs(v) == std::fabs(v) ? std::fabs(v) : kInf);
  }
  return big;
}

// 2^−e for points whose largest coordinate is 2^e … 2^(e+1): multiplying
// by it is exact, so directions computed from the scaled points are those
// of the points themselves, without the overflow of squares and products
// of coordinates near the top of the double range.
double unitScale(double largest) { return std::ldexp(1.0, -std::ilogb(largest)); }

// The face's unit normal, or its unnormalised area vector when that is not
// longer than 1e-12. A face whose products overflow is measured again with
// its corners scaled to unit size; one that cannot be (coordinates not
// finite) has no normal.
Vec3 faceNormal(const Vec3& a, const Vec3& b, const Vec3& c) {
  Vec3 n = Cross(Sub(b, a), Sub(c, a));
  double len = Len(n);
  if (std::isfinite(len)) {
    return len > 1e-12 ? Vec3{n[0] / len, n[1] / len, n[2] / len} : n;
  }
  const Vec3 corners[] = {a, b, c};
  const double big = largestCoordinate(corners);
  if (!std::isfinite(big)) return {0, 0, 0};
  const double k = unitScale(big);
  n = Cross(Sub(Scale(b, k), Scale(a, k)), Sub(Scale(c, k), Scale(a, k)));
  len = Len(n);
  return len > 0 ? Vec3{n[0] / len, n[1] / len, n[2] / len} : Vec3{0, 0, 0};
}

}  // namespace

namespace internal {

LazyView cameraView(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                    double weight, const Mask& mask, const Camera& camera) {
  const std::size_t count = vertices.size();
  LazyView out;
  ImageView& view = out.view;
  view.weight = weight;
  view.px.resize(count);
  view.py.resize(count);
  view.vis.assign(count, 0);
  view.to.resize(count);
  std::vector<double> depth(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Camera::Point p = camera.Project(vertices[i]);
    view.px[i] = p.x;
    view.py[i] = p.y;
    depth[i] = p.depth;
    view.to[i] = camera.Toward(vertices[i]);
  }
  if (mask.Empty() || static_cast<std::int64_t>(mask.b.size()) != mask.w * mask.h) return out;
  const std::int64_t w = mask.w, h = mask.h;
  view.w = w;
  view.h = h;
  out.scratch = std::make_unique<imgx::Image>();
  // Visibility takes the mask eroded by w ÷ 400 and the bleed by 5: for
  // pictures of 2000 to 2399 columns one erosion serves both.
  // The bleed keeps the eroded mask it is made from, so visibility reads it
  // there.
  const std::int64_t erosion = std::max<std::int64_t>(1, w / 400);
  Mask eroded_here = filter(mask, erosion, false);
  const Mask* eroded_at = &eroded_here;
  const imgx::Image& nrgba_picture = nrgba(picture, *out.scratch);
  if (erosion != internal::kReferenceErosion) {
    out.bled = bledReferencePyramid(nrgba_picture, mask);
  } else if (internal::bleedsFromEroded(eroded_here)) {
    out.bled = internal::bledPyramid(nrgba_picture, std::move(eroded_here));
    eroded_at = &out.bled.mask;
  } else {
    out.bled = internal::bledPyramid(nrgba_picture, mask);
  }
  const Mask& eroded = *eroded_at;

  // Depth grid: one cell per r × r pixels.
  const std::int64_t r = std::max<std::int64_t>(2, std::max(w, h) / 512);
  const std::int64_t gw = w / r + 1, gh = h / r + 1;
  std::vector<double> gx(count), gy(count);
  const auto step = static_cast<double>(r);
  for (std::size_t i = 0; i < count; ++i) {
    gx[i] = view.px[i] / step;
    gy[i] = view.py[i] / step;
  }
  const std::vector<double> grid = zbuffer(gx, gy, depth, faces, gw, gh);

  const internal::Box box = internal::bounds(vertices);
  const double tolerance =
      0.015 * std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t cx = roundHalfAway(gx[i]), cy = roundHalfAway(gy[i]);
    if (cx < 0 || cx >= gw || cy < 0 || cy >= gh) continue;
    // The nearest surface around the cell; an empty cell (−∞) lets any
    // depth pass.
    double nearest = std::numeric_limits<double>::infinity();
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t yy = std::clamp<std::int64_t>(cy + dy, 0, gh - 1);
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t xx = std::clamp<std::int64_t>(cx + dx, 0, gw - 1);
        nearest = std::min(nearest, grid[static_cast<std::size_t>(yy * gw + xx)]);
      }
    }
    const bool front = depth[i] >= nearest - tolerance;
    view.vis[i] = front && eroded.at(pixel(view.px[i], w), pixel(view.py[i], h)) ? 1 : 0;
  }
  return out;
}

}  // namespace internal

ImageView CameraView(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                     double weight, const Mask& mask, const Camera& camera) {
  internal::LazyView lazy = internal::cameraView(vertices, faces, picture, weight, mask, camera);
  if (lazy.view.w > 0) lazy.view.col = internal::materialise(lazy.bled);
  return std::move(lazy.view);
}

WeldedMesh weldMesh(std::span<const Vec3> vertices, std::span<const Face> faces) {
  const internal::Box box = internal::bounds(vertices);
  const double size = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2], 1e-9});
  const auto keyOf = [size](const Vec3& v) {
    return WeldKey{{roundHalfAway(v[0] / size * kWeldSteps), roundHalfAway(v[1] / size * kWeldSteps),
                    roundHalfAway(v[2] / size * kWeldSteps)}};
  };
  // Key -> welded vertex through an open-addressing table keyed by the
  // rounded triple, with upper hash bits beside each id.
  struct Slot {
    std::uint32_t id;
    std::uint32_t tag;
  };
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  const std::size_t table_size = internal::tableSize(vertices.size());
  const std::size_t mask = table_size - 1;
  std::vector<Slot> table(table_size, Slot{kEmpty, 0});
  std::vector<WeldKey> keys;  // welded vertex -> its key
  WeldedMesh w;
  w.map.resize(vertices.size());
  w.positions.reserve(vertices.size());
  keys.reserve(vertices.size());
  for (std::size_t vertex_idx = 0; vertex_idx < vertices.size(); ++vertex_idx) {
    const WeldKey key = keyOf(vertices[vertex_idx]);
    const std::uint64_t hash = hashKey(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    for (std::size_t probe = 1;; ++probe) {
      Slot& s = table[slot];
      if (s.id == kEmpty) {
        s = {static_cast<std::uint32_t>(w.positions.size()), tag};
        w.map[vertex_idx] = static_cast<std::int32_t>(w.positions.size());
        w.positions.push_back(vertices[vertex_idx]);
        w.representative.push_back(static_cast<std::int32_t>(vertex_idx));
        keys.push_back(key);
        break;
      }
      if (s.tag == tag && keys[s.id] == key) {
        w.map[vertex_idx] = static_cast<std::int32_t>(s.id);
        w.representative[s.id] = static_cast<std::int32_t>(vertex_idx);
        break;
      }
      assert(probe <= mask && "weld table is full");
      slot = (slot + probe) & mask;
    }
  }
  w.faces.resize(faces.size());
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const Face& f = faces[face_idx];
    w.faces[face_idx] = {w.map[static_cast<std::size_t>(f[0])], w.map[static_cast<std::size_t>(f[1])],
                         w.map[static_cast<std::size_t>(f[2])]};
  }
  w.normals = VertexNormals(w.positions, w.faces);
  // Coordinates near the top of the double range overflow the normals'
  // products: those meshes take the normals of their copy scaled to unit
  // size (the same directions), and what still cannot be measured has none.
  const auto finite = [](const Vec3& n) { return std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]); };
  if (!std::all_of(w.normals.begin(), w.normals.end(), finite)) {
    const double big = largestCoordinate(w.positions);
    if (std::isfinite(big)) {
      const double k = unitScale(big);
      std::vector<Vec3> unit(w.positions.size());
      for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = Scale(w.positions[i], k);
      w.normals = VertexNormals(unit, w.faces);
    }
    for (Vec3& n : w.normals) {
      if (!finite(n)) n = {0, 0, 0};
    }
  }
  return w;
}

AtlasLayout layout(std::int64_t n, std::int64_t a) {
  AtlasLayout out;
  const std::int64_t d = a / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i == 0) {
      out.tiles.push_back({0, 0, a, a});
    } else if (i <= 4) {
      out.tiles.push_back({a + d * ((i - 1) % 2), i <= 2 ? 0 : d, d, d});
    } else {
      out.tiles.push_back({d * ((i - 5) % 4), a + d * ((i - 5) / 4), d, d});
    }
  }
  out.width = n > 1 ? 2 * a : a;
  const std::int64_t rows = n > 5 ? (n - 5 + 3) / 4 : 0;
  out.height = a + d * rows;
  return out;
}

void nearestFill(std::span<const Face> faces, std::span<Vec3> colours, std::span<double> weights) {
  const std::size_t n = std::min(colours.size(), weights.size());
  // Neighbour lists, compressed, in the order the edges are met: for each
  // face its edges (0, 1), (1, 2), (2, 0), each end added to the other's.
  std::vector<std::uint32_t> start(n + 1, 0);
  for (const Face& f : faces) {
    for (int i = 0; i < 3; ++i) {
      ++start[static_cast<std::size_t>(f[i]) + 1];
      ++start[static_cast<std::size_t>(f[(i + 1) % 3]) + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> next(start[n]);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const Face& f : faces) {
      for (int i = 0; i < 3; ++i) {
        const auto a = static_cast<std::uint32_t>(f[i]), b = static_cast<std::uint32_t>(f[(i + 1) % 3]);
        next[fill[a]++] = b;
        next[fill[b]++] = a;
      }
    }
  }
  std::vector<std::uint8_t> marked(n, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (weights[i] > 0) {
      marked[i] = 1;
      queue.push_back(static_cast<std::uint32_t>(i));
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t v = queue[head];
    for (std::uint32_t k = start[v]; k < start[v + 1]; ++k) {
      const std::uint32_t u = next[k];
      if (marked[u]) continue;
      marked[u] = 1;
      colours[u] = colours[v];
      weights[u] = 0.15;
      queue.push_back(u);
    }
  }
}

namespace {

// Each view's own colours.
std::vector<ViewPicture> ownColours(std::span<const ImageView> views) {
  std::vector<ViewPicture> out(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) out[v].col = &views[v].col;
  return out;
}

}  // namespace

Model BakeViews(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                std::int64_t tile, int tasks) {
  return internal::bakeViews(vertices, faces, views, ownColours(views), tile, tasks);
}

Model bakeAssigned(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                   std::span<const std::int32_t> assignment, std::int64_t tile, int tasks) {
  return internal::bakeAssigned(vertices, faces, views, ownColours(views), assignment, tile, tasks);
}

namespace internal {

Model bakeViews(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                std::span<const ViewPicture> pictures, std::int64_t tile, int tasks) {
  const auto none = static_cast<std::int32_t>(views.size());
  std::vector<std::uint8_t> ok(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) ok[v] = usable(views[v], pictures[v], vertices.size());
  std::vector<std::int32_t> assignment(faces.size(), none);
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const auto a = static_cast<std::size_t>(faces[face_idx][0]);
    const auto b = static_cast<std::size_t>(faces[face_idx][1]);
    const auto c = static_cast<std::size_t>(faces[face_idx][2]);
    const Vec3 normal = faceNormal(vertices[a], vertices[b], vertices[c]);
    double best = kFaceScoreFloor;
    for (std::size_t v = 0; v < views.size(); ++v) {
      const ImageView& view = views[v];
      if (!ok[v] || !view.vis[a] || !view.vis[b] || !view.vis[c]) continue;
      const Vec3 sum = Add(Add(view.to[a], view.to[b]), view.to[c]);
      const double score = Dot(normal, Vec3{sum[0] / 3, sum[1] / 3, sum[2] / 3}) * view.weight;
      if (score > best) {
        best = score;
        assignment[face_idx] = static_cast<std::int32_t>(v);
      }
    }
  }
  return bakeAssigned(vertices, faces, views, pictures, assignment, tile, tasks);
}

Model bakeAssigned(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                   std::span<const ViewPicture> view_colours, std::span<const std::int32_t> assignment_in,
                   std::int64_t tile, int tasks) {
  const std::size_t count = vertices.size();
  const std::size_t n = views.size();
  const auto none = static_cast<std::int32_t>(n);
  // A view that does not describe this mesh is never used; out-of-range
  // assignments mean no view.
  std::vector<std::uint8_t> ok(n);
  for (std::size_t v = 0; v < n; ++v) ok[v] = usable(views[v], view_colours[v], count);
  std::vector<std::int32_t> assignment(faces.size(), none);
  for (std::size_t face_idx = 0; face_idx < std::min(faces.size(), assignment_in.size()); ++face_idx) {
    const std::int32_t v = assignment_in[face_idx];
    if (v >= 0 && v < none && ok[static_cast<std::size_t>(v)]) assignment[face_idx] = v;
  }

  // 1–2. Weld, and level the views against each other.
  const WeldedMesh weld = weldMesh(vertices, faces);
  const std::size_t welded = weld.positions.size();
  const internal::LevelGains levelled = internal::levelGains(views, view_colours, assignment, weld, tasks);
  const std::vector<std::vector<Vec3>>& gains = levelled.gains;
  std::vector<LevelledPicture> pictures(n);
  for (std::size_t v = 0; v < n; ++v) {
    pictures[v].view = &views[v];
    pictures[v].colours = view_colours[v];
    pictures[v].rescaled = levelled.rescaled[v] != 0;
    if (pictures[v].rescaled) pictures[v].table = internal::linearTable(levelled.picture_gain[v]);
  }

  // 3. Welded visibility: seen when any of its input vertices is.
  std::vector<std::vector<std::uint8_t>> seen(n, std::vector<std::uint8_t>(welded, 0));
  for (std::size_t v = 0; v < n; ++v) {
    if (!ok[v]) continue;
    for (std::size_t i = 0; i < count; ++i) seen[v][static_cast<std::size_t>(weld.map[i])] |= views[v].vis[i];
  }

  // 4. Fallback colours from the best-facing view that sees each vertex.
  std::vector<Vec3> colours(welded, Vec3{0, 0, 0});
  std::vector<double> weights(welded, 0);
  for (std::size_t w = 0; w < welded; ++w) {
    const auto rep = static_cast<std::size_t>(weld.representative[w]);
    double best = -1;
    std::size_t chosen = n;
    for (std::size_t v = 0; v < n; ++v) {
      if (!seen[v][w]) continue;
      const double score = Dot(weld.normals[w], views[v].to[rep]) * views[v].weight;
      if (score > best) {
        best = score;
        chosen = v;
      }
    }
    if (chosen == n) continue;
    double weight = clamp01((best - 0.2) / 0.4);
    if (weight > 0.5) weight = 1;
    weights[w] = weight;
    const ImageView& view = views[chosen];
    const std::array<double, 3> c = pictures[chosen].colourAt(view.px[rep], view.py[rep]);
    for (int k = 0; k < 3; ++k) colours[w][k] = toSRGB(toLinear(c[k] / 255) * gains[chosen][w][k]);
  }

  // 5–6. Spread them to the vertices no view sees well; linear light, as
  // glTF vertex colours are.
  nearestFill(weld.faces, colours, weights);
  const std::vector<Vec3> spread = diffuse(weld.faces, colours, weights, kDiffuseRounds);
  std::vector<Vec3> final_colours(welded);
  for (std::size_t w = 0; w < welded; ++w) {
    for (int k = 0; k < 3; ++k) {
      final_colours[w][k] = toLinear(clamp01(colours[w][k] * weights[w] + (1 - weights[w]) * spread[w][k]));
    }
  }

  // 7–8. The atlas: the pictures in their tiles, a white strip at the right.
  // Tiles of at most 8160 keep the atlas within the 16384 pixels a picture
  // may have.
  std::int64_t a = std::clamp<std::int64_t>(tile, 1, 8160);
  if (n > 0) a = std::max<std::int64_t>(1, std::min(a, std::max(views[0].w, views[0].h)));
  const AtlasLayout tiles = layout(std::max<std::int64_t>(1, static_cast<std::int64_t>(n)), a);
  const std::int64_t atlas_w = tiles.width + kStrip, atlas_h = tiles.height;
  imgx::Image atlas = imgx::Image::New(static_cast<int>(atlas_w), static_cast<int>(atlas_h));
  std::fill(atlas.pix.begin(), atlas.pix.end(), std::uint8_t{255});
  // Each view writes only its own tile, so the views can be worked at once.
  internal::forEach(n, tasks, [&](std::size_t v) {
    const Tile& t = tiles.tiles[v];
    if (!ok[v] || t.w <= 0 || t.h <= 0) return;
    const ImageView& view = views[v];
    imgx::Image full = imgx::Image::New(static_cast<int>(view.w), static_cast<int>(view.h));
    if (full.Empty()) return;
    pictures[v].bytes(full);
    const imgx::Image scaled = imgx::Resize(std::move(full), static_cast<int>(t.w), static_cast<int>(t.h));
    for (int y = 0; y < scaled.height; ++y) {
      std::copy_n(scaled.Row(y), 4 * scaled.width, atlas.Row(static_cast<int>(t.y) + y) + 4 * t.x);
    }
  });

  // 9. One output vertex per (input vertex, face view), in order of first
  // use.
  Model model;
  model.faces.resize(faces.size());
  model.positions.reserve(count);
  model.normals.reserve(count);
  model.colors.reserve(count);
  model.uv.reserve(count);
  KeyTable keys(std::min<std::size_t>(3 * faces.size(), 2 * count + 16));
  const auto aw = static_cast<double>(atlas_w), ah = static_cast<double>(atlas_h);
  const UV strip = {static_cast<float>(static_cast<double>(tiles.width + kStrip / 2) / aw), 0.5f};
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const std::int32_t k = assignment[face_idx];
    for (int corner = 0; corner < 3; ++corner) {
      const auto v = static_cast<std::size_t>(faces[face_idx][corner]);
      bool added = false;
      const std::uint64_t key = static_cast<std::uint64_t>(v) * (n + 1) + static_cast<std::uint64_t>(k);
      const std::int32_t out = keys.find(key, static_cast<std::int32_t>(model.positions.size()), added);
      if (added) {
        const auto w = static_cast<std::size_t>(weld.map[v]);
        model.positions.push_back(vertices[v]);
        model.normals.push_back(weld.normals[w]);
        if (k < none) {
          const ImageView& view = views[static_cast<std::size_t>(k)];
          const Tile& t = tiles.tiles[static_cast<std::size_t>(k)];
          const double u = (static_cast<double>(t.x) + static_cast<double>(t.w) * (view.px[v] + 0.5) / static_cast<double>(view.w)) / aw;
          const double vv = (static_cast<double>(t.y) + static_cast<double>(t.h) * (view.py[v] + 0.5) / static_cast<double>(view.h)) / ah;
          model.uv.push_back({static_cast<float>(u), static_cast<float>(vv)});
          model.colors.push_back(gains[static_cast<std::size_t>(k)][w]);
        } else {
          model.uv.push_back(strip);
          model.colors.push_back(final_colours[w]);
        }
      }
      model.faces[face_idx][corner] = out;
    }
  }
  const std::string jpeg = imgx::EncodeJPEG(atlas, 90);
  model.texture.assign(jpeg.begin(), jpeg.end());
  return model;
}

}  // namespace internal

}  // namespace gw::mesh
