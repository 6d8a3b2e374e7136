// Object-3D jobs through the agent, the hub and site fakes and the ComfyUI
// fake, on each road: the picture, side views and shape fetched from the
// site, the graphs run with their seeds and models, the finished GLB
// uploaded with its thumbnail and details.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "core/json.h"
#include "detect/detect.h"
#include "imgx/imgx.h"
#include "mesh/mesh.h"
#include "platform/platform.h"
#include "online_agent.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_3d.h"
#include "support/fake_comfy_jobs.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using gw::testing::FakeComfy;
using gw::testing::IsOk;
using json::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace c3d = gw::testing::comfy3d;

constexpr const char* kCheckpoint = "hunyuan3d_dit_v2_1.safetensors";
// The background decides how the subject is separated. A white one gives the mask "white" without
// a graph, while the teal one leads to a cutout graph in ComfyUI.
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kTeal{30, 110, 120, 255};

// What detection finds on a server with Hunyuan3D, TRELLIS.2, SV3D and a
// background-removal model.
detect::Report serverReport() {
  detect::Report r;
  detect::Comfy& c = r.comfy;
  c.ok = true;
  for (const char* node :
       {"ImageOnlyCheckpointLoader", "CLIPVisionEncode", "EmptyLatentHunyuan3Dv2", "Hunyuan3Dv2Conditioning",
        "VAEDecodeHunyuan3D", "VoxelToMesh", "SaveGLB", "LoadImage", "LoadBackgroundRemovalModel", "RemoveBackground",
        "SV3D_Conditioning", "VideoLinearCFGGuidance", "UNETLoader", "VAELoader", "CLIPVisionLoader", "LoadImageMask",
        "ImageCropToMask", "CFGOverride", "RescaleCFG", "ModelSamplingSD3", "KSampler", "EmptyTrellis2LatentStructure",
        "VaeDecodeStructureTrellis2", "Trellis2ShapeStage", "Trellis2UpsampleStage", "VaeDecodeShapeTrellis",
        "Trellis2TextureStage", "VaeDecodeTextureTrellis", "RemeshMesh", "DecimateMesh", "MeshSmoothNormals",
        "UnwrapMesh", "BakeTextureFromVoxel", "ApplyTextureToMesh", "Trellis2Conditioning"}) {
    c.nodes[node] = true;
  }
  c.choices["ImageOnlyCheckpointLoader.ckpt_name"] = {kCheckpoint, "sv3d_p.safetensors"};
  c.choices["LoadBackgroundRemovalModel.*"] = {"BiRefNet"};
  c.choices["VAELoader.vae_name"] = {"trellis2_shape_vae.safetensors", "trellis2_texture_vae.safetensors"};
  c.choices["CLIPVisionLoader.clip_name"] = {"dino_v3_naf.safetensors"};
  c.choices["UNETLoader.unet_name"] = {"trellis_2_unet.safetensors"};
  // The capabilities are worked out by the real detection code from the nodes and choices above,
  // so removing an entry there can change what the worker announces.
  r.capabilities = detect::Capabilities(r.comfy, r.ollama);
  return r;
}

// Built on first use and then shared, so every picture in the tests shows the same mesh.
const mesh::Mesh& figurine() {
  static const mesh::Mesh m = c3d::Figurine(3000);
  return m;
}

// The yaw is in degrees: 0 draws the front and 180 the back.
std::string picture(std::array<std::uint8_t, 4> background, double yaw = 0) {
  return imgx::EncodePNG(c3d::DrawFront(figurine(), 384, background, 0.7, yaw));
}

// Overrides replace whole top-level members and leave the others alone: passing only a seed of 7
// keeps 20000 faces and one candidate. The spaces around the name are deliberate, as the GLB must
// hold it trimmed while the history keeps it as sent.
std::string params(const Json& over = Json::object()) {
  Json p = {{"input", "/api/worker/files/1"}, {"name", " figurine "}, {"faces", 20000}, {"candidates", 1},
            {"seed", 100}};
  p.update(over);
  return p.dump();
}

// Here the ComfyUI fake answers each graph through a producer instead of a queue of prepared
// outcomes, and the producer notes the kind of each graph in a record shared with the fixture. A
// test can therefore check which graphs ran and in what order.
class Object3DJobs : public OnlineAgent {
 protected:
  void SetUp() override {
    // The producer is set before the agent goes online, so it is in place for the first graph.
    Produce({});
    StartOnline(R"("exposed": {"objects3d": true, "bg_removal": true})", serverReport);
  }

  void Produce(c3d::Options options) {
    // A fresh record on each call keeps the kinds seen by an earlier producer out of the new list.
    // The fixture and the producer share its ownership.
    seen_ = std::make_shared<c3d::Seen>();
    comfy_.SetProducer(c3d::Producer(comfy_, std::move(options), seen_));
  }
  std::vector<std::string> Kinds() {
    // The list is copied under the lock, so the caller can compare it after the lock is released.
    std::lock_guard lock(seen_->mu);
    return seen_->kinds;
  }

  // The 3D graphs take longer than the fixture's default wait.
  Outcome WaitOutcome(std::int64_t id, std::chrono::seconds timeout = 90s) {
    return OnlineAgent::WaitOutcome(id, timeout);
  }

  // The one upload of a finished job, checked: a GLB with a PNG preview.
  struct Uploaded {
    std::string glb;
    Json meta;
  };
  // Uses EXPECT throughout, because the ASSERT macros work only in functions that return void.
  // That is why an empty upload list needs its own early return before the first element is read.
  Uploaded CheckUpload(std::int64_t id, const Outcome& outcome) {
    const auto uploads = site_.Uploads();
    EXPECT_EQ(uploads.size(), 1u);
    if (uploads.empty()) return {};
    EXPECT_EQ(uploads[0].job_id, id);
    EXPECT_EQ(outcome.text, R"({"files":[)" + std::to_string(uploads[0].file_id) + "]}");
    EXPECT_NE(uploads[0].request.body.find("model/gltf-binary"), std::string::npos);
    EXPECT_NE(uploads[0].request.body.find("image/png"), std::string::npos);
    std::map<std::string, std::string> parts;
    for (const auto& p : uploads[0].parts) parts[p.name] = p.data;
    EXPECT_TRUE(parts.contains("file") && parts.contains("thumb") && parts.contains("meta"));
    EXPECT_THAT(imgx::Decode(parts["thumb"]), IsOk());
    // The span only points into the string held by parts, which must stay alive and unchanged
    // while the GLB is read.
    auto back = mesh::ReadGLB(
        std::span(reinterpret_cast<const std::uint8_t*>(parts["file"].data()), parts["file"].size()));
    EXPECT_THAT(back, IsOk());
    // The JSON part of a GLB is stored as plain text, so the name can be searched for directly.
    // The job sent it with spaces on both sides.
    EXPECT_NE(parts["file"].find("\"name\":\"figurine\""), std::string::npos);
    // With exceptions turned off, bad JSON gives a discarded value, and the checks fail instead of
    // the test being thrown out.
    Json meta = Json::parse(parts["meta"], nullptr, false);
    std::vector<std::string> keys;
    // The details in their documented order.
    const json::OrderedJson ordered = json::OrderedJson::parse(parts["meta"], nullptr, false);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("faces", "fit", "seed", "mask", "view_fit", "views", "engine"));
    if (back.has_value()) {
      // The reported count must be that of the delivered mesh, not the number of faces asked for.
      EXPECT_EQ(meta["faces"], back->faces.size());
    }
    return {parts["file"], meta};
  }

  // The steps the hub saw, each with its first percent; the percent never
  // goes down.
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    // Starts below zero so that a first report of 0 percent passes.
    int last = -1;
    for (const auto& m : site_.Messages()) {
      if (m.envelope.type != "progress") continue;
      protocol::Progress p;
      EXPECT_THAT(protocol::DecodeData(m.envelope.data, p), IsOk());
      EXPECT_GE(p.pct, last);
      last = p.pct;
      // Repeated reports of one step collapse into a single entry, so download, download, prepare
      // becomes download, prepare. A step that came back after another one would show up twice.
      if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
    }
    return steps;
  }

  std::shared_ptr<c3d::Seen> seen_;
};

TEST_F(Object3DJobs, IsAnnouncedWithItsModels) {
  const protocol::Hello h = agent_->Hello();
  EXPECT_THAT(h.runs, ::testing::Contains("objects3d"));
  for (const auto& c : h.capabilities) {
    if (c.id == "objects3d") {
      // The first entry is a checkpoint file and the second the name of an engine. The SV3D
      // checkpoint is not announced, although detection finds it.
      EXPECT_EQ(c.models, (std::vector<std::string>{kCheckpoint, "trellis2"}));
    }
  }
}

TEST_F(Object3DJobs, HunyuanRoadWithSideViews) {
  site_.PutFile("/api/worker/files/1", picture(kWhite));
  site_.PutFile("/api/worker/files/2", picture(kWhite, 180));
  // The site has no file 404, so one side view cannot be fetched. This must cost the job only that
  // view.
  const Json views = Json::array({{{"input", "/api/worker/files/2"}, {"side", "back"}},
                                  {{"input", "/api/worker/files/404"}, {"side", "left"}}});
  ASSERT_TRUE(site_.SendJob({60, "objects3d", params({{"candidates", 2}, {"views", views}, {"generate", true}}), "bob"}));
  const Outcome outcome = WaitOutcome(60);
  ASSERT_TRUE(outcome.done) << outcome.text;
  const Uploaded up = CheckUpload(60, outcome);
  EXPECT_EQ(up.meta["mask"], "white");
  EXPECT_EQ(up.meta["engine"], "hunyuan");
  // Either candidate may fit the picture best. Their seeds are 100 and 100 + 7919 = 8019.
  EXPECT_TRUE(up.meta["seed"] == 100 || up.meta["seed"] == 8019) << up.meta;
  EXPECT_GT(up.meta["view_fit"].get<double>(), 0.8);
  // The picture, the back view (the missing left one dropped) and perhaps
  // some SV3D frames.
  EXPECT_GE(up.meta["views"].get<int>(), 2);

  // Two candidates with seeds 100 and 8019, then the SV3D views with 100.
  EXPECT_THAT(Kinds(), ElementsAre("hunyuan", "hunyuan", "sv3d"));
  const auto graphs = gw::testing::comfyjobs::Graphs(comfy_);
  ASSERT_EQ(graphs.size(), 3u);
  EXPECT_EQ(graphs[0]["7"]["inputs"]["seed"], 100);
  EXPECT_EQ(graphs[1]["7"]["inputs"]["seed"], 8019);
  EXPECT_EQ(graphs[0]["1"]["inputs"]["ckpt_name"], kCheckpoint);
  EXPECT_EQ(graphs[2]["5"]["inputs"]["seed"], 100);
  EXPECT_EQ(graphs[2]["1"]["inputs"]["ckpt_name"], "sv3d_p.safetensors");
  // There is no cutout step, because the white background needs no model to remove it.
  EXPECT_THAT(Steps(), ElementsAre("download", "prepare", "shape", "mesh", "views", "upload"));
  EXPECT_EQ(LoadHistory().front().model, " figurine ");
}

TEST_F(Object3DJobs, EngineRoadCutsOutWithTheLentModel) {
  // The background is not white, so the agent must run the lent removal model before the engine.
  site_.PutFile("/api/worker/files/1", picture(kTeal));
  ASSERT_TRUE(site_.SendJob({61, "objects3d", params({{"engine", "trellis2"}, {"seed", 7}}), "bob"}));
  const Outcome outcome = WaitOutcome(61);
  ASSERT_TRUE(outcome.done) << outcome.text;
  const Uploaded up = CheckUpload(61, outcome);
  EXPECT_EQ(up.meta["engine"], "trellis2");
  EXPECT_EQ(up.meta["mask"], "birefnet");
  EXPECT_EQ(up.meta["seed"], 7);
  EXPECT_THAT(Kinds(), ElementsAre("cutout", "trellis2"));
  const auto graphs = gw::testing::comfyjobs::Graphs(comfy_);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0]["2"]["inputs"]["bg_removal_name"], "BiRefNet");
  EXPECT_EQ(graphs[1]["11"]["inputs"]["unet_name"], "trellis_2_unet.safetensors");
  // This node gets the seed of the job plus 3, so 7 becomes 10, while the details still report 7.
  EXPECT_EQ(graphs[1]["39"]["inputs"]["seed"], 10);
  EXPECT_THAT(Steps(), ElementsAre("download", "prepare", "cutout", "mesh", "upload"));
}

TEST_F(Object3DJobs, SuppliedShapeIsColouredWithoutGraphs) {
  site_.PutFile("/api/worker/files/1", picture(kWhite));
  site_.PutFile("/api/worker/files/3", c3d::RawShapeGlb(4000));
  ASSERT_TRUE(site_.SendJob({62, "objects3d", params({{"shape", "/api/worker/files/3"}, {"seed", 5}}), "bob"}));
  const Outcome outcome = WaitOutcome(62);
  ASSERT_TRUE(outcome.done) << outcome.text;
  const Uploaded up = CheckUpload(62, outcome);
  // The engine reads "hunyuan" even though the shape was supplied and no graph ran.
  EXPECT_EQ(up.meta["engine"], "hunyuan");
  EXPECT_EQ(up.meta["seed"], 5);
  // Only the main picture counts, since no side views were sent or generated.
  EXPECT_EQ(up.meta["views"], 1);
  EXPECT_TRUE(comfy_.Prompts().empty());
  EXPECT_THAT(Steps(), ElementsAre("download", "prepare", "mesh", "upload"));
}

TEST_F(Object3DJobs, FailuresReachTheHubWithTheirTextsAndRetryFlags) {
  site_.PutFile("/api/worker/files/1", picture(kWhite));
  // A single white pixel is a valid picture, but it leaves no subject once the background is taken
  // away.
  site_.PutFile("/api/worker/files/5", gw::testing::comfyjobs::SolidPng(1, 1, 255, 255, 255));
  site_.PutFile("/api/worker/files/6", "not a picture");
  // This is 12582913 bytes, one more than 12 MiB. The same file serves as a picture and as a
  // shape, to show that both are limited.
  site_.PutFile("/api/worker/files/7", std::string(12 * 1024 * 1024 + 1, 'p'));
  site_.PutFile("/api/worker/files/8", "no GLB either");
  const struct {
    std::string params;
    const char* want;
    // In these cases retry is false where the content of the job is at fault, such as a foreign
    // address, an unsupported face count, a broken GLB or an empty picture. It is true for failed
    // downloads, an absent engine and errors reported by ComfyUI.
    bool retry;
  } cases[] = {
      {params({{"input", "https://elsewhere.example/a.png"}}), "adresse d'entrée invalide", false},
      {params({{"faces", 30000}}), "nombre de faces non pris en charge", false},
      {params({{"input", "/api/worker/files/404"}}), "image d'entrée : HTTP 404", true},
      {params({{"input", "/api/worker/files/7"}}), "image d'entrée : fichier d'entrée trop lourd", true},
      {params({{"shape", "/api/worker/files/404"}}), "forme de l'objet : HTTP 404", true},
      {params({{"shape", "/api/worker/files/7"}}), "forme de l'objet : fichier d'entrée trop lourd", true},
      {params({{"shape", "/api/worker/files/8"}}), "forme illisible : fichier GLB invalide", false},
      {params({{"engine", "pixal3d"}}), "moteur pixal3d absent ici", true},
      {params({{"input", "/api/worker/files/5"}}), "aucun sujet trouvé dans l'image", false},
      {params({{"input", "/api/worker/files/6"}}), "ComfyUI : LoadImage : cannot identify image file", true},
  };
  std::int64_t id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case gets its own id, from 71 to 80, so the wait cannot pick up the outcome of an
    // earlier one. All run on the same agent, which must stay usable after each failure.
    ASSERT_TRUE(site_.SendJob({++id, "objects3d", c.params, ""}));
    const Outcome outcome = WaitOutcome(id);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.text, c.want);
    EXPECT_EQ(outcome.retry, c.retry);
  }
  EXPECT_TRUE(site_.Uploads().empty());
}

TEST_F(Object3DJobs, CancellationDeletesAndInterruptsTheGraph) {
  // Replaces the producer from SetUp. Every graph now stays in the running state, so the job
  // cannot finish before it is cancelled.
  comfy_.SetProducer([](const Json&, const std::map<std::string, std::string>&) {
    FakeComfy::Produced running;
    running.outcome.status_str = "running";
    return std::optional(running);
  });
  site_.PutFile("/api/worker/files/1", picture(kWhite));
  ASSERT_TRUE(site_.SendJob({80, "objects3d", params(), ""}));
  ASSERT_TRUE(CancelOnceTheGraphRuns(80));
  EXPECT_EQ(comfy_.Interrupts(), 1);
  EXPECT_EQ(comfy_.DeletedPrompts().size(), 1u);
  // Neither a failure nor a result may follow a cancellation, and nothing may have been uploaded.
  EXPECT_FALSE(site_.WaitMessage("failed", 200ms).has_value());
  EXPECT_FALSE(site_.WaitMessage("done", 10ms).has_value());
  EXPECT_TRUE(site_.Uploads().empty());
}

TEST_F(Object3DJobs, EnginesAreUsedOnlyWhenLent) {
  // The owner stops lending object-3D jobs: the engine that detection still
  // finds is not used for a job the hub sends anyway.
  ASSERT_THAT(agent_->Change([](config::Config& cfg) -> Result<void> {
    // Only the lending is switched off, while the agent is online. The detection report keeps its
    // nodes and models, so the refusals below come from the configuration.
    cfg.exposed["objects3d"] = false;
    return Ok();
  }),
              IsOk());
  site_.PutFile("/api/worker/files/1", picture(kWhite));
  // A named engine and the default road are refused with different texts, so both are tried.
  const struct {
    std::string params;
    const char* want;
  } cases[] = {
      {params({{"engine", "trellis2"}}), "moteur trellis2 absent ici"},
      {params(), "aucun modèle Hunyuan3D prêté ici"},
  };
  std::int64_t id = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(site_.SendJob({++id, "objects3d", c.params, ""}));
    const Outcome outcome = WaitOutcome(id);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.text, c.want);
    // The job itself is valid and only this worker declines it, so it may be tried again.
    EXPECT_TRUE(outcome.retry);
  }
  // Both refusals must come before any graph is sent to ComfyUI.
  EXPECT_TRUE(comfy_.Prompts().empty());
}

}  // namespace
}  // namespace gw::agent
