#include "mesh/finish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "camera_fixture.h"
#include "core/text.h"
#include "glb_fixture.h"
#include "mesh/internal/geom.h"
#include "mesh/orient.h"
#include "mesh/textured.h"
#include "meshgen.h"
#include "picture_fixture.h"
#include "support/matchers.h"

namespace gw::mesh {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::IsOk;
using ::testing::AnyOf;
using namespace ::gw::mesh::testing;

constexpr std::int64_t kRawFaces = 6000;
constexpr std::int64_t kBudget = 2000;
constexpr int kSide = 512;

double r3(double x) { return static_cast<double>(text::Round(x * 1000)) / 1000; }

// The raw shape as the generator hands it over, a quarter turn away from
// the way the reference picture shows it.
const Bytes& turnedShape() {
  static const Bytes file = WriteGLB(meshgen::RawShapeModel(kRawFaces, quarterTurn(1)));
  return file;
}

// The figurine seen from the front and slightly above, in colour bands on
// white: the job's reference.
const Reference& reference() {
  static const Reference ref = [] {
    const Mesh fig = Figurine(6000);
    const Shot shot = Render(fig, Placed(fig, 0, 10, 2.5, {150, 60, 362, 452}), kSide, kSide, Bands);
    Reference r;
    r.composite = shot.picture;
    r.cutout = shot.picture;
    r.mask = shot.mask;
    return r;
  }();
  return ref;
}

// The figurine from its side, which the finished mesh matches, and a bar
// that no view of it matches. The search ranges are narrow in pitch to keep
// the test short; the side's spans the whole turn, as the figurine's front
// and back have the same outline and either may face the picture.
ViewSource sidePicture(bool soft) {
  const Mesh fig = Figurine(6000);
  const Shot shot = Render(fig, Placed(fig, 90, 10, 0, {190, 60, 322, 452}), kSide, kSide, Bands);
  return {shot.picture, shot.mask, FitOpts{0, 180, 5, 15}, 0.9, soft};
}

ViewSource barPicture() {
  return {Solid(kSide, kSide, {120, 60, 30, 255}), Rect(kSide, kSide, 40, 240, 472, 270), FitOpts{0, 40, -5, 5}, 0.9,
          false};
}

Textured readBack(const Bytes& file) {
  auto mesh = ReadTextured(file);
  EXPECT_THAT(mesh, IsOk());
  return mesh.has_value() ? *mesh : Textured{};
}

imgx::Image atlasOf(const Textured& mesh) {
  auto image = imgx::Decode(std::string_view(reinterpret_cast<const char*>(mesh.texture.data()), mesh.texture.size()));
  EXPECT_THAT(image, IsOk());
  return image.has_value() ? *image : imgx::Image{};
}

// A GLB whose only primitive draws lines.
Bytes linesOnly() {
  Bin b;
  b.vec3s({0, 0, 0, 1, 0, 0, 0, 1, 0});
  return glb(R"({"meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":1}]}],)"
             R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
             R"("bufferViews":[{"byteOffset":0,"byteLength":36}]})",
             b.data);
}

// Four triangles: too small a part to survive the clean-up.
Bytes tetrahedron() {
  Model m;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  m.normals = VertexNormals(m.positions, m.faces);
  m.colors.assign(4, Vec3{0, 0, 0});
  return WriteGLB(m);
}

TEST(Prepare, CleansTheRawShape) {
  auto raw = ReadGLB(turnedShape());
  ASSERT_THAT(raw, IsOk());
  auto mesh = prepare(turnedShape());
  ASSERT_THAT(mesh, IsOk());
  ASSERT_FALSE(mesh->faces.empty());
  EXPECT_LT(mesh->faces.size(), raw->faces.size());
  // No repeated or degenerate triangle, no part too small to keep, every
  // vertex used.
  EXPECT_EQ(CleanFaces(mesh->faces), mesh->faces);
  const Mesh again = KeepMainParts(mesh->vertices, mesh->faces, 0.02);
  EXPECT_EQ(again.faces, mesh->faces);
  EXPECT_EQ(again.vertices, mesh->vertices);
  // The slab under the figurine's foot and its overhanging rim are gone.
  const internal::Box box = internal::bounds(mesh->vertices);
  EXPECT_GE(box.min[1], 0);
  EXPECT_LT(std::max({-box.min[0], box.max[0], -box.min[2], box.max[2]}), 0.7);
}

TEST(Prepare, ShapesWithoutTrianglesAreEmptyNotErrors) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {{"lines only", linesOnly()}, {"four triangles", tetrahedron()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = prepare(c.file);
    ASSERT_THAT(mesh, IsOk());
    EXPECT_TRUE(mesh->faces.empty());
    EXPECT_EQ(ShapeFit(c.file, reference().mask), -1);
  }
  EXPECT_THAT(prepare(textBytes("not a GLB at all")), ErrorHasMessage("fichier GLB invalide"));
  EXPECT_EQ(ShapeFit(textBytes("not a GLB at all"), reference().mask), -1);
}

TEST(ShapeFit, IsTheOrientationScoreOfThePreparedShape) {
  auto mesh = prepare(turnedShape());
  ASSERT_THAT(mesh, IsOk());
  const double fit = ShapeFit(turnedShape(), reference().mask);
  EXPECT_EQ(fit, FindOrientation(mesh->vertices, reference().mask).score);
  EXPECT_GT(fit, 0.6);
  EXPECT_LT(ShapeFit(turnedShape(), barPicture().mask), fit - 0.2);
}

TEST(SideFit, RangeByNamedSide) {
  const struct {
    const char* side;
    FitOpts want;
  } cases[] = {
      {"front", {0, 40, -5, 50}},    {"back", {180, 40, -5, 50}},  {"left", {90, 40, -5, 50}},
      {"right", {-90, 40, -5, 50}},  {"top", {0, 180, 50, 85}},    {"Front", {0, 180, -10, 85}},
      {"", {0, 180, -10, 85}},       {"front ", {0, 180, -10, 85}}, {"bottom", {0, 180, -10, 85}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    const FitOpts got = SideFit(c.side);
    EXPECT_EQ(got.yaw, c.want.yaw);
    EXPECT_EQ(got.yaw_span, c.want.yaw_span);
    EXPECT_EQ(got.pitch_min, c.want.pitch_min);
    EXPECT_EQ(got.pitch_max, c.want.pitch_max);
  }
}

TEST(FinishViews, ReadingAndEmptyShapesFail) {
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"not a GLB", textBytes("not a GLB at all"), "fichier GLB invalide"},
      {"lines only", linesOnly(), "le GLB ne contient aucun maillage"},
      {"nothing left after the clean-up", tetrahedron(), "maillage vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(FinishViews(c.file, kBudget, "x", reference(), nullptr), ErrorHasMessage(c.message));
  }
}

TEST(FinishViews, TurnsReducesBoxesAndBakesTheReference) {
  auto done = FinishViews(turnedShape(), kBudget, "figurine", reference(), nullptr);
  ASSERT_THAT(done, IsOk());
  const MeshInfo& info = done->info;

  // Turned back: a quarter turn was needed, and the camera then finds the
  // picture's front view rather than a side one.
  auto prepared = prepare(turnedShape());
  ASSERT_THAT(prepared, IsOk());
  const Orientation turn = FindOrientation(prepared->vertices, reference().mask);
  EXPECT_THAT(turn.rotation, AnyOf(quarterTurn(1), quarterTurn(3)));
  EXPECT_EQ(info.fit_score, r3(turn.score));
  const std::optional<SilhouetteTarget> target = silhouetteTarget(reference().mask, 64);
  ASSERT_TRUE(target.has_value());
  EXPECT_GT(turn.score - silhouetteScore(prepared->vertices, target->cells, target->aspect, quarterTurn(0)), 0.1);
  EXPECT_LE(std::abs(info.yaw), 10);
  EXPECT_NEAR(info.pitch, 10, 6);
  EXPECT_THAT(info.distance, AnyOf(0, 1.4, 1.8, 2.5, 4));
  EXPECT_GT(info.view_fit, 0.9);
  EXPECT_EQ(info.views, 1);

  // Reduced to the budget; the report counts what was written.
  auto written = ReadGLB(done->glb);
  ASSERT_THAT(written, IsOk());
  EXPECT_LE(info.faces, kBudget);
  EXPECT_GT(info.faces, kBudget / 2);
  EXPECT_EQ(info.faces, static_cast<std::int64_t>(written->faces.size()));
  EXPECT_EQ(info.vertices, static_cast<std::int64_t>(written->vertices.size()));

  // Standing in the standard box.
  const internal::Box box = internal::bounds(written->vertices);
  EXPECT_NEAR(box.min[1], 0, 1e-6);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(info.size[k], box.max[k] - box.min[k], 0.0006);
  EXPECT_EQ(std::max(info.size[0], info.size[2]), 1);

  // An atlas of the reference tile alone (the picture's size, under 1024)
  // and the white strip.
  const imgx::Image atlas = atlasOf(readBack(done->glb));
  EXPECT_EQ(atlas.width, kSide + 64);
  EXPECT_EQ(atlas.height, kSide);
  EXPECT_EQ(jsonChunk(done->glb).find(R"("name":"figurine")") != std::string::npos, true);
}

TEST(FinishViews, BudgetAboveTheFaceCountKeepsTheCleanedShape) {
  auto done = FinishViews(turnedShape(), std::int64_t{1} << 40, "", reference(), nullptr);
  ASSERT_THAT(done, IsOk());
  // The same steps without the decimation.
  auto mesh = prepare(turnedShape());
  ASSERT_THAT(mesh, IsOk());
  const Orientation turn = FindOrientation(mesh->vertices, reference().mask);
  for (Vec3& v : mesh->vertices) v = Apply(turn.rotation, v);
  const Mesh cleaned = KeepMainParts(mesh->vertices, StripSkirt(mesh->vertices, mesh->faces), 0.02);
  EXPECT_EQ(done->info.faces, static_cast<std::int64_t>(cleaned.faces.size()));
  EXPECT_GT(done->info.faces, kBudget);
  EXPECT_NE(jsonChunk(done->glb).find(R"("name":"objet")"), std::string::npos);
}

TEST(FinishViews, BakesTheSidePicturesThatFit) {
  int calls = 0;
  Camera given;
  double side_fit = 0, bar_fit = 1;
  const ViewProvider provider = [&](const FitFunc& fit, const Camera& reference_camera) {
    ++calls;
    given = reference_camera;
    const ViewSource side = sidePicture(true), bar = barPicture();
    side_fit = fit(side.mask, side.opts).iou;
    bar_fit = fit(bar.mask, bar.opts).iou;
    return std::vector<ViewSource>{bar, side};
  };
  auto done = FinishViews(turnedShape(), kBudget, "figurine", reference(), provider);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(given.yaw, done->info.yaw);
  EXPECT_EQ(given.pitch, done->info.pitch);
  EXPECT_EQ(given.d, done->info.distance);
  // The fit function scores masks against the finished mesh: the side view
  // fits, the bar does not and is dropped.
  EXPECT_GT(side_fit, 0.85);
  EXPECT_LT(bar_fit, 0.5);
  EXPECT_EQ(done->info.views, 2);
  const imgx::Image atlas = atlasOf(readBack(done->glb));
  EXPECT_EQ(atlas.width, 2 * kSide + 64);
  EXPECT_EQ(atlas.height, kSide);
}

}  // namespace
}  // namespace gw::mesh
