// The textured mesh that a 3D engine returns: its largest textured triangle
// primitive read straight out of the GLB, and the finishing that keeps the
// engine's texture and UV layout while turning, cleaning and boxing the mesh.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "imgx/imgx.h"
#include "mesh/finish.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! One textured primitive. The images are views into the GLB it was read
//! from, which must outlive it.
struct Textured {
  std::vector<Vec3> positions;
  std::vector<UV> uv;  //!< one per position
  std::vector<Face> faces;
  std::span<const std::uint8_t> texture;     //!< base colour, encoded as stored
  std::span<const std::uint8_t> mr_texture;  //!< metallic-roughness as stored, or empty
};

//! The textured triangle primitive with the most triangles (the earlier on
//! ties). Fails with the GLB reader's messages, or "le GLB ne contient aucun
//! maillage texturé".
Result<Textured> ReadTextured(std::span<const std::uint8_t> glb);

//! The same mesh without the vertices no face uses, renumbered in order of
//! first use.
Textured compact(const Textured& mesh);

//! The image unchanged when it fits in n × n, else resized so that its
//! longer side is n.
imgx::Image fitSquare(const imgx::Image& image, std::int64_t n);

//! Turned like the reference mask, plates and skirt stripped, boxed, smooth
//! normals, textures re-encoded within 2048 (base colour) and 1024
//! (metallic-roughness) pixels. Fails with ReadTextured's messages, "maillage
//! vide" or "texture illisible".
Result<Finished> FinishTextured(std::span<const std::uint8_t> glb, std::string_view name, const Reference& reference);

}  // namespace gw::mesh
