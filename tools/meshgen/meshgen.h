// The benchmark mesh: what an image-to-3D model hands back, at the size of a
// large result. A noisy latitude-longitude sphere (919,680 faces) standing on
// a thin ground slab (58,560 faces), with 272 small floating fragments of 80
// faces each: 1,000,000 faces in all. Deterministic: the same model on every
// run and machine. Also a figurine of any size for the painting work, the
// raw shape an image-to-3D model hands back for finishing, and the textured
// mesh a 3D engine returns.
#pragma once

#include <cstdint>

#include "mesh/mesh.h"

namespace gw::meshgen {

//! The benchmark model, with vertex normals and colours filled in.
mesh::Model BenchmarkModel();

//! A figurine, as a user would hand one in for repainting: a character on a
//! round pedestal (body, head, nose, arms, legs, backpack, pointed hat), each
//! part a closed surface overlapping its neighbours, about `faces` faces in
//! all (at least a few hundred), standing on Y = 0 and about 2 units tall.
//! Normals and colours are filled in. Deterministic.
mesh::Model FigurineModel(std::int64_t faces);

//! A raw generated shape with the litter the finishing removes: the
//! figurine standing on a thin ground slab four units wide, a thin skirt
//! spreading around its foot, small floating fragments, repeated triangles
//! (some with their corners rotated) and degenerate ones scattered through
//! the face list; the whole turned by `turn` (about the vertical axis, so it
//! still stands). Exactly `faces` faces for any budget from 4,000 up. Normals
//! are filled in, colours are black as the shape road writes them.
//! Deterministic.
mesh::Model RawShapeModel(std::int64_t faces, const mesh::Mat3& turn);

//! A textured mesh as a 3D engine returns it: the figurine of about `faces`
//! faces turned by `turn`, its surface cut into a front and a back chart
//! (vertices on the cut doubled, so positions repeat with other UVs), a
//! side × side base-colour JPEG of smooth colour bands, and, when asked, a
//! side × side metallic-roughness JPEG. Deterministic.
mesh::Model TexturedModel(std::int64_t faces, int side, bool metallic_roughness, const mesh::Mat3& turn);

}  // namespace gw::meshgen
