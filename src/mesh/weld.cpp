// Welding: vertices whose coordinates, relative to the mesh size, round to
// the same integer triple become one. Keys come from the coordinates
// themselves (not their offsets from the box), so the same point welds the
// same way wherever the rest of the mesh lies.
#include <algorithm>
#include <cmath>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace {

constexpr double kSteps = 200000;

using Key = std::array<std::int64_t, 3>;

// Nearest integer, halves away from zero, saturating.
std::int64_t roundKey(double v) { return internal::toInt64(std::round(v)); }

std::uint64_t hashKey(const Key& k) {
  return internal::mix64(static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4FULL ^ static_cast<std::uint64_t>(k[2]));
}

}  // namespace

Mesh Weld(std::span<const Vec3> vertices, std::span<const Face> faces) {
  const internal::Box box = internal::bounds(vertices);
  const double size =
      std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2], 1e-9});
  const auto keyOf = [size](const Vec3& v) -> Key {
    return {roundKey(v[0] / size * kSteps), roundKey(v[1] / size * kSteps), roundKey(v[2] / size * kSteps)};
  };

  // Key -> new vertex: open addressing over the new vertices' numbers, with
  // upper hash bits beside each. A new vertex keeps its position exactly, so
  // its key is recomputed from it on the rare tag match instead of stored.
  struct Slot {
    std::uint32_t id;
    std::uint32_t tag;
  };
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  const std::size_t table_size = internal::tableSize(vertices.size());
  const std::size_t mask = table_size - 1;
  std::vector<Slot> table(table_size, Slot{kEmpty, 0});
  std::vector<std::int32_t> remap(vertices.size());
  Mesh out;
  out.vertices.reserve(vertices.size());

  for (std::size_t vertex_idx = 0; vertex_idx < vertices.size(); ++vertex_idx) {
    const Vec3& v = vertices[vertex_idx];
    const Key key = keyOf(v);
    const std::uint64_t h = hashKey(key);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (std::size_t probe = 1;; ++probe) {
      Slot& s = table[slot];
      if (s.id == kEmpty) {
        s = {static_cast<std::uint32_t>(out.vertices.size()), tag};
        remap[vertex_idx] = static_cast<std::int32_t>(out.vertices.size());
        out.vertices.push_back(v);
        break;
      }
      if (s.tag == tag && keyOf(out.vertices[s.id]) == key) {
        remap[vertex_idx] = static_cast<std::int32_t>(s.id);
        break;
      }
      assert(probe <= mask && "weld table is full");
      slot = (slot + probe) & mask;
    }
  }

  out.faces.resize(faces.size());
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const Face& f = faces[face_idx];
    out.faces[face_idx] = {remap[static_cast<std::size_t>(f[0])], remap[static_cast<std::size_t>(f[1])],
                           remap[static_cast<std::size_t>(f[2])]};
  }
  internal::TriangleSet triangles;
  out.faces.resize(internal::cleanFacesInPlace(out.faces, triangles, faces.size()));
  return out;
}

}  // namespace gw::mesh
