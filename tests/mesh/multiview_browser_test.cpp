// The multi-view bake checked the way people see it: the figurine,
// coloured by position and photographed through known cameras, has its
// cameras fitted back and the pictures baked onto it; the GLB is rendered
// by three.js in headless Chromium (tools/node/render.js) from the fitted
// reference camera and must look like the reference picture. Broken bakes
// (texture coordinates shifted, faces given the wrong view) must not.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "core/json.h"
#include "mesh/camera.h"
#include "mesh/color.h"
#include "mesh/multiview.h"
#include "picture_fixture.h"
#include "platform/process.h"
#include "support/browser_render.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::mesh {
namespace {

using ::gw::testing::IsOk;
using ::gw::testing::TempDir;
using json::Json;
using namespace ::gw::mesh::testing;
using namespace std::chrono_literals;

constexpr int kSide = 512;

// The camera as three.js matrices (column by column): the world matrix
// places the eye with the camera's axes as columns, and the projection maps
// view space onto the picture exactly as Camera::Project does, a picture
// coordinate x becoming 2x / width − 1 (pixel i's centre, i + 0.5, is the
// centre of the drawn pixel i).
Json matrixCamera(const Camera& c, const Mesh& m, int w, int h) {
  double radius = 0;
  for (const Vec3& v : m.vertices) radius = std::max(radius, Len(Sub(v, c.c)));
  const bool perspective = c.d > 0;
  const double distance = perspective ? c.d : radius + 1;  // an orthographic eye just outside the mesh
  const Vec3 eye = Add(c.c, Scale(c.r[2], distance));
  const double near = perspective ? 0.05 : 0.01, far = distance + radius + 1;
  const double W = w, H = h;
  double p[4][4] = {};
  if (perspective) {
    // x = ax·s·d·v.x / −v.z + tx (v = view space, v.z = q.z − d).
    p[0][0] = 2 * c.ax * c.s * c.d / W;
    p[0][2] = -(2 * c.tx / W - 1);
    p[1][1] = 2 * c.s * c.d / H;
    p[1][2] = -(1 - 2 * c.ty / H);
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -2 * far * near / (far - near);
    p[3][2] = -1;
  } else {
    p[0][0] = 2 * c.ax * c.s / W;
    p[0][3] = 2 * c.tx / W - 1;
    p[1][1] = 2 * c.s / H;
    p[1][3] = 1 - 2 * c.ty / H;
    p[2][2] = -2 / (far - near);
    p[2][3] = -(far + near) / (far - near);
    p[3][3] = 1;
  }
  Json projection = Json::array(), world = Json::array();
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) projection.push_back(p[row][col]);
  for (int axis = 0; axis < 3; ++axis) world.insert(world.end(), {c.r[axis][0], c.r[axis][1], c.r[axis][2], 0.0});
  world.insert(world.end(), {eye[0], eye[1], eye[2], 1.0});
  return Json{{"type", "matrix"}, {"world", world}, {"projection", projection}};
}

// Renders each GLB from its camera, kSide × kSide, unlit; the screenshots,
// or the renderer's complaint.
Result<std::vector<imgx::Image>> renderInBrowser(const TempDir& dir, const std::vector<std::pair<Model, Json>>& scenes) {
  std::vector<::gw::testing::BrowserScene> browser_scenes;
  for (const auto& [model, camera] : scenes) {
    const std::vector<std::uint8_t> glb = WriteGLB(model);
    browser_scenes.push_back({std::string(glb.begin(), glb.end()), camera});
  }
  return ::gw::testing::RenderInBrowser(dir, browser_scenes, kSide, 240s);
}

// How much a render looks like the reference picture: the overlap of the
// silhouettes and the mean colour difference (0..255, over the channels)
// where both show the object.
struct Likeness {
  double iou = 0;
  double colour = 255;
};
Likeness compare(const imgx::Image& shot, const Shot& reference) {
  std::int64_t both = 0, either = 0;
  double diff = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const Rgba s = PixelAt(shot, x, y);
      const bool in_shot = s[3] >= 128;
      const bool in_ref = reference.mask.at(x, y);
      either += in_shot || in_ref;
      if (!(in_shot && in_ref)) continue;
      ++both;
      const Rgba r = PixelAt(reference.picture, x, y);
      diff += (std::abs(s[0] - r[0]) + std::abs(s[1] - r[1]) + std::abs(s[2] - r[2])) / 3.0;
    }
  }
  return {either ? static_cast<double>(both) / static_cast<double>(either) : 0,
          both ? diff / static_cast<double>(both) : 255};
}

// The JPEG atlas, its resampling and the renderer's filtering leave about 6
// of difference; misplaced textures leave well over 10.
bool looksLikeReference(const Likeness& l) { return l.iou >= 0.95 && l.colour <= 8; }

// The bands of colour with the exposure of a brighter camera: each channel
// times `gain` in linear light.
auto exposed(double gain) {
  return [gain](const Vec3& p) {
    std::array<std::uint8_t, 3> rgb = Bands(p);
    for (auto& c : rgb) c = static_cast<std::uint8_t>(std::lround(255 * toSRGB(std::min(1.0, toLinear(c / 255.0) * gain))));
    return rgb;
  };
}

TEST(BakeInBrowser, TheBakedMeshLooksLikeThePictures) {
  const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
  ASSERT_TRUE(std::filesystem::exists(tools / "node_modules" / "three"))
      << "three.js is missing from " << (tools / "node_modules").string() << ": run scripts/setup";
  const Mesh m = Figurine(20000);

  // The reference picture, and two side pictures taken brighter.
  const Shot reference = Render(m, Placed(m, 25, 12, 2.5, {150, 40, 362, 480}), kSide, kSide, Bands);
  const Shot left = Render(m, Placed(m, -60, 10, 0, {160, 50, 352, 470}), kSide, kSide, exposed(1.4));
  const Shot back = Render(m, Placed(m, 150, 20, 0, {150, 40, 362, 480}), kSide, kSide, exposed(1.2));

  // Their cameras fitted back from the masks alone.
  const CameraFit ref_fit = FitCameraWith(m.vertices, m.faces, {0, 90, -5, 45}, reference.mask);
  const CameraFit left_fit = FitCameraWith(m.vertices, m.faces, {-60, 25, 0, 30}, left.mask);
  const CameraFit back_fit = FitCameraWith(m.vertices, m.faces, {150, 25, 0, 30}, back.mask);
  ASSERT_GE(ref_fit.iou, 0.97);
  ASSERT_GE(left_fit.iou, 0.95);
  ASSERT_GE(back_fit.iou, 0.95);

  const std::vector<ImageView> one = {CameraView(m.vertices, m.faces, reference.picture, 1, reference.mask, ref_fit.camera)};
  std::vector<ImageView> three = one;
  three.push_back(CameraView(m.vertices, m.faces, left.picture, 0.9, left.mask, left_fit.camera));
  three.push_back(CameraView(m.vertices, m.faces, back.picture, 0.7, back.mask, back_fit.camera));

  const Model single = BakeViews(m.vertices, m.faces, one, 1024);
  const Model multi = BakeViews(m.vertices, m.faces, three, 1024);
  // Broken on purpose: every texture coordinate 10 atlas pixels to the
  // right, and every face given the left view, which sees other surface
  // at those positions or none.
  Model shifted = single;
  const double atlas_w = kSide + 64;
  for (UV& uv : shifted.uv) uv[0] = static_cast<float>(uv[0] + 10 / atlas_w);
  const Model wrong = bakeAssigned(m.vertices, m.faces, three, std::vector<std::int32_t>(m.faces.size(), 1), 1024);

  const Json camera = matrixCamera(ref_fit.camera, m, kSide, kSide);
  TempDir dir;
  const auto shots = renderInBrowser(dir, {{single, camera}, {multi, camera}, {shifted, camera}, {wrong, camera}});
  ASSERT_THAT(shots, IsOk());
  const struct {
    const char* name;
    bool alike;
  } cases[] = {{"the reference alone", true},
               {"three views levelled", true},
               {"texture coordinates shifted", false},
               {"every face from the left view", false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Likeness l = compare((*shots)[i], reference);
    EXPECT_EQ(looksLikeReference(l), cases[i].alike) << "IoU " << l.iou << ", colour difference " << l.colour;
    RecordProperty(std::string("iou_") + std::to_string(i), std::to_string(l.iou));
    RecordProperty(std::string("colour_") + std::to_string(i), std::to_string(l.colour));
  }
}

}  // namespace
}  // namespace gw::mesh
