// A retextured GLB checked the way people see it: by the Khronos validator,
// and by three.js in a headless browser from view 0's camera, against the
// painting of view 0.
#include <filesystem>
#include <fstream>

#include "mesh/internal/geom.h"
#include "mesh/internal/glb.h"
#include "platform/process.h"
#include "support/browser_render.h"
#include "retexture_fixture.h"

namespace gw::agent {
namespace {

using namespace retexture_testing;

// ---- looking at the result ----

// The orthographic camera of one view of the sheet, framing exactly the
// view's cell: pixel i of the cell is centred on the sheet coordinate i.
Json viewCamera(const mesh::Mesh& m, int view) {
  const mesh::internal::Box box = mesh::internal::bounds(m.vertices);
  const mesh::Vec3 c = {(box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2, (box.min[2] + box.max[2]) / 2};
  const mesh::ViewBasis b = mesh::viewBasis(mesh::kSheetViews[view].yaw, mesh::kSheetViews[view].pitch);
  double radius = 1e-6, tmin = 1e300, tmax = -1e300, umin = 1e300, umax = -1e300;
  for (const auto& p : m.vertices) {
    const mesh::Vec3 v = mesh::Sub(p, c);
    radius = std::max(radius, mesh::Len(v));
    tmin = std::min(tmin, mesh::Dot(b.r, v));
    tmax = std::max(tmax, mesh::Dot(b.r, v));
    umin = std::min(umin, mesh::Dot(b.u, v));
    umax = std::max(umax, mesh::Dot(b.u, v));
  }
  const double s = std::min(0.86 * kCell / std::max({tmax - tmin, umax - umin, 1e-6}), 0.86 * kCell / (2 * radius) * 1.6);
  const double tc = (tmin + tmax) / 2, uc = (umin + umax) / 2, half = kCell / 2.0;
  const mesh::Vec3 eye = mesh::Add(c, mesh::Scale(b.d, 2 * radius + 1));
  return Json{{"type", "orthographic"},
              {"position", {eye[0], eye[1], eye[2]}},
              {"target", {c[0], c[1], c[2]}},
              {"up", {b.u[0], b.u[1], b.u[2]}},
              {"left", tc - (half + 0.5) / s},
              {"right", tc + (half - 0.5) / s},
              {"top", uc + (half + 0.5) / s},
              {"bottom", uc - (half - 0.5) / s},
              {"near", 0.01},
              {"far", 4 * radius + 2}};
}

// Renders each GLB from the camera in headless Chromium (tools/node/render.js)
// at kCell × kCell; the screenshots, or the renderer's complaint.
Result<std::vector<imgx::Image>> renderInBrowser(const TempDir& dir, const std::vector<std::string>& glbs,
                                                 const Json& camera) {
  std::vector<::gw::testing::BrowserScene> scenes;
  for (const std::string& glb : glbs) scenes.push_back({glb, camera});
  return ::gw::testing::RenderInBrowser(dir, scenes, kCell, 180s);
}

// How much a render looks like the painted view: the overlap of the two
// silhouettes (intersection over union) and the mean colour difference
// (0..255, over the three channels) where both show the object.
struct Likeness {
  double iou = 0;
  double colour = 255;
};
Likeness compare(const imgx::Image& shot, const imgx::Image& painted_view) {
  std::int64_t both = 0, either = 0;
  double diff = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint8_t* s = shot.Row(y) + 4 * x;
      const std::uint8_t* p = painted_view.Row(y) + 4 * x;
      const bool in_shot = s[3] >= 128;
      const bool in_paint = std::max({p[0], p[1], p[2]}) >= 20;
      either += in_shot || in_paint;
      if (!(in_shot && in_paint)) continue;
      ++both;
      diff += (std::abs(s[0] - p[0]) + std::abs(s[1] - p[1]) + std::abs(s[2] - p[2])) / 3.0;
    }
  }
  return {either ? static_cast<double>(both) / static_cast<double>(either) : 0, both ? diff / static_cast<double>(both) : 255};
}

// Looks like the painting: thresholds that a broken texture mapping fails.
bool looksPainted(const Likeness& l) { return l.iou >= 0.95 && l.colour <= 12; }

// The model stored in a GLB written by WriteGLB, to make broken variants.
mesh::Model modelOf(const std::string& glb) {
  mesh::internal::gltfDoc doc;
  auto bin = mesh::internal::parseGLB(spanOf(glb), doc);
  EXPECT_THAT(bin, IsOk());
  mesh::Model model;
  const auto& attributes = doc.meshes.at(0).primitives.at(0).attributes;
  const auto read = [&](std::int64_t accessor) { return mesh::internal::readAccessor(*bin, accessor, doc)->values; };
  const auto pos = read(attributes.at("POSITION")), nor = read(attributes.at("NORMAL"));
  const auto col = read(attributes.at("COLOR_0")), uv = read(attributes.at("TEXCOORD_0"));
  const auto idx = read(*doc.meshes[0].primitives[0].indices);
  for (std::size_t i = 0; i < pos.size() / 3; ++i) {
    model.positions.push_back({pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]});
    model.normals.push_back({nor[3 * i], nor[3 * i + 1], nor[3 * i + 2]});
    model.colors.push_back({col[4 * i] / 255, col[4 * i + 1] / 255, col[4 * i + 2] / 255});
    model.uv.push_back({static_cast<float>(uv[2 * i]), static_cast<float>(uv[2 * i + 1])});
  }
  for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
    model.faces.push_back({static_cast<std::int32_t>(idx[i]), static_cast<std::int32_t>(idx[i + 1]),
                           static_cast<std::int32_t>(idx[i + 2])});
  }
  const auto& view = doc.buffer_views.at(static_cast<std::size_t>(*doc.images.at(0).buffer_view));
  model.texture.assign(bin->begin() + view.byte_offset, bin->begin() + view.byte_offset + view.byte_length);
  return model;
}

TEST_F(RetextureJobs, TheResultLooksPaintedInABrowserAndPassesTheValidator) {
  auto input = mesh::ReadGLB(spanOf(glbOf(figurine(6000))));
  ASSERT_THAT(input, IsOk());
  PaintFor(*input);
  site_.PutFile("/api/worker/files/30", glbOf(figurine(6000)));
  ASSERT_TRUE(site_.SendJob({30, "retexture", jobParams(), "bob"}));
  const Outcome outcome = WaitOutcome(30);
  ASSERT_TRUE(outcome.done) << outcome.text;
  ASSERT_EQ(site_.Uploads().size(), 1u);
  const std::string glb = UploadedParts(0)["file"];

  // The Khronos validator finds no error in it.
  {
    const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
    ASSERT_TRUE(std::filesystem::exists(tools / "node_modules" / "gltf-validator"))
        << "the glTF validator is missing: run scripts/setup (npm ci in tools/node)";
    std::ofstream(dir_.File("result.glb"), std::ios::binary).write(glb.data(), static_cast<std::streamsize>(glb.size()));
    auto report = platform::RunOutput(Context().WithTimeout(120s), "node",
                                      {(tools / "validate.js").string(), dir_.File("result.glb")});
    ASSERT_THAT(report, IsOk());
    EXPECT_THAT(*report, ::testing::HasSubstr("result.glb: 0 errors")) << *report;
  }

  // In a browser, from view 0's camera, it looks like the painted view 0;
  // the same file with its texture coordinates broken, its V flipped or its
  // texture missing does not.
  imgx::Image painted;
  {
    std::lock_guard lock(mu_);
    painted = last_painting_;
  }
  ASSERT_EQ(painted.width, 2304);
  const int side = painted.width / 3;
  imgx::Image view0 = imgx::Image::New(side, side);
  for (int y = 0; y < side; ++y) std::copy_n(painted.Row(y), 4 * side, view0.Row(y));
  view0 = imgx::Resize(std::move(view0), kCell, kCell);

  const mesh::Model model = modelOf(glb);
  mesh::Model flipped = model, swapped = model, bare = model;
  for (auto& uv : flipped.uv) uv[1] = 1 - uv[1];
  for (auto& uv : swapped.uv) std::swap(uv[0], uv[1]);
  bare.texture.clear();
  auto shots = renderInBrowser(dir_, {glb, bytesOf(mesh::WriteGLB(flipped)), bytesOf(mesh::WriteGLB(swapped)),
                                      bytesOf(mesh::WriteGLB(bare))},
                               viewCamera(*input, 0));
  ASSERT_THAT(shots, IsOk());
  const char* names[] = {"result", "flipped V", "swapped UV", "no texture"};
  for (std::size_t i = 0; i < shots->size(); ++i) {
    const Likeness l = compare((*shots)[i], view0);
    std::printf("browser check, %s: IoU %.4f, colour difference %.2f\n", names[i], l.iou, l.colour);
    EXPECT_EQ(looksPainted(l), i == 0) << names[i] << ": IoU " << l.iou << ", colour " << l.colour;
  }
}

}  // namespace
}  // namespace gw::agent
