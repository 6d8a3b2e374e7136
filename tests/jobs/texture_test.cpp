/*
 * Checks texture jobs from raw JSON to uploaded files, using a scripted ComfyUI and fake uploads
 * instead of real services. ParseTexture turns the request into parameters, RunTexture sends
 * graphs for the image, detail and seam passes, and each finished image goes to an emit callback,
 * which RunTextureJob connects to the uploader. The fake hands out its pushed outcomes in order,
 * one per graph, so a test must script them in pass order. Error checks cover both the message and
 * whether the job may be retried, and the helpers for prompts, presets and graphs are also tested
 * directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "jobs/comfy_jobs.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::ErrorIs;
using testing::IsOk;
using namespace testing::comfyjobs;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

// The first name is the model that params() asks for, so a request is refused for its checkpoint
// only when a test overrides "model".
const std::vector<std::string> kLent = {"sdxl_base.safetensors", "DreamShaper-Lightning.safetensors"};

// The extra text goes after the default keys and must start with a comma. Overriding a default
// means repeating its key, so these tests rely on the parser keeping the last duplicate: with
// ,"size":640 the object holds size 512 and then 640, and 640 is the value judged. The spaces
// around the default prompt are deliberate, since a later test expects them trimmed.
std::string params(const std::string& extra) {
  return R"({"model":"sdxl_base.safetensors","prompt":"  cobblestones  ","kind":"floor","size":512,"count":1)" +
         extra + "}";
}

// Only the checkpoint that is not lent is retryable, as the request itself is well formed. The
// other rows describe requests that would fail the same way every time.
TEST(ParseTexture, FailureTable) {
  struct Case {
    std::string raw;
    const char* want;
    bool retry;
  };
  // One character over the limit; 1000 characters are accepted in the next test. The same limit
  // applies to the prompt and to the negative prompt.
  const std::string long_text(1001, 'a');
  const Case cases[] = {
      {"not json", "paramètres illisibles", false},
      {R"({"count":"two"})", "paramètres illisibles", false},
      {R"([1,2])", "paramètres illisibles", false},
      {params(R"(,"prompt":"   ")"), "description vide", false},
      {params(R"(,"prompt":")" + long_text + "\""), "description trop longue", false},
      {params(R"(,"negative":")" + long_text + "\""), "description trop longue", false},
      {params(R"(,"kind":"ceiling")"), "sorte de texture inconnue", false},
      {params(R"(,"style":"pixel")"), "style inconnu", false},
      {params(R"(,"size":640)"), "taille non prise en charge", false},
      {params(R"(,"count":5)"), "nombre d'images hors limites", false},
      {params(R"(,"count":0)"), "nombre d'images hors limites", false},
      {params(R"(,"model":"other.safetensors")"), "checkpoint non prêté ici : other.safetensors", true},
  };
  for (const Case& c : cases) {
    // Cut to 120 bytes so that the rows with the 1001-character text do not flood the failure
    // output.
    SCOPED_TRACE(c.raw.substr(0, 120));
    auto r = ParseTexture(c.raw, kLent);
    // ASSERT rather than EXPECT, because the next line reads r.error(), which needs a failed
    // result.
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    EXPECT_EQ(Retryable(r.error()), c.retry);
  }
}

// An omitted style becomes "classic" and an omitted seed stays empty instead of turning into 0.
// Asking for an object overrides "seamless":true, which is why RunTexture has no seam pass to run
// for objects.
TEST(ParseTexture, DefaultsAndObjectForcesNoSeams) {
  auto p = ParseTexture(params(R"(,"seamless":true,"seed":42)"), kLent);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->prompt, "cobblestones");
  EXPECT_EQ(p->style, "classic");
  EXPECT_TRUE(p->seamless);
  EXPECT_EQ(p->seed, 42);
  auto o = ParseTexture(params(R"(,"kind":"object","seamless":true,"KIND":"object")"), kLent);
  ASSERT_THAT(o, IsOk());
  EXPECT_FALSE(o->seamless);
  EXPECT_FALSE(o->seed.has_value());
  // 1000 code points of two bytes each still pass.
  std::string accents;
  // This makes 2000 bytes of UTF-8 but 1000 characters, so a limit counted in bytes would wrongly
  // refuse it.
  for (int i = 0; i < 1000; ++i) accents += "é";
  EXPECT_THAT(ParseTexture(params(R"(,"prompt":")" + accents + "\""), kLent), IsOk());
}

// The positive prompt is built in a fixed order: the user's text, the wording for the kind, then
// the wording for the style. The kind "free" adds no wording of its own. A negative given by the
// user replaces the default list completely, after trimming, as the "no gold" row shows.
TEST(TexturePrompts, KindStyleAndNegative) {
  // Shared by the wall and free rows. The ink style keeps this list and appends terms against
  // photographs, while objects have a different default list.
  const std::string classic_negative =
      "perspective, vanishing point, horizon, sky, vignette, border, frame, text, watermark, signature, logo, people, "
      "character, creature, furniture, blurry, lowres, jpeg artifacts, harsh shadows, spotlight";
  struct Case {
    TextureParams p;
    std::string positive, negative;
  };
  const Case cases[] = {
      {{.prompt = "old bricks", .kind = "wall", .style = "ink"},
       "old bricks, seamless texture, straight-on front orthographic view, flat even lighting, no shadows, "
       "hand-drawn illustration, clean ink linework, flat muted colors, light values",
       classic_negative + ", photo, photorealistic, 3d render"},
      {{.prompt = "grass", .kind = "free", .style = "classic"},
       "grass, photorealistic, highly detailed, realistic materials", classic_negative},
      {{.prompt = "a chest", .kind = "object", .style = "cartoon", .negative = "  no gold  "},
       "a chest, single isolated object, the whole object fully visible and centered, front view, plain pure white "
       "background, soft even studio lighting, no shadow on the ground, game asset, stylized hand-painted game asset, "
       "bold saturated colors",
       "no gold"},
      {{.prompt = "a barrel", .kind = "object", .style = "parchment"},
       "a barrel, single isolated object, the whole object fully visible and centered, front view, plain pure white "
       "background, soft even studio lighting, no shadow on the ground, game asset, stylized hand-painted game asset, "
       "muted earthy colors",
       "multiple objects, cropped, cut off, out of frame, scene, room, floor, ground, table surface, background "
       "scenery, cast shadow, reflection, text, watermark, logo, frame, border, person, hands, blurry, lowres"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.prompt);
    auto [pos, neg] = texturePrompts(c.p);
    EXPECT_EQ(pos, c.positive);
    EXPECT_EQ(neg, c.negative);
  }
}

// The preset is chosen from the file name alone, ignoring case: names holding lightning, turbo,
// hyper or lcm get 8 steps and a low cfg, and the plain SDXL name gets 28 steps at 6.0. The
// scheduler is the same for both groups.
TEST(PresetFor, DistilledCheckpointsSampleFast) {
  struct Case {
    const char* name;
    int steps;
    const char* sampler;
    double cfg;
  };
  const Case cases[] = {
      {"DreamShaper-Lightning.safetensors", 8, "dpmpp_sde", 2.0}, {"sdxl_TURBO.safetensors", 8, "dpmpp_sde", 2.0},
      {"hyperSD.safetensors", 8, "dpmpp_sde", 2.0},                {"x_lcm.safetensors", 8, "dpmpp_sde", 2.0},
      {"sd_xl_base_1.0.safetensors", 28, "dpmpp_2m", 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Preset p = presetFor(c.name);
    EXPECT_EQ(p.steps, c.steps);
    EXPECT_EQ(p.sampler, c.sampler);
    EXPECT_EQ(p.scheduler, "karras");
    // Exact comparison of doubles works here because 2.0 and 6.0 have exact binary forms.
    EXPECT_EQ(p.cfg, c.cfg);
  }
}

// base() builds the six nodes that the passes have in common. Each pass then adds its own source
// of latents, so the node ids checked here are the ones the later graph checks refer to.
TEST(TextureGraphs, BaseShape) {
  const comfy::Graph g = base("ck.safetensors", "pos", "neg", 100, 28, 6.0, 1.0, "dpmpp_2m", "karras");
  const Json j = Json::parse(json::Dump(comfy::ToJson(g)));
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["4"]["class_type"], "CheckpointLoaderSimple");
  // A link is a pair of node id and output index. The checkpoint loader gives the model at output
  // 0, CLIP at 1 and the VAE at 2, so a wrong index would wire in the wrong component.
  EXPECT_EQ(j["6"]["inputs"]["clip"], Json::parse(R"(["4",1])"));
  EXPECT_EQ(j["7"]["inputs"]["text"], "neg");
  EXPECT_EQ(j["3"]["inputs"]["seed"], 100);
  EXPECT_EQ(j["3"]["inputs"]["model"], Json::parse(R"(["4",0])"));
  EXPECT_EQ(j["3"]["inputs"]["negative"], Json::parse(R"(["7",0])"));
  EXPECT_EQ(j["8"]["inputs"]["vae"], Json::parse(R"(["4",2])"));
  EXPECT_EQ(j["9"]["inputs"]["filename_prefix"], "gavrik/texture");
  // Left out on purpose: the image pass links it to node 5, the detail pass to node 10 and the
  // seam pass to node 11.
  EXPECT_FALSE(j["3"]["inputs"].contains("latent_image"));
}

// Every graph answers with the same 512 picture: a gradient, so that the
// seam repair has something to move.
struct TextureFake {
  FakeComfy fake;
  TextureFake() {
    // Halving the coordinates keeps 0 to 511 within the 0 to 255 range of a byte. The file name
    // must match the one Succeed() announces, or the download finds nothing.
    fake.AddFile("tex.png", "gavrik", "output", imgx::EncodePNG(Picture(512, 512, [](int x, int y) {
      return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y / 2), 90, 255};
    })));
  }
  // One outcome is used per graph, so the number to pass is images times passes: two passes for a
  // plain image, three for a seamless one.
  void Succeed(int graphs) {
    for (int i = 0; i < graphs; ++i) fake.PushOutcome(Produced("9", "tex.png"));
  }
};

struct Emitted {
  int index;
  std::string jpeg, thumb;
  Json meta;
};

// The callback keeps a reference to the vector, which must therefore outlive the run. The metadata
// is written out and parsed again to turn the ordered JSON into the plain Json type used for the
// expected values.
TextureEmit recorder(std::vector<Emitted>& out) {
  return [&out](int index, std::string jpeg, std::string thumb, json::OrderedJson meta) -> Result<void> {
    out.push_back({index, std::move(jpeg), std::move(thumb), Json::parse(json::Dump(meta))});
    return Ok();
  };
}

// Follows two seamless images through all their passes, which takes 2 × 3 = 6 graphs, and inspects
// the three graphs of the first image in detail.
TEST(RunTexture, TwoSeamlessImagesSeedsGraphsAndProgress) {
  TextureFake t;
  t.Succeed(6);
  auto p = ParseTexture(params(R"(,"seamless":true,"seed":100,"count":2)"), kLent);
  ASSERT_THAT(p, IsOk());
  ProgressLog log;
  std::vector<Emitted> emitted;
  ASSERT_THAT(RunTexture(Context(), t.fake.Url(), log.Callback(), recorder(emitted), *p), IsOk());

  const std::vector<Json> graphs = Graphs(t.fake);
  ASSERT_EQ(graphs.size(), 6u);
  // Image, detail and seam passes of each image, with their seeds.
  const std::int64_t seeds[] = {100, 102, 101, 8019, 8021, 8020};
  // Within an image the detail pass uses the image seed plus 2 and the seam pass the seed plus 1.
  // The second image starts 7919 further on, so 100 leads to 8019, and no two of the six passes
  // share a seed.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(graphs[i]["3"]["inputs"]["seed"], seeds[i]) << i;

  const Json& image = graphs[0];
  EXPECT_EQ(image["5"]["class_type"], "EmptyLatentImage");
  EXPECT_EQ(image["5"]["inputs"], Json::parse(R"({"width":512,"height":512,"batch_size":1})"));
  // The first pass starts from an empty latent, hence the full denoise of 1.0 below.
  EXPECT_EQ(image["3"]["inputs"]["latent_image"], Json::parse(R"(["5",0])"));
  EXPECT_EQ(image["3"]["inputs"]["steps"], 28);
  EXPECT_EQ(image["3"]["inputs"]["denoise"], 1.0);
  EXPECT_EQ(image["3"]["inputs"]["cfg"], 6.0);
  EXPECT_EQ(image["3"]["inputs"]["sampler_name"], "dpmpp_2m");
  EXPECT_EQ(image["6"]["inputs"]["text"],
            "cobblestones, seamless texture, top-down orthographic view, flat even lighting, no shadows, tabletop "
            "battle map floor, photorealistic, highly detailed, realistic materials");

  const Json& detail = graphs[1];
  // The uploaded picture is named after the seed of its pass, which keeps uploads of different
  // passes and images from overwriting each other.
  EXPECT_EQ(detail["1"]["inputs"]["image"], "gavrik_ref_102.png");
  // The detail pass works at one and a half times the size, 512 × 1.5 = 768. Node 11 then scales
  // the result back to 512 before node 9 saves it.
  EXPECT_EQ(detail["2"]["inputs"], Json::parse(R"({"image":["1",0],"upscale_method":"lanczos","width":768,
                                                   "height":768,"crop":"disabled"})"));
  EXPECT_EQ(detail["10"]["inputs"], Json::parse(R"({"pixels":["2",0],"vae":["4",2]})"));
  EXPECT_EQ(detail["3"]["inputs"]["latent_image"], Json::parse(R"(["10",0])"));
  EXPECT_EQ(detail["3"]["inputs"]["steps"], 19);
  // A low denoise keeps the composition of the first image and redraws only fine detail. The step
  // count also differs from the preset, 19 instead of 28.
  EXPECT_EQ(detail["3"]["inputs"]["denoise"], 0.35);
  EXPECT_EQ(detail["11"]["inputs"]["width"], 512);
  EXPECT_EQ(detail["9"]["inputs"]["images"], Json::parse(R"(["11",0])"));
  EXPECT_FALSE(detail.contains("5"));

  const Json& seams = graphs[2];
  EXPECT_EQ(seams["1"]["inputs"]["image"], "gavrik_seam_101.png");
  EXPECT_EQ(seams["11"]["class_type"], "SetLatentNoiseMask");
  // Output 1 of the image loader is the mask taken from the alpha channel. Linking it here limits
  // the sampling to the transparent part of the upload. Node 11 has a different role in this graph
  // than in the detail graph.
  EXPECT_EQ(seams["11"]["inputs"], Json::parse(R"({"samples":["10",0],"mask":["1",1]})"));
  EXPECT_EQ(seams["10"]["inputs"]["pixels"], Json::parse(R"(["1",0])"));
  EXPECT_EQ(seams["3"]["inputs"]["latent_image"], Json::parse(R"(["11",0])"));
  EXPECT_EQ(seams["3"]["inputs"]["denoise"], 0.75);
  EXPECT_EQ(seams["3"]["inputs"]["steps"], 28);

  // The seam upload is transparent inside the cross only.
  auto hole = imgx::Decode(t.fake.Uploads()["gavrik_seam_101.png"]);
  ASSERT_THAT(hole, IsOk());
  // Pixels take four bytes, so this is the alpha of the centre pixel (256, 256), which lies inside
  // the cross and is repainted. The next check reads the alpha of the top left corner, which stays
  // opaque and is kept.
  EXPECT_EQ(hole->Row(256)[4 * 256 + 3], 0);
  EXPECT_EQ(hole->Row(0)[3], 255);

  ASSERT_EQ(emitted.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(emitted[i].index, i);
    auto jpeg = imgx::Decode(emitted[i].jpeg);
    auto thumb = imgx::Decode(emitted[i].thumb);
    ASSERT_THAT(jpeg, IsOk());
    ASSERT_THAT(thumb, IsOk());
    EXPECT_EQ(jpeg->width, 512);
    EXPECT_EQ(thumb->width, 256);
  }
  // The recorded seed is the one of the image pass, not those of the detail or seam pass. The
  // "seams" field tells how the edges were treated: "inpaint" here, "blend" or "none" in other
  // tests.
  EXPECT_EQ(emitted[1].meta, Json::parse(R"({"prompt":"cobblestones","model":"sdxl_base.safetensors","seed":8019,
      "kind":"floor","style":"classic","size":512,"seams":"inpaint","steps":28,"cfg":6.0})"));

  // Each image owns an equal share of the 100 percent, and its stages start at 0, 0.5, 0.8 and
  // 0.96 of that share. With two images the seam pass of the second starts at 50 + 0.8 × 50 = 90.
  EXPECT_THAT(log.Get(), ElementsAre(Pair(0, "image"), Pair(25, "detail"), Pair(40, "seams"), Pair(48, "upload"),
                                     Pair(50, "image"), Pair(75, "detail"), Pair(90, "seams"), Pair(98, "upload")));
}

TEST(RunTexture, StepProgressWithinPasses) {
  TextureFake t;
  FakeComfy::Outcome image = Produced("9", "tex.png");
  image.running_polls = 2;
  // Half of the sampler steps and then all of them, which gives the 12 and the first 25 in the
  // expected log. The image pass covers only the first half of an image's share.
  image.progress = {R"({"value":5,"max":10})", R"({"value":10,"max":10})"};
  image.progress_prompt_id = false;
  t.fake.PushOutcome(image);
  t.Succeed(1);
  auto p = ParseTexture(params(R"(,"kind":"object","count":2,"seed":1)"), kLent);
  ASSERT_THAT(p, IsOk());
  ProgressLog log;
  std::vector<Emitted> emitted;
  // Only the first image's two passes are scripted; the second image's
  // image pass finds no outcome of its own and produces nothing.
  auto r = RunTexture(Context(), t.fake.Url(), log.Callback(), recorder(emitted), *p);
  ASSERT_THAT(r, ErrorIs(ErrorKind::Job, "ComfyUI : aucun fichier produit"));
  EXPECT_TRUE(Retryable(r.error()));
  // The first image was handed over before the second one failed, so a failed run can already have
  // emitted results.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].meta["seams"], "none");
  // ⌊(0 + 5 × 0.5 ÷ 10) × 100 ÷ 2⌋ = 12 and ⌊0.5 × 100 ÷ 2⌋ = 25.
  EXPECT_THAT(log.Get(), ElementsAre(Pair(0, "image"), Pair(12, "image"), Pair(25, "image"), Pair(25, "detail"),
                                     Pair(48, "upload"), Pair(50, "image")));
  // No seam pass for an object: two graphs for the first image.
  EXPECT_EQ(Graphs(t.fake).size(), 3u);
}

// The detail and seam passes are optional. If the detail pass fails, the first picture is kept; if
// inpainting is refused, the seams are blended without ComfyUI. The job succeeds either way and
// reports the fallback in its metadata.
TEST(RunTexture, DetailAndSeamFailuresDegrade) {
  TextureFake t;
  t.fake.PushOutcome(Produced("9", "tex.png"));
  t.fake.PushOutcome(Failed("out of memory"));          // detail pass
  t.fake.PushOutcome({.refuse_error = "no inpainting"});  // seam pass
  auto p = ParseTexture(params(R"(,"seamless":true,"seed":5)"), kLent);
  ASSERT_THAT(p, IsOk());
  std::vector<Emitted> emitted;
  ASSERT_THAT(RunTexture(Context(), t.fake.Url(), nullptr, recorder(emitted), *p), IsOk());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].meta["seams"], "blend");
  auto jpeg = imgx::Decode(emitted[0].jpeg);
  ASSERT_THAT(jpeg, IsOk());
  EXPECT_EQ(jpeg->width, 512);
}

// Without a first picture there is nothing to fall back on, so the run fails and emits nothing.
// The rows cover a failure while sampling, a graph refused on submission and a file that does not
// decode. All are retryable.
TEST(RunTexture, ImagePassFailures) {
  struct Case {
    const char* name;
    FakeComfy::Outcome outcome;
    const char* want;
  };
  const Case cases[] = {
      {"sampler error", Failed("CUDA out of memory"), "ComfyUI : KSampler : CUDA out of memory"},
      {"refused", {.refuse_error = "bad ckpt"}, R"(ComfyUI : graphe refusé "bad ckpt"{})"},
      {"not a picture", Produced("9", "junk.png"), "image illisible de ComfyUI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureFake t;
    t.fake.AddFile("junk.png", "gavrik", "output", "GIF89a not a png");
    t.fake.PushOutcome(c.outcome);
    auto p = ParseTexture(params(""), kLent);
    ASSERT_THAT(p, IsOk());
    std::vector<Emitted> emitted;
    auto r = RunTexture(Context(), t.fake.Url(), nullptr, recorder(emitted), *p);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    EXPECT_TRUE(Retryable(r.error()));
    EXPECT_TRUE(emitted.empty());
  }
}

// Cancellation during an optional pass must end the run. If it were treated like a failed detail
// pass, the unrefined picture would be emitted after the caller had given up.
TEST(RunTexture, CancelledDuringDetailPassIsNotDegraded) {
  TextureFake t;
  t.fake.PushOutcome(Produced("9", "tex.png"));
  // This outcome stays "running", so the detail pass can end only through the cancellation.
  t.fake.PushOutcome({.status_str = "running"});
  auto p = ParseTexture(params(R"(,"seed":3)"), kLent);
  ASSERT_THAT(p, IsOk());
  Context ctx = Context().WithCancel();
  // The thread refers to t and ctx. Being declared after them, it is joined before they are
  // destroyed, even if an assertion returns early.
  std::jthread canceller([&] {
    // Once the client asked for its prompt's history it knows the id it
    // must withdraw.
    t.fake.WaitHistoryPolls(2, 10s);
    ctx.Cancel();
  });
  std::vector<Emitted> emitted;
  auto r = RunTexture(ctx, t.fake.Url(), nullptr, recorder(emitted), *p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::Cancelled));
  EXPECT_FALSE(Retryable(r.error()));
  EXPECT_TRUE(emitted.empty());
  // The second prompt is the detail pass; the finished image pass is not withdrawn. The client
  // both deletes the prompt and interrupts the sampler, which covers a prompt still queued as well
  // as one being run.
  EXPECT_THAT(t.fake.DeletedPrompts(), ElementsAre("prompt-0002"));
  EXPECT_EQ(t.fake.Interrupts(), 1);
}

// Calls refine() directly to check its sizes and steps away from the defaults: 768 × 1.5 = 1152
// for the enlarged picture, and 12 steps where the Lightning preset has 8.
TEST(TextureRefine, LargerImagesAndLightningSteps) {
  TextureFake t;
  t.Succeed(1);
  auto client = comfy::Client::New(t.fake.Url());
  const imgx::Image img = Picture(768, 768, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; });
  const TextureJob job{"DreamShaper-Lightning.safetensors", "p", "n", presetFor("DreamShaper-Lightning.safetensors")};
  auto out = refine(Context(), *client, img, 9, job, nullptr);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->width, 768);  // the 512 answer is scaled back
  const Json g = Graphs(t.fake).at(0);
  EXPECT_EQ(g["2"]["inputs"]["width"], 1152);
  EXPECT_EQ(g["2"]["inputs"]["height"], 1152);
  EXPECT_EQ(g["11"]["inputs"]["width"], 768);
  EXPECT_EQ(g["3"]["inputs"]["steps"], 12);
  EXPECT_EQ(g["3"]["inputs"]["cfg"], 2.0);
  EXPECT_EQ(g["3"]["inputs"]["sampler_name"], "dpmpp_sde");
}

// A retry runs the whole job again, so it is allowed only while nothing has been stored. A failure
// at the third upload leaves two files on the site, and a new run would duplicate them. In the
// table, fail_at 0 means that no upload fails.
TEST(TextureUploader, RetryOnlyBeforeTheFirstUpload) {
  struct Case {
    int fail_at;
    bool retry;
    std::size_t ids;
  };
  const Case cases[] = {{1, true, 0}, {3, false, 2}, {0, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakeUploads uploads;
    uploads.fail_at = c.fail_at;
    std::vector<std::int64_t> ids;
    const TextureEmit emit = TextureUploader(Context(), uploads.Callback(), &ids);
    Result<void> last;
    // The loop stops at the first failure, so last holds that error and ids holds only the uploads
    // before it.
    for (int i = 0; i < 4 && last.has_value(); ++i) last = emit(i, "jpeg", "thumb", {{"seed", i}});
    EXPECT_EQ(ids.size(), c.ids);
    if (c.fail_at == 0) {
      EXPECT_THAT(last, IsOk());
      EXPECT_THAT(ids, ElementsAre(101, 102, 103, 104));
      continue;
    }
    ASSERT_THAT(last, ErrorIs(ErrorKind::Job, "envoi au site refusé : HTTP 500 "));
    EXPECT_EQ(Retryable(last.error()), c.retry);
  }
}

// One image without seams needs two graphs, image and detail. The test follows it to the upload
// and checks that the caller gets the site's file id back.
TEST(RunTextureJob, UploadsJpegWithThumbnailAndMeta) {
  TextureFake t;
  t.Succeed(2);
  auto p = ParseTexture(params(R"(,"kind":"wall","style":"ink","seed":7)"), kLent);
  ASSERT_THAT(p, IsOk());
  FakeUploads uploads;
  auto ids = RunTextureJob(Context(), t.fake.Url(), nullptr, uploads.Callback(), *p);
  ASSERT_THAT(ids, IsOk());
  EXPECT_THAT(*ids, ElementsAre(101));
  ASSERT_EQ(uploads.files.size(), 1u);
  const ResultFile& f = uploads.files[0];
  EXPECT_EQ(f.content_type, "image/jpeg");
  EXPECT_EQ(f.thumb_type, "image/jpeg");
  EXPECT_THAT(imgx::Decode(f.thumb), IsOk());
  EXPECT_EQ(f.meta["seed"], 7);
  EXPECT_EQ(f.meta["style"], "ink");
  EXPECT_EQ(f.meta["seams"], "none");
}

// Both passes succeed and only the upload fails. As no file was stored, the error must still be
// retryable when it comes out of the whole job.
TEST(RunTextureJob, FirstUploadFailureIsRetried) {
  TextureFake t;
  t.Succeed(2);
  auto p = ParseTexture(params(""), kLent);
  ASSERT_THAT(p, IsOk());
  FakeUploads uploads;
  uploads.fail_at = 1;
  auto ids = RunTextureJob(Context(), t.fake.Url(), nullptr, uploads.Callback(), *p);
  ASSERT_THAT(ids, ErrorIs(ErrorKind::Job, "envoi au site refusé : HTTP 500 "));
  EXPECT_TRUE(Retryable(ids.error()));
}

}  // namespace
}  // namespace gw::jobs
