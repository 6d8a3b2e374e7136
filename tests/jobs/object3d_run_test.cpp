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
#include "support/file_access.h"
#include "support/matchers.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::ErrorIs;
using testing::IsOk;
using namespace testing::comfyjobs;
namespace c3d = testing::comfy3d;
using ::testing::ElementsAre;

constexpr const char* kCheckpoint = "hunyuan3d_dit_v2_1.safetensors";
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};
// Evenly coloured but not white, so it needs a model or the check for a uniform background, not
// the white one.
constexpr std::array<std::uint8_t, 4> kTeal{30, 110, 120, 255};

// Only a view: the string must outlive the span and stay unchanged while it is in use.
std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Built once, on first use, and shared by all tests, since they only read it.
const mesh::Mesh& figurine() {
  static const mesh::Mesh m = c3d::Figurine(3000);
  return m;
}

std::string picture(std::array<std::uint8_t, 4> background, int size = 384) {
  return imgx::EncodePNG(c3d::DrawFront(figurine(), size, background));
}

// An engine brings its own cut-out model in bg, which serves when no other one is lent for that.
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

// Runs whole jobs against one fake ComfyUI. Job builds a job from default parameters, Run starts
// it, Kinds tells which sorts of graph the fake received, and log_ collects the progress. gtest
// builds a new fixture for each test, but several runs inside one test share the fake and the log.
class Object3DRun : public ::testing::Test {
 protected:
  void SetUp() override { Produce({}); }

  void Produce(c3d::Options options) {
    // A new record makes Kinds start empty again. The prompts and uploads kept by comfy_ are not
    // cleared, so a test that calls this twice has to skip the earlier ones.
    seen_ = std::make_shared<c3d::Seen>();
    comfy_.SetProducer(c3d::Producer(comfy_, std::move(options), seen_));
  }
  std::vector<std::string> Kinds() {
    // The list is copied under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard lock(seen_->mu);
    return seen_->kinds;
  }

  Object3DJob Job(std::string image, const Json& over = Json::object()) {
    Json p = {{"input", "/api/worker/files/1"}, {"faces", 20000}, {"candidates", 1}, {"seed", 100}};
    // Keys given in over replace the defaults above, the others stay.
    p.update(over);
    auto params = ParseObject3D(p.dump());
    // ASSERT_THAT cannot be used in a function that returns a value, so a failed parse is recorded
    // here and the job goes on with default parameters.
    EXPECT_THAT(params, IsOk());
    Object3DJob job;
    job.image = std::move(image);
    job.params = params.value_or(Object3DParams{});
    job.progress = log_.Callback();
    return job;
  }

  // By default one shape checkpoint is lent and no cut-out model, which the empty bg stands for.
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
    // The products modulo 256 make neighbouring pixels differ strongly, so the border has no
    // common colour to remove.
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 37 % 256), static_cast<std::uint8_t>(y * 91 % 256),
                                       static_cast<std::uint8_t>((x * y) % 256), 255};
  }));
  // Answers every prompt with an error, to show that a failing cut-out model does not end the job.
  FakeComfy::Producer refuse = [](const Json&, const std::map<std::string, std::string>&) {
    return std::optional(FakeComfy::Produced{Failed("out of memory")});
  };
  // The sources are tried in a fixed order: the picture's own alpha, a white background, the
  // model, then a uniform background. The first one that works names the kind.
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
         // Three of 64 columns are transparent, so the subject covers 61 / 64, about 95 %. The
         // alpha is usable, but leaves almost nothing to cut away.
         return std::array<std::uint8_t, 4>{200, 30, 30, static_cast<std::uint8_t>(x < 3 && y < 64 ? 0 : 255)};
       })),
       "", {}, "", "le sujet occupe presque toute l'image : détourez-la d'abord", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfy fake;
    auto seen = std::make_shared<c3d::Seen>();
    // The fake is new for each case, so its prompts and uploads belong to that case alone.
    fake.SetProducer(c.producer ? c.producer : c3d::Producer(fake, {}, seen));
    auto client = comfy::Client::New(fake.Url());
    auto decoded = imgx::Decode(c.image);
    ASSERT_THAT(decoded, IsOk());
    auto mask = subjectMask(ctx_, *client, *decoded, c.model, nullptr);
    // Checks both directions: ComfyUI must be asked where a model is needed and left alone where
    // the picture is enough.
    EXPECT_EQ(fake.Prompts().empty(), !c.used_comfy);
    EXPECT_EQ(fake.Uploads().empty(), !c.used_comfy);
    if (*c.kind == '\0') {
      ASSERT_THAT(mask, ErrorIs(ErrorKind::Job, c.error));
      // No cut-out source can help with such a picture, so it must not be retried.
      EXPECT_FALSE(Retryable(mask.error()));
      continue;
    }
    ASSERT_THAT(mask, IsOk());
    EXPECT_EQ(mask->second, c.kind);
    // The mask has to keep the size of the decoded picture, because the two are used pixel by
    // pixel.
    EXPECT_EQ(mask->first.w, decoded->width);
    // The figurine covers a fair part of its picture whatever the source.
    EXPECT_GT(mesh::Share(mask->first), 0.1);
    EXPECT_LT(mesh::Share(mask->first), 0.5);
  }
}

TEST_F(Object3DRun, AlphaPictureMakesTheShapeWithoutCutOut) {
  // A cut-out model is offered, but the list of kinds below holds no cut-out: the alpha is enough.
  auto result = Run(Job(picture(kClear)), {kCheckpoint}, "BiRefNet");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->mask, "alpha");
  EXPECT_EQ(result->engine, "hunyuan");
  EXPECT_THAT(Kinds(), ElementsAre("hunyuan"));
  auto back = mesh::ReadGLB(spanOf(result->glb));
  ASSERT_THAT(back, IsOk());
  EXPECT_GT(back->faces.size(), 1000u);
  // 20000 is the face count asked for in Job, an upper limit and not a target.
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
  // Equal values are allowed, since one step may report the same percentage twice.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.front(), std::make_pair(2, std::string("prepare")));
  EXPECT_EQ(seen.back(), std::make_pair(97, std::string("upload")));
}

TEST_F(Object3DRun, TheBetterCandidateWinsWithItsSeed) {
  // Candidate 100 is a flat slab, candidate 8019 the figurine.
  c3d::Options options;
  // The better shape is given to the second seed, so a run that simply keeps the first candidate
  // fails. The seeds are 100 and 100 + 7919 = 8019.
  options.shape = [](std::int64_t seed) {
    if (seed != 8019) {
      mesh::Model slab;
      // A plate 4 wide and 0.05 high with one far point: a readable mesh with triangles, but with
      // an outline unlike the figurine's.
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
  // Asks the run to keep raw copies. The value names a directory, and its last part also starts
  // the file names: brut/brut-100.glb.
  platform::SetEnv("GAVRIK_KEEP_RAW", raw.File("brut"));
  auto result = Run(Job(picture(kWhite), {{"candidates", 2}}));
  // Comes before the first ASSERT, which could leave the test early. The variable belongs to the
  // whole process and would reach later tests.
  platform::UnsetEnv("GAVRIK_KEEP_RAW");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->seed, 8019);
  EXPECT_EQ(result->mask, "white");
  const auto graphs = Graphs(comfy_);
  // One graph for each candidate, in the order of their seeds.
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
    const std::string path = platform::JoinPath(raw.File("brut"), file);
    EXPECT_THAT(platform::ReadFile(path, 64 << 20), IsOk()) << file;
    // The copies hold a user's picture and model, so other accounts on the machine must not be
    // able to read them.
    EXPECT_TRUE(testing::OnlyOwnerCanAccess(path)) << file;
  }
  EXPECT_TRUE(testing::OnlyOwnerCanAccess(raw.File("brut")));
  // The candidates share the span 10..85.
  std::vector<int> shape_starts;
  // Collects the distinct percentages of the shape step. Two candidates share 75 points, so the
  // second starts at 10 + 37.5, cut to 47.
  for (const auto& [pct, step] : log_.Get()) {
    if (step == "shape" && (shape_starts.empty() || pct != shape_starts.back())) shape_starts.push_back(pct);
  }
  EXPECT_THAT(shape_starts, ElementsAre(10, 47));
}

TEST_F(Object3DRun, AnUnreadablePictureIsConvertedByComfy) {
  // The local decoder does not take this BMP, so ComfyUI loads it and saves it in a readable form
  // before the shape is made.
  auto result = Run(Job(c3d::Bmp(c3d::DrawFront(figurine(), 256, kWhite))));
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->mask, "white");
  // The conversion comes first and there is no cut-out graph, because the converted picture has a
  // white background.
  EXPECT_THAT(Kinds(), ElementsAre("convert", "hunyuan"));
  const auto graphs = Graphs(comfy_);
  EXPECT_EQ(graphs[0]["2"]["inputs"]["filename_prefix"], "gavrik/source");
}

TEST_F(Object3DRun, EngineRoadReturnsTheFinishedTexturedMesh) {
  for (const char* id : {"trellis2", "pixal3d"}) {
    SCOPED_TRACE(id);
    // Gives this round its own list of kinds; the counts taken below separate the prompts and
    // uploads of the round before.
    Produce({});
    const std::size_t graphs_before = Graphs(comfy_).size();
    const auto uploads_before = comfy_.Uploads();
    Object3DJob job = Job(picture(kTeal), {{"engine", id}, {"seed", 7}});
    // The second engine differs in id and unet and has one more file, moge, so a mix-up of the two
    // engines would show in the graph.
    detect::Engine3D pixal = trellis();
    pixal.id = "pixal3d";
    pixal.unet = "pixal3d_unet.safetensors";
    pixal.moge = "moge_2.pt";
    // Both engines are offered in each round, and the id in the parameters decides.
    job.engines = {trellis(), pixal};
    auto result = Run(job, {kCheckpoint, "trellis2", "pixal3d"});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->engine, id);
    EXPECT_EQ(result->seed, 7);
    // No model was lent for cut-outs: the engine's own did it.
    EXPECT_EQ(result->mask, "birefnet");
    EXPECT_THAT(Kinds(), ElementsAre("cutout", id));
    auto graphs = Graphs(comfy_);
    // Removes the graphs of the earlier round, so index 0 is this round's cut-out and index 1 its
    // mesh.
    graphs.erase(graphs.begin(), graphs.begin() + static_cast<std::ptrdiff_t>(graphs_before));
    ASSERT_EQ(graphs.size(), 2u);
    EXPECT_EQ(graphs[0]["2"]["inputs"]["bg_removal_name"], "BiRefNet_engine");
    EXPECT_EQ(graphs[1]["31"]["inputs"]["seed"], 7);
    EXPECT_EQ(graphs[1]["51"]["inputs"]["target_face_count"], 20000);
    // Node 6 belongs to the graph of pixal3d alone.
    EXPECT_EQ(graphs[1].contains("6"), std::string(id) == "pixal3d");
    // Picture and mask went up under one number.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : comfy_.Uploads()) {
      if (name.starts_with("gavrik_obj_") && !uploads_before.contains(name)) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 2u);
    // Dropping the four characters of .png leaves the shared stem. The picture comes first because
    // the names are sorted and a dot sorts before an underscore.
    EXPECT_EQ(names[0].substr(0, names[0].size() - 4) + "_masque.png", names[1]);
    auto back = mesh::ReadGLB(spanOf(result->glb));
    ASSERT_THAT(back, IsOk());
    // The engine's mesh is handed on as it is, so the reported count must match the faces in the
    // file.
    EXPECT_EQ(result->info.faces, static_cast<std::int64_t>(back->faces.size()));
    std::vector<std::string> steps;
    for (const auto& [pct, step] : log_.Get()) {
      if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    EXPECT_THAT(steps, ElementsAre("prepare", "cutout", "mesh", "upload"));
    std::lock_guard lock(log_.mu);
    // The steps are compared for each engine alone, so the log has to be empty before the next one
    // starts.
    log_.seen.clear();
  }
}

TEST_F(Object3DRun, BadInputFailsWithItsText) {
  mesh::Model empty;
  // A well-formed GLB that holds no mesh, as opposed to bytes that are no GLB at all.
  const auto empty_glb = mesh::WriteGLB(empty);
  c3d::Options no_file;
  no_file.engine_without_file = true;
  c3d::Options heavy;
  // Enough faces to push the file over the 12 MiB limit, whatever face count the job asked for.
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
    // A shape given with the job takes the place of the generated one, and the parameters must
    // then name it too. The empty shape in the other cases means that none was given.
    if (!c.shape.empty()) job.params.shape = "/api/worker/files/2";
    auto result = Run(job, {kCheckpoint, "trellis2"});
    ASSERT_FALSE(result.has_value());
    const std::string msg = result.error().message();
    // The message goes on with the size, which depends on the mesh, so only its beginning is
    // fixed.
    if (std::string_view(c.error).ends_with("(")) {
      EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    // An error from ComfyUI may pass on another try; a broken shape or an object that is too heavy
    // would come out the same.
    EXPECT_EQ(Retryable(result.error()), c.retry);
    if (std::string_view(c.error).starts_with("objet trop lourd")) {
      // Whole MiB, rounded down, of a result over the limit.
      EXPECT_GE(std::atoi(msg.c_str() + std::strlen(c.error)), 12) << msg;
    }
  }
}

TEST_F(Object3DRun, GeneratedViewsFollowTheOrbitThatFitsBetter) {
  const imgx::Image image = c3d::DrawFront(figurine(), 512, kWhite);
  // Puts the subject into the 512-pixel reference from which the side views are generated.
  auto reference = mesh::PrepareReference(image, mesh::ObjectMask(image, 22), 512);
  ASSERT_THAT(reference, IsOk());
  mesh::Camera camera;
  camera.yaw = 10;
  camera.pitch = 75;  // the elevation sent is limited to 60
  // This fit favours the frames turned towards smaller yaws.
  std::vector<mesh::FitOpts> asked;
  // Stands in for the real camera fit: it records each request and scores 0.9 below the camera's
  // yaw and 0.3 elsewhere, so the orbit must be found to turn towards smaller yaws.
  const mesh::FitFunc fit = [&](const mesh::Mask& mask, const mesh::FitOpts& opts) {
    EXPECT_GT(mesh::count(mask), 0);
    asked.push_back(opts);
    return mesh::CameraFit{{}, opts.yaw < camera.yaw ? 0.9 : 0.3};
  };
  const struct {
    int frames;
    std::size_t views;
  } cases[] = {{21, 6}, {20, 6}, {19, 0}};
  // 20 frames are enough for six views, while 19 give none at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    c3d::Options options;
    options.sv3d_frames = c.frames;
    Produce(options);
    asked.clear();
    auto client = comfy::Client::New(comfy_.Url());
    const auto views = generatedViews(ctx_, *client, "sv3d_p.safetensors", fit, 41, *reference, camera);
    ASSERT_EQ(views.size(), c.views);
    // The fake keeps the graphs of earlier cases, so the last one is this case's.
    const auto graph = Graphs(comfy_).back();
    EXPECT_EQ(graph["5"]["inputs"]["seed"], 41);
    EXPECT_EQ(graph["3"]["inputs"]["elevation"], 60);
    if (c.views == 0) continue;
    // Frames 2 and 3, each tried both ways.
    ASSERT_EQ(asked.size(), 4u);
    // Neighbouring frames are 18° apart, so frame 2 stands at 36° and is tried on both sides of
    // the camera's yaw of 10.
    EXPECT_EQ(asked[0].yaw, 10 + 36);
    EXPECT_EQ(asked[1].yaw, 10 - 36);
    for (std::size_t i = 0; i < views.size(); ++i) {
      // Every third frame is used, from 3 to 18. The first view is at 10 - 54 = -44° and the sixth
      // at 10 - 324 = -314°.
      const double k = 3.0 * static_cast<double>(i + 1);
      EXPECT_EQ(views[i].opts.yaw, 10 - 18 * k);
      EXPECT_EQ(views[i].opts.yaw_span, 12);
      // The range is 8° to each side of the camera's own pitch of 75, not of the 60 that was sent
      // to the model.
      EXPECT_EQ(views[i].opts.pitch_min, 67);
      EXPECT_EQ(views[i].opts.pitch_max, 83);
      EXPECT_EQ(views[i].weight, 0.7);
      EXPECT_TRUE(views[i].soft);
      EXPECT_EQ(views[i].img.width, 576);
      EXPECT_EQ(views[i].mask.w, 576);
    }
  }
}

TEST_F(Object3DRun, SideViewsThatCannotBeUsedAreLeftOut) {
  // A back view, one that decodes nowhere, one that is all background.
  Object3DJob job = Job(picture(kWhite), {{"generate", true}});
  // The figurine turned by 180°, the only one of the three extra pictures that can be used.
  job.extra = {{imgx::EncodePNG(c3d::DrawFront(figurine(), 384, kWhite, 0.7, 180)), "back"},
               {"not a picture", "left"},
               {SolidPng(64, 64, 255, 255, 255), ""}};
  job.sv3d = "sv3d_p.safetensors";
  c3d::Options options;
  // One frame too few, so the generated views are dropped as well, although their graph runs.
  options.sv3d_frames = 19;
  Produce(options);
  auto result = Run(job);
  ASSERT_THAT(result, IsOk());
  // The unreadable one went to ComfyUI for conversion and failed there.
  EXPECT_THAT(Kinds(), ElementsAre("hunyuan", "convert", "sv3d"));
  // The main picture and the back view. Views that fail lower this count but do not fail the job.
  EXPECT_EQ(result->info.views, 2);
  std::vector<std::string> steps;
  for (const auto& [pct, step] : log_.Get()) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_THAT(steps, ElementsAre("prepare", "shape", "mesh", "views", "upload"));
}

TEST_F(Object3DRun, FailingCandidatesAreSkippedUnlessNoneRan) {
  // Its GLB opens but holds no triangles: the graph counts as run while the shape cannot be used.
  mesh::Model empty;
  const auto bytes = mesh::WriteGLB(empty);
  const std::string no_triangles(bytes.begin(), bytes.end());
  const struct {
    const char* name;
    int candidates;
    std::string first, second;  // "" fails, "fig" is the figurine
    std::int64_t seed;          // 0: fails with `error`
    const char* error;
  } cases[] = {
      {"first fails", 2, "", "fig", 8019, ""},
      {"second fails", 2, "fig", "", 100, ""},
      {"both fail", 2, "", "", 0, "ComfyUI : VAEDecodeHunyuan3D : CUDA out of memory"},
      {"the only one fails", 1, "", "", 0, "ComfyUI : VAEDecodeHunyuan3D : CUDA out of memory"},
      {"no shape reads", 2, no_triangles, no_triangles, 0, "Hunyuan3D n'a produit aucune forme lisible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c3d::Options options;
    options.shape = [&c](std::int64_t seed) {
      // The first candidate has the seed from Job, 100; any other seed belongs to the second.
      const std::string& what = seed == 100 ? c.first : c.second;
      return what == "fig" ? c3d::RawShapeGlb(4000) : what;
    };
    Produce(options);
    // The number of candidates goes through the parameters, so the single-candidate case also
    // shows that no second seed is tried.
    auto result = Run(Job(picture(kWhite), {{"candidates", c.candidates}}));
    if (c.seed != 0) {
      // One good candidate is enough, and the seed shows which one it was.
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->seed, c.seed);
      continue;
    }
    // If no graph ran, ComfyUI's own error is passed on; if they ran but gave nothing readable,
    // the message says that instead.
    ASSERT_THAT(result, ErrorIs(ErrorKind::Job, c.error));
    // Here an unreadable shape may be retried, since it was generated; one supplied with the job,
    // as in the bad input test, may not.
    EXPECT_TRUE(Retryable(result.error()));
  }
}

}  // namespace
}  // namespace gw::jobs
