/*
 * Checks ReadGLB and its steps parseGLB, readAccessor and faceAt on GLB files built in memory. A
 * test joins a JSON text and binary bytes with glb() or container(), then compares the vertices
 * and faces, or the French error message, with what it expects. Many cases start from one unit
 * square and change a fragment of its JSON or a few of its bytes, so offsets such as 48, where the
 * indices begin, recur. The tests share constants and builders but no mutable state, so their
 * order does not matter.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh/internal/glb.h"
#include "mesh/mesh.h"
#include "support/matchers.h"
#include "glb_fixture.h"

namespace gw::mesh {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::gw::mesh::testing;

// A unit square: 4 float positions (48 bytes) then 6 uint32 indices.
Bytes squareBin() {
  // The triangles 0 1 2 and 0 2 3 share the diagonal 0-2. Vertex v starts at byte 12 × v and index
  // k at 48 + 4 × k, which tests below use to overwrite single values; the total is 72 bytes.
  Bin b;
  b.vec3s({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  for (std::uint32_t i : {0, 1, 2, 0, 2, 3}) b.u32(i);
  return b.data;
}

// Accessor 0 reads 4 × 12 = 48 bytes of floats (5126) through view 0, accessor 1 reads 6 × 4 = 24
// bytes of uint32 (5125) through view 1. squareWith() looks for literal fragments of this text, so
// a change of key order or spacing here breaks the cases that name them.
constexpr const char* kSquareJson =
    R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
    R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)"
    R"({"bufferView":1,"componentType":5125,"count":6,"type":"SCALAR"}],)"
    R"("bufferViews":[{"byteOffset":0,"byteLength":48},{"byteOffset":48,"byteLength":24}]})";

// The square document with one accessor or buffer view member replaced.
std::string squareWith(const std::string& from, const std::string& to) {
  const std::string json = kSquareJson;
  // Takes the first match, so a fragment must be long enough to pick its place: "byteOffset":48,
  // for instance, occurs in the index view alone.
  const auto at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return json;
  return json.substr(0, at) + to + json.substr(at + from.size());
}

TEST(ReadGLB, ReadsIndexedSquare) {
  auto mesh = ReadGLB(glb(kSquareJson, squareBin()));
  ASSERT_THAT(mesh, IsOk());
  EXPECT_THAT(mesh->vertices, ElementsAre(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}));
  EXPECT_THAT(mesh->faces, ElementsAre(Face{0, 1, 2}, Face{0, 2, 3}));
}

TEST(ReadGLB, RefusesBadInput) {
  Bytes truncated = glb(kSquareJson, squareBin());
  // The BIN data ends the file, so its chunk header now announces one byte more than is there.
  truncated.pop_back();
  Bytes nan_bin = squareBin();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Byte 16 is the y of vertex 1 (12 + 4), and byte 40, below, the y of vertex 3 (36 + 4): the
  // last vertex is checked like an early one.
  std::memcpy(nan_bin.data() + 16, &nan, 4);
  Bytes inf_bin = squareBin();
  const float inf = std::numeric_limits<float>::infinity();
  std::memcpy(inf_bin.data() + 40, &inf, 4);
  Bytes bad_index = squareBin();
  // Valid indices are 0 to 3. Index 5 sits at byte 68, little-endian, so changing its low byte
  // turns 3 into 4.
  bad_index[48 + 5 * 4] = 4;  // the last index equals the vertex count

  // 19 and 20 bytes sit around the smallest header: 12 for the file and 8 for the first chunk.
  // Stride 8 would keep the four positions inside the data (3 × 8 + 12 = 36) and is refused for
  // being shorter than a 12-byte element; stride 260 would end at 3 × 260 + 12 = 792 of 72 bytes.
  // Seven indices would end at 48 + 28 = 76. The accessor offset -4 leads to 48 - 4 = 44, inside
  // the data, so the sign of each offset counts, not just the sum. The huge offset is the largest
  // int64, where an addition could overflow.
  const struct {
    const char* name;
    Bytes data;
    std::string message;
  } cases[] = {
      {"19 bytes", Bytes(19, 0), "fichier GLB invalide"},
      {"20 bytes without magic", textBytes("gltf0000000000000000"), "fichier GLB invalide"},
      {"chunk past the end", truncated, "GLB tronqué"},
      {"only BIN", container({chunk(kBIN, squareBin())}), "pas de JSON dans le GLB"},
      {"only lines", glb(squareWith(R"("indices":1)", R"("indices":1,"mode":1)"), squareBin()),
       "le GLB ne contient aucun maillage"},
      {"no meshes", glb("{}", squareBin()), "le GLB ne contient aucun maillage"},
      {"no POSITION", glb(squareWith("POSITION", "NORMAL"), squareBin()), "le GLB ne contient aucun maillage"},
      {"index equal to the vertex count", glb(kSquareJson, bad_index), "indice hors du maillage"},
      {"stride 260", glb(squareWith(R"("byteOffset":0,"byteLength":48)", R"("byteOffset":0,"byteStride":260)"), squareBin()),
       "positions : données hors du GLB"},
      {"stride below the element", glb(squareWith(R"("byteOffset":0,"byteLength":48)", R"("byteOffset":0,"byteStride":8)"), squareBin()),
       "positions : données hors du GLB"},
      {"matrix indices", glb(squareWith(R"("count":6,"type":"SCALAR")", R"("count":1,"type":"MAT4")"), squareBin()),
       "indices : accesseur non pris en charge"},
      {"indices accessor -1", glb(squareWith(R"("indices":1)", R"("indices":-1)"), squareBin()),
       "indices : accesseur inconnu"},
      {"POSITION accessor 9", glb(squareWith(R"("POSITION":0)", R"("POSITION":9)"), squareBin()),
       "positions : accesseur inconnu"},
      {"unknown component type", glb(squareWith("5126", "5124"), squareBin()),
       "positions : accesseur non pris en charge"},
      {"no bufferView", glb(squareWith(R"({"bufferView":0,)", "{"), squareBin()),
       "positions : accesseur non pris en charge"},
      {"bufferView out of the list", glb(squareWith(R"({"bufferView":0,)", R"({"bufferView":2,)"), squareBin()),
       "positions : accesseur non pris en charge"},
      {"two-component positions", glb(squareWith(R"("count":4,"type":"VEC3")", R"("count":4,"type":"VEC2")"), squareBin()),
       "positions : accesseur non pris en charge"},
      {"count past the data", glb(squareWith(R"("count":6,)", R"("count":7,)"), squareBin()),
       "indices : données hors du GLB"},
      {"count above the buffer length", glb(squareWith(R"("count":4,)", R"("count":100,)"), squareBin()),
       "positions : données hors du GLB"},
      {"negative count", glb(squareWith(R"("count":4,)", R"("count":-1,)"), squareBin()),
       "positions : données hors du GLB"},
      {"negative view offset", glb(squareWith(R"("byteOffset":48,)", R"("byteOffset":-4,)"), squareBin()),
       "indices : données hors du GLB"},
      {"negative accessor offset", glb(squareWith(R"({"bufferView":1,)", R"({"bufferView":1,"byteOffset":-4,)"), squareBin()),
       "indices : données hors du GLB"},
      {"huge offsets", glb(squareWith(R"("byteOffset":48,)", R"("byteOffset":9223372036854775807,)"), squareBin()),
       "indices : données hors du GLB"},
      {"NaN position", glb(kSquareJson, nan_bin), "positions : données hors du GLB"},
      {"infinite position", glb(kSquareJson, inf_bin), "positions : données hors du GLB"},
  };
  // The prefix "positions :" or "indices :" tells which accessor was refused. "indices":-1 is an
  // error and does not make the square a non-indexed mesh, whereas a primitive of lines or without
  // POSITION is passed over, and the document fails because nothing is left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ReadGLB(c.data), ErrorHasMessage(c.message));
  }
}

TEST(ReadGLB, WrapsJsonErrors) {
  const struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"not JSON", "{nope"},
      {"meshes of the wrong type", R"({"meshes":"x"})"},
      {"fractional count", squareWith(R"("count":4,)", R"("count":4.5,)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = ReadGLB(glb(c.json, squareBin()));
    ASSERT_THAT(mesh, ErrorHasMessage(StartsWith("JSON du GLB illisible : ")));
    ASSERT_NE(mesh.error().cause(), nullptr);
    EXPECT_THAT(mesh.error().message(), HasSubstr(mesh.error().cause()->message()));
  }
}

TEST(ReadGLB, AcceptsWhatTheContainerRulesAllow) {
  const Bytes square = squareBin();
  Bytes trailing = glb(kSquareJson, square);
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});  // shorter than a chunk header
  // Version 7 shows that the number in the header is not held against the file. Where there are
  // two BIN chunks, the first has 4 bytes, too few for one position, so the square can come only
  // from the second; that row also puts a BIN before the JSON. The row on key case leaves out
  // byteLength, which the reader therefore does not need. Mode 4 is triangles, the glTF default
  // when mode is absent.
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"version 7", container({chunk(kJSON, textBytes(kSquareJson)), chunk(kBIN, square)}, 7)},
      {"trailing bytes", trailing},
      {"unknown chunk first", container({chunk(0x12345678, Bytes(5, 9)), chunk(kJSON, textBytes(kSquareJson)),
                                          chunk(kBIN, square)})},
      {"later BIN replaces earlier", container({chunk(kBIN, Bytes(4, 0)), chunk(kJSON, textBytes(kSquareJson)),
                                                chunk(kBIN, square)})},
      {"keys in any case", glb(R"({"Meshes":[{"PRIMITIVES":[{"attributes":{"POSITION":0},"Indices":1}]}],)"
                               R"("accessors":[{"BufferView":0,"componenttype":5126,"count":4,"TYPE":"VEC3"},)"
                               R"({"bufferView":1,"componentType":5125,"count":6,"type":"SCALAR"}],)"
                               R"("bufferviews":[{"byteOffset":0},{"BYTEOFFSET":48}]})",
                               square)},
      {"mode 4 and unknown keys", glb(squareWith(R"("indices":1)", R"("indices":1,"mode":4,"extras":{"a":[1]})"), square)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = ReadGLB(c.data);
    ASSERT_THAT(mesh, IsOk());
    EXPECT_THAT(mesh->faces, ElementsAre(Face{0, 1, 2}, Face{0, 2, 3}));
  }
}

// Without indices, vertices are taken three at a time in order: 7 give 7 / 3 = 2 faces. Vertex 6
// stays in the vertex list although no face uses it.
TEST(ReadGLB, NonIndexedPrimitiveTakesCompleteTriples) {
  Bin b;
  for (int i = 0; i < 7; ++i) b.vec3s({float(i), 0, 0});
  const auto mesh = ReadGLB(glb(R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":7,"type":"VEC3"}],)"
                                R"("bufferViews":[{"byteOffset":0}]})",
                                b.data));
  ASSERT_THAT(mesh, IsOk());
  EXPECT_EQ(mesh->vertices.size(), 7u);
  EXPECT_THAT(mesh->faces, ElementsAre(Face{0, 1, 2}, Face{3, 4, 5}));
}

TEST(ReadGLB, MergesPrimitivesAfterOneAnother) {
  // Two meshes, the second with two primitives sharing the square's data; a
  // lines primitive in between is skipped and adds no vertices.
  const auto mesh = ReadGLB(glb(
      R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]},)"
      R"({"primitives":[{"attributes":{"POSITION":0},"indices":1,"mode":1},{"attributes":{"POSITION":0},"indices":1}]}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)"
      R"({"bufferView":1,"componentType":5125,"count":6,"type":"SCALAR"}],)"
      R"("bufferViews":[{"byteOffset":0},{"byteOffset":48}]})",
      squareBin()));
  ASSERT_THAT(mesh, IsOk());
  EXPECT_EQ(mesh->vertices.size(), 8u);
  // The second copy of the square starts at vertex 4, so its 0 1 2 and 0 2 3 become 4 5 6 and 4 6
  // 7; had the lines primitive counted, they would start at 8.
  EXPECT_THAT(mesh->faces, ElementsAre(Face{0, 1, 2}, Face{0, 2, 3}, Face{4, 5, 6}, Face{4, 6, 7}));
}

TEST(ReadGLB, ReadsEveryIndexLayout) {
  // Positions: 4 vertices; then the indices 0 1 2 0 2 3 3 (7 values: the
  // trailing one is ignored) in several layouts.
  const std::vector<std::uint32_t> values = {0, 1, 2, 0, 2, 3, 3};
  // count is in elements, not values: three VEC2 elements give 6 values, and the seventh in the
  // data is not reached. In the other rows the seventh value is counted but leaves no complete
  // triple.
  const struct {
    const char* name;
    const char* component_type;
    const char* type;
    int count;
    int stride;  // 0: tightly packed
    int size;    // bytes per value
  } cases[] = {
      {"uint8", "5121", "SCALAR", 7, 0, 1},
      {"uint16 with stride 0", "5123", "SCALAR", 7, 0, 2},
      {"uint16 with stride 4", "5123", "SCALAR", 7, 4, 2},
      {"uint32", "5125", "SCALAR", 7, 0, 4},
      {"int16", "5122", "SCALAR", 7, 0, 2},
      {"float", "5126", "SCALAR", 7, 0, 4},
      {"float VEC2, values element after element", "5126", "VEC2", 3, 0, 4},  // 6 values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bin b;
    b.vec3s({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    const int step = c.stride ? c.stride : c.size;
    for (std::uint32_t v : values) {
      // From the end of the value up to step, the gap is filled with 0xEE. With stride 4 the
      // uint16 value 1 is stored as 01 00 EE EE, and a reader ignoring the stride would next take
      // 0xEEEE = 61166, far beyond the four vertices.
      const std::size_t at = b.data.size();
      if (std::string(c.component_type) == "5126") {
        b.f32(static_cast<float>(v));
      } else {
        for (int k = 0; k < c.size; ++k) b.u8(static_cast<std::uint8_t>(v >> (8 * k)));
      }
      while (b.data.size() < at + step) b.u8(0xEE);
    }
    // byteStride is written even when it is 0, so those rows test an explicit zero, which must
    // mean tightly packed, and not a missing key.
    const std::string json =
        std::string(R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)") +
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)" +
        R"({"bufferView":1,"componentType":)" + c.component_type + R"(,"count":)" + std::to_string(c.count) +
        R"(,"type":")" + c.type + R"("}],"bufferViews":[{"byteOffset":0},{"byteOffset":48,"byteStride":)" +
        std::to_string(c.stride) + "}]}";
    auto mesh = ReadGLB(glb(json, b.data));
    ASSERT_THAT(mesh, IsOk());
    EXPECT_THAT(mesh->faces, ElementsAre(Face{0, 1, 2}, Face{0, 2, 3}));
  }
}

// These fail in the index check, not while the accessor is decoded: a NaN position is reported as
// "données hors du GLB", a NaN index as "indice hors du maillage".
TEST(ReadGLB, RefusesNegativeAndFractionalEscapes) {
  // Signed and float indices are checked as values: -1 and NaN fail.
  const struct {
    const char* name;
    const char* component_type;
    Bytes index_bytes;
  } cases[] = {
      {"int8 -1", "5120", {0, 1, 0xFF}},
      {"float NaN", "5126", [] {
         Bin b;
         b.f32(0).f32(1).f32(std::numeric_limits<float>::quiet_NaN());
         return b.data;
       }()},
      {"float 4", "5126", [] {
         Bin b;
         b.f32(0).f32(1).f32(4);
         return b.data;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bin b;
    b.vec3s({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    b.data.insert(b.data.end(), c.index_bytes.begin(), c.index_bytes.end());
    const std::string json =
        std::string(R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)") +
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)" +
        R"({"bufferView":1,"componentType":)" + c.component_type +
        R"(,"count":3,"type":"SCALAR"}],"bufferViews":[{"byteOffset":0},{"byteOffset":48}]})";
    EXPECT_THAT(ReadGLB(glb(json, b.data)), ErrorHasMessage("indice hors du maillage"));
  }
}

TEST(ReadGLB, LimitsVerticesAndFaces) {
  // Many primitives sharing one accessor reach the limits with little data.
  auto manyPrimitives = [](int primitives, bool indexed) {
    std::string prims;
    for (int i = 0; i < primitives; ++i) {
      prims += i ? "," : "";
      prims += indexed ? R"({"attributes":{"POSITION":0},"indices":1})" : R"({"attributes":{"POSITION":0}})";
    }
    // The outer object stays open; vertex_tail or face_tail adds the accessors and views and
    // closes it.
    return R"({"meshes":[{"primitives":[)" + prims + "]}],";
  };
  // 100,000 vertices × 40 primitives = 4,000,000 (allowed); × 41 is not.
  Bin vertices;
  // All positions are zero, which is enough: they are finite, and faces with coinciding corners
  // are not refused. A primitive yields 100,000 / 3 = 33,333 faces, so 41 of them stay below 1.4
  // million and it is the vertex count that goes over.
  vertices.data.resize(12 * 100000, 0);
  const std::string vertex_tail =
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":100000,"type":"VEC3"}],"bufferViews":[{"byteOffset":0}]})";
  EXPECT_THAT(ReadGLB(glb(manyPrimitives(40, false) + vertex_tail, vertices.data)), IsOk());
  EXPECT_THAT(ReadGLB(glb(manyPrimitives(41, false) + vertex_tail, vertices.data)),
              ErrorHasMessage("maillage trop grand"));

  // 3 vertices and 100,000 faces (uint8 indices) per primitive.
  Bin faces;
  faces.vec3s({0, 0, 0, 1, 0, 0, 0, 1, 0});
  // 300,000 bytes repeating 0 1 2, after 3 × 12 = 36 position bytes, make 100,000 faces. 41
  // primitives then hold 123 vertices and 4,100,000 faces, so this time the faces go over.
  for (int i = 0; i < 300000; ++i) faces.u8(static_cast<std::uint8_t>(i % 3));
  const std::string face_tail =
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
      R"({"bufferView":1,"componentType":5121,"count":300000,"type":"SCALAR"}],)"
      R"("bufferViews":[{"byteOffset":0},{"byteOffset":36}]})";
  EXPECT_THAT(ReadGLB(glb(manyPrimitives(40, true) + face_tail, faces.data)), IsOk());
  EXPECT_THAT(ReadGLB(glb(manyPrimitives(41, true) + face_tail, faces.data)),
              ErrorHasMessage("maillage trop grand"));
}

TEST(ParseGLB, SplitsDocumentAndBinary) {
  internal::gltfDoc doc;
  // Kept in a named variable because the returned view points into it and must not outlive it.
  const Bytes file = glb(kSquareJson, squareBin());
  auto bin = internal::parseGLB(file, doc);
  ASSERT_THAT(bin, IsOk());
  EXPECT_EQ(bin->data(), file.data() + file.size() - 72);  // a view, not a copy
  EXPECT_EQ(bin->size(), 72u);
  ASSERT_EQ(doc.accessors.size(), 2u);
  EXPECT_EQ(doc.accessors[1].component_type, 5125);
  EXPECT_EQ(doc.buffer_views[1].byte_offset, 48);

  internal::gltfDoc no_bin_doc;
  // A file without a BIN chunk is not an error at this level: the view is merely empty.
  auto no_bin = internal::parseGLB(container({chunk(kJSON, textBytes("{}"))}), no_bin_doc);
  ASSERT_THAT(no_bin, IsOk());
  EXPECT_TRUE(no_bin->empty());
}

// The document points to accessors 0 and 3 and to view 5 without listing any accessor or view.
// Parsing still succeeds: the numbers are stored as they stand, and readAccessor is where an
// unknown accessor is refused.
TEST(ParseGLB, ReadsMaterialsTexturesAndImages) {
  internal::gltfDoc doc;
  const std::string json =
      R"({"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":1},"metallicRoughnessTexture":{"index":0}}},{}],)"
      R"("textures":[{"source":2},{}],"images":[{"bufferView":5}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":3},"material":1}]}]})";
  ASSERT_THAT(internal::parseGLB(container({chunk(kJSON, textBytes(json))}), doc), IsOk());
  ASSERT_EQ(doc.materials.size(), 2u);
  EXPECT_EQ(doc.materials[0].pbr.base_color_texture->index, 1);
  EXPECT_EQ(doc.materials[0].pbr.metallic_roughness_texture->index, 0);
  // A missing key has to stay empty and not become 0, because 0 is a valid index.
  EXPECT_FALSE(doc.materials[1].pbr.base_color_texture.has_value());
  EXPECT_EQ(doc.textures[0].source, 2);
  EXPECT_FALSE(doc.textures[1].source.has_value());
  EXPECT_EQ(doc.images[0].buffer_view, 5);
  EXPECT_EQ(doc.meshes[0].primitives[0].attributes.at("TEXCOORD_0"), 3);
  EXPECT_EQ(doc.meshes[0].primitives[0].material, 1);
}

TEST(ReadAccessor, DecodesWithoutNormalisation) {
  Bin b;
  b.u8(0xFF).u8(0x80).u8(0x7F).u8(0).u16(0xFFFF).u16(0x8000);
  internal::gltfDoc doc;
  doc.buffer_views = {{0, 0, 0}};
  doc.accessors = {
      {0, 0, 5120, 2, "VEC2"},  // signed bytes -1, -128 / 127, 0
      {0, 0, 5121, 1, "VEC3"},  // unsigned bytes 255, 128, 127
      {0, 4, 5123, 2, "SCALAR"},
      {0, 4, 5122, 2, "SCALAR"},
  };
  // FF is -1 as int8 and 255 as uint8; FFFF is -1 as int16 and 65535 as uint16. values is flat, so
  // two VEC2 elements give 4 numbers and components tells how to group them.
  const struct {
    std::int64_t index;
    std::vector<double> values;
    int components;
  } cases[] = {
      {0, {-1, -128, 127, 0}, 2},
      {1, {255, 128, 127}, 3},
      {2, {65535, 32768}, 1},
      {3, {-1, -32768}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto read = internal::readAccessor(b.data, c.index, doc);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->values, c.values);
    EXPECT_EQ(read->components, c.components);
  }
  EXPECT_THAT(internal::readAccessor(b.data, 4, doc), ErrorHasMessage("accesseur inconnu"));
  EXPECT_THAT(internal::readAccessor(b.data, -1, doc), ErrorHasMessage("accesseur inconnu"));
}

// faceAt reads three values from position, which counts values and not faces, and gives a face
// only if all three name a vertex below vertex_count.
TEST(FaceAt, ChecksEveryValue) {
  const double nan = std::nan("");
  // In the first row the fourth value, 3, equals the count, yet the face passes: nothing beyond
  // position + 2 matters. The same value fails the third row, where position 1 takes 1 2 3. A
  // fraction is cut, so 2.5 names vertex 2.
  const struct {
    const char* name;
    std::vector<double> values;
    std::size_t position;
    std::int64_t vertex_count;
    std::optional<Face> face;
  } cases[] = {
      {"first three", {0, 1, 2, 3}, 0, 3, Face{0, 1, 2}},
      {"from position 1", {0, 1, 2, 3}, 1, 4, Face{1, 2, 3}},
      {"equal to the count", {0, 1, 2, 3}, 1, 3, std::nullopt},
      {"negative", {0, -1, 2}, 0, 4, std::nullopt},
      {"NaN", {0, nan, 2}, 0, 4, std::nullopt},
      {"fraction truncated", {0, 2.5, 1}, 0, 4, Face{0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::faceAt(c.values, c.position, c.vertex_count), c.face);
  }
}

}  // namespace
}  // namespace gw::mesh
