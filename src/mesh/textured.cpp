// Textured-mesh finishing: the engines' UV layout and texture are kept as
// they are; the mesh is only turned, trimmed, boxed and given smooth
// normals, and the images are re-encoded within bounded sizes.
//
// The input GLB can be large (millions of faces, a 4096-pixel texture), so
// nothing of it is copied whole: geometry is decoded straight out of the
// binary chunk, and the images stay views into it until they are decoded.
#include "mesh/textured.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/text.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/glb.h"
#include "mesh/internal/pixel.h"
#include "mesh/multiview.h"
#include "mesh/orient.h"

namespace gw::mesh {
namespace {

using internal::AccessorView;
using internal::gltfDoc;

constexpr int kColourSide = 2048;
constexpr int kColourQuality = 90;
constexpr int kMRSide = 1024;
constexpr int kMRQuality = 88;

using Bytes = std::span<const std::uint8_t>;

double r3(double x) { return static_cast<double>(internal::roundHalfAway(x * 1000)) / 1000; }

// The encoded image a material's texture reference points to, when every
// link (texture, its source image, the image's buffer view) is in range and
// the view holds at least one byte inside the binary chunk.
std::optional<Bytes> imageOf(const gltfDoc& doc, Bytes bin, const std::optional<internal::GltfTextureRef>& ref) {
  if (!ref) return std::nullopt;
  const auto in = [](std::int64_t i, std::size_t size) { return i >= 0 && static_cast<std::uint64_t>(i) < size; };
  if (!in(ref->index, doc.textures.size())) return std::nullopt;
  const std::optional<std::int64_t> source = doc.textures[static_cast<std::size_t>(ref->index)].source;
  if (!source || !in(*source, doc.images.size())) return std::nullopt;
  const std::optional<std::int64_t> view = doc.images[static_cast<std::size_t>(*source)].buffer_view;
  if (!view || !in(*view, doc.buffer_views.size())) return std::nullopt;
  const internal::GltfBufferView& bv = doc.buffer_views[static_cast<std::size_t>(*view)];
  if (bv.byte_offset < 0 || bv.byte_length < 1) return std::nullopt;
  const auto offset = static_cast<std::uint64_t>(bv.byte_offset);
  const auto length = static_cast<std::uint64_t>(bv.byte_length);
  if (offset > bin.size() || length > bin.size() - offset) return std::nullopt;
  return bin.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// The triangles of an index accessor, three values at a time (a trailing
// incomplete group ignored); nothing when one value is not a vertex.
std::optional<std::vector<Face>> readFaces(const AccessorView& indices, std::int64_t vertex_count) {
  const std::int64_t values = indices.count * indices.components;
  std::vector<Face> faces(static_cast<std::size_t>(values / 3));
  double triple[3];
  std::int64_t value_idx = 0;
  for (Face& face : faces) {
    for (double& t : triple) {
      t = internal::accessorValue(indices, value_idx / indices.components,
                                  static_cast<int>(value_idx % indices.components));
      ++value_idx;
    }
    const std::optional<Face> f = internal::faceAt(triple, 0, vertex_count);
    if (!f) return std::nullopt;
    face = *f;
  }
  return faces;
}

// Positions as 64-bit floats; nothing when one is not a finite number, as
// every later stage turns coordinates into grid cells and keys.
std::optional<std::vector<Vec3>> readPositions(const AccessorView& view) {
  std::vector<Vec3> out(static_cast<std::size_t>(view.count));
  bool finite = true;
  for (std::int64_t i = 0; i < view.count; ++i) {
    Vec3& p = out[static_cast<std::size_t>(i)];
    for (int k = 0; k < 3; ++k) p[static_cast<std::size_t>(k)] = internal::accessorValue(view, i, k);
    finite &= std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  }
  if (!finite) return std::nullopt;
  return out;
}

std::vector<UV> readUV(const AccessorView& view) {
  std::vector<UV> out(static_cast<std::size_t>(view.count));
  for (std::int64_t i = 0; i < view.count; ++i) {
    out[static_cast<std::size_t>(i)] = {static_cast<float>(internal::accessorValue(view, i, 0)),
                                        static_cast<float>(internal::accessorValue(view, i, 1))};
  }
  return out;
}

// The image resized so that it fits in n × n, moved through when it does.
imgx::Image fitWithin(imgx::Image&& image, std::int64_t n) {
  const std::int64_t w = image.width, h = image.height;
  if (w <= n && h <= n) return std::move(image);
  std::int64_t nw = n, nh = n;
  if (w < h) {
    nw = std::max<std::int64_t>(1, n * w / h);
  } else {
    nh = std::max<std::int64_t>(1, n * h / w);
  }
  // n is one of the small bounds of this file in practice; a larger one
  // gives the empty picture Resize returns beyond its limits.
  nw = std::min<std::int64_t>(nw, std::numeric_limits<int>::max());
  nh = std::min<std::int64_t>(nh, std::numeric_limits<int>::max());
  return imgx::Resize(std::move(image), static_cast<int>(nw), static_cast<int>(nh));
}

std::string_view asText(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::vector<std::uint8_t> asBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

Result<Textured> ReadTextured(std::span<const std::uint8_t> glb) {
  gltfDoc doc;
  GW_ASSIGN_OR_RETURN(const Bytes bin, internal::parseGLB(glb, doc));
  Textured best;
  std::int64_t best_triangles = 0;
  bool found = false;
  for (const internal::GltfMesh& gltf_mesh : doc.meshes) {
    for (const internal::GltfPrimitive& prim : gltf_mesh.primitives) {
      // Textured triangles only.
      const auto position = prim.attributes.find("POSITION");
      const auto texcoord = prim.attributes.find("TEXCOORD_0");
      if (position == prim.attributes.end() || texcoord == prim.attributes.end() || !prim.indices) continue;
      if (prim.mode && *prim.mode != 4) continue;
      if (!prim.material || *prim.material < 0 || static_cast<std::uint64_t>(*prim.material) >= doc.materials.size()) {
        continue;
      }
      const internal::GltfPbr& pbr = doc.materials[static_cast<std::size_t>(*prim.material)].pbr;
      if (!pbr.base_color_texture) continue;

      // Only a primitive with more triangles than the best so far counts.
      const auto indices = internal::accessorView(bin, *prim.indices, doc);
      if (!indices.has_value()) continue;
      const std::int64_t triangles = indices->count * indices->components / 3;
      if (found && triangles <= best_triangles) continue;

      const auto positions = internal::accessorView(bin, position->second, doc);
      const auto uv = internal::accessorView(bin, texcoord->second, doc);
      if (!positions.has_value() || positions->components != 3) continue;
      if (!uv.has_value() || uv->components != 2 || uv->count != positions->count) continue;
      // Face indices are 32-bit.
      if (positions->count > std::numeric_limits<std::int32_t>::max()) continue;

      const std::optional<Bytes> texture = imageOf(doc, bin, pbr.base_color_texture);
      if (!texture) continue;

      std::optional<std::vector<Face>> faces = readFaces(*indices, positions->count);
      if (!faces) continue;
      std::optional<std::vector<Vec3>> points = readPositions(*positions);
      if (!points) continue;

      best.positions = std::move(*points);
      best.uv = readUV(*uv);
      best.faces = std::move(*faces);
      best.texture = *texture;
      best.mr_texture = imageOf(doc, bin, pbr.metallic_roughness_texture).value_or(Bytes{});
      best_triangles = triangles;
      found = true;
    }
  }
  if (!found || best.faces.empty()) return Error("le GLB ne contient aucun maillage texturé");
  return best;
}

Textured compact(const Textured& mesh) {
  assert(mesh.uv.size() == mesh.positions.size() && "a textured mesh has one coordinate per position");
  Textured out;
  out.texture = mesh.texture;
  out.mr_texture = mesh.mr_texture;
  constexpr std::int32_t kUnseen = -1;
  std::vector<std::int32_t> renumber(mesh.positions.size(), kUnseen);
  out.faces.reserve(mesh.faces.size());
  for (const Face& f : mesh.faces) {
    Face g;
    for (int k = 0; k < 3; ++k) {
      std::int32_t& to = renumber[static_cast<std::size_t>(f[static_cast<std::size_t>(k)])];
      if (to == kUnseen) {
        to = static_cast<std::int32_t>(out.positions.size());
        out.positions.push_back(mesh.positions[static_cast<std::size_t>(f[static_cast<std::size_t>(k)])]);
        out.uv.push_back(mesh.uv[static_cast<std::size_t>(f[static_cast<std::size_t>(k)])]);
      }
      g[static_cast<std::size_t>(k)] = to;
    }
    out.faces.push_back(g);
  }
  return out;
}

imgx::Image fitSquare(const imgx::Image& image, std::int64_t n) {
  if (image.width <= n && image.height <= n) return image;
  return fitWithin(imgx::Image(image), n);
}

Result<Finished> FinishTextured(std::span<const std::uint8_t> glb, std::string_view name, const Reference& reference) {
  GW_ASSIGN_OR_RETURN(Textured mesh, ReadTextured(glb));

  // Turn it to face like the picture.
  const Orientation turn = FindOrientation(mesh.positions, reference.mask);
  for (Vec3& p : mesh.positions) p = Apply(turn.rotation, p);

  // Plates and skirt off, then the vertices they alone used.
  mesh.faces = StripSkirt(mesh.positions, StripPlates(mesh.positions, mesh.faces));
  mesh = compact(mesh);
  if (mesh.faces.empty()) return Error("maillage vide");
  internal::normalize(mesh.positions);
  if (!internal::fitsFloats(mesh.positions)) return Error("maillage dégénéré");

  // Smooth normals across texture seams: each vertex takes the normal of the
  // welded vertex it belongs to; the mesh itself stays unwelded.
  Model model;
  {
    const WeldedMesh weld = weldMesh(mesh.positions, mesh.faces);
    model.normals.reserve(mesh.positions.size());
    for (const std::int32_t w : weld.map) model.normals.push_back(weld.normals[static_cast<std::size_t>(w)]);
  }

  // Textures within bounded sizes; a metallic-roughness image that does not
  // decode is left out.
  {
    auto colour = imgx::Decode(asText(mesh.texture));
    if (!colour.has_value()) return Error("texture illisible");
    model.texture = asBytes(imgx::EncodeJPEG(fitWithin(std::move(*colour), kColourSide), kColourQuality));
  }
  if (!mesh.mr_texture.empty()) {
    if (auto mr = imgx::Decode(asText(mesh.mr_texture)); mr.has_value()) {
      model.mr_texture = asBytes(imgx::EncodeJPEG(fitWithin(std::move(*mr), kMRSide), kMRQuality));
    }
  }

  Finished out;
  MeshInfo& info = out.info;
  info.vertices = static_cast<std::int64_t>(mesh.positions.size());
  info.faces = static_cast<std::int64_t>(mesh.faces.size());
  info.fit_score = r3(turn.score);
  const internal::Box box = internal::bounds(mesh.positions);
  for (std::size_t axis = 0; axis < 3; ++axis) info.size[axis] = r3(box.max[axis] - box.min[axis]);

  model.positions = std::move(mesh.positions);
  model.faces = std::move(mesh.faces);
  model.colors.assign(model.positions.size(), Vec3{1, 1, 1});
  model.uv = std::move(mesh.uv);
  model.name = std::string(text::TrimSpace(name));
  out.glb = WriteGLB(model);
  return out;
}

}  // namespace gw::mesh
