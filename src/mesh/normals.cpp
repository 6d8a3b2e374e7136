// Area-weighted vertex normals: the unnormalised cross product of a face's
// edges has the length of twice its area, so summing it weighs large faces
// more, which keeps normals steady across finely and coarsely split regions.
#include "mesh/mesh.h"

namespace gw::mesh {

std::vector<Vec3> VertexNormals(std::span<const Vec3> vertices, std::span<const Face> faces) {
  std::vector<Vec3> normals(vertices.size(), Vec3{0, 0, 0});
  for (const Face& f : faces) {
    const auto a = static_cast<std::size_t>(f[0]);
    const auto b = static_cast<std::size_t>(f[1]);
    const auto c = static_cast<std::size_t>(f[2]);
    const Vec3 n = Cross(Sub(vertices[b], vertices[a]), Sub(vertices[c], vertices[a]));
    normals[a] = Add(normals[a], n);
    normals[b] = Add(normals[b], n);
    normals[c] = Add(normals[c], n);
  }
  for (Vec3& n : normals) {
    const double len = Len(n);
    if (len > 1e-12) n = {n[0] / len, n[1] / len, n[2] / len};
  }
  return normals;
}

}  // namespace gw::mesh
