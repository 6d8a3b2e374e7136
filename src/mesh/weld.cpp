// Welding: vertices whose coordinates, relative to the mesh size, round to
// the same integer triple become one. Keys come from the coordinates
// themselves (not their offsets from the box), so the same point welds the
// same way wherever the rest of the mesh lies.
//
// The pass is bound by one table lookup per vertex, a cache miss each, so
// everything around it is kept small: the three rounded keys are packed into
// one 64-bit word relative to the box's own keys, all keys are computed
// first so that each slot can be fetched well before it is needed, and the
// table's memory stays with the calling thread from one call to the next. A
// slot is empty unless it carries the current call's stamp, so a new call
// starts without clearing anything.
#include <algorithm>
#include <bit>
#include <cmath>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

constexpr double kSteps = 200000;

using Key = std::array<std::int64_t, 3>;

// Nearest integer, halves away from zero, saturating: what
// internal::toInt64(std::round(v)) gives, without a call into libm. Below
// 2^52 a double may have a fraction; v − trunc(v) is then exact, so comparing
// it with ±0.5 decides the rounding exactly. Above, v is already whole (or
// not finite, which toInt64 handles).
inline std::int64_t roundKey(double v) {
  if (std::fabs(v) < 4503599627370496.0) {
    const auto whole = static_cast<std::int64_t>(v);
    const double frac = v - static_cast<double>(whole);
    return whole + static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
  }
  return internal::toInt64(v);
}

// The packed form: each axis's key minus the box's smallest key on that
// axis, 21 bits each. Division and multiplication by positive numbers and
// rounding never reverse an order, so the keys of a mesh lie between the
// keys of its box corners; a mesh whose box spans more than 2^21 keys on an
// axis (only possible when the size is far below the coordinates' own
// magnitude) takes the general path below.
constexpr int kAxisBits = 21;
constexpr std::uint64_t kAxisSpan = std::uint64_t{1} << kAxisBits;
// Odd, so multiplying by it maps distinct keys to distinct words: the word
// stands for the key in the table, and its top bits choose the slot.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
// How many vertices ahead a table slot is fetched. Lookups are cache misses
// independent of one another, so asking for the slot early keeps many of
// them in flight instead of one.
constexpr std::size_t kPrefetchDistance = 16;

struct Slot {
  std::uint64_t word;  // the key times kGolden
  std::uint32_t id;
  std::uint32_t stamp;
};

// Per-thread scratch kept between calls: the lookup table, each vertex's
// hashed key, the new numbers, and the face clean-up's own arrays. A mesh of
// the reader's largest size keeps about 250 MB here, a typical one of half a
// million vertices about 30 MB. Freed when the thread ends.
struct Scratch {
  std::vector<Slot> table;
  std::uint32_t stamp = 0;
  std::vector<std::uint64_t> words;
  std::vector<std::int32_t> remap;
  internal::FaceCleaner cleaner;

  // A table of at least `size` slots in which every slot reads as empty, and
  // the stamp that marks this call's slots.
  std::uint32_t begin(std::size_t size) {
    if (table.size() < size) {
      table.assign(size, Slot{0, 0, 0});
      stamp = 0;
    }
    if (++stamp == 0) {
      std::fill(table.begin(), table.end(), Slot{0, 0, 0});
      stamp = 1;
    }
    return stamp;
  }
};

thread_local Scratch scratch;

// New vertex numbers for the general case: keys of any magnitude, compared
// whole. Only reached by meshes the packed form cannot hold.
void remapGeneral(std::span<const Vec3> vertices, double size, std::vector<Vec3>& out, std::int32_t* remap) {
  const auto keyOf = [size](const Vec3& v) -> Key {
    return {roundKey(v[0] / size * kSteps), roundKey(v[1] / size * kSteps), roundKey(v[2] / size * kSteps)};
  };
  const std::size_t table_size = internal::tableSize(vertices.size());
  const std::size_t mask = table_size - 1;
  std::vector<std::uint32_t> table(table_size, UINT32_MAX);
  std::vector<Key> keys;
  keys.reserve(vertices.size());
  for (std::size_t vertex_idx = 0; vertex_idx < vertices.size(); ++vertex_idx) {
    const Vec3& v = vertices[vertex_idx];
    const Key key = keyOf(v);
    const std::uint64_t h =
        internal::mix64(static_cast<std::uint64_t>(key[0]) * 0x9E3779B97F4A7C15ULL ^
                        static_cast<std::uint64_t>(key[1]) * 0xC2B2AE3D27D4EB4FULL ^ static_cast<std::uint64_t>(key[2]));
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (std::size_t probe = 1;; ++probe) {
      std::uint32_t& s = table[slot];
      if (s == UINT32_MAX) {
        s = static_cast<std::uint32_t>(out.size());
        remap[vertex_idx] = static_cast<std::int32_t>(out.size());
        out.push_back(v);
        keys.push_back(key);
        break;
      }
      if (keys[s] == key) {
        remap[vertex_idx] = static_cast<std::int32_t>(s);
        break;
      }
      assert(probe <= mask && "weld table is full");
      slot = (slot + probe) & mask;
    }
  }
}

// New vertex numbers through packed keys. Returns false, the caller then
// starting over, when a key falls outside the box's key range (coordinates
// that are not finite).
bool remapPacked(std::span<const Vec3> vertices, double size, const Key& low, std::vector<Vec3>& out,
                 std::int32_t* remap) {
  const std::size_t n = vertices.size();
  // Every key first, in one sequential sweep: the lookups below then only
  // read them, and can fetch their slots ahead.
  if (scratch.words.size() < n) scratch.words.resize(n);
  std::uint64_t* const words = scratch.words.data();
  std::uint64_t outside = 0;
  for (std::size_t vertex_idx = 0; vertex_idx < n; ++vertex_idx) {
    const Vec3& v = vertices[vertex_idx];
    const auto x = static_cast<std::uint64_t>(roundKey(v[0] / size * kSteps) - low[0]);
    const auto y = static_cast<std::uint64_t>(roundKey(v[1] / size * kSteps) - low[1]);
    const auto z = static_cast<std::uint64_t>(roundKey(v[2] / size * kSteps) - low[2]);
    outside |= x | y | z;
    words[vertex_idx] = ((x << (2 * kAxisBits)) | (y << kAxisBits) | z) * kGolden;
  }
  if (outside >= kAxisSpan) return false;

  const std::size_t table_size = internal::tableSize(n);
  const std::size_t mask = table_size - 1;
  const std::uint32_t stamp = scratch.begin(table_size);
  Slot* const table = scratch.table.data();
  const int shift = 64 - std::countr_zero(table_size);
  std::uint32_t count = 0;
  for (std::size_t vertex_idx = 0; vertex_idx < n; ++vertex_idx) {
    if (vertex_idx + kPrefetchDistance < n) {
      __builtin_prefetch(&table[words[vertex_idx + kPrefetchDistance] >> shift], 1);
    }
    const std::uint64_t word = words[vertex_idx];
    std::size_t slot = static_cast<std::size_t>(word >> shift);
    for (std::size_t probe = 1;; ++probe) {
      Slot& s = table[slot];
      if (s.stamp != stamp) {
        s = {word, count, stamp};
        out.push_back(vertices[vertex_idx]);
        remap[vertex_idx] = static_cast<std::int32_t>(count++);
        break;
      }
      if (s.word == word) {
        remap[vertex_idx] = static_cast<std::int32_t>(s.id);
        break;
      }
      assert(probe <= mask && "weld table is full");
      slot = (slot + probe) & mask;
    }
  }
  return true;
}

}  // namespace

Mesh Weld(std::span<const Vec3> vertices, std::span<const Face> faces) {
  const internal::Box box = internal::bounds(vertices);
  const double size =
      std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2], 1e-9});

  Mesh out;
  // Room for the worst case, no two vertices welding; only what is used is
  // ever touched.
  out.vertices.reserve(vertices.size());
  if (scratch.remap.size() < vertices.size()) scratch.remap.resize(vertices.size());
  std::int32_t* const remap = scratch.remap.data();
  bool packed = !vertices.empty();
  Key low{};
  for (int a = 0; a < 3 && packed; ++a) {
    low[a] = roundKey(box.min[a] / size * kSteps);
    const std::int64_t high = roundKey(box.max[a] / size * kSteps);
    packed = high >= low[a] && static_cast<std::uint64_t>(high - low[a]) < kAxisSpan;
  }
  if (packed) packed = remapPacked(vertices, size, low, out.vertices, remap);
  if (!packed) {
    out.vertices.clear();
    remapGeneral(vertices, size, out.vertices, remap);
  }

  out.faces.resize(faces.size());
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const Face& f = faces[face_idx];
    out.faces[face_idx] = {remap[static_cast<std::size_t>(f[0])], remap[static_cast<std::size_t>(f[1])],
                           remap[static_cast<std::size_t>(f[2])]};
  }
  out.faces.resize(scratch.cleaner.inPlace(out.faces, out.vertices.size()));
  return out;
}

}  // namespace gw::mesh
