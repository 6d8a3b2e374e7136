// Retexture jobs through the agent, the hub and site fakes and the ComfyUI
// fake: the GLB fetched from the site, the sheet painted, the textured GLB
// uploaded with its thumbnail. (retexture_render_check.cpp then looks at the
// result the way people see it.)
#include "retexture_fixture.h"

namespace gw::agent {
namespace {

using namespace retexture_testing;

TEST_F(RetextureJobs, RepaintsTheGlbAndUploadsItWithItsThumbnail) {
  // Through the read-back of the GLB, not the generator's own lists: the job
  // sees positions rounded to 32-bit floats.
  auto input = mesh::ReadGLB(spanOf(glbOf(figurine(6000))));
  ASSERT_THAT(input, IsOk());
  // The painter's depth sheet is computed from this mesh as soon as PaintFor is called, so both
  // the painter and the input file are in place before SendJob lets the agent start.
  PaintFor(*input);
  site_.PutFile("/api/worker/files/30", glbOf(figurine(6000)));
  ASSERT_TRUE(site_.SendJob({30, "retexture", jobParams(), "bob"}));
  const Outcome outcome = WaitOutcome(30);
  ASSERT_TRUE(outcome.done) << outcome.text;

  // One upload: the GLB, its PNG thumbnail and the details.
  const auto uploads = site_.Uploads();
  // Fatal on purpose: the checks below index uploads[0], and UploadedParts(0) reads the same
  // entry.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].job_id, 30);
  // The answer's text is JSON naming the id the site gave the upload, so a file_id of 5 would have
  // to come back as {"files":[5]}.
  EXPECT_EQ(outcome.text, R"({"files":[)" + std::to_string(uploads[0].file_id) + "]}");
  EXPECT_NE(uploads[0].request.body.find("model/gltf-binary"), std::string::npos);
  EXPECT_NE(uploads[0].request.body.find("image/png"), std::string::npos);
  auto parts = UploadedParts(0);
  ASSERT_TRUE(parts.contains("file") && parts.contains("thumb") && parts.contains("meta"));
  // Both sides are parsed first, so member order and spacing in the uploaded details don't matter,
  // while an extra or missing member fails.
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
  // The name is searched for in the raw bytes, which works because a GLB stores its JSON chunk as
  // plain text. jobParams sends " figurine " with a space at each end.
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
    // Only the first report of a run with the same step name is kept, with the percentage it began
    // at. Several "paint" reports starting at 5 leave the single pair (5, "paint"), which is what
    // the list below expects.
    if (steps.empty() || steps.back().second != p.step) steps.emplace_back(p.pct, p.step);
    EXPECT_GE(p.pct, steps.back().first);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre(::testing::Pair(0, "download"), ::testing::Pair(2, "prepare"),
                                            ::testing::Pair(5, "paint"), ::testing::Pair(60, "detail"),
                                            ::testing::Pair(92, "mesh"), ::testing::Pair(97, "upload")));
  EXPECT_EQ(LoadHistory().front().model, kCheckpoint);
}

TEST_F(RetextureJobs, AFailingDetailPassStillDeliversTheFirstPainting) {
  auto input = mesh::ReadGLB(spanOf(glbOf(figurine(2000))));
  ASSERT_THAT(input, IsOk());
  auto sheet = std::make_shared<mesh::Sheet>(mesh::DepthSheet(input->vertices, input->faces, kCell));
  const auto painter = gw::testing::comfyjobs::SheetPainter();
  comfy_.SetProducer([painter](const Json& graph, const std::map<std::string, std::string>& up)
                         -> std::optional<FakeComfy::Produced> {
    // Node "30" tells the two graphs apart: a graph that has it fails, while one without it goes
    // to the ordinary painter, so the job already holds a painting when the detail pass breaks.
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
  // One byte over 16 MiB (16,777,217 bytes), and not a GLB either: the expected text shows that
  // the size is refused before the content is parsed.
  site_.PutFile("/api/worker/files/32", std::string(16 * 1024 * 1024 + 1, 'g'));
  site_.PutFile("/api/worker/files/33", glbOf(figurine(500)));
  // An empty producer marks the cases expected to fail before any painting: on the address, the
  // checkpoint, the download or the parsing of the GLB. The last two share a valid mesh and fail
  // on what ComfyUI returns.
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
         // A PNG of a single pixel has to be refused with the text for an unreadable picture.
         p.files["9"] = gw::testing::comfyjobs::SolidPng(1, 1, 0, 0, 0);
         return std::optional(p);
       },
       "image illisible de ComfyUI", true},
  };
  // Incremented before use, so the seven cases run as jobs 41 to 47. Distinct ids let WaitOutcome
  // match each answer to its own case.
  std::int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    comfy_.SetProducer(c.producer);
    ASSERT_TRUE(site_.SendJob({++id, "retexture", c.params, ""}));
    const Outcome outcome = WaitOutcome(id);
    // WaitOutcome also gives done = false when it times out, but with the text "no answer", so the
    // text comparison below is what proves that the hub got a real failure.
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.text, c.want);
    EXPECT_EQ(outcome.retry, c.retry);
  }
  EXPECT_TRUE(site_.Uploads().empty());
}

TEST_F(RetextureJobs, CancellationDeletesAndInterruptsTheGraph) {
  // An outcome still "running" keeps the graph unfinished, so the cancellation arrives in the
  // middle of it. It has to be queued before the job is sent.
  FakeComfy::Outcome running;
  running.status_str = "running";
  comfy_.PushOutcome(running);
  site_.PutFile("/api/worker/files/30", glbOf(figurine(500)));
  ASSERT_TRUE(site_.SendJob({50, "retexture", jobParams(), ""}));
  ASSERT_TRUE(CancelOnceTheGraphRuns(50));
  EXPECT_EQ(comfy_.Interrupts(), 1);
  EXPECT_EQ(comfy_.DeletedPrompts().size(), 1u);
  // The first wait leaves 200 ms for a late answer of either kind, so the second can be short.
  EXPECT_FALSE(site_.WaitMessage("failed", 200ms).has_value());
  EXPECT_FALSE(site_.WaitMessage("done", 10ms).has_value());
  EXPECT_TRUE(site_.Uploads().empty());
}

}  // namespace
}  // namespace gw::agent
