// The benchmark mesh: what an image-to-3D model hands back, at the size of a
// large result. A noisy latitude-longitude sphere (919,680 faces) standing on
// a thin ground slab (58,560 faces), with 272 small floating fragments of 80
// faces each: 1,000,000 faces in all. Deterministic: the same model on every
// run and machine.
#pragma once

#include "mesh/mesh.h"

namespace gw::meshgen {

//! The benchmark model, with vertex normals and colours filled in.
mesh::Model BenchmarkModel();

}  // namespace gw::meshgen
