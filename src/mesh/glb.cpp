// GLB reading: the container (a 12-byte header, then chunks of
// length + type + data), the glTF accessor model (typed elements at a stride
// inside a buffer view) and the triangle geometry of every mesh.
//
// The input is untrusted: a user may upload it for retexturing. Every length,
// count, stride and offset is checked against the binary chunk before a
// single byte is read through it, in 64-bit arithmetic that cannot overflow
// (all checked quantities are first bounded by the chunk length).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/json.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace internal {

// ---- glTF document decoding (keys match in any letter case) ----

Result<void> Decode(const json::Json& v, GltfPrimitive& out) {
  json::ObjectReader r(v);
  // ReadGLB tests indices and mode for presence: without indices it takes the vertices three by
  // three, and without a mode it reads the primitive as triangles.
  r.Field("attributes", out.attributes).Field("indices", out.indices).Field("mode", out.mode);
  r.Field("material", out.material);
  return r.Status();
}

Result<void> Decode(const json::Json& v, GltfMesh& out) {
  json::ObjectReader r(v);
  r.Field("primitives", out.primitives);
  return r.Status();
}

// An index decoded here is not compared with the size of the list it points into, so code that
// follows it must check the range first, as accessorView does for accessors and buffer views.
Result<void> Decode(const json::Json& v, GltfTextureRef& out) {
  json::ObjectReader r(v);
  r.Field("index", out.index);
  return r.Status();
}

Result<void> Decode(const json::Json& v, GltfPbr& out) {
  json::ObjectReader r(v);
  r.Field("baseColorTexture", out.base_color_texture).Field("metallicRoughnessTexture", out.metallic_roughness_texture);
  return r.Status();
}

Result<void> Decode(const json::Json& v, GltfMaterial& out) {
  json::ObjectReader r(v);
  r.Field("pbrMetallicRoughness", out.pbr);
  return r.Status();
}

Result<void> Decode(const json::Json& v, GltfTexture& out) {
  json::ObjectReader r(v);
  r.Field("source", out.source);
  return r.Status();
}

Result<void> Decode(const json::Json& v, GltfImage& out) {
  json::ObjectReader r(v);
  r.Field("bufferView", out.buffer_view);
  return r.Status();
}

// The values are taken as the file gives them. accessorView decides later whether the type is
// supported and whether the offset and count stay inside the binary chunk.
Result<void> Decode(const json::Json& v, GltfAccessor& out) {
  json::ObjectReader r(v);
  r.Field("bufferView", out.buffer_view).Field("byteOffset", out.byte_offset);
  r.Field("componentType", out.component_type).Field("count", out.count).Field("type", out.type);
  return r.Status();
}

// A byteStride of 0 stands for tightly packed elements; accessorView then uses the element's own
// size as the stride.
Result<void> Decode(const json::Json& v, GltfBufferView& out) {
  json::ObjectReader r(v);
  r.Field("byteOffset", out.byte_offset).Field("byteLength", out.byte_length).Field("byteStride", out.byte_stride);
  return r.Status();
}

Result<void> Decode(const json::Json& v, gltfDoc& out) {
  json::ObjectReader r(v);
  r.Field("meshes", out.meshes).Field("materials", out.materials).Field("textures", out.textures);
  r.Field("images", out.images).Field("accessors", out.accessors).Field("bufferViews", out.buffer_views);
  return r.Status();
}

namespace {

// Chunk types are compared as little-endian numbers: the bytes 4A 53 4F 4E, "JSON" in ASCII, load
// as 0x4E4F534A.
constexpr std::uint32_t kChunkJSON = 0x4E4F534A;
constexpr std::uint32_t kChunkBIN = 0x004E4942;
// The limit applies to the vertices and to the faces separately, over all primitives together.
// Exactly 4,000,000 still passes.
constexpr std::size_t kMaxElements = 4'000'000;

// Reads one little-endian value: the bytes 01 02 give 513 as a 16-bit integer. memcpy is needed
// because a chunk or stride may place a value at an address not aligned for T. There is no bounds
// check, so the caller must already know that sizeof(T) bytes lie at p.
template <class T>
T loadLE(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    // std::byteswap takes integers only, so a float is swapped through an unsigned integer of the
    // same size.
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      v = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
    } else {
      v = std::byteswap(v);
    }
  }
  return v;
}

// Bytes per component; 0 marks an unsupported type, which accessorView turns into an error.
// accessorValue must decode every type accepted here, since its default case reads a float.
int componentSize(std::int64_t component_type) {
  switch (component_type) {
    case 5120: case 5121: return 1;
    case 5122: case 5123: return 2;
    case 5125: case 5126: return 4;
    default: return 0;
  }
}

// Matrix types give 0 like unknown text, so accessorView refuses them.
int componentCount(const std::string& type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 0;
}

// Bad JSON syntax and JSON that does not fit the document types get the same prefix, with the
// cause's own message after it.
Error decodeError(const Error& cause) { return Error::Wrap("JSON du GLB illisible : " + cause.message(), cause); }

}  // namespace

// Walks the chunks, decodes the JSON into doc and returns the binary chunk. The returned span
// points into data, so data must outlive it and every AccessorView made from it.
Result<std::span<const std::uint8_t>> parseGLB(std::span<const std::uint8_t> data, gltfDoc& doc) {
  // 20 bytes are the 12-byte header and one 8-byte chunk header, the least a file with a chunk can
  // have.
  if (data.size() < 20 || std::memcmp(data.data(), "glTF", 4) != 0) return Error("fichier GLB invalide");
  std::span<const std::uint8_t> bin;
  bool seen_json = false;
  std::size_t offset = 12;
  // offset never exceeds data.size(), because each length is checked before offset moves, so this
  // unsigned subtraction cannot wrap. Fewer than 8 bytes left at the end cannot hold a chunk
  // header and are ignored.
  while (data.size() - offset >= 8) {
    const std::uint64_t length = loadLE<std::uint32_t>(data.data() + offset);
    const std::uint32_t type = loadLE<std::uint32_t>(data.data() + offset + 4);
    const std::size_t start = offset + 8;
    // Compared with what remains instead of adding length to start, so even the largest 32-bit
    // length is refused without a sum that could overflow.
    if (length > data.size() - start) return Error("GLB tronqué");
    const auto chunk = data.subspan(start, length);
    if (type == kChunkJSON) {
      const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      auto parsed = json::Parse(text);
      if (!parsed.has_value()) return decodeError(parsed.error());
      if (auto r = Decode(*parsed, doc); !r.has_value()) return decodeError(r.error());
      seen_json = true;
    } else if (type == kChunkBIN) {
      // Chunks of other types are stepped over. If several binary chunks occur, the last one is
      // used.
      bin = chunk;
    }
    offset = start + length;
  }
  if (!seen_json) return Error("pas de JSON dans le GLB");
  // Without a binary chunk the span is empty, and accessorView then accepts only accessors with a
  // count of 0.
  return bin;
}

// Resolves an accessor to a pointer, a stride and a count, and holds the bounds checks for all
// element reads. Once it succeeds, accessorValue and the direct loops may read any element below
// count without checking again.
Result<AccessorView> accessorView(std::span<const std::uint8_t> bin, std::int64_t index, const gltfDoc& doc) {
  if (index < 0 || index >= static_cast<std::int64_t>(doc.accessors.size())) return Error("accesseur inconnu");
  const GltfAccessor& acc = doc.accessors[static_cast<std::size_t>(index)];
  const int size = componentSize(acc.component_type);
  const int components = componentCount(acc.type);
  if (size == 0 || components == 0 || !acc.buffer_view || *acc.buffer_view < 0 ||
      *acc.buffer_view >= static_cast<std::int64_t>(doc.buffer_views.size())) {
    return Error("accesseur non pris en charge");
  }
  const GltfBufferView& bv = doc.buffer_views[static_cast<std::size_t>(*acc.buffer_view)];
  const std::int64_t element = static_cast<std::int64_t>(size) * components;
  // A float VEC3 has elements of 4 * 3 = 12 bytes. With stride 12 and a count of 3 it needs 12 +
  // 12 * 2 = 36 bytes; the last element needs only its own size, not a full stride, so interleaved
  // data may end right after it.
  const std::int64_t stride = bv.byte_stride == 0 ? element : bv.byte_stride;
  const auto length = static_cast<std::int64_t>(bin.size());
  // Each bound is checked before it takes part in a sum or product, so the
  // arithmetic stays far below 2^63.
  const bool inside = element <= stride && stride <= 256 && bv.byte_offset >= 0 && acc.byte_offset >= 0 &&
                      acc.count >= 0 && acc.count <= length && bv.byte_offset <= length &&
                      acc.byte_offset <= length - bv.byte_offset &&
                      (acc.count == 0 ||
                       length - bv.byte_offset - acc.byte_offset >= element + stride * (acc.count - 1));
  if (!inside) return Error("données hors du GLB");
  AccessorView view;
  view.data = bin.data() + bv.byte_offset + acc.byte_offset;
  view.stride = stride;
  view.count = acc.count;
  view.component_type = acc.component_type;
  view.component_size = size;
  view.components = components;
  return view;
}

// Integers come back as stored, not scaled to a 0 to 1 range. A double holds every supported type
// exactly, 32-bit indices included. The element and component must lie inside the view.
double accessorValue(const AccessorView& view, std::int64_t element, int component) {
  const std::uint8_t* p = view.data + view.stride * element + view.component_size * component;
  switch (view.component_type) {
    case 5120: return static_cast<double>(static_cast<std::int8_t>(*p));
    case 5121: return static_cast<double>(*p);
    case 5122: return static_cast<double>(loadLE<std::int16_t>(p));
    case 5123: return static_cast<double>(loadLE<std::uint16_t>(p));
    case 5125: return static_cast<double>(loadLE<std::uint32_t>(p));
    default: return static_cast<double>(loadLE<float>(p));
  }
}

// Copies a whole accessor into one flat list: component j of element i lands at i * components +
// j.
Result<AccessorValues> readAccessor(std::span<const std::uint8_t> bin, std::int64_t index, const gltfDoc& doc) {
  GW_ASSIGN_OR_RETURN(const AccessorView view, accessorView(bin, index, doc));
  AccessorValues out;
  out.components = view.components;
  out.values.resize(static_cast<std::size_t>(view.count) * static_cast<std::size_t>(view.components));
  std::size_t k = 0;
  for (std::int64_t i = 0; i < view.count; ++i) {
    for (int j = 0; j < view.components; ++j) out.values[k++] = accessorValue(view, i, j);
  }
  return out;
}

// Turns three values starting at position into a face, or nothing if one lies outside 0 to
// vertex_count - 1. The list must hold position + 2.
std::optional<Face> faceAt(std::span<const double> values, std::size_t position, std::int64_t vertex_count) {
  Face face;
  const auto n = static_cast<double>(vertex_count);
  for (int k = 0; k < 3; ++k) {
    const double v = values[position + static_cast<std::size_t>(k)];
    // The range is tested on the double, before the cast, because casting a NaN or an out-of-range
    // value to an integer is undefined.
    if (!(v >= 0 && v < n)) return std::nullopt;  // also refuses NaN
    face[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(v);
  }
  return face;
}

}  // namespace internal

namespace {

using internal::AccessorView;

// Room for `needed` elements, doubling at least, so that many primitives stay
// linear. Elements are then appended, never zero-filled first.
template <class T>
void reserveFor(std::vector<T>& v, std::size_t needed) {
  // With a capacity of 100, a need of 101 reserves 200 and a need of 300 reserves 300. Reserving
  // the exact need each time could copy the whole list again for each small primitive.
  if (v.capacity() < needed) v.reserve(std::max(needed, 2 * v.capacity()));
}

// Appends the positions of one primitive. float VEC3, the only layout the 3D
// generators write, takes a direct loop; other component types go through
// the generic reader. Non-finite coordinates are refused: every later stage
// turns coordinates into grid cells and integer keys.
Result<void> appendPositions(const AccessorView& view, std::vector<Vec3>& out) {
  // The length on entry is the point to return to: on failure the list is cut back to it, so no
  // refused position stays. The view must have three components, which ReadGLB checks before the
  // call.
  const std::size_t base = out.size();
  reserveFor(out, base + static_cast<std::size_t>(view.count));
  bool finite = true;
  if (view.component_type == 5126) {
    const std::uint8_t* p = view.data;
    for (std::int64_t i = 0; i < view.count; ++i, p += view.stride) {
      const float x = internal::loadLE<float>(p);
      const float y = internal::loadLE<float>(p + 4);
      const float z = internal::loadLE<float>(p + 8);
      // x - x is 0 for finite values and NaN otherwise: one test for all three.
      finite &= (x - x) + (y - y) + (z - z) == 0.0f;
      out.push_back({x, y, z});
    }
  } else {
    // Only integer types reach this branch, so the values are finite by nature and need no test.
    for (std::int64_t i = 0; i < view.count; ++i) {
      out.push_back({internal::accessorValue(view, i, 0), internal::accessorValue(view, i, 1),
                     internal::accessorValue(view, i, 2)});
    }
  }
  if (!finite) {
    out.resize(base);
    return Error("positions : données hors du GLB");
  }
  return Ok();
}

// Reads single indices of the unsigned type T and shifts them by base: with base 100, the triple 0
// 1 2 becomes 100 101 102. Returns false if any index is n or more. Faces are appended even then,
// so the caller must cut them off, as appendIndexed does.
template <class T>
bool appendIndexedFaces(const AccessorView& view, std::int64_t face_count, std::uint32_t n, std::int32_t base,
                        std::vector<Face>& out) {
  const std::uint8_t* p = view.data;
  const std::int64_t stride = view.stride;
  bool inside = true;
  for (std::int64_t f = 0; f < face_count; ++f) {
    const std::uint32_t a = internal::loadLE<T>(p);
    const std::uint32_t b = internal::loadLE<T>(p + stride);
    const std::uint32_t c = internal::loadLE<T>(p + 2 * stride);
    p += 3 * stride;
    // The results are gathered with & rather than a branch per index, which keeps the loop simple;
    // the verdict is only needed once, at the end.
    inside &= (a < n) & (b < n) & (c < n);
    out.push_back({base + static_cast<std::int32_t>(a), base + static_cast<std::int32_t>(b),
                   base + static_cast<std::int32_t>(c)});
  }
  return inside;
}

// Appends the faces of one indexed primitive of n vertices starting at base.
Result<void> appendIndexed(const AccessorView& view, std::int64_t n, std::int32_t base, std::vector<Face>& out) {
  const std::int64_t value_count = view.count * view.components;
  // Rounds down, so leftover values make no face: 8 indices give 2 faces and the last two are not
  // used.
  const std::int64_t face_count = value_count / 3;
  const std::size_t first = out.size();
  reserveFor(out, first + static_cast<std::size_t>(face_count));
  bool inside = true;
  // n ≤ the binary chunk's length, so it fits 32 bits whenever the
  // unsigned fast paths apply.
  if (view.components == 1 && view.component_type == 5125 && n <= UINT32_MAX) {
    inside = appendIndexedFaces<std::uint32_t>(view, face_count, static_cast<std::uint32_t>(n), base, out);
  } else if (view.components == 1 && view.component_type == 5123 && n <= UINT32_MAX) {
    inside = appendIndexedFaces<std::uint16_t>(view, face_count, static_cast<std::uint32_t>(n), base, out);
  } else if (view.components == 1 && view.component_type == 5121 && n <= UINT32_MAX) {
    inside = appendIndexedFaces<std::uint8_t>(view, face_count, static_cast<std::uint32_t>(n), base, out);
  } else {
    // Any other layout: values element after element, components in order.
    double triple[3];
    // Signed and float indices come through here too, so that faceAt can refuse negative values
    // and NaN. With two components per element, face 1 starts at value 3, which is component 1 of
    // element 1.
    for (std::int64_t f = 0; f < face_count && inside; ++f) {
      for (std::int64_t k = 0; k < 3; ++k) {
        const std::int64_t value_idx = 3 * f + k;
        triple[k] = internal::accessorValue(view, value_idx / view.components,
                                            static_cast<int>(value_idx % view.components));
      }
      const auto face = internal::faceAt(triple, 0, n);
      if (!face) {
        inside = false;
        break;
      }
      out.push_back({base + (*face)[0], base + (*face)[1], base + (*face)[2]});
    }
  }
  if (!inside) {
    // Removes the faces of this primitive only; those of earlier primitives stay.
    out.resize(first);
    return Error("indice hors du maillage");
  }
  return Ok();
}

}  // namespace

// Joins the triangle primitives of all meshes into one mesh, in file order. Each primitive's
// vertices go to the end of the shared list, and its indices are shifted by the list's length
// before that.
Result<Mesh> ReadGLB(std::span<const std::uint8_t> data) {
  internal::gltfDoc doc;
  GW_ASSIGN_OR_RETURN(const auto bin, internal::parseGLB(data, doc));
  Mesh mesh;
  for (const internal::GltfMesh& gltf_mesh : doc.meshes) {
    for (const internal::GltfPrimitive& prim : gltf_mesh.primitives) {
      const auto position = prim.attributes.find("POSITION");
      // A primitive without positions or with a mode other than 4, triangles, is passed over
      // without an error.
      if (position == prim.attributes.end() || (prim.mode && *prim.mode != 4)) continue;

      auto positions = internal::accessorView(bin, position->second, doc);
      if (!positions.has_value()) return Error("positions : " + positions.error().message());
      if (positions->components != 3) return Error("positions : accesseur non pris en charge");
      const std::int64_t n = positions->count;
      // The running totals stay ≤ 4,000,000 between primitives; only a binary
      // chunk of gigabytes could push one primitive's indices past 32 bits,
      // and such a mesh is too large anyway.
      if (n > INT32_MAX - static_cast<std::int64_t>(mesh.vertices.size())) return Error("maillage trop grand");
      // Must be taken before appendPositions makes the list longer, since it is the index of this
      // primitive's first vertex.
      const auto base = static_cast<std::int32_t>(mesh.vertices.size());
      GW_TRY(appendPositions(*positions, mesh.vertices));

      if (prim.indices) {
        auto indices = internal::accessorView(bin, *prim.indices, doc);
        if (!indices.has_value()) return Error("indices : " + indices.error().message());
        GW_TRY(appendIndexed(*indices, n, base, mesh.faces));
      } else {
        const std::size_t first = mesh.faces.size();
        reserveFor(mesh.faces, first + static_cast<std::size_t>(n / 3));
        // Each three vertices in a row form a face: n = 7 gives 0 1 2 and 3 4 5, and vertex 6
        // stays in the list without a face.
        for (std::int64_t k = 0; k + 2 < n; k += 3) {
          const auto v = base + static_cast<std::int32_t>(k);
          mesh.faces.push_back({v, v + 1, v + 2});
        }
      }
      // Checked after each primitive, so the totals are within the limit whenever the next one
      // starts.
      if (mesh.vertices.size() > internal::kMaxElements || mesh.faces.size() > internal::kMaxElements) {
        return Error("maillage trop grand");
      }
    }
  }
  // Also reached when every primitive was passed over. prepare in finish.cpp compares this exact
  // text with kNoMesh to return an empty mesh instead of an error, so the two must change
  // together.
  if (mesh.vertices.empty() || mesh.faces.empty()) return Error("le GLB ne contient aucun maillage");
  return mesh;
}

}  // namespace gw::mesh
