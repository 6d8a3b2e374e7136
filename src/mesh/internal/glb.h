// The lower-level pieces of the GLB reader, shared with the textured-mesh
// reader: the subset of the glTF document we read, the container split and
// checked accessor access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/mesh.h"

namespace gw::mesh::internal {

struct GltfPrimitive {
  std::map<std::string, std::int64_t> attributes;  //!< attribute name -> accessor index
  std::optional<std::int64_t> indices;
  std::optional<std::int64_t> mode;
  std::optional<std::int64_t> material;
};

struct GltfMesh {
  std::vector<GltfPrimitive> primitives;
};

struct GltfTextureRef {
  std::int64_t index = 0;
};

struct GltfPbr {
  std::optional<GltfTextureRef> base_color_texture;
  std::optional<GltfTextureRef> metallic_roughness_texture;
};

struct GltfMaterial {
  GltfPbr pbr;
};

struct GltfTexture {
  std::optional<std::int64_t> source;
};

struct GltfImage {
  std::optional<std::int64_t> buffer_view;
};

struct GltfAccessor {
  std::optional<std::int64_t> buffer_view;
  std::int64_t byte_offset = 0;
  std::int64_t component_type = 0;
  std::int64_t count = 0;
  std::string type;
};

struct GltfBufferView {
  std::int64_t byte_offset = 0;
  std::int64_t byte_length = 0;
  std::int64_t byte_stride = 0;
};

//! The part of a glTF JSON document that is read; unknown keys are ignored
//! and keys match without regard to letter case.
struct gltfDoc {
  std::vector<GltfMesh> meshes;
  std::vector<GltfMaterial> materials;
  std::vector<GltfTexture> textures;
  std::vector<GltfImage> images;
  std::vector<GltfAccessor> accessors;
  std::vector<GltfBufferView> buffer_views;
};

//! Splits a GLB into its decoded JSON document and its binary chunk. The
//! returned span points into `data` (no copy); it is empty when the file has
//! no BIN chunk.
Result<std::span<const std::uint8_t>> parseGLB(std::span<const std::uint8_t> data, gltfDoc& doc);

//! A checked view of one accessor's elements inside the binary chunk: every
//! byte of element i, component j lies at
//! data + stride × i + component_size × j, within the chunk.
struct AccessorView {
  const std::uint8_t* data = nullptr;
  std::int64_t stride = 0;
  std::int64_t count = 0;
  std::int64_t component_type = 0;
  int component_size = 0;
  int components = 0;
};

//! Resolves and checks one accessor ("accesseur inconnu", "accesseur non pris
//! en charge", "données hors du GLB").
Result<AccessorView> accessorView(std::span<const std::uint8_t> bin, std::int64_t index, const gltfDoc& doc);

//! Component j of element i as a 64-bit float, without normalisation.
double accessorValue(const AccessorView& view, std::int64_t element, int component);

struct AccessorValues {
  std::vector<double> values;  //!< count × components, element after element
  int components = 0;
};

//! One accessor's elements as 64-bit floats, with the same errors as
//! accessorView.
Result<AccessorValues> readAccessor(std::span<const std::uint8_t> bin, std::int64_t index, const gltfDoc& doc);

//! The face made of values[position .. position + 2], or nothing when one of
//! them is not ≥ 0 and < vertex_count. The caller guarantees that three values
//! exist from `position`.
std::optional<Face> faceAt(std::span<const double> values, std::size_t position, std::int64_t vertex_count);

//! Appends a JSON number the way the GLB writer spells numbers: whole values
//! without a fraction, others in the shortest decimal form that reads back as
//! the same 64-bit value, with an exponent only below 1e-6 or from 1e21 on
//! ("1e-7", "1e+21"). Values that JSON cannot spell (NaN, infinities) are
//! written as 0 so that the document stays valid.
void appendJsonNumber(std::string& out, double v);

}  // namespace gw::mesh::internal
