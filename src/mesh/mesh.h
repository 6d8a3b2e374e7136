// Triangle meshes: the shared vocabulary, the binary glTF (GLB) codec, and
// the clean-up, decimation and normal tools that turn the raw output of an
// image-to-3D model into a result file.
//
// Everything here is pure: functions read their arguments and return new
// values, touch no file and keep no state, so any number of threads may call
// them at once. Geometry is stored as flat arrays (positions as 64-bit
// triples, triangles as 32-bit index triples); every kernel is linear in
// vertices plus faces and allocates its scratch once, up front.
//
// The code is built with -ffp-contract=off: results decide which faces
// survive and which cluster a vertex joins, so sums and products are
// evaluated exactly in the order written, never fused.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace gw::mesh {

//! A point or direction (x, y, z); Y is up.
using Vec3 = std::array<double, 3>;
//! A triangle: three indices into a vertex list, in winding order.
using Face = std::array<std::int32_t, 3>;
//! A 3 × 3 matrix, row-major: m[row][column].
using Mat3 = std::array<std::array<double, 3>, 3>;
//! A texture coordinate (u, v), stored as written to the file.
using UV = std::array<float, 2>;

inline Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 Scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
//! Right-handed vector product a × b.
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Len(const Vec3& a) { return std::sqrt(Dot(a, a)); }
//! The matrix times the column vector v.
inline Vec3 Apply(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

//! A finished mesh, ready for WriteGLB. The caller fills `normals` and
//! `colors` with exactly one entry per position.
struct Model {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;
  std::vector<Face> faces;               //!< indices into positions
  std::vector<Vec3> colors;              //!< red, green, blue in 0..1
  std::vector<UV> uv;                    //!< one per position, or empty
  std::vector<std::uint8_t> texture;     //!< base-colour JPEG, or empty
  std::vector<std::uint8_t> mr_texture;  //!< metallic-roughness JPEG, or empty
  std::string name;                      //!< mesh and node name; "objet" when empty
};

//! What comes with a finished mesh.
struct MeshInfo {
  std::int64_t vertices = 0;     //!< vertex count of the written mesh
  std::int64_t faces = 0;        //!< face count of the written mesh
  double fit_score = 0;          //!< silhouette match with the reference picture, 3 decimals
  double yaw = 0;                //!< fitted camera, degrees (0 when none)
  double pitch = 0;              //!< fitted camera, degrees (0 when none)
  double view_fit = 0;           //!< fit score of that camera, 3 decimals (0 when none)
  std::int64_t views = 0;        //!< pictures baked into the colours
  double distance = 0;           //!< fitted camera's eye distance (0 when none)
  std::array<double, 3> size{};  //!< bounding-box extents x, y, z, 3 decimals
};

//! A plain indexed mesh: every face index is within `vertices`.
struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<Face> faces;
};

// ---- GLB codec ----

//! The triangle geometry of every triangle primitive of every mesh in the
//! GLB, merged into one vertex list and one face list (the second primitive's
//! faces refer past the first one's vertices). Normals, colours, materials
//! and node transforms are ignored; vertices are neither welded nor dropped.
//! Errors (kind Other, message exactly as the owner sees it):
//! "fichier GLB invalide", "GLB tronqué", "JSON du GLB illisible : …",
//! "pas de JSON dans le GLB", "positions : …", "indices : …",
//! "indice hors du maillage", "maillage trop grand" (over 4,000,000 vertices
//! or faces), "le GLB ne contient aucun maillage". Positions that are not
//! finite numbers are refused with "positions : données hors du GLB".
//! Never reads outside `data`.
Result<Mesh> ReadGLB(std::span<const std::uint8_t> data);

//! The complete GLB file of the model. Textured (TEXCOORD_0 and a base-colour
//! image) when `uv` has one entry per position and `texture` is not empty;
//! the metallic-roughness image is added when `mr_texture` is not empty too.
std::vector<std::uint8_t> WriteGLB(const Model& model);

// ---- Clean-up and decimation ----

//! The faces without degenerate triangles (two equal indices) and without
//! repeats of a triangle already kept (same three indices in any order). The
//! first occurrence wins and keeps its own winding; order is kept.
std::vector<Face> CleanFaces(std::span<const Face> faces);

//! The connected parts (through shared vertices) holding at least
//! max(8, ceil(largest part's faces × share)) faces, with the vertex list
//! compacted in order of first use. Without faces the input comes back.
Mesh KeepMainParts(std::span<const Vec3> vertices, std::span<const Face> faces, double share);

//! The faces left after cutting away flat slabs at either end of each axis
//! where they overhang the rest of the object; the vertex list is unchanged.
std::vector<Face> StripPlates(std::span<const Vec3> vertices, std::span<const Face> faces);

//! The faces left after removing the flat skirt at the foot of the object
//! (lowest 3 % of the height) that lies outside the footprint of the band
//! just above it. Holes enclosed by that footprint are kept.
std::vector<Face> StripSkirt(std::span<const Vec3> vertices, std::span<const Face> faces);

//! Vertex clustering on a shrinking grid (256 cells down to 16 across the
//! largest extent, each pass on the input) until at most `target` faces are
//! left; the 16-cell result when no pass gets there. Vertices are cluster
//! means, compacted in order of first use. A target at or above the face
//! count returns the input.
Mesh Decimate(std::span<const Vec3> vertices, std::span<const Face> faces, std::int64_t target);

//! One unit normal per vertex: the sum of the (area-weighted) normals of the
//! faces using it, normalised; (0, 0, 0) for a vertex no face uses.
std::vector<Vec3> VertexNormals(std::span<const Vec3> vertices, std::span<const Face> faces);

//! Merges vertices whose coordinates, divided by the mesh size and scaled by
//! 200,000, round to the same integers; the first such vertex is kept as it
//! is. Every key gives one vertex, used or not; faces are then cleaned.
Mesh Weld(std::span<const Vec3> vertices, std::span<const Face> faces);

}  // namespace gw::mesh
