// The benchmark mesh: what an image-to-3D model hands back, at the size of a
// large result. A noisy latitude-longitude sphere (919,680 faces) standing on
// a thin ground slab (58,560 faces), with 272 small floating fragments of 80
// faces each: 1,000,000 faces in all. Deterministic: the same model on every
// run and machine. Also a figurine of any size for the painting work.
#pragma once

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

}  // namespace gw::meshgen
