// Keeping the main connected parts of a mesh: union-find over the vertices
// joined by each face, face counts per part, and a threshold relative to the
// largest part so that litter goes and real pieces of the object stay.
#include <algorithm>
#include <cmath>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {

Mesh KeepMainParts(std::span<const Vec3> vertices, std::span<const Face> faces, double share) {
  if (faces.empty()) return {{vertices.begin(), vertices.end()}, {faces.begin(), faces.end()}};

  // Parts: vertices joined through the edges of each face.
  internal::unionFind parts(vertices.size());
  for (const Face& f : faces) {
    parts.unite(f[0], f[1]);
    parts.unite(f[1], f[2]);
  }

  // Face counts per part; a part is named by its root, itself a vertex
  // index, so a flat array serves as the map.
  std::vector<std::int32_t> face_root(faces.size());
  std::vector<std::uint32_t> count(vertices.size(), 0);
  std::uint32_t largest = 0;
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    const std::int32_t root = parts.find(faces[face_idx][0]);
    face_root[face_idx] = root;
    largest = std::max(largest, ++count[static_cast<std::size_t>(root)]);
  }

  // Threshold: a share of the largest part, never below 8 faces.
  const std::int64_t threshold = std::max<std::int64_t>(8, internal::toInt64(std::ceil(largest * share)));

  std::vector<Face> kept;
  kept.reserve(faces.size());
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    if (count[static_cast<std::size_t>(face_root[face_idx])] >= threshold) kept.push_back(faces[face_idx]);
  }
  return internal::compact(vertices, kept);
}

}  // namespace gw::mesh
