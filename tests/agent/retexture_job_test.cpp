// Retexture jobs through the agent, the hub and site fakes and the ComfyUI
// fake: the GLB fetched from the site, the sheet painted, the textured GLB
// uploaded with its thumbnail; then the result checked the way people see
// it, by the Khronos validator and by three.js in a headless browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "core/json.h"
#include "imgx/imgx.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"
#include "mesh/paint.h"
#include "meshgen.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using gw::testing::FakeComfy;
using gw::testing::FakeSite;
using gw::testing::IsOk;
using gw::testing::TempDir;
using json::Json;
using namespace std::chrono_literals;

constexpr const char* kCheckpoint = "sdxl_base.safetensors";
constexpr const char* kControlNet = "controlnet_union_sdxl.safetensors";
constexpr int kCell = 512;

std::string bytesOf(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- a painter that paints what a consistent model would ----

// The colour of a surface point: smooth bands along each axis, never dark,
// so the painting's background (black) tells the silhouette.
std::array<std::uint8_t, 3> surfaceColour(const mesh::Vec3& p) {
  const auto band = [](double v) { return static_cast<std::uint8_t>(40 + std::lround(215 * (0.5 + 0.5 * std::sin(v)))); };
  return {band(7 * p[0] + 1), band(5 * p[1] + 2), band(7 * p[2] + 3)};
}

// Every view of the sheet painted with the colours of the surface it shows,
// at width × height: the same object in all six views, as a painter
// following the depth sheet would give it. Pixel (x, y) samples the point
// (x, y) of the sheet's projection scaled to the painting.
imgx::Image paintConsistently(const mesh::Mesh& m, const mesh::Sheet& sheet, int width, int height) {
  imgx::Image img = imgx::Image::New(width, height);
  for (std::size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  std::vector<double> depth(static_cast<std::size_t>(width) * height, -std::numeric_limits<double>::infinity());
  const double k = static_cast<double>(width) / (3.0 * static_cast<double>(sheet.cell));
  for (int view = 0; view < 6; ++view) {
    const mesh::SheetView& sv = sheet.views[view];
    const int cx0 = width * (view % 3) / 3, cx1 = width * (view % 3 + 1) / 3;
    const int cy0 = height * (view / 3) / 2, cy1 = height * (view / 3 + 1) / 2;
    for (const mesh::Face& f : m.faces) {
      double x[3], y[3], d[3];
      for (int c = 0; c < 3; ++c) {
        const auto v = static_cast<std::size_t>(f[c]);
        x[c] = sv.px[v] * k;
        y[c] = sv.py[v] * k;
        d[c] = mesh::Dot(sv.d, m.vertices[v]);
      }
      const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
      if (std::abs(area) < 1e-12) continue;
      const int bx0 = std::max(cx0, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
      const int bx1 = std::min(cx1 - 1, static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))));
      const int by0 = std::max(cy0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
      const int by1 = std::min(cy1 - 1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))));
      for (int py = by0; py <= by1; ++py) {
        for (int px = bx0; px <= bx1; ++px) {
          const double b0 = ((x[1] - px) * (y[2] - py) - (x[2] - px) * (y[1] - py)) / area;
          const double b1 = ((x[2] - px) * (y[0] - py) - (x[0] - px) * (y[2] - py)) / area;
          const double b2 = 1 - b0 - b1;
          if (b0 < -1e-9 || b1 < -1e-9 || b2 < -1e-9) continue;
          const double z = b0 * d[0] + b1 * d[1] + b2 * d[2];
          double& slot = depth[static_cast<std::size_t>(py) * width + px];
          if (z <= slot) continue;
          slot = z;
          mesh::Vec3 p{};
          for (int a = 0; a < 3; ++a) {
            p[a] = b0 * m.vertices[static_cast<std::size_t>(f[0])][a] + b1 * m.vertices[static_cast<std::size_t>(f[1])][a] +
                   b2 * m.vertices[static_cast<std::size_t>(f[2])][a];
          }
          const auto rgb = surfaceColour(p);
          std::copy(rgb.begin(), rgb.end(), img.Row(py) + 4 * px);
        }
      }
    }
  }
  return img;
}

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
  const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
  std::vector<std::string> args = {(tools / "render.js").string(), "--report"};
  for (std::size_t i = 0; i < glbs.size(); ++i) {
    const std::string name = "model_" + std::to_string(i);
    std::ofstream(dir.File(name + ".glb"), std::ios::binary).write(glbs[i].data(), static_cast<std::streamsize>(glbs[i].size()));
    const Json scene = {{"model", name + ".glb"}, {"output", name + ".png"}, {"width", kCell},
                        {"height", kCell},       {"unlit", true},          {"camera", camera}};
    std::ofstream(dir.File(name + ".json")) << scene.dump();
    args.push_back(dir.File(name + ".json"));
  }
  GW_ASSIGN_OR_RETURN(std::string out, platform::RunOutput(Context().WithTimeout(180s), "node", args));
  if (out.find("\"error\"") != std::string::npos) return Error(out);
  std::vector<imgx::Image> shots;
  for (std::size_t i = 0; i < glbs.size(); ++i) {
    std::ifstream in(dir.File("model_" + std::to_string(i) + ".png"), std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    GW_ASSIGN_OR_RETURN(imgx::Image shot, imgx::Decode(png));
    shots.push_back(std::move(shot));
  }
  return shots;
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

// ---- the fixture ----

class RetextureJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path());
    site_.SetToken("tok");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
    const std::string text = R"({"server_url": ")" + site_.Url() + R"(", "comfy_url": ")" + comfy_.Url() +
                             R"(", "token": "tok", "exposed": {"retexture": true, "textures": true},)"
                             R"( "sdxl_models": [")" + kCheckpoint + R"("]})";
    ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
    Options o;
    o.detect = [](const Context&, const std::string&, const std::string&) {
      detect::Report r;
      const auto cap = [](std::string id, std::vector<std::string> models) {
        detect::Capability c;
        c.id = std::move(id);
        c.available = true;
        c.models = std::move(models);
        return c;
      };
      r.capabilities = {cap("textures", {kCheckpoint}), cap("retexture", {kControlNet})};
      return r;
    };
    o.detect_every = 50ms;
    o.host_name = [] { return std::string("pc"); };
    agent_ = Agent::New("0.15.1", o);
    agent_->Start(ctx_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (agent_->View().hub.state != "online" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(agent_->View().hub.state, "online");
  }
  void TearDown() override {
    agent_.reset();
    platform::UnsetEnv("GAVRIK_WORKER_DIR");
  }

  // Paints sheets for `m` consistently; keeps the last painting made.
  void PaintFor(const mesh::Mesh& m) {
    auto sheet = std::make_shared<mesh::Sheet>(mesh::DepthSheet(m.vertices, m.faces, kCell));
    comfy_.SetProducer(gw::testing::comfyjobs::SheetPainter([this, m, sheet](int w, int h, const imgx::Image&) {
      imgx::Image painted = paintConsistently(m, *sheet, w, h);
      std::lock_guard lock(mu_);
      last_painting_ = painted;
      return painted;
    }));
  }

  // The hub's answer to job `id`: "done" text, or "failed" error and retry.
  struct Outcome {
    bool done = false;
    std::string text;
    bool retry = false;
  };
  Outcome WaitOutcome(std::int64_t id, std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& m : site_.Messages()) {
        if (m.envelope.type == "done") {
          protocol::Done d;
          if (protocol::DecodeData(m.envelope.data, d).has_value() && d.id == id) return {true, d.text, false};
        }
        if (m.envelope.type == "failed") {
          protocol::Failed f;
          if (protocol::DecodeData(m.envelope.data, f).has_value() && f.id == id) return {false, f.error, f.retry};
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return {false, "no answer", false};
  }

  std::map<std::string, std::string> UploadedParts(std::size_t index) const {
    std::map<std::string, std::string> parts;
    const auto uploads = site_.Uploads();
    for (const auto& p : uploads.at(index).parts) parts[p.name] = p.data;
    return parts;
  }

  TempDir dir_;
  FakeSite site_;
  FakeComfy comfy_;
  Context ctx_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  imgx::Image last_painting_;
};

mesh::Mesh figurine(std::int64_t faces) {
  const mesh::Model model = meshgen::FigurineModel(faces);
  return {model.positions, model.faces};
}

std::string glbOf(const mesh::Mesh& m) {
  mesh::Model out;
  out.positions = m.vertices;
  out.faces = m.faces;
  out.normals = mesh::VertexNormals(m.vertices, m.faces);
  out.colors.assign(m.vertices.size(), mesh::Vec3{0.8, 0.8, 0.8});
  return bytesOf(mesh::WriteGLB(out));
}

std::string jobParams(const std::string& input = "/api/worker/files/30") {
  return Json{{"input", input}, {"name", " figurine "}, {"model", kCheckpoint}, {"prompt", "painted tin soldier"},
              {"style", "cartoon"}, {"seed", 77}}
      .dump();
}

TEST_F(RetextureJobs, RepaintsTheGlbAndUploadsItWithItsThumbnail) {
  // Through the read-back of the GLB, not the generator's own lists: the job
  // sees positions rounded to 32-bit floats.
  auto input = mesh::ReadGLB(spanOf(glbOf(figurine(6000))));
  ASSERT_THAT(input, IsOk());
  PaintFor(*input);
  site_.PutFile("/api/worker/files/30", glbOf(figurine(6000)));
  ASSERT_TRUE(site_.SendJob({30, "retexture", jobParams(), "bob"}));
  const Outcome outcome = WaitOutcome(30);
  ASSERT_TRUE(outcome.done) << outcome.text;

  // One upload: the GLB, its PNG thumbnail and the details.
  const auto uploads = site_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].job_id, 30);
  EXPECT_EQ(outcome.text, R"({"files":[)" + std::to_string(uploads[0].file_id) + "]}");
  EXPECT_NE(uploads[0].request.body.find("model/gltf-binary"), std::string::npos);
  EXPECT_NE(uploads[0].request.body.find("image/png"), std::string::npos);
  auto parts = UploadedParts(0);
  ASSERT_TRUE(parts.contains("file") && parts.contains("thumb") && parts.contains("meta"));
  EXPECT_EQ(Json::parse(parts["meta"]), Json::parse(R"({"model":"sdxl_base.safetensors","seed":77})"));
  auto thumb = imgx::Decode(parts["thumb"]);
  ASSERT_THAT(thumb, IsOk());
  EXPECT_EQ(thumb->width, 256);
  EXPECT_EQ(thumb->Row(0)[3], 0);  // background corner: transparent

  // The geometry is the input's; the name is trimmed.
  const std::string glb = parts["file"];
  auto back = mesh::ReadGLB(spanOf(glb));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->faces.size(), input->faces.size());
  EXPECT_NE(glb.find("\"name\":\"figurine\""), std::string::npos);

  // ComfyUI painted the sheet, then refined it with seeds 77 and 78.
  const auto graphs = gw::testing::comfyjobs::Graphs(comfy_);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["seed"], 77);
  EXPECT_EQ(graphs[1]["3"]["inputs"]["seed"], 78);
  EXPECT_EQ(graphs[0]["22"]["inputs"]["control_net_name"], kControlNet);

  // The hub saw every step, never going back.
  std::vector<std::pair<int, std::string>> steps;
  for (const auto& m : site_.Messages()) {
    if (m.envelope.type != "progress") continue;
    protocol::Progress p;
    ASSERT_THAT(protocol::DecodeData(m.envelope.data, p), IsOk());
    if (steps.empty() || steps.back().second != p.step) steps.emplace_back(p.pct, p.step);
    EXPECT_GE(p.pct, steps.back().first);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre(::testing::Pair(0, "download"), ::testing::Pair(2, "prepare"),
                                            ::testing::Pair(5, "paint"), ::testing::Pair(60, "detail"),
                                            ::testing::Pair(92, "mesh"), ::testing::Pair(97, "upload")));
  EXPECT_EQ(LoadHistory().front().model, kCheckpoint);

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

TEST_F(RetextureJobs, AFailingDetailPassStillDeliversTheFirstPainting) {
  auto input = mesh::ReadGLB(spanOf(glbOf(figurine(2000))));
  ASSERT_THAT(input, IsOk());
  auto sheet = std::make_shared<mesh::Sheet>(mesh::DepthSheet(input->vertices, input->faces, kCell));
  const auto painter = gw::testing::comfyjobs::SheetPainter();
  comfy_.SetProducer([painter](const Json& graph, const std::map<std::string, std::string>& up)
                         -> std::optional<FakeComfy::Produced> {
    if (graph.contains("30")) return FakeComfy::Produced{gw::testing::comfyjobs::Failed("out of memory")};
    return painter(graph, up);
  });
  site_.PutFile("/api/worker/files/30", glbOf(figurine(2000)));
  ASSERT_TRUE(site_.SendJob({31, "retexture", jobParams(), ""}));
  const Outcome outcome = WaitOutcome(31);
  ASSERT_TRUE(outcome.done) << outcome.text;
  EXPECT_EQ(site_.Uploads().size(), 1u);
}

TEST_F(RetextureJobs, FailuresReachTheHubWithTheirTextsAndRetryFlags) {
  site_.PutFile("/api/worker/files/31", "not a mesh at all");
  site_.PutFile("/api/worker/files/32", std::string(16 * 1024 * 1024 + 1, 'g'));
  site_.PutFile("/api/worker/files/33", glbOf(figurine(500)));
  const struct {
    std::string params;
    FakeComfy::Producer producer;
    const char* want;
    bool retry;
  } cases[] = {
      {jobParams("https://elsewhere.example/x.glb"), {}, "adresse d'entrée invalide", false},
      {Json{{"input", "/api/worker/files/31"}, {"model", "other.safetensors"}, {"prompt", "x"}}.dump(), {},
       "checkpoint non prêté ici : other.safetensors", true},
      {jobParams("/api/worker/files/404"), {}, "objet d'entrée : HTTP 404", true},
      {jobParams("/api/worker/files/32"), {}, "objet d'entrée : fichier d'entrée trop lourd", true},
      {jobParams("/api/worker/files/31"), {}, "objet illisible : fichier GLB invalide", false},
      {jobParams("/api/worker/files/33"),
       [](const Json&, const std::map<std::string, std::string>&) {
         return std::optional(FakeComfy::Produced{gw::testing::comfyjobs::Failed("CUDA out of memory")});
       },
       "ComfyUI : KSampler : CUDA out of memory", true},
      {jobParams("/api/worker/files/33"),
       [](const Json&, const std::map<std::string, std::string>&) {
         FakeComfy::Produced p;
         p.files["9"] = gw::testing::comfyjobs::SolidPng(1, 1, 0, 0, 0);
         return std::optional(p);
       },
       "image illisible de ComfyUI", true},
  };
  std::int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    comfy_.SetProducer(c.producer);
    ASSERT_TRUE(site_.SendJob({++id, "retexture", c.params, ""}));
    const Outcome outcome = WaitOutcome(id);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.text, c.want);
    EXPECT_EQ(outcome.retry, c.retry);
  }
  EXPECT_TRUE(site_.Uploads().empty());
}

TEST_F(RetextureJobs, CancellationDeletesAndInterruptsTheGraph) {
  FakeComfy::Outcome running;
  running.status_str = "running";
  comfy_.PushOutcome(running);
  site_.PutFile("/api/worker/files/30", glbOf(figurine(500)));
  ASSERT_TRUE(site_.SendJob({50, "retexture", jobParams(), ""}));
  // Once the client polls the graph's history it knows its id.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (comfy_.HistoryPolls() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GT(comfy_.HistoryPolls(), 0u);
  ASSERT_TRUE(site_.SendCancel(50));
  const auto until2 = std::chrono::steady_clock::now() + 10s;
  while (comfy_.Interrupts() == 0 && std::chrono::steady_clock::now() < until2) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(comfy_.Interrupts(), 1);
  EXPECT_EQ(comfy_.DeletedPrompts().size(), 1u);
  EXPECT_FALSE(site_.WaitMessage("failed", 200ms).has_value());
  EXPECT_FALSE(site_.WaitMessage("done", 10ms).has_value());
  EXPECT_TRUE(site_.Uploads().empty());
}

}  // namespace
}  // namespace gw::agent
