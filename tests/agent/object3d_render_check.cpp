// The GLB of each object-3D road checked the way people see it: by the
// Khronos validator, and by three.js in a headless browser from the camera
// that fits the result to the input picture, against that picture's subject
// and colours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "jobs/object3d.h"
#include "mesh/internal/glb.h"
#include "platform/process.h"
#include "support/browser_render.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_3d.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::IsOk;
using testing::TempDir;
using namespace std::chrono_literals;
namespace c3d = testing::comfy3d;

constexpr int kShot = 512;
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};

std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The camera as three.js's matrix camera: its world matrix and a projection
// that puts every mesh point where Camera::Project puts it, in a picture of
// the mask's size scaled to kShot.
Json matrixCamera(const mesh::Camera& cam, double mask_side, double radius) {
  const double k = kShot / mask_side;
  const double s = cam.s * k, tx = cam.tx * k, ty = cam.ty * k, w = kShot, h = kShot;
  const bool perspective = cam.d > 0;
  const double dist = perspective ? cam.d : 2 * radius + 1;
  const mesh::Vec3 eye = mesh::Add(cam.c, mesh::Scale(cam.r[2], dist));
  const double n = perspective ? std::max(0.01, 0.01 * cam.d) : 0.01, f = dist + 2 * radius + 1;
  std::array<double, 16> world{}, proj{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) world[static_cast<std::size_t>(row * 4 + col)] = cam.r[row][col];
  }
  world[12] = eye[0], world[13] = eye[1], world[14] = eye[2], world[15] = 1;
  // proj is column-major: element (row, col) at col × 4 + row.
  const auto at = [&](int row, int col) -> double& { return proj[static_cast<std::size_t>(col * 4 + row)]; };
  if (perspective) {
    at(0, 0) = 2 * cam.ax * s * cam.d / w;
    at(0, 2) = -(2 * tx / w - 1);
    at(1, 1) = 2 * s * cam.d / h;
    at(1, 2) = -(1 - 2 * ty / h);
    at(2, 2) = -(f + n) / (f - n);
    at(2, 3) = -2 * f * n / (f - n);
    at(3, 2) = -1;
  } else {
    at(0, 0) = 2 * cam.ax * s / w;
    at(0, 3) = 2 * tx / w - 1;
    at(1, 1) = 2 * s / h;
    at(1, 3) = 1 - 2 * ty / h;
    at(2, 2) = -2 / (f - n);
    at(2, 3) = -(f + n) / (f - n);
    at(3, 3) = 1;
  }
  return Json{{"type", "matrix"}, {"world", world}, {"projection", proj}};
}

// How much a render looks like the picture: the overlap of the rendered
// silhouette with the picture's subject mask (intersection over union) and
// the mean colour difference (0..255, over the three channels) where both
// show the subject.
struct Likeness {
  double iou = 0;
  double colour = 255;
};
Likeness compare(const imgx::Image& shot, const mesh::Mask& mask, const imgx::Image& picture) {
  std::int64_t both = 0, either = 0;
  double diff = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint8_t* s = shot.Row(y) + 4 * x;
      const std::uint8_t* p = picture.Row(y) + 4 * x;
      const bool in_shot = s[3] >= 128;
      const bool in_mask = mask.at(x, y);
      either += in_shot || in_mask;
      if (!(in_shot && in_mask)) continue;
      ++both;
      diff += (std::abs(s[0] - p[0]) + std::abs(s[1] - p[1]) + std::abs(s[2] - p[2])) / 3.0;
    }
  }
  return {either ? static_cast<double>(both) / static_cast<double>(either) : 0,
          both ? diff / static_cast<double>(both) : 255};
}

// Thresholds from runs of every road with the fake's models (IoU 0.91 to
// 0.94, colour differences 1.9 to 6.1); a texture read upside down gives
// differences of 38 and more.
bool looksLikeThePicture(const Likeness& l) { return l.iou >= 0.85 && l.colour <= 15; }

// The same GLB with the V of every texture coordinate flipped.
std::string flippedV(std::string glb) {
  mesh::internal::gltfDoc doc;
  auto bin = mesh::internal::parseGLB(spanOf(glb), doc);
  EXPECT_THAT(bin, IsOk());
  if (!bin.has_value()) return glb;
  for (const auto& m : doc.meshes) {
    for (const auto& prim : m.primitives) {
      const auto it = prim.attributes.find("TEXCOORD_0");
      if (it == prim.attributes.end()) continue;
      auto view = mesh::internal::accessorView(*bin, it->second, doc);
      EXPECT_THAT(view, IsOk());
      EXPECT_EQ(view->component_type, 5126);  // floats
      // The views point into `glb` itself, which was parsed in place.
      for (std::int64_t i = 0; i < view->count; ++i) {
        const std::uint8_t* src = view->data + view->stride * i + 4;
        float v;
        std::memcpy(&v, src, 4);
        v = 1 - v;
        std::memcpy(glb.data() + (src - reinterpret_cast<const std::uint8_t*>(glb.data())), &v, 4);
      }
    }
  }
  return glb;
}

struct Road {
  const char* name;
  Json params;
  std::vector<std::string> lent;
  bool shape;
};

TEST(Object3DRender, EveryRoadLooksLikeThePictureAndPassesTheValidator) {
  const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
  ASSERT_TRUE(std::filesystem::exists(tools / "node_modules" / "gltf-validator"))
      << "the glTF validator is missing: run scripts/setup (npm ci in tools/node)";
  const mesh::Mesh figurine = c3d::Figurine(3000);
  const imgx::Image picture = c3d::DrawFront(figurine, 512, kWhite);
  auto reference = mesh::PrepareReference(picture, mesh::ObjectMask(picture, 22), 2048);
  ASSERT_THAT(reference, IsOk());
  const mesh::Mask mask = mesh::resizeNearest(reference->mask, kShot, kShot);
  const imgx::Image composite = imgx::Resize(reference->composite, kShot, kShot);

  detect::Engine3D trellis;
  trellis.id = "trellis2";
  trellis.unet = "trellis_2.safetensors";
  const Road roads[] = {
      {"hunyuan", {{"seed", 3}}, {"hunyuan3d_v2_1.safetensors"}, false},
      {"shape", {{"seed", 3}, {"shape", "/api/worker/files/2"}}, {}, true},
      {"trellis2", {{"seed", 3}, {"engine", "trellis2"}}, {"trellis2"}, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    FakeComfy comfy;
    comfy.SetProducer(c3d::Producer(comfy, {}));
    Json p = {{"input", "/api/worker/files/1"}, {"faces", 20000}, {"candidates", 1}};
    p.update(road.params);
    auto params = ParseObject3D(p.dump());
    ASSERT_THAT(params, IsOk());
    Object3DJob job;
    job.image = imgx::EncodePNG(picture);
    job.params = *params;
    job.engines = {trellis};
    if (road.shape) job.shape = c3d::RawShapeGlb(4000);
    auto result = RunObject3D(Context(), comfy.Url(), road.lent, "", job);
    ASSERT_THAT(result, IsOk());

    // The Khronos validator finds no error in it.
    TempDir dir;
    std::ofstream(dir.File("result.glb"), std::ios::binary)
        .write(result->glb.data(), static_cast<std::streamsize>(result->glb.size()));
    auto report = platform::RunOutput(Context().WithTimeout(120s), "node",
                                      {(tools / "validate.js").string(), dir.File("result.glb")});
    ASSERT_THAT(report, IsOk());
    EXPECT_THAT(*report, ::testing::HasSubstr("result.glb: 0 errors")) << *report;

    // The camera that fits the result to the picture, around the job's own.
    auto back = mesh::ReadGLB(spanOf(result->glb));
    ASSERT_THAT(back, IsOk());
    const mesh::FitOpts around{result->info.yaw, 5, result->info.pitch - 5, result->info.pitch + 5};
    const mesh::CameraFit fit = mesh::FitCameraWith(back->vertices, back->faces, around, reference->mask);
    double radius = 1e-6;
    for (const auto& v : back->vertices) radius = std::max(radius, mesh::Len(mesh::Sub(v, fit.camera.c)));
    const Json camera = matrixCamera(fit.camera, static_cast<double>(reference->mask.w), radius);

    auto shots = testing::RenderInBrowser(dir, {{result->glb, camera}, {flippedV(result->glb), camera}}, kShot, 180s);
    ASSERT_THAT(shots, IsOk());
    const char* names[] = {"result", "flipped V"};
    for (std::size_t i = 0; i < shots->size(); ++i) {
      const Likeness l = compare((*shots)[i], mask, composite);
      std::printf("browser check, %s, %s: IoU %.4f, colour difference %.2f (fit %.3f)\n", road.name, names[i], l.iou,
                  l.colour, fit.iou);
      EXPECT_EQ(looksLikeThePicture(l), i == 0) << names[i] << ": IoU " << l.iou << ", colour " << l.colour;
      // The browser draws the silhouette the fit scored.
      EXPECT_NEAR(l.iou, fit.iou, 0.03);
    }
  }
}

}  // namespace
}  // namespace gw::jobs
