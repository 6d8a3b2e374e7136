// GLB writing. The binary buffer is sized from the counts and filled in one
// pass per block; the JSON document is spelled by hand because its shape is
// fixed and its byte form is part of the contract: compact, keys in
// ascending byte order except the buffer views (buffer, byteOffset,
// byteLength, target), <, > and & escaped in strings, numbers in their
// shortest round-trip form.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace internal {

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(res.ptr - buf);
    // Two-digit negative exponents drop their leading zero: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace internal

namespace {

constexpr std::uint32_t kTargetArray = 34962;
constexpr std::uint32_t kTargetElements = 34963;

struct View {
  std::size_t byte_offset = 0;
  std::size_t byte_length = 0;
  std::uint32_t target = 0;  // 0: no target
};

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void putU32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

void putF32(std::uint8_t* p, float f) { putU32(p, std::bit_cast<std::uint32_t>(f)); }

// round(min(1, max(0, c)) × 255), halves away from zero; NaN reads as 0.
std::uint8_t colorByte(double c) {
  double x = c > 0 ? c : 0;
  x = x < 1 ? x : 1;
  const double scaled = x * 255;
  const auto whole = static_cast<int>(scaled);
  return static_cast<std::uint8_t>(whole + (scaled - whole >= 0.5 ? 1 : 0));
}

void putVec3(std::uint8_t* p, const Vec3& v) {
  putF32(p, static_cast<float>(v[0]));
  putF32(p + 4, static_cast<float>(v[1]));
  putF32(p + 8, static_cast<float>(v[2]));
}

// The per-axis minimum and maximum of the positions as they are stored (after
// their conversion to 32-bit floats), so that they equal the data exactly.
void floatBounds(const std::vector<Vec3>& positions, float* min, float* max) {
  for (int a = 0; a < 3; ++a) {
    min[a] = std::numeric_limits<float>::infinity();
    max[a] = -std::numeric_limits<float>::infinity();
  }
  for (const Vec3& v : positions) {
    for (int a = 0; a < 3; ++a) {
      const auto f = static_cast<float>(v[a]);
      min[a] = f < min[a] ? f : min[a];
      max[a] = f > max[a] ? f : max[a];
    }
  }
}

class JsonWriter {
 public:
  std::string& str() { return out_; }
  JsonWriter& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  JsonWriter& key(std::string_view k) {
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return *this;
  }
  JsonWriter& num(double v) {
    internal::appendJsonNumber(out_, v);
    return *this;
  }
  JsonWriter& integer(std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return *this;
  }
  JsonWriter& text(const std::string& s) {
    out_ += json::Dump(json::Json(s));
    return *this;
  }

 private:
  std::string out_;
};

struct Layout {
  bool textured = false;
  bool mr = false;
  std::vector<View> views;
  std::size_t buffer_length = 0;

  void add(std::size_t length, std::uint32_t target) {
    views.push_back({buffer_length, length, target});
    buffer_length = padded(buffer_length + length);
  }
};

std::string documentJSON(const Model& model, const Layout& layout, const float* min, const float* max) {
  const std::string& name = model.name.empty() ? std::string("objet") : model.name;
  JsonWriter w;
  w.raw("{").key("accessors").raw("[");
  w.raw("{").key("bufferView").integer(0).raw(",").key("componentType").integer(5126);
  w.raw(",").key("count").integer(model.positions.size());
  if (!model.positions.empty()) {
    w.raw(",").key("max").raw("[").num(max[0]).raw(",").num(max[1]).raw(",").num(max[2]).raw("]");
    w.raw(",").key("min").raw("[").num(min[0]).raw(",").num(min[1]).raw(",").num(min[2]).raw("]");
  }
  w.raw(",").key("type").raw("\"VEC3\"}");
  w.raw(",{").key("bufferView").integer(1).raw(",").key("componentType").integer(5126);
  w.raw(",").key("count").integer(model.normals.size()).raw(",").key("type").raw("\"VEC3\"}");
  w.raw(",{").key("bufferView").integer(2).raw(",").key("componentType").integer(5121);
  w.raw(",").key("count").integer(model.colors.size()).raw(",").key("normalized").raw("true");
  w.raw(",").key("type").raw("\"VEC4\"}");
  w.raw(",{").key("bufferView").integer(3).raw(",").key("componentType").integer(5125);
  w.raw(",").key("count").integer(3 * model.faces.size()).raw(",").key("type").raw("\"SCALAR\"}");
  if (layout.textured) {
    w.raw(",{").key("bufferView").integer(4).raw(",").key("componentType").integer(5126);
    w.raw(",").key("count").integer(model.uv.size()).raw(",").key("type").raw("\"VEC2\"}");
  }
  w.raw("]");

  w.raw(",").key("asset").raw("{").key("generator").raw("\"Gavrik\",").key("version").raw("\"2.0\"}");

  w.raw(",").key("bufferViews").raw("[");
  for (std::size_t i = 0; i < layout.views.size(); ++i) {
    const View& v = layout.views[i];
    if (i > 0) w.raw(",");
    w.raw("{").key("buffer").integer(0).raw(",").key("byteOffset").integer(v.byte_offset);
    w.raw(",").key("byteLength").integer(v.byte_length);
    if (v.target != 0) w.raw(",").key("target").integer(v.target);
    w.raw("}");
  }
  w.raw("]");
  w.raw(",").key("buffers").raw("[{").key("byteLength").integer(layout.buffer_length).raw("}]");

  if (layout.textured) {
    w.raw(",").key("images").raw("[{").key("bufferView").integer(5).raw(",").key("mimeType").raw("\"image/jpeg\"}");
    if (layout.mr) w.raw(",{").key("bufferView").integer(6).raw(",").key("mimeType").raw("\"image/jpeg\"}");
    w.raw("]");
  }

  w.raw(",").key("materials").raw("[{").key("name").raw("\"couleurs\",").key("pbrMetallicRoughness").raw("{");
  w.key("baseColorFactor").raw("[1,1,1,1]");
  if (layout.textured) w.raw(",").key("baseColorTexture").raw("{").key("index").raw("0}");
  w.raw(",").key("metallicFactor").raw("0");
  if (layout.mr) w.raw(",").key("metallicRoughnessTexture").raw("{").key("index").raw("1}");
  w.raw(",").key("roughnessFactor").num(layout.mr ? 1.0 : 0.85);
  w.raw("}}]");

  w.raw(",").key("meshes").raw("[{").key("name").text(name).raw(",").key("primitives").raw("[{");
  w.key("attributes").raw("{").key("COLOR_0").raw("2,").key("NORMAL").raw("1,").key("POSITION").raw("0");
  if (layout.textured) w.raw(",").key("TEXCOORD_0").raw("4");
  w.raw("},").key("indices").raw("3,").key("material").raw("0}]}]");

  w.raw(",").key("nodes").raw("[{").key("mesh").raw("0,").key("name").text(name).raw("}]");

  if (layout.textured) {
    w.raw(",").key("samplers").raw("[{").key("magFilter").raw("9729,").key("minFilter").raw("9987,");
    w.key("wrapS").raw("33071,").key("wrapT").raw("33071}]");
  }

  w.raw(",").key("scene").raw("0,").key("scenes").raw("[{").key("nodes").raw("[0]}]");

  if (layout.textured) {
    w.raw(",").key("textures").raw("[{").key("sampler").raw("0,").key("source").raw("0}");
    if (layout.mr) w.raw(",{").key("sampler").raw("0,").key("source").raw("1}");
    w.raw("]");
  }
  w.raw("}");
  return std::move(w.str());
}

}  // namespace

std::vector<std::uint8_t> WriteGLB(const Model& model) {
  Layout layout;
  layout.textured = model.uv.size() == model.positions.size() && !model.texture.empty();
  layout.mr = layout.textured && !model.mr_texture.empty();
  layout.add(12 * model.positions.size(), kTargetArray);
  layout.add(12 * model.normals.size(), kTargetArray);
  layout.add(4 * model.colors.size(), kTargetArray);
  layout.add(12 * model.faces.size(), kTargetElements);
  if (layout.textured) {
    layout.add(8 * model.uv.size(), kTargetArray);
    layout.add(model.texture.size(), 0);
    if (layout.mr) layout.add(model.mr_texture.size(), 0);
  }

  float min[3], max[3];
  floatBounds(model.positions, min, max);
  std::string doc = documentJSON(model, layout, min, max);
  const std::size_t json_length = padded(doc.size());
  doc.resize(json_length, ' ');

  const std::size_t total = 28 + json_length + layout.buffer_length;
  std::vector<std::uint8_t> out(total);  // zeros: the padding comes free
  std::uint8_t* p = out.data();
  std::memcpy(p, "glTF", 4);
  putU32(p + 4, 2);
  putU32(p + 8, static_cast<std::uint32_t>(total));
  putU32(p + 12, static_cast<std::uint32_t>(json_length));
  putU32(p + 16, 0x4E4F534A);
  std::memcpy(p + 20, doc.data(), json_length);
  p += 20 + json_length;
  putU32(p, static_cast<std::uint32_t>(layout.buffer_length));
  putU32(p + 4, 0x004E4942);
  std::uint8_t* bin = p + 8;

  std::uint8_t* positions = bin + layout.views[0].byte_offset;
  for (const Vec3& v : model.positions) {
    putVec3(positions, v);
    positions += 12;
  }
  std::uint8_t* normals = bin + layout.views[1].byte_offset;
  for (const Vec3& n : model.normals) {
    putVec3(normals, n);
    normals += 12;
  }
  std::uint8_t* colors = bin + layout.views[2].byte_offset;
  for (const Vec3& c : model.colors) {
    colors[0] = colorByte(c[0]);
    colors[1] = colorByte(c[1]);
    colors[2] = colorByte(c[2]);
    colors[3] = 255;
    colors += 4;
  }
  std::uint8_t* indices = bin + layout.views[3].byte_offset;
  if constexpr (std::endian::native == std::endian::little) {
    // A face is three int32 in a row: already the bytes of the index block.
    static_assert(sizeof(Face) == 12);
    if (!model.faces.empty()) std::memcpy(indices, model.faces.data(), 12 * model.faces.size());
  } else {
    for (const Face& f : model.faces) {
      putU32(indices, static_cast<std::uint32_t>(f[0]));
      putU32(indices + 4, static_cast<std::uint32_t>(f[1]));
      putU32(indices + 8, static_cast<std::uint32_t>(f[2]));
      indices += 12;
    }
  }
  if (layout.textured) {
    std::uint8_t* uv = bin + layout.views[4].byte_offset;
    for (const UV& t : model.uv) {
      putF32(uv, t[0]);
      putF32(uv + 4, t[1]);
      uv += 8;
    }
    std::memcpy(bin + layout.views[5].byte_offset, model.texture.data(), model.texture.size());
    if (layout.mr) std::memcpy(bin + layout.views[6].byte_offset, model.mr_texture.data(), model.mr_texture.size());
  }
  return out;
}

}  // namespace gw::mesh
