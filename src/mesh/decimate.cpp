// Decimation by uniform vertex clustering on a shrinking grid (Rossignac and
// Borrel, "Multi-resolution 3D approximations for rendering complex scenes",
// 1993), with the data layout of meshoptimizer's simplifySloppy: grid cells
// packed into one integer key, an open-addressing table from key to cluster,
// and triangles rewritten and filtered in one sweep.
//
// Each pass starts again from the input, so the result of a pass never
// depends on the passes before it. Only the cluster numbers are needed to
// count the surviving faces; cluster means are computed once, for the pass
// that is kept.
#include <algorithm>
#include <array>
#include <cmath>

#include "core/cpu.h"
#if defined(GW_HAVE_AVX2_KERNELS)
#include <immintrin.h>
#endif

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

constexpr int kStartCells = 256;
constexpr int kMinCells = 16;

// Open-addressing map from a cell key to its cluster number. Keys are below
// 256³, so a slot is two 32-bit words; the table grows by doubling when half
// full, which keeps it near the number of clusters (far below the vertex
// count) and in cache.
class CellTable {
 public:
  void reset(std::size_t expected) {
    const std::size_t size = internal::tableSize(expected);
    slots_.assign(size, Slot{0, kEmpty});
    mask_ = size - 1;
    count_ = 0;
  }
  // The cluster of `key`, opening cluster number `count()` when it is new.
  std::uint32_t findOrInsert(std::uint32_t key) {
    Slot* s = find(key);
    if (s->id == kEmpty) {
      if ((count_ + 1) * 2 > slots_.size()) {
        grow();
        s = find(key);
      }
      *s = {key, static_cast<std::uint32_t>(count_++)};
    }
    return s->id;
  }
  std::size_t count() const { return count_; }
  //! Asks for the cache line where `key` would be looked up first.
  void prefetch(std::uint32_t key) const {
    __builtin_prefetch(&slots_[static_cast<std::size_t>(internal::mix64(key)) & mask_]);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint32_t key;
    std::uint32_t id;
  };
  Slot* find(std::uint32_t key) {
    std::size_t slot = static_cast<std::size_t>(internal::mix64(key)) & mask_;
    for (std::size_t probe = 1;; ++probe) {
      Slot& s = slots_[slot];
      if (s.id == kEmpty || s.key == key) return &s;
      assert(probe <= mask_ && "cell table is full");
      slot = (slot + probe) & mask_;
    }
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{0, kEmpty});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id != kEmpty) *find(s.key) = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// The cell coordinate of one axis from the vertex's place in the box,
// u = (v − min) / size: floor(u × scale). For finite input u × scale lies in
// [0, cells) ((v − min) never exceeds the size, and the scale is below
// cells), where floor is a plain truncation; the guards only keep
// non-finite input inside the key range. u is the same on every grid, so it
// is computed once per call: the division then costs one pass, not one per
// grid, and the product is the very one a pass would compute from v.
std::uint32_t cellOf(double u, double scale, double cells) {
  const double x = u * scale;
  if (!(x >= 0)) return 0;
  if (!(x < cells)) return static_cast<std::uint32_t>(cells) - 1;
  return static_cast<std::uint32_t>(x);
}

// Scratch kept by each thread between calls, so that the passes of one call
// and the calls after it reuse the same memory instead of faulting in fresh
// pages: per-vertex cell keys and clusters, the rewritten faces, the cell
// table and the face clean-up's arrays. About 40 MB for a mesh of a million
// faces; freed when the thread ends.
struct Scratch {
  std::vector<double> unit;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> cluster;
  std::vector<Face> rewritten;
  std::vector<std::uint8_t> seen;
  CellTable table;
  internal::FaceCleaner cleaner;
};

thread_local Scratch scratch;

// How many vertices ahead a cell's table slot is fetched: lookups that miss
// the recent-cell cache are cache misses independent of one another.
constexpr std::size_t kPrefetchDistance = 16;

#if defined(GW_HAVE_AVX2_KERNELS)
// The keys of the vertices in the box, four at a time: the same products,
// truncations and key arithmetic as the plain loop. Returns how many are done.
GW_TARGET_AVX2 std::size_t cellKeysAvx2(const double* ux, const double* uy, const double* uz, std::size_t n,
                                        double scale, std::uint32_t d, std::uint32_t* keys) {
  const __m256d s = _mm256_set1_pd(scale);
  const __m128i dd = _mm_set1_epi32(static_cast<int>(d));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i cx = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_loadu_pd(ux + i), s));
    const __m128i cy = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_loadu_pd(uy + i), s));
    const __m128i cz = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_loadu_pd(uz + i), s));
    const __m128i key = _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(cx, dd), cy), dd), cz);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + i), key);
  }
  return i;
}
#endif

// Assigns every vertex its cluster on a grid of `cells` cells across the
// size; clusters are numbered in order of opening. Returns their number.
std::uint32_t assignClusters(const double* unit, std::size_t n, bool in_box, int cells, std::size_t expected,
                             CellTable& table, std::uint32_t* keys, std::uint32_t* cluster) {
  const auto d = static_cast<std::uint32_t>(cells);
  const double scale = cells - 0.000001;
  const auto limit = static_cast<double>(cells);
  const double* ux = unit;
  const double* uy = unit + n;
  const double* uz = unit + 2 * n;
  // Every key first, in one sequential sweep, so that the lookups below can
  // fetch their slots ahead. When every u is within [0, 1], u × scale is
  // within [0, cells) and the guards of cellOf never apply.
  if (in_box) {
    std::size_t vertex_idx = 0;
#if defined(GW_HAVE_AVX2_KERNELS)
    if (cpu::UseAvx2()) vertex_idx = cellKeysAvx2(ux, uy, uz, n, scale, d, keys);
#endif
    for (; vertex_idx < n; ++vertex_idx) {
      const auto cx = static_cast<std::uint32_t>(static_cast<std::int32_t>(ux[vertex_idx] * scale));
      const auto cy = static_cast<std::uint32_t>(static_cast<std::int32_t>(uy[vertex_idx] * scale));
      const auto cz = static_cast<std::uint32_t>(static_cast<std::int32_t>(uz[vertex_idx] * scale));
      keys[vertex_idx] = (cx * d + cy) * d + cz;
    }
  } else {
    for (std::size_t vertex_idx = 0; vertex_idx < n; ++vertex_idx) {
      const std::uint32_t cx = cellOf(ux[vertex_idx], scale, limit);
      const std::uint32_t cy = cellOf(uy[vertex_idx], scale, limit);
      const std::uint32_t cz = cellOf(uz[vertex_idx], scale, limit);
      keys[vertex_idx] = (cx * d + cy) * d + cz;
    }
  }
  table.reset(expected);
  // Vertices come in surface order, so a cell is mostly met again within a
  // few rows of vertices: a small direct-mapped cache of recent cells, kept
  // in L1, answers most lookups before the main table (a cache miss each).
  constexpr std::size_t kRecent = 4096;
  struct Recent {
    std::uint32_t key;
    std::uint32_t id;
  };
  std::array<Recent, kRecent> recent;
  recent.fill({UINT32_MAX, 0});  // no key reaches 2^32 - 1: keys stay below 256³
  const auto recentOf = [&recent](std::uint32_t key) -> Recent& { return recent[(key * 0x9E3779B1u) >> 20]; };
  for (std::size_t vertex_idx = 0; vertex_idx < n; ++vertex_idx) {
    if (vertex_idx + kPrefetchDistance < n) {
      const std::uint32_t ahead = keys[vertex_idx + kPrefetchDistance];
      if (recentOf(ahead).key != ahead) table.prefetch(ahead);
    }
    const std::uint32_t key = keys[vertex_idx];
    Recent& r = recentOf(key);
    if (r.key != key) r = {key, table.findOrInsert(key)};
    cluster[vertex_idx] = r.id;
  }
  return static_cast<std::uint32_t>(table.count());
}

// Rewrites faces[from..] with their vertices' clusters into out[kept..],
// keeping those whose three clusters differ, in order; returns the number
// kept. Each face is written always and kept by advancing: no branch to
// mispredict.
std::size_t rewriteFaces(std::span<const Face> faces, const std::uint32_t* cluster, Face* out, std::size_t from,
                         std::size_t kept) {
  for (std::size_t face_idx = from; face_idx < faces.size(); ++face_idx) {
    const Face& f = faces[face_idx];
    const auto a = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f[0])]);
    const auto b = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f[1])]);
    const auto c = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f[2])]);
    out[kept] = {a, b, c};
    kept += static_cast<std::size_t>((a != b) & (b != c) & (a != c));
  }
  return kept;
}

#if defined(GW_HAVE_AVX2_KERNELS)
// rewriteFaces eight faces at a time: their corners split into three
// vectors, the clusters gathered and compared for all eight at once.
GW_TARGET_AVX2 std::size_t rewriteFacesAvx2(std::span<const Face> faces, const std::uint32_t* cluster, Face* out) {
  static_assert(sizeof(Face) == 12);
  const auto* corners = reinterpret_cast<const std::int32_t*>(faces.data());
  const auto* table = reinterpret_cast<const int*>(cluster);
  // Of 24 corners in a row, the first corners sit in v0 at 0 3 6, v1 at 1 4 7
  // and v2 at 2 5, and so on: two blends gather each kind of corner, a
  // permutation puts face j in lane j.
  const __m256i to_a = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i to_b = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i to_c = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  std::int32_t ca[8], cb[8], cc[8];
  std::size_t kept = 0;
  std::size_t face_idx = 0;
  for (; face_idx + 8 <= faces.size(); face_idx += 8, corners += 24) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corners));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corners + 8));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corners + 16));
    const __m256i a =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(v0, v1, 0b10010010), v2, 0b00100100), to_a);
    const __m256i b =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(v0, v1, 0b00100100), v2, 0b01001001), to_b);
    const __m256i c =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(v0, v1, 0b01001001), v2, 0b10010010), to_c);
    const __m256i ga = _mm256_i32gather_epi32(table, a, 4);
    const __m256i gb = _mm256_i32gather_epi32(table, b, 4);
    const __m256i gc = _mm256_i32gather_epi32(table, c, 4);
    const __m256i same = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(ga, gb), _mm256_cmpeq_epi32(gb, gc)),
                                         _mm256_cmpeq_epi32(ga, gc));
    const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same))) & 0xFFu;
    if (keep == 0) continue;  // most faces collapse on a coarse grid
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ca), ga);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb), gb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cc), gc);
    for (int j = 0; j < 8; ++j) {
      out[kept] = {ca[j], cb[j], cc[j]};
      kept += keep >> j & 1u;
    }
  }
  return rewriteFaces(faces, cluster, out, face_idx, kept);
}
#endif

}  // namespace

Mesh Decimate(std::span<const Vec3> vertices, std::span<const Face> faces, std::int64_t target) {
  if (target >= static_cast<std::int64_t>(faces.size())) {
    return {{vertices.begin(), vertices.end()}, {faces.begin(), faces.end()}};
  }
  const internal::Box box = internal::bounds(vertices);
  double size = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
  if (!(size > 0)) size = 1;

  // Scratch for all passes, grown only when this mesh needs more than an
  // earlier one; a pass only touches as many rewritten faces as it keeps.
  Scratch& sc = scratch;
  if (sc.keys.size() < vertices.size()) {
    sc.unit.resize(3 * vertices.size());
    sc.keys.resize(vertices.size());
    sc.cluster.resize(vertices.size());
  }
  // Each axis's u in an array of its own, so that the grids' sweeps run
  // through them with whole vector registers.
  const std::size_t n = vertices.size();
  double* const unit = sc.unit.data();
  bool in_box = true;
  for (std::size_t vertex_idx = 0; vertex_idx < n; ++vertex_idx) {
    for (std::size_t a = 0; a < 3; ++a) {
      const double u = (vertices[vertex_idx][a] - box.min[a]) / size;
      in_box &= u >= 0 && u <= 1;  // false for NaN too
      unit[a * n + vertex_idx] = u;
    }
  }
  if (sc.rewritten.size() < faces.size()) sc.rewritten.resize(faces.size());
  std::uint32_t* const cluster = sc.cluster.data();
  Face* const rewritten = sc.rewritten.data();
  std::size_t kept = 0;
  std::uint32_t cluster_count = 0;

  // Table sizes start from the previous pass's counts: passes only coarsen.
  std::size_t expected_clusters = std::max<std::size_t>(vertices.size() / 4, 1);
  for (int cells = kStartCells; cells >= kMinCells; cells = static_cast<int>(cells * 0.8)) {
    // Cluster the input's vertices on this grid.
    cluster_count =
        assignClusters(unit, n, in_box, cells, expected_clusters, sc.table, sc.keys.data(), cluster);
    expected_clusters = cluster_count;
    const bool last = static_cast<int>(cells * 0.8) < kMinCells;
    // Rewrite the faces with cluster numbers, dropping collapsed ones early.
#if defined(GW_HAVE_AVX2_KERNELS)
    kept = cpu::UseAvx2() ? rewriteFacesAvx2(faces, cluster, rewritten) : rewriteFaces(faces, cluster, rewritten, 0, 0);
#else
    kept = rewriteFaces(faces, cluster, rewritten, 0, 0);
#endif
    // Drop repeated triangles; stop once within the budget. A pass that
    // cannot get there is given up as soon as that is certain; the last
    // grid's result is kept whatever its count.
    const std::size_t limit = last ? SIZE_MAX : static_cast<std::size_t>(std::max<std::int64_t>(target, 0));
    const std::size_t count = sc.cleaner.countUpTo(std::span<const Face>(rewritten, kept), cluster_count, limit);
    if (last || static_cast<std::int64_t>(count) <= target) {
      kept = sc.cleaner.compactMarked(std::span<Face>(rewritten, kept));
      break;
    }
  }

  // Cluster positions: the mean of their vertices, summed in vertex order.
  std::vector<Vec3> sums(cluster_count, Vec3{0, 0, 0});
  std::vector<std::uint32_t> counts(cluster_count, 0);
  for (std::size_t vertex_idx = 0; vertex_idx < vertices.size(); ++vertex_idx) {
    const std::uint32_t c = cluster[vertex_idx];
    sums[c] = Add(sums[c], vertices[vertex_idx]);
    ++counts[c];
  }
  for (std::size_t c = 0; c < sums.size(); ++c) {
    const auto n = static_cast<double>(counts[c]);
    sums[c] = {sums[c][0] / n, sums[c][1] / n, sums[c][2] / n};
  }
  return internal::compact(sums, std::span<const Face>(rewritten, kept));
}

}  // namespace gw::mesh
