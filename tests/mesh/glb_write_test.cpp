/*
 * Checks the bytes WriteGLB makes from a Model: the JSON document, the container around it and the
 * binary blocks. jsonChunk() takes the document out with its padding, so 28 + its size (a 12-byte
 * header and two 8-byte chunk headers) is where the binary data starts. There lie the positions,
 * normals, colours and indices, then the texture coordinates and pictures if they are written, and
 * the offsets below are counted from that order. Numbers must come out as exact text or exact
 * bits, whatever the count of vertices or the kernels in use.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cpu.h"
#include "core/json.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"
#include "support/matchers.h"
#include "glb_fixture.h"

namespace gw::mesh {
namespace {

using ::gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::gw::mesh::testing;

// Fixed notation reaches down to 0.000001 and up to just below 1e21; outside that an exponent is
// used, without padding zeros (1e-7). The digits are the fewest that read back as the same double,
// hence 17 of them for 0.1f widened to double. NaN and infinity become 0 because JSON has no
// spelling for them.
TEST(AppendJsonNumber, SpellsShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.85, "0.85"},
      {-2.5, "-2.5"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-3.4028234663852886e38, "-3.4028234663852886e+38"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    internal::appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(WriteGLB, WritesTheExactDocument) {
  Model m;
  m.positions = {{-2.5, 0, 0}, {1, 0, 0}, {0, 0.1, 3}};
  m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  m.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 1, 2}};
  m.name = "a<b>&c";
  const Bytes file = WriteGLB(m);
  // The text is compared whole, so key order, spacing and the escapes for <, > and & count too.
  // The views follow one another at 0, 36, 72 and 84: two blocks of 3 × 12 bytes, three colours of
  // 4 bytes and three uint32 indices, 96 bytes in all. The maximum shows 0.1 as the float actually
  // stored.
  const std::string expected =
      R"({"accessors":[{"bufferView":0,"componentType":5126,"count":3,"max":[1,0.10000000149011612,3],)"
      R"("min":[-2.5,0,0],"type":"VEC3"},{"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},)"
      R"({"bufferView":2,"componentType":5121,"count":3,"normalized":true,"type":"VEC4"},)"
      R"({"bufferView":3,"componentType":5125,"count":3,"type":"SCALAR"}],)"
      R"("asset":{"generator":"Gavrik","version":"2.0"},)"
      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36,"target":34962},)"
      R"({"buffer":0,"byteOffset":36,"byteLength":36,"target":34962},)"
      R"({"buffer":0,"byteOffset":72,"byteLength":12,"target":34962},)"
      R"({"buffer":0,"byteOffset":84,"byteLength":12,"target":34963}],"buffers":[{"byteLength":96}],)"
      R"("materials":[{"name":"couleurs","pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1],)"
      R"("metallicFactor":0,"roughnessFactor":0.85}}],)"
      R"("meshes":[{"name":"a\u003cb\u003e\u0026c","primitives":[{"attributes":{"COLOR_0":2,"NORMAL":1,"POSITION":0},)"
      R"("indices":3,"material":0}]}],"nodes":[{"mesh":0,"name":"a\u003cb\u003e\u0026c"}],)"
      R"("scene":0,"scenes":[{"nodes":[0]}]})";
  std::string padded = expected;
  while (padded.size() % 4 != 0) padded += ' ';
  EXPECT_EQ(jsonChunk(file), padded);

  // Container: header, JSON chunk, BIN chunk.
  ASSERT_EQ(file.size(), 28 + padded.size() + 96);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "glTF");
  EXPECT_EQ(getU32(file, 4), 2u);
  EXPECT_EQ(getU32(file, 8), file.size());
  EXPECT_EQ(getU32(file, 16), 0x4E4F534Au);
  EXPECT_EQ(getU32(file, 20 + padded.size()), 96u);
  EXPECT_EQ(getU32(file, 24 + padded.size()), 0x004E4942u);
  const std::size_t bin = 28 + padded.size();
  EXPECT_EQ(getU32(file, bin + 84), 0u);
  EXPECT_EQ(getU32(file, bin + 88), 1u);
  EXPECT_EQ(getU32(file, bin + 92), 2u);
  float y;
  // The y of vertex 2 lies at 2 × 12 + 4 = 28; memcpy reads it without asking for float alignment.
  std::memcpy(&y, file.data() + bin + 28, 4);
  EXPECT_EQ(y, 0.1f);
}

TEST(WriteGLB, TexturedDocumentAddsImagesSamplersAndTextures) {
  // A metallic-roughness picture raises roughnessFactor from 0.85 to 1, since glTF multiplies the
  // factor by the texture and any other value would scale the picture's roughness.
  const struct {
    const char* name;
    bool with_mr;
    std::vector<std::string> in_order;  // fragments expected in this order
  } cases[] = {
      {"base colour",
       false,
       {R"({"bufferView":4,"componentType":5126,"count":6,"type":"VEC2"}],"asset")",
        R"("images":[{"bufferView":5,"mimeType":"image/jpeg"}],"materials")",
        R"("baseColorFactor":[1,1,1,1],"baseColorTexture":{"index":0},"metallicFactor":0,"roughnessFactor":0.85})",
        R"("attributes":{"COLOR_0":2,"NORMAL":1,"POSITION":0,"TEXCOORD_0":4})",
        R"("samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":33071,"wrapT":33071}],"scene")",
        R"("textures":[{"sampler":0,"source":0}]})"}},
      {"with metallic-roughness",
       true,
       {R"("images":[{"bufferView":5,"mimeType":"image/jpeg"},{"bufferView":6,"mimeType":"image/jpeg"}])",
        R"("baseColorTexture":{"index":0},"metallicFactor":0,"metallicRoughnessTexture":{"index":1},"roughnessFactor":1})",
        R"("textures":[{"sampler":0,"source":0},{"sampler":0,"source":1}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = WriteGLB(textured(c.with_mr));
    const std::string doc = jsonChunk(file);
    std::size_t at = 0;
    for (const std::string& fragment : c.in_order) {
      // Searching on from the end of the last match makes a fragment out of order fail like a
      // missing one.
      const std::size_t found = doc.find(fragment, at);
      ASSERT_NE(found, std::string::npos) << fragment << "\nin " << doc;
      at = found + fragment.size();
    }
    // Image views carry no target; their data is copied unchanged.
    auto parsed = json::Parse(doc);
    ASSERT_THAT(parsed, IsOk());
    const auto& views = (*parsed)["bufferViews"];
    ASSERT_EQ(views.size(), c.with_mr ? 7u : 6u);
    const std::size_t bin = 28 + doc.size();
    // Views 0 to 3 hold the geometry and 4 the texture coordinates, so the pictures start at 5:
    // one view, or two with metallic-roughness.
    for (std::size_t v = 5; v < views.size(); ++v) {
      EXPECT_FALSE(views[v].contains("target"));
      const auto offset = views[v]["byteOffset"].get<std::size_t>();
      EXPECT_EQ(views[v]["byteLength"].get<std::size_t>(), kTinyJpeg.size());
      EXPECT_TRUE(std::equal(kTinyJpeg.begin(), kTinyJpeg.end(), file.begin() + bin + offset));
    }
  }
}

TEST(WriteGLB, UntexturedWhenUVCountDiffers) {
  Model m;
  for (int i = 0; i < 100; ++i) m.positions.push_back({double(i), double(i % 7), 0});
  m.normals.assign(100, {0, 0, 1});
  m.colors.assign(100, {0.5, 0.5, 0.5});
  m.faces = {{0, 1, 2}};
  // One coordinate short of the 100 vertices: the writer then leaves out both pictures along with
  // the coordinates, and the roughness stays at 0.85 although mr_texture is set.
  m.uv.assign(99, {0, 0});
  m.texture = kTinyJpeg;
  m.mr_texture = kTinyJpeg;
  const std::string doc = jsonChunk(WriteGLB(m));
  for (const char* absent : {"TEXCOORD_0", "\"images\"", "\"samplers\"", "\"textures\"", "baseColorTexture",
                             "metallicRoughnessTexture"}) {
    EXPECT_THAT(doc, Not(HasSubstr(absent)));
  }
  EXPECT_THAT(doc, HasSubstr(R"("roughnessFactor":0.85)"));
}

TEST(WriteGLB, ClampsAndRoundsColours) {
  Model m;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.normals.assign(3, {0, 0, 1});
  // Products with 255 that are exact: 127.5, 63.75, 191.25, 0.498…, 31.875.
  m.colors = {{-0.2, 0.5, 1.3}, {0.25, 0.75, 0.001953125}, {std::nan(""), 0.125, 1}};
  m.faces = {{0, 1, 2}};
  const Bytes file = WriteGLB(m);
  const std::size_t bin = 28 + jsonChunk(file).size();
  // Two blocks of 3 × 12 bytes come first, so the colours take bytes 72 to 83.
  const Bytes colors(file.begin() + bin + 72, file.begin() + bin + 84);
  // The half 127.5 rounds up to 128, 63.75 gives 64, 191.25 gives 191 and 0.498 gives 0. Values
  // outside 0 to 1 are clamped, NaN becomes 0, and every fourth byte is the alpha, 255.
  EXPECT_THAT(colors, ElementsAre(0, 128, 255, 255, 64, 191, 0, 255, 0, 32, 255, 255));
}

TEST(WriteGLB, ColoursRoundAlikeInEveryPosition) {
  // An odd number of colours over the awkward values (halves, bounds,
  // non-finite), each channel checked against round(clamp(c) × 255).
  const double values[] = {-1,           -0.0,      0,         1e-300,   0.5 / 255, 1.5 / 255, 0.001953125,
                           0.25,         0.5,       0.75,      254.5 / 255, 0.999,  1,         1.0000001,
                           std::nan(""), -std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  const std::size_t n = std::size(values);
  Model m;
  // 37 is twice the 18 values plus one, so red meets each value at two or more positions; the
  // steps 3 and 7 give the other channels other entries of the list in the same colour.
  for (std::size_t i = 0; i < 37; ++i) {
    m.colors.push_back({values[i % n], values[(3 * i + 1) % n], values[(7 * i + 2) % n]});
  }
  m.positions.assign(m.colors.size(), {0, 0, 0});
  m.normals.assign(m.colors.size(), {0, 0, 1});
  m.faces = {{0, 1, 2}};
  const Bytes file = WriteGLB(m);
  const std::size_t start = 28 + jsonChunk(file).size() + 2 * 12 * m.positions.size();
  const auto expected = [](double c) {
    // Tested first because clamp passes NaN through and lround has no defined result for it.
    if (std::isnan(c)) return 0L;
    return std::lround(std::clamp(c, 0.0, 1.0) * 255);
  };
  for (std::size_t i = 0; i < m.colors.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(file[start + 4 * i + k], expected(m.colors[i][k])) << k;
    EXPECT_EQ(file[start + 4 * i + 3], 255);
  }
}

TEST(WriteGLB, StoresEveryVectorAsItsFloats) {
  // Vectors are converted four or eight at a time: every count around those
  // groups must store each coordinate as its float, in order, whatever its value.
  const double values[] = {0.1, -2.5, 1e-50, -0.0, 3.4028235677973366e38, 1e300, std::nan(""), -7.25, 0.3};
  const std::size_t n = std::size(values);
  // 1 to 17 covers a lone vertex, full groups of four and eight, and each remainder after them.
  // The face 0 0 0 is valid at any of these counts.
  for (std::size_t count = 1; count <= 17; ++count) {
    SCOPED_TRACE(count);
    Model m;
    for (std::size_t i = 0; i < count; ++i) {
      m.positions.push_back({values[i % n], values[(2 * i + 1) % n], values[(5 * i + 2) % n]});
      m.normals.push_back({values[(i + 4) % n], values[(3 * i + 3) % n], values[(7 * i + 5) % n]});
    }
    m.colors.assign(count, {1, 1, 1});
    m.faces = {{0, 0, 0}};
    const Bytes file = WriteGLB(m);
    const std::size_t bin = 28 + jsonChunk(file).size();
    const auto stored = [&](std::size_t offset) {
      float f;
      std::memcpy(&f, file.data() + offset, 4);
      return f;
    };
    for (std::size_t i = 0; i < count; ++i) {
      for (int k = 0; k < 3; ++k) {
        const float p = static_cast<float>(m.positions[i][k]), q = static_cast<float>(m.normals[i][k]);
        const float got_p = stored(bin + 12 * i + 4 * k), got_q = stored(bin + 12 * count + 12 * i + 4 * k);
        // Compared as bits: == would call -0 equal to 0 and NaN unequal to itself. The normals
        // start at 12 × count, right after the positions.
        EXPECT_EQ(std::memcmp(&got_p, &p, 4), 0) << "position " << i << "." << k;
        EXPECT_EQ(std::memcmp(&got_q, &q, 4), 0) << "normal " << i << "." << k;
      }
    }
  }
}

TEST(WriteGLB, WideKernelsWriteTheBaselineBytes) {
  if (!cpu::UseAvx2()) GTEST_SKIP() << "this processor runs the baseline kernels only";
  // Every block in both versions, at counts around their groups of four and
  // eight, over values that round, clamp, overflow a float or are not numbers.
  const double values[] = {0.1,  -2.5,  1e-50,       -0.0,         3.4028235677973366e38, 1e300,
                           -1e39, 0.5 / 255, 254.5 / 255, std::nan(""), -std::numeric_limits<double>::infinity(),
                           0.75, 1.0000001, 7.25,        0};
  const std::size_t n = std::size(values);
  // Around 8 and 16 the last group is one short, full or one over; 1001 is 125 groups of eight and
  // one left.
  for (const std::size_t count : {1, 7, 8, 9, 15, 16, 23, 1001}) {
    SCOPED_TRACE(count);
    Model m;
    for (std::size_t i = 0; i < count; ++i) {
      m.positions.push_back({values[i % n], values[(2 * i + 1) % n], values[(5 * i + 2) % n]});
      m.normals.push_back({values[(i + 4) % n], values[(3 * i + 3) % n], values[(7 * i + 5) % n]});
      m.colors.push_back({values[(i + 9) % n], values[(11 * i + 1) % n], values[(13 * i + 6) % n]});
    }
    m.faces = {{0, 0, 0}};
    const Bytes wide = WriteGLB(m);
    Bytes baseline;
    {
      // The guard lives only until the brace closes, so the next count's wide file is written
      // without it.
      const cpu::BaselineOnly only;
      baseline = WriteGLB(m);
    }
    // Whole files are compared, so the bounds spelled in the JSON must agree as well as the
    // blocks.
    EXPECT_TRUE(wide == baseline);
  }
}

// The fallback name goes to both the mesh and the node.
TEST(WriteGLB, EmptyNameBecomesObjet) {
  Model m = octahedron();
  m.name.clear();
  const std::string doc = jsonChunk(WriteGLB(m));
  EXPECT_THAT(doc, HasSubstr(R"("meshes":[{"name":"objet",)"));
  EXPECT_THAT(doc, HasSubstr(R"("nodes":[{"mesh":0,"name":"objet"}])"));
}

TEST(WriteGLB, PadsEveryBlockToFourBytes) {
  // One vertex, one face (12 index bytes), a 5-byte picture.
  Model m;
  m.positions = {{0, 0, 0}};
  m.normals = {{0, 0, 1}};
  m.colors = {{1, 1, 1}};
  m.faces = {{0, 0, 0}};
  m.uv = {{0.25f, 0.75f}};
  m.texture = {1, 2, 3, 4, 5};
  const Bytes file = WriteGLB(m);
  const std::string doc = jsonChunk(file);
  auto parsed = json::Parse(doc);
  ASSERT_THAT(parsed, IsOk());
  const auto& views = (*parsed)["bufferViews"];
  // Lengths are those of the data, offsets those after padding: the picture is 5 bytes at 48 and
  // ends at 53, which the buffer length rounds up to 56. The other blocks are multiples of four
  // already: 12, 12, 4, 12 and 8.
  const struct {
    std::size_t offset, length;
  } expected[] = {{0, 12}, {12, 12}, {24, 4}, {28, 12}, {40, 8}, {48, 5}};
  ASSERT_EQ(views.size(), std::size(expected));
  for (std::size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(views[v]["byteOffset"].get<std::size_t>(), expected[v].offset);
    EXPECT_EQ(views[v]["byteLength"].get<std::size_t>(), expected[v].length);
  }
  EXPECT_EQ((*parsed)["buffers"][0]["byteLength"].get<std::size_t>(), 56u);
  const std::size_t bin = 28 + doc.size();
  ASSERT_EQ(file.size(), bin + 56);
  EXPECT_THAT(Bytes(file.begin() + bin + 48, file.end()), ElementsAre(1, 2, 3, 4, 5, 0, 0, 0));
  EXPECT_EQ(doc.size() % 4, 0u);
  // Binary padding is zero bytes, the document's is spaces, so nothing but spaces may follow its
  // last brace.
  EXPECT_EQ(doc.find_last_not_of(' ') + 1, doc.rfind('}') + 1);
}

// -0.0 == 0.0, so a minimum or maximum taken in groups could keep either zero. In the third row
// 0.0 is at vertex 2 and -0.0 at vertex 6, in different groups of four, and the minimum must still
// read "0".
TEST(WriteGLB, BoundsKeepTheSignOfTheFirstZero) {
  // A bound equal to zero is spelled "0" or "-0" after the first zero of its
  // axis in vertex order, whatever the number of vertices and their order.
  const struct {
    std::vector<double> x;
    const char* min;
    const char* max;
  } cases[] = {
      {{1, -0.0, 0.0}, "-0", "1"},
      {{1, 0.0, -0.0}, "0", "1"},
      {{1, 2, 0.0, 3, 4, 5, -0.0, 6, 7}, "0", "7"},
      {{1, 2, 3, -0.0, 4, 5, 0.0, 6, 7}, "-0", "7"},
      {{-1, -2, -0.0, -3, -4, 0.0, -5, -6}, "-6", "-0"},
      {{-1, -2, 0.0, -3, -4, -0.0, -5, -6, -0.0}, "-6", "0"},
      {{-0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -0.0}, "-0", "-0"},
      {{2, 3, 4, 5, 0.0, 6, 7, 8, -0.0, 9, 1}, "0", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    Model m;
    // x serves for two axes and z stays 1, so both axes must give the same text. The faces are
    // left empty, and the bounds are still written.
    for (double x : c.x) m.positions.push_back({x, x, 1});
    m.normals.assign(m.positions.size(), {0, 0, 1});
    m.colors.assign(m.positions.size(), {1, 1, 1});
    const std::string doc = jsonChunk(WriteGLB(m));
    EXPECT_THAT(doc, HasSubstr(std::string(R"("max":[)") + c.max + "," + c.max + ",1]"));
    EXPECT_THAT(doc, HasSubstr(std::string(R"("min":[)") + c.min + "," + c.min + ",1]"));
  }
}

TEST(WriteGLB, RoundTripsThroughReadGLB) {
  const struct {
    const char* name;
    Model model;
  } cases[] = {
      {"octahedron", octahedron()},
      {"textured", textured(true)},
      {"awkward values", [] {
         // 0.1 and 1/3 are not floats and get rounded; 3.4e38 is close to the largest float but
         // finite, as it must be for ReadGLB to take it back. The second face reverses the first,
         // so a changed winding would show.
         Model m;
         m.positions = {{0.1, -1e-30, 12345.678901}, {1.0 / 3, 2e30, -0.0}, {-7, 1e-7, 3.4e38}};
         m.normals.assign(3, {1, 0, 0});
         m.colors.assign(3, {1, 1, 1});
         m.faces = {{2, 1, 0}, {0, 1, 2}};
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = ReadGLB(WriteGLB(c.model));
    ASSERT_THAT(mesh, IsOk());
    EXPECT_EQ(mesh->faces, c.model.faces);
    ASSERT_EQ(mesh->vertices.size(), c.model.positions.size());
    for (std::size_t i = 0; i < mesh->vertices.size(); ++i) {
      for (int a = 0; a < 3; ++a) {
        // The file holds floats, so the position rounded to float is what returns; widening to
        // double is exact and allows plain equality.
        EXPECT_EQ(mesh->vertices[i][a], static_cast<double>(static_cast<float>(c.model.positions[i][a])));
      }
    }
  }
}

}  // namespace
}  // namespace gw::mesh
