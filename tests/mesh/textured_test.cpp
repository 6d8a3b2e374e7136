/*
 * Builds GLB files in memory and checks how they are read as a textured mesh, compacted, and
 * finished into a new GLB. The reading tests mostly start from buildGlb, which turns a list of
 * PrimSpec into a file with chosen defects. The finishing tests write a Model with WriteGLB, hand
 * it to FinishTextured with the shared silhouette from frontReference, and open a successful
 * result with readBack. A mesh that was read holds its images as views into the file's bytes, so
 * the file has to outlive the mesh wherever those bytes are looked at.
 */
#include "mesh/textured.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "camera_fixture.h"
#include "core/text.h"
#include "glb_fixture.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/glb.h"
#include "mesh/orient.h"
#include "meshgen.h"
#include "picture_fixture.h"
#include "support/matchers.h"

namespace gw::mesh {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::IsOk;
using namespace ::gw::mesh::testing;
using json = nlohmann::json;

// ---- GLB files assembled primitive by primitive ----

struct PrimSpec {
  // The tests set these members by designated initialisers, which C++ accepts only in declaration
  // order, so moving a member here can stop the tables below from compiling.
  int triangles = 1;
  //! Index values written; 3 × triangles when not set.
  std::optional<int> index_values;
  //! The material's textures: none, base colour, metallic-roughness.
  bool base_colour = true;
  // Points at the same texture as the base colour when both are set, so the two images then share
  // their bytes.
  bool mr = false;
  //! Byte length of the base-colour image's buffer view (the image itself
  //! when not set).
  std::optional<int> image_length;
  //! Added to x of every position, to tell primitives apart.
  float shift = 0;
  //! Texture coordinates: one per position unless told otherwise.
  int uv_missing = 0;
  //! An index equal to the vertex count, at the last value.
  bool bad_index = false;
  // Left out of the file when not set, and glTF then takes the primitive as triangles (4); 1 means
  // lines.
  std::optional<int> mode;
};

// A GLB with one mesh holding one textured primitive per PrimSpec entry: a strip of
// triangles over triangles + 2 vertices, its own material and image.
Bytes buildGlb(const std::vector<PrimSpec>& specs, const Bytes& image = kTinyJpeg) {
  Bin bin;
  json doc;
  doc["asset"] = {{"version", "2.0"}};
  json views = json::array(), accessors = json::array(), images = json::array(), textures = json::array(),
       materials = json::array(), prims = json::array();
  // Returns the index of the view it has just added, which accessors and images use to refer to
  // it. addAccessor below works the same way.
  const auto addView = [&](std::size_t offset, std::size_t length) {
    views.push_back({{"byteOffset", offset}, {"byteLength", length}});
    return views.size() - 1;
  };
  const auto addAccessor = [&](std::size_t view, int type, std::size_t count, const char* kind) {
    accessors.push_back({{"bufferView", view}, {"componentType", type}, {"count", count}, {"type", kind}});
    return accessors.size() - 1;
  };
  // The image can have any byte length, so the chunk is padded to a multiple of 4 after it;
  // otherwise the next primitive's 4-byte floats would start at a misaligned offset.
  const auto align = [&] {
    while (bin.data.size() % 4 != 0) bin.u8(0);
  };
  // Each pass appends positions, texture coordinates, indices and image to the chunk, in that
  // order, with `at` marking where the current block starts.
  for (const PrimSpec& s : specs) {
    const int n = s.triangles + 2;
    std::size_t at = bin.data.size();
    // A zigzag: the integer division gives x = 0, 0, 1, 1, 2 while y alternates 0 and 1, so vertex
    // 3 lies at (1, 1, 0) before the shift.
    for (int i = 0; i < n; ++i) bin.vec3s({static_cast<float>(i / 2) + s.shift, static_cast<float>(i % 2), 0});
    const std::size_t pos = addAccessor(addView(at, bin.data.size() - at), 5126, n, "VEC3");
    at = bin.data.size();
    // The accessor declares the same reduced count as is written, so the file itself stays
    // consistent and only the match with the positions is broken.
    const int uvs = n - s.uv_missing;
    for (int i = 0; i < uvs; ++i) bin.f32(static_cast<float>(i) / n).f32(0.5f);
    const std::size_t uv = addAccessor(addView(at, bin.data.size() - at), 5126, uvs, "VEC2");
    at = bin.data.size();
    const int values = s.index_values.value_or(3 * s.triangles);
    for (int k = 0; k < values; ++k) {
      // Triangle t uses vertices t, t + 1 and t + 2. A count that is no multiple of 3 leaves a
      // partial triangle at the end: of 7 values, the last has k = 6 and t = 2, and gives index 2.
      const int t = k / 3;
      std::uint32_t v = static_cast<std::uint32_t>(t + k % 3);
      // The valid indices are 0 to n − 1, so n is the smallest one out of range: with 800
      // triangles n is 802, and the last value becomes 802 instead of 801.
      if (s.bad_index && k == values - 1) v = static_cast<std::uint32_t>(n);
      bin.u32(v);
    }
    const std::size_t idx = addAccessor(addView(at, bin.data.size() - at), 5125, values, "SCALAR");
    at = bin.data.size();
    bin.data.insert(bin.data.end(), image.begin(), image.end());
    // Only the declared length changes; the image's bytes are written in full either way. That is
    // how a view can be empty, or reach past the end of the chunk, in an otherwise normal file.
    const std::size_t img_view = addView(at, s.image_length ? static_cast<std::size_t>(*s.image_length) : image.size());
    align();
    images.push_back({{"bufferView", img_view}, {"mimeType", "image/jpeg"}});
    // Images, textures and materials grow by one per primitive, so the last index of each belongs
    // to the current one.
    textures.push_back({{"source", images.size() - 1}});
    json pbr = json::object();
    if (s.base_colour) pbr["baseColorTexture"] = {{"index", textures.size() - 1}};
    if (s.mr) pbr["metallicRoughnessTexture"] = {{"index", textures.size() - 1}};
    materials.push_back({{"pbrMetallicRoughness", pbr}});
    json prim = {
        {"attributes", {{"POSITION", pos}, {"TEXCOORD_0", uv}}}, {"indices", idx}, {"material", materials.size() - 1}};
    if (s.mode) prim["mode"] = *s.mode;
    prims.push_back(prim);
  }
  // The arrays are copied into the document only now that they are complete; likewise the buffer's
  // byteLength needs the final size of the chunk.
  doc["bufferViews"] = views;
  doc["accessors"] = accessors;
  doc["images"] = images;
  doc["textures"] = textures;
  doc["materials"] = materials;
  doc["meshes"] = json::array({{{"primitives", prims}}});
  doc["buffers"] = json::array({{{"byteLength", bin.data.size()}}});
  return glb(doc.dump(), bin.data);
}

// The larger primitive wins only if it is usable: each flawed one of 800 triangles must lose to
// the sound one of 500. On a tie the first stays. Seven index values count as 7 / 3 = 2 whole
// triangles, the rest being ignored.
TEST(ReadTextured, KeepsThePrimitiveWithTheMostTriangles) {
  const struct {
    const char* name;
    std::vector<PrimSpec> prims;
    std::size_t faces;
    float first_x;  // x of the kept primitive's first position
  } cases[] = {
      {"500 then 800", {{.triangles = 500}, {.triangles = 800, .shift = 100}}, 800, 100},
      {"800 then 500", {{.triangles = 800}, {.triangles = 500, .shift = 100}}, 800, 0},
      {"two of 800: the first", {{.triangles = 800}, {.triangles = 800, .shift = 100}}, 800, 0},
      {"larger one without base colour",
       {{.triangles = 500}, {.triangles = 800, .base_colour = false, .mr = true, .shift = 100}},
       500,
       0},
      {"larger one with an empty image",
       {{.triangles = 500}, {.triangles = 800, .image_length = 0, .shift = 100}},
       500,
       0},
      {"larger one with a bad index",
       {{.triangles = 500}, {.triangles = 800, .shift = 100, .bad_index = true}},
       500,
       0},
      {"larger one short of coordinates",
       {{.triangles = 500}, {.triangles = 800, .shift = 100, .uv_missing = 1}},
       500,
       0},
      {"larger one of lines", {{.triangles = 500}, {.triangles = 800, .shift = 100, .mode = 1}}, 500, 0},
      {"7 index values", {{.triangles = 2, .index_values = 7}}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the mesh's images point into it and are compared with its address
    // range below.
    const Bytes file = buildGlb(c.prims);
    auto mesh = ReadTextured(file);
    ASSERT_THAT(mesh, IsOk());
    EXPECT_EQ(mesh->faces.size(), c.faces);
    EXPECT_EQ(mesh->uv.size(), mesh->positions.size());
    // The primitives all carry the same image, so the shift in x is what shows which one was kept
    // when the face counts are equal.
    EXPECT_EQ(mesh->positions[0][0], c.first_x);
    // The images are views into the file, not copies.
    EXPECT_GE(mesh->texture.data(), file.data());
    // The end may equal the end of the file, hence ≤ rather than <.
    EXPECT_LE(mesh->texture.data() + mesh->texture.size(), file.data() + file.size());
    EXPECT_EQ(Bytes(mesh->texture.begin(), mesh->texture.end()), kTinyJpeg);
  }
}

// Three triangles make 5 vertices, so vertex 2 has u = 2/5. Both materials' images come from one
// buffer view, which is why the two textures must have the same address.
TEST(ReadTextured, ReadsFacesCoordinatesAndBothImages) {
  const Bytes file = buildGlb({{.triangles = 3, .mr = true}});
  auto mesh = ReadTextured(file);
  ASSERT_THAT(mesh, IsOk());
  EXPECT_EQ(mesh->faces, (std::vector<Face>{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}));
  ASSERT_EQ(mesh->positions.size(), 5u);
  EXPECT_EQ(mesh->positions[3], (Vec3{1, 1, 0}));
  EXPECT_EQ(mesh->uv[2], (UV{2.0f / 5, 0.5f}));
  EXPECT_EQ(mesh->mr_texture.data(), mesh->texture.data());
  EXPECT_EQ(mesh->mr_texture.size(), kTinyJpeg.size());
}

// Bytes that cannot be parsed as a GLB and a valid GLB with nothing usable in it give different
// messages. Two index values make no whole triangle, so that primitive counts as unusable too.
TEST(ReadTextured, FailsWithoutATexturedTrianglePrimitive) {
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"metallic-roughness only", buildGlb({{.triangles = 800, .base_colour = false, .mr = true}}),
       "le GLB ne contient aucun maillage texturé"},
      {"empty image", buildGlb({{.triangles = 8, .image_length = 0}}), "le GLB ne contient aucun maillage texturé"},
      {"image past the chunk", buildGlb({{.triangles = 8, .image_length = 100000}}),
       "le GLB ne contient aucun maillage texturé"},
      {"no complete triangle", buildGlb({{.triangles = 1, .index_values = 2}}),
       "le GLB ne contient aucun maillage texturé"},
      {"untextured file", WriteGLB(octahedron()), "le GLB ne contient aucun maillage texturé"},
      {"not a GLB", textBytes("glTF but not really"), "fichier GLB invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ReadTextured(c.file), ErrorHasMessage(c.message));
  }
}

TEST(ReadTextured, ReadsWhatTheWriterWrites) {
  const Model model = textured(true);
  // The file is a temporary that is gone after this statement, so from here on the size of an
  // image may be checked but not its bytes.
  auto mesh = ReadTextured(WriteGLB(model));
  ASSERT_THAT(mesh, IsOk());
  EXPECT_EQ(mesh->faces, model.faces);
  EXPECT_EQ(mesh->uv, model.uv);
  // Exact equality holds only for coordinates that a 32-bit float represents exactly, since that
  // is how the file stores them; keep this in mind when changing the model.
  EXPECT_EQ(mesh->positions, model.positions);
  EXPECT_EQ(mesh->mr_texture.size(), kTinyJpeg.size());
}

TEST(Compact, DropsUnusedVerticesWithTheirCoordinates) {
  const Bytes image = kTinyJpeg;
  Textured mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  mesh.uv = {{0, 0}, {0.1f, 0}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}};
  mesh.faces = {{4, 2, 0}, {0, 2, 4}};
  mesh.texture = image;
  // Vertices are renumbered in the order in which the faces first use them: 4 becomes 0, 2 becomes
  // 1 and 0 becomes 2, so the second face {0, 2, 4} turns into {2, 1, 0}. Vertices 1 and 3 go,
  // along with their coordinates.
  const Textured out = compact(mesh);
  EXPECT_EQ(out.positions, (std::vector<Vec3>{{4, 0, 0}, {2, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(out.uv, (std::vector<UV>{{0.4f, 0}, {0.2f, 0}, {0, 0}}));
  EXPECT_EQ(out.faces, (std::vector<Face>{{0, 1, 2}, {2, 1, 0}}));
  // The same address shows that the image is passed on as a view and not copied.
  EXPECT_EQ(out.texture.data(), image.data());
  EXPECT_TRUE(out.mr_texture.empty());
}

// The longer side is brought down to n and the other follows in proportion: 1000 × 3000 in 1024
// gives 1000 · 1024 / 3000 = 341.3, so 341. Smaller pictures are not enlarged, and a very thin one
// keeps a side of at least 1 pixel.
TEST(FitSquare, BoundsTheLongerSide) {
  const struct {
    int w, h;
    std::int64_t n;
    int want_w, want_h;
  } cases[] = {
      {4096, 2048, 2048, 2048, 1024}, {1000, 3000, 1024, 341, 1024}, {512, 512, 2048, 512, 512},
      {2048, 2048, 2048, 2048, 2048}, {3000, 2, 1024, 1024, 1},      {2, 3000, 1024, 1, 1024},
      {1500, 1500, 1024, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.n);
    const imgx::Image out = fitSquare(Solid(c.w, c.h, {200, 100, 50, 255}), c.n);
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    // The far corner of a one-colour picture must keep its colour, which would fail if the
    // resampling left the last row or column unfilled.
    EXPECT_EQ(PixelAt(out, out.width - 1, out.height - 1), (Rgba{200, 100, 50, 255}));
  }
}

// ---- FinishTextured ----

std::string jpegOf(int w, int h) {
  return imgx::EncodeJPEG(
      Picture(w, h,
              [](int x, int y) {
                // The remainder makes the gradient start again every 256 pixels, so pictures as
                // wide as 4096 still fit in a byte per channel.
                return Rgba{static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256), 90, 255};
              }),
      90);
}

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The figurine's front silhouette, the mask the engine's shape is turned to.
const Reference& frontReference() {
  // Built on the first call and then shared by the tests, which is why callers get a const
  // reference. Only the mask is filled in.
  static const Reference ref = [] {
    const Mesh fig = Figurine(4000);
    const Camera cam = Placed(fig, 0, 10, 2.5, {60, 20, 196, 236});
    Reference r;
    r.mask = SilhouetteMask(fig, cam, 256, 256);
    return r;
  }();
  return ref;
}

// Move it or pass it by reference: the mesh in a copy would still point into the file of the
// original.
struct Written {
  Textured mesh;  // points into file
  Bytes file;
  json doc;
  std::vector<Vec3> normals;
};

// Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so compile only
// in void functions.
Written readBack(Bytes file) {
  Written w;
  // The bytes must be in their final place before they are read, since the mesh will point into
  // w.file.
  w.file = std::move(file);
  auto mesh = ReadTextured(w.file);
  EXPECT_THAT(mesh, IsOk());
  if (mesh.has_value()) w.mesh = std::move(*mesh);
  w.doc = json::parse(jsonChunk(w.file));
  internal::gltfDoc doc;
  auto bin = internal::parseGLB(w.file, doc);
  EXPECT_THAT(bin, IsOk());
  auto normals = internal::readAccessor(*bin, w.doc["meshes"][0]["primitives"][0]["attributes"]["NORMAL"], doc);
  EXPECT_THAT(normals, IsOk());
  // The accessor's values come as one flat list, three numbers per normal; the bound on i + 2
  // keeps the loop from reading past the end.
  for (std::size_t i = 0; i + 2 < normals->values.size(); i += 3) {
    w.normals.push_back({normals->values[i], normals->values[i + 1], normals->values[i + 2]});
  }
  return w;
}

TEST(FinishTextured, TurnsBoxesAndKeepsTheTextureLayout) {
  // Given a quarter turn away from the figurine's front, so that finishing has something to turn
  // back.
  const Model engine = meshgen::TexturedModel(6000, 256, true, quarterTurn(1));
  const Bytes input = WriteGLB(engine);
  auto done = FinishTextured(input, "  statue en bois \t", frontReference());
  ASSERT_THAT(done, IsOk());
  const Written out = readBack(done->glb);

  // Nothing of the figurine is a plate or a skirt: every face and texture
  // coordinate stays, in order.
  EXPECT_EQ(out.mesh.faces, engine.faces);
  EXPECT_EQ(out.mesh.uv, engine.uv);
  EXPECT_EQ(done->info.faces, static_cast<std::int64_t>(engine.faces.size()));
  EXPECT_EQ(done->info.vertices, static_cast<std::int64_t>(engine.positions.size()));

  // Turned back by the orientation search, then boxed.
  // From the file's 32-bit positions, as the finishing reads them.
  auto stored = ReadTextured(input);
  ASSERT_THAT(stored, IsOk());
  const Orientation turn = FindOrientation(stored->positions, frontReference().mask);
  EXPECT_NE(turn.rotation, quarterTurn(0));
  // Reported to three decimals: a score of 0.8764 becomes 876 and then 0.876.
  EXPECT_EQ(done->info.fit_score, static_cast<double>(text::Round(turn.score * 1000)) / 1000);
  EXPECT_GT(done->info.fit_score, 0.6);
  std::vector<Vec3> expected;
  for (const Vec3& p : stored->positions) expected.push_back(Apply(turn.rotation, p));
  // Has to follow the rotation, because a quarter turn swaps the extents along X and Z, from which
  // the scale is taken.
  internal::normalize(expected);
  ASSERT_EQ(out.mesh.positions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      // The expected value is narrowed to 32 bits, as in the file, and then compared exactly. This
      // works only while the test performs the same operations in the same order as the finishing.
      ASSERT_EQ(out.mesh.positions[i][k], static_cast<double>(static_cast<float>(expected[i][k]))) << i;
    }
  }
  const internal::Box box = internal::bounds(expected);
  for (std::size_t k = 0; k < 3; ++k) {
    // Measured on the double positions, before they are narrowed for the file, then rounded to
    // three decimals.
    EXPECT_EQ(done->info.size[k], static_cast<double>(text::Round((box.max[k] - box.min[k]) * 1000)) / 1000);
  }
  EXPECT_EQ(std::max(done->info.size[0], done->info.size[2]), 1);
  EXPECT_EQ(done->info.yaw, 0);
  EXPECT_EQ(done->info.view_fit, 0);
  EXPECT_EQ(done->info.views, 0);

  // Smooth across the chart seam: doubled positions share one normal.
  std::size_t seam = 0;
  for (std::size_t i = 0; i < engine.positions.size(); ++i) {
    // Compares each vertex with at most the 399 after it instead of all of them, which keeps the
    // search short. Input indices also fit the output's normals because the vertex order was
    // checked above.
    for (std::size_t j = i + 1; j < std::min(engine.positions.size(), i + 400); ++j) {
      if (engine.positions[i] != engine.positions[j]) continue;
      ++seam;
      EXPECT_EQ(out.normals[i], out.normals[j]);
    }
  }
  // Without this, the test would pass even if no doubled position had been found and no normal
  // compared.
  EXPECT_GT(seam, 10u);

  // Both images re-encoded as JPEG at their own size, the name trimmed.
  EXPECT_EQ(out.doc["images"].size(), 2u);
  EXPECT_TRUE(out.doc["materials"][0]["pbrMetallicRoughness"].contains("metallicRoughnessTexture"));
  auto colour =
      imgx::Decode(std::string_view(reinterpret_cast<const char*>(out.mesh.texture.data()), out.mesh.texture.size()));
  ASSERT_THAT(colour, IsOk());
  EXPECT_EQ(colour->width, 256);
  EXPECT_EQ(out.doc["meshes"][0]["name"], "statue en bois");
}

// The base colour is bounded to 2048 pixels and the metallic-roughness image to 1024. A
// metallic-roughness image that cannot be decoded is dropped and the rest still succeeds, whereas
// an undecodable base colour is an error, as the failure table shows.
TEST(FinishTextured, BoundsTheImages) {
  const struct {
    const char* name;
    Bytes colour;
    Bytes mr;
    int colour_w, colour_h;
    int mr_w, mr_h;  // 0: no metallic-roughness image written
  } cases[] = {
      {"large images", bytesOf(jpegOf(4096, 2048)), bytesOf(jpegOf(1000, 3000)), 2048, 1024, 341, 1024},
      {"small images", bytesOf(imgx::EncodePNG(Solid(512, 512, {10, 20, 30, 255}))), bytesOf(jpegOf(300, 200)), 512,
       512, 300, 200},
      {"undecodable metallic-roughness", bytesOf(jpegOf(64, 64)), textBytes("not a picture"), 64, 64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model engine = meshgen::TexturedModel(2000, 16, false, quarterTurn(0));
    engine.texture = c.colour;
    engine.mr_texture = c.mr;
    auto done = FinishTextured(WriteGLB(engine), "", frontReference());
    ASSERT_THAT(done, IsOk());
    const Written out = readBack(done->glb);
    // An empty name is replaced by this default.
    EXPECT_EQ(out.doc["meshes"][0]["name"], "objet");
    auto colour =
        imgx::Decode(std::string_view(reinterpret_cast<const char*>(out.mesh.texture.data()), out.mesh.texture.size()));
    ASSERT_THAT(colour, IsOk());
    EXPECT_EQ(colour->width, c.colour_w);
    EXPECT_EQ(colour->height, c.colour_h);
    const bool mr_written = c.mr_w > 0;
    EXPECT_EQ(out.doc["images"].size(), mr_written ? 2u : 1u);
    EXPECT_EQ(out.doc["materials"][0]["pbrMetallicRoughness"].contains("metallicRoughnessTexture"), mr_written);
    if (!mr_written) continue;
    auto mr = imgx::Decode(
        std::string_view(reinterpret_cast<const char*>(out.mesh.mr_texture.data()), out.mesh.mr_texture.size()));
    ASSERT_THAT(mr, IsOk());
    EXPECT_EQ(mr->width, c.mr_w);
    EXPECT_EQ(mr->height, c.mr_h);
  }
}

// A flat square plate of 10 × 10 vertices at Y = 0 that every face belongs
// to, and a small cloud of 60 vertices no face uses, high above its middle:
// the plate overhangs the rest of the object, so stripping takes all of it.
Model plateOnly() {
  Model m;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) m.positions.push_back({-1 + i * 2.0 / 9, 0, -1 + j * 2.0 / 9});
  }
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      // Row i, column j of the grid; a + 10 is the neighbour in the next row. Each of the 81 quads
      // is split along the diagonal from a to a + 11, which makes 162 faces.
      const int a = i * 10 + j;
      m.faces.push_back({a, a + 1, a + 11});
      m.faces.push_back({a, a + 11, a + 10});
    }
  }
  // The remainder and quotient by 8 give each of the 60 points its own x and y, so none coincide;
  // y runs from 1 to 1.007.
  for (int k = 0; k < 60; ++k) m.positions.push_back({0.001 * (k % 8), 1 + 0.001 * (k / 8), 0.001 * (k % 5)});
  // Sized after the cloud is added, because the normals, colours and coordinates need one entry
  // per vertex, whether a face uses it or not.
  m.normals.assign(m.positions.size(), Vec3{0, 1, 0});
  m.colors.assign(m.positions.size(), Vec3{1, 1, 1});
  for (const Vec3& p : m.positions) m.uv.push_back({static_cast<float>(p[0]), static_cast<float>(p[2])});
  m.texture = kTinyJpeg;
  return m;
}

// A needle: a tetrahedron a billionth wide at its foot and 1e33 tall. The
// finishing scales the larger horizontal extent to 1, which puts its tip
// far beyond what a GLB can store.
Model needle() {
  Model m;
  // The input still fits, as 1e33 is below the largest 32-bit float, about 3.4e38. Scaling the
  // foot from 1e-9 to 1 multiplies the height by 1e9 as well, and 1e42 no longer fits.
  m.positions = {{0, 0, 0}, {1e-9, 0, 0}, {0, 0, 1e-9}, {0, 1e33, 0}};
  m.faces = {{0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
  m.normals.assign(m.positions.size(), Vec3{1, 0, 0});
  m.colors.assign(m.positions.size(), Vec3{1, 1, 1});
  m.uv.assign(m.positions.size(), UV{0.5f, 0.5f});
  m.texture = kTinyJpeg;
  return m;
}

// The cases fail at different stages: parsing, finding a usable primitive, stripping, decoding the
// image and storing the scaled positions. The unreadable texture is not empty, so its primitive is
// accepted at first and fails only when the image is decoded.
TEST(FinishTextured, Failures) {
  Model unreadable = textured(false);
  unreadable.texture = textBytes("not a picture");
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"not a GLB", textBytes("nothing"), "fichier GLB invalide"},
      {"no textured primitive", WriteGLB(octahedron()), "le GLB ne contient aucun maillage texturé"},
      {"everything stripped", WriteGLB(plateOnly()), "maillage vide"},
      {"base colour undecodable", WriteGLB(unreadable), "texture illisible"},
      {"a needle", WriteGLB(needle()), "maillage dégénéré"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = FinishTextured(c.file, "nom", frontReference());
    EXPECT_THAT(done, ErrorHasMessage(c.message));
  }
}

}  // namespace
}  // namespace gw::mesh
