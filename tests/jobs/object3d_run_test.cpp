// Object-3D jobs against the ComfyUI fake: the cut-out's sources, the
// conversion of unreadable pictures, the Hunyuan3D candidates, the engine
// road and the failures of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "jobs/object3d.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_3d.h"
#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::IsOk;
using namespace testing::comfyjobs;
namespace c3d = testing::comfy3d;
using ::testing::ElementsAre;

constexpr const char* kCheckpoint = "hunyuan3d_dit_v2_1.safetensors";
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kTeal{30, 110, 120, 255};

std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const mesh::Mesh& figurine() {
  static const mesh::Mesh m = c3d::Figurine(3000);
  return m;
}

std::string picture(std::array<std::uint8_t, 4> background, int size = 384) {
  return imgx::EncodePNG(c3d::DrawFront(figurine(), size, background));
}

detect::Engine3D trellis() {
  detect::Engine3D e;
  e.id = "trellis2";
  e.unet = "trellis_2_unet.safetensors";
  e.shape_vae = "trellis_shape.safetensors";
  e.tex_vae = "trellis_texture.safetensors";
  e.vision = "dino_v3_naf.safetensors";
  e.bg = "BiRefNet_engine";
  return e;
}

class Object3DRun : public ::testing::Test {
 protected:
  void SetUp() override { Produce({}); }

  void Produce(c3d::Options options) {
    seen_ = std::make_shared<c3d::Seen>();
    comfy_.SetProducer(c3d::Producer(comfy_, std::move(options), seen_));
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(seen_->mu);
    return seen_->kinds;
  }

  Object3DJob Job(std::string image, const Json& over = Json::object()) {
    Json p = {{"input", "/api/worker/files/1"}, {"faces", 20000}, {"candidates", 1}, {"seed", 100}};
    p.update(over);
    auto params = ParseObject3D(p.dump());
    EXPECT_THAT(params, IsOk());
    Object3DJob job;
    job.image = std::move(image);
    job.params = params.value_or(Object3DParams{});
    job.progress = log_.Callback();
    return job;
  }

  Result<Object3DResult> Run(const Object3DJob& job, std::vector<std::string> lent = {kCheckpoint},
                             const std::string& bg = "") {
    return RunObject3D(ctx_, comfy_.Url(), lent, bg, job);
  }

  Context ctx_;
  FakeComfy comfy_;
  std::shared_ptr<c3d::Seen> seen_;
  ProgressLog log_;
};

TEST_F(Object3DRun, CutOutSources) {
  // A busy background: each pixel a different colour.
  const std::string busy = imgx::EncodePNG(Picture(96, 96, [](int x, int y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 37 % 256), static_cast<std::uint8_t>(y * 91 % 256),
                                       static_cast<std::uint8_t>((x * y) % 256), 255};
  }));
  FakeComfy::Producer refuse = [](const Json&, const std::map<std::string, std::string>&) {
    return std::optional(FakeComfy::Produced{Failed("out of memory")});
  };
  const struct {
    const char* name;
    std::string image;
    std::string model;
    FakeComfy::Producer producer;  // null: the 3D fake
    const char* kind;              // empty: fails with `error`
    const char* error;
    bool used_comfy;
  } cases[] = {
      {"alpha never goes to the model", picture(kClear), "BiRefNet", {}, "alpha", "", false},
      {"white background", picture(kWhite), "BiRefNet", {}, "white", "", false},
      {"coloured background with a model", picture(kTeal), "BiRefNet", {}, "birefnet", "", true},
      {"coloured background without model", picture(kTeal), "", {}, "uniform", "", false},
      {"a failing model falls through", picture(kTeal), "BiRefNet", refuse, "uniform", "", true},
      {"busy background", busy, "", {}, "", "fond trop chargé : détourez l'image d'abord", false},
      {"all background", SolidPng(64, 64, 255, 255, 255), "", {}, "", "aucun sujet trouvé dans l'image", false},
      {"1 × 1 picture", SolidPng(1, 1, 200, 30, 30), "", {}, "", "aucun sujet trouvé dans l'image", false},
      {"subject fills the picture",
       imgx::EncodePNG(Picture(64, 64, [](int x, int y) {
         return std::array<std::uint8_t, 4>{200, 30, 30, static_cast<std::uint8_t>(x < 3 && y < 64 ? 0 : 255)};
       })),
       "", {}, "", "le sujet occupe presque toute l'image : détourez-la d'abord", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfy fake;
    auto seen = std::make_shared<c3d::Seen>();
    fake.SetProducer(c.producer ? c.producer : c3d::Producer(fake, {}, seen));
    auto client = comfy::Client::New(fake.Url());
    auto decoded = imgx::Decode(c.image);
    ASSERT_THAT(decoded, IsOk());
    auto mask = subjectMask(ctx_, *client, *decoded, c.model, nullptr);
    EXPECT_EQ(fake.Prompts().empty(), !c.used_comfy);
    EXPECT_EQ(fake.Uploads().empty(), !c.used_comfy);
    if (*c.kind == '\0') {
      ASSERT_FALSE(mask.has_value());
      EXPECT_EQ(mask.error().message(), c.error);
      EXPECT_FALSE(Retryable(mask.error()));
      continue;
    }
    ASSERT_THAT(mask, IsOk());
    EXPECT_EQ(mask->second, c.kind);
    EXPECT_EQ(mask->first.w, decoded->width);
    // The figurine covers a fair part of its picture whatever the source.
    EXPECT_GT(mesh::Share(mask->first), 0.1);
    EXPECT_LT(mesh::Share(mask->first), 0.5);
  }
}

TEST_F(Object3DRun, AlphaPictureMakesTheShapeWithoutCutOut) {
  auto result = Run(Job(picture(kClear)), {kCheckpoint}, "BiRefNet");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->mask, "alpha");
  EXPECT_EQ(result->engine, "hunyuan");
  EXPECT_THAT(Kinds(), ElementsAre("hunyuan"));
  auto back = mesh::ReadGLB(spanOf(result->glb));
  ASSERT_THAT(back, IsOk());
  EXPECT_GT(back->faces.size(), 1000u);
  EXPECT_LE(result->info.faces, 20000);
  EXPECT_EQ(result->info.views, 1);
  EXPECT_GT(result->info.view_fit, 0.8);
  // The thumbnail is the subject cropped, in a PNG preview.
  auto thumb = imgx::Decode(result->thumb);
  ASSERT_THAT(thumb, IsOk());
  EXPECT_LE(std::max(thumb->width, thumb->height), 256);
  EXPECT_LT(thumb->width, thumb->height);  // the figurine is taller than wide

  // Progress never goes back and ends with the upload.
  const auto seen = log_.Get();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.front(), std::make_pair(2, std::string("prepare")));
  EXPECT_EQ(seen.back(), std::make_pair(97, std::string("upload")));
}

TEST_F(Object3DRun, TheBetterCandidateWinsWithItsSeed) {
  // Candidate 100 is a flat slab, candidate 8019 the figurine.
  c3d::Options options;
  options.shape = [](std::int64_t seed) {
    if (seed != 8019) {
      mesh::Model slab;
      slab.positions = {{-2, 0, -1}, {2, 0, -1}, {2, 0.05, -1}, {-2, 0.05, -1}, {0, 0.02, 1}};
      slab.faces = {{0, 1, 2}, {0, 2, 3}, {0, 4, 1}, {1, 4, 2}, {2, 4, 3}, {3, 4, 0}};
      slab.normals.assign(5, {0, 1, 0});
      slab.colors.assign(5, {1, 1, 1});
      const auto bytes = mesh::WriteGLB(slab);
      return std::string(bytes.begin(), bytes.end());
    }
    return c3d::RawShapeGlb(4000);
  };
  Produce(options);
  testing::TempDir raw;
  platform::SetEnv("GAVRIK_KEEP_RAW", raw.File("brut"));
  auto result = Run(Job(picture(kWhite), {{"candidates", 2}}));
  platform::UnsetEnv("GAVRIK_KEEP_RAW");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->seed, 8019);
  EXPECT_EQ(result->mask, "white");
  const auto graphs = Graphs(comfy_);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0]["7"]["inputs"]["seed"], 100);
  EXPECT_EQ(graphs[1]["7"]["inputs"]["seed"], 8019);
  EXPECT_EQ(graphs[0]["1"]["inputs"]["ckpt_name"], kCheckpoint);
  // One 1024 × 1024 upload serves both candidates.
  const auto uploads = comfy_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads.begin()->first.starts_with("gavrik_obj_"));
  auto sent = imgx::Decode(uploads.begin()->second);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->width, 1024);
  // Raw copies of both candidates, with the cut-out.
  for (const char* file : {"brut-100.glb", "brut-8019.glb", "brut-8019.png"}) {
    EXPECT_THAT(platform::ReadFile(platform::JoinPath(raw.File("brut"), file), 64 << 20), IsOk()) << file;
  }
  // The candidates share the span 10..85.
  std::vector<int> shape_starts;
  for (const auto& [pct, step] : log_.Get()) {
    if (step == "shape" && (shape_starts.empty() || pct != shape_starts.back())) shape_starts.push_back(pct);
  }
  EXPECT_THAT(shape_starts, ElementsAre(10, 47));
}

TEST_F(Object3DRun, AnUnreadablePictureIsConvertedByComfy) {
  auto result = Run(Job(c3d::Bmp(c3d::DrawFront(figurine(), 256, kWhite))));
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->mask, "white");
  EXPECT_THAT(Kinds(), ElementsAre("convert", "hunyuan"));
  const auto graphs = Graphs(comfy_);
  EXPECT_EQ(graphs[0]["2"]["inputs"]["filename_prefix"], "gavrik/source");
}

TEST_F(Object3DRun, EngineRoadReturnsTheFinishedTexturedMesh) {
  Object3DJob job = Job(picture(kTeal), {{"engine", "trellis2"}, {"seed", 7}});
  job.engines = {trellis()};
  auto result = Run(job, {kCheckpoint, "trellis2"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->engine, "trellis2");
  EXPECT_EQ(result->seed, 7);
  // No model was lent for cut-outs: the engine's own did it.
  EXPECT_EQ(result->mask, "birefnet");
  EXPECT_THAT(Kinds(), ElementsAre("cutout", "trellis2"));
  const auto graphs = Graphs(comfy_);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0]["2"]["inputs"]["bg_removal_name"], "BiRefNet_engine");
  EXPECT_EQ(graphs[1]["31"]["inputs"]["seed"], 7);
  EXPECT_EQ(graphs[1]["51"]["inputs"]["target_face_count"], 20000);
  // Picture and mask went up under one number.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : comfy_.Uploads()) {
    if (name.starts_with("gavrik_obj_")) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, names[0].size() - 4) + "_masque.png", names[1]);
  auto back = mesh::ReadGLB(spanOf(result->glb));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(result->info.faces, static_cast<std::int64_t>(back->faces.size()));
  std::vector<std::string> steps;
  for (const auto& [pct, step] : log_.Get()) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_THAT(steps, ElementsAre("prepare", "cutout", "mesh", "upload"));
}

TEST_F(Object3DRun, BadInputFailsWithItsText) {
  mesh::Model empty;
  const auto empty_glb = mesh::WriteGLB(empty);
  c3d::Options no_file;
  no_file.engine_without_file = true;
  c3d::Options heavy;
  heavy.engine_faces = 500000;
  const struct {
    const char* name;
    std::string image;
    std::string shape;
    c3d::Options options;
    const char* engine;
    const char* error;  // a prefix when it ends with "("
    bool retry;
  } cases[] = {
      {"picture that decodes nowhere", "GIF89a not really", "", {}, "",
       "ComfyUI : LoadImage : cannot identify image file", true},
      {"shape without triangles", picture(kWhite), std::string(empty_glb.begin(), empty_glb.end()), {}, "",
       "forme illisible : le GLB ne contient aucun maillage", false},
      {"shape that is no GLB", picture(kWhite), "glTF? no", {}, "", "forme illisible : fichier GLB invalide", false},
      {"engine answer without a file", picture(kWhite), "", no_file, "trellis2", "ComfyUI : aucun fichier produit",
       true},
      {"result over 12 MiB", picture(kWhite), "", heavy, "trellis2", "objet trop lourd (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Produce(c.options);
    Object3DJob job = Job(c.image, {{"engine", c.engine}});
    job.engines = {trellis()};
    job.shape = c.shape;
    if (!c.shape.empty()) job.params.shape = "/api/worker/files/2";
    auto result = Run(job, {kCheckpoint, "trellis2"});
    ASSERT_FALSE(result.has_value());
    const std::string msg = result.error().message();
    if (std::string_view(c.error).ends_with("(")) {
      EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(Retryable(result.error()), c.retry);
    if (std::string_view(c.error).starts_with("objet trop lourd")) {
      // Whole MiB, rounded down, of a result over the limit.
      EXPECT_GE(std::atoi(msg.c_str() + std::strlen(c.error)), 12) << msg;
    }
  }
}

}  // namespace
}  // namespace gw::jobs
