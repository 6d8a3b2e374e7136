/*
 * Follows a sound job from its JSON parameters to the uploaded MP3, against a fake ComfyUI.
 * ParseAudio checks the request, AudioModel picks a checkpoint among the lent ones, AudioGraph
 * builds the prompt, RunAudio runs it and fetches the file, and RunAudioJob hands that file to the
 * upload callback. The fake needs its files and its outcome in place before the run starts.
 * Failures are checked for their exact text and for whether another try makes sense: bad
 * parameters and cancelling are final, trouble with models, ComfyUI or uploads is not.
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
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::chrono_literals;

// The medium model comes second and in capitals, so a choice by position or by exact case would
// show.
const std::vector<std::string> kLent = {"stable_audio_small_sfx.safetensors", "Stable-Audio-MEDIUM.safetensors"};
constexpr const char* kEncoder = "t5gemma_b.safetensors";

// Fills the parameters directly, without ParseAudio, so the run tests can also pass seeds such as
// none at all.
AudioParams params(std::string kind, double seconds, std::optional<std::int64_t> seed = std::nullopt) {
  AudioParams p;
  p.prompt = "rain on a tin roof";
  p.negative = "voices";
  p.kind = std::move(kind);
  p.seconds = seconds;
  p.seed = seed;
  return p;
}

TEST(ParseAudio, FailureTable) {
  struct Case {
    std::string raw;
    const char* want;
  };
  // 601 characters are already too many, both for the description and for the negative text.
  const std::string long_text(601, 'a');
  // The longest duration depends on the kind: 30.5 s is too long for sfx, while loop fails at 121.
  // A description of blanks counts as absent because the text is trimmed first.
  const Case cases[] = {
      {"nope", "paramètres de son illisibles"},
      {R"({"seconds":"long"})", "paramètres de son illisibles"},
      {R"({"prompt":"  ","kind":"sfx","seconds":3})", "description du son absente ou trop longue"},
      {R"({"prompt":")" + long_text + R"(","kind":"sfx","seconds":3})", "description du son absente ou trop longue"},
      {R"({"prompt":"boom","negative":")" + long_text + R"(","kind":"sfx","seconds":3})", "« sans » trop long"},
      {R"({"prompt":"boom","kind":"speech","seconds":3})", "sorte de son inconnue : speech"},
      {R"({"prompt":"boom","kind":"sfx","seconds":30.5})", "durée hors des bornes : 30.5 s"},
      {R"({"prompt":"boom","kind":"music","seconds":0.5})", "durée hors des bornes : 0.5 s"},
      {R"({"prompt":"boom","kind":"loop","seconds":121})", "durée hors des bornes : 121.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 100));
    auto r = ParseAudio(c.raw);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    // The same parameters would fail again, so the job must not be retried.
    EXPECT_FALSE(Retryable(r.error()));
  }
}

TEST(ParseAudio, LimitsAreInclusive) {
  auto sfx = ParseAudio(R"({"prompt":"  boom ","negative":" hiss ","kind":"sfx","seconds":30,"seed":-4,"name":"b"})");
  ASSERT_THAT(sfx, IsOk());
  EXPECT_EQ(sfx->prompt, "boom");
  EXPECT_EQ(sfx->negative, "hiss");
  // A negative seed passes the parser unchanged; it is RunAudio that replaces it with a random
  // one.
  EXPECT_EQ(sfx->seed, -4);
  EXPECT_EQ(sfx->name, "b");
  // 120 s for music and 1 s for a loop are the limits themselves and must pass, as 30 s does for
  // sfx above.
  EXPECT_THAT(ParseAudio(R"({"prompt":"x","kind":"music","seconds":120})"), IsOk());
  EXPECT_THAT(ParseAudio(R"({"prompt":"x","kind":"loop","seconds":1})"), IsOk());
}

TEST(AudioModel, PreferenceByKind) {
  struct Case {
    std::vector<std::string> lent;
    const char* kind;
    const char* want;
  };
  // Music prefers the medium model, while sfx and loop prefer the small sfx one. Where no name
  // fits the kind the first lent is taken, and an empty list gives an empty name.
  const Case cases[] = {
      {kLent, "music", "Stable-Audio-MEDIUM.safetensors"},
      {kLent, "sfx", "stable_audio_small_sfx.safetensors"},
      {kLent, "loop", "stable_audio_small_sfx.safetensors"},
      {{"a_small_music.ckpt", "b_small_sfx.ckpt"}, "music", "a_small_music.ckpt"},
      {{"a_small_music.ckpt", "other.ckpt"}, "sfx", "a_small_music.ckpt"},
      {{"first.ckpt", "second.ckpt"}, "music", "first.ckpt"},
      {{}, "sfx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.want);
    EXPECT_EQ(AudioModel(c.lent, c.kind), c.want);
  }
}

TEST(AudioGraph, ShapeAndWholeNumbers) {
  // The seed is larger than 32 bits, so a narrowing anywhere on the way into the graph would
  // change it.
  const comfy::Graph g = AudioGraph("ck", "enc", 123456789012, "rain on a roof", "voices", "loop", 12.5);
  // The graph is written out and parsed again, so the checks see the number types that ComfyUI
  // would receive.
  const std::string text = json::Dump(comfy::ToJson(g));
  const Json j = Json::parse(text);
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["2"], Json::parse(R"({"class_type":"CLIPLoader","inputs":{"clip_name":"enc","type":"stable_audio","device":"default"}})"));
  // A loop gets this suffix so that the model is asked for a sound without a break.
  EXPECT_EQ(j["3"]["inputs"]["text"], "rain on a roof, continuous seamless ambience");
  EXPECT_EQ(j["4"]["inputs"]["text"], "voices");
  EXPECT_EQ(j["5"]["inputs"]["seconds"], 12.5);
  const Json& s = j["6"]["inputs"];
  EXPECT_EQ(s["seed"], 123456789012);
  // A link is the source node's id and the index of its output: here output 0 of node 5.
  EXPECT_EQ(s["latent_image"], Json::parse(R"(["5",0])"));
  EXPECT_EQ(s["sampler_name"], "lcm");
  EXPECT_EQ(s["scheduler"], "simple");
  for (const char* key : {"steps", "cfg", "denoise"}) EXPECT_TRUE(s[key].is_number_integer()) << key;
  // Compares the raw text, which also fixes the order of the keys and rules out forms such as 1.0.
  EXPECT_THAT(text, HasSubstr(R"("steps":8,"cfg":1,"sampler_name":"lcm","scheduler":"simple","denoise":1})"));
  EXPECT_EQ(j["7"]["inputs"], Json::parse(R"({"samples":["6",0],"vae":["1",2]})"));
  EXPECT_EQ(j["8"], Json::parse(R"({"class_type":"SaveAudioMP3","inputs":{"audio":["7",0],"filename_prefix":"gavrik/son","quality":"V0"}})"));

  const Json whole = Json::parse(json::Dump(comfy::ToJson(AudioGraph("ck", "enc", 1, "x", "", "music", 30))));
  // The duration is the opposite case: even a whole 30 has to be written as a float.
  EXPECT_TRUE(whole["5"]["inputs"]["seconds"].is_number_float());
  const Json named = Json::parse(json::Dump(comfy::ToJson(AudioGraph("ck", "enc", 1, "Rain LOOP", "", "loop", 5))));
  // The prompt already says loop, in capitals, so no suffix is added.
  EXPECT_EQ(named["3"]["inputs"]["text"], "Rain LOOP");
  const Json sfx = Json::parse(json::Dump(comfy::ToJson(AudioGraph("ck", "enc", 1, "rain", "", "sfx", 5))));
  EXPECT_EQ(sfx["3"]["inputs"]["text"], "rain");
}

// A ComfyUI with one finished prompt to give and the MP3 that its node 8 names. The outcome serves
// a single run, so each run needs its own instance.
struct AudioFake {
  FakeComfy fake;
  explicit AudioFake(std::size_t mp3_size = 4000) {
    fake.AddFile("son_00001_.mp3", "gavrik", "output", std::string(mp3_size, 'm'));
    FakeComfy::Outcome o;
    o.outputs = R"({"8":{"audio":[{"filename":"son_00001_.mp3","subfolder":"gavrik","type":"output"}]}})";
    o.running_polls = 1;
    // Half of the sampler's steps; the progress test wants it reported as 50.
    o.progress = {R"({"value":4,"max":8})"};
    o.progress_prompt_id = false;
    fake.PushOutcome(o);
  }
};

TEST(RunAudio, MakesTheSoundWithTheGivenSeed) {
  AudioFake a;
  ProgressLog log;
  auto r = RunAudio(Context(), a.fake.Url(), kLent, kEncoder, params("music", 20, 77), log.Callback());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->mp3.size(), 4000u);
  EXPECT_EQ(r->checkpoint, "Stable-Audio-MEDIUM.safetensors");
  // The seed in the result and the one in node 6 must agree, or the stored seed would name a
  // different sound.
  EXPECT_EQ(r->seed, 77);
  const Json g = Graphs(a.fake).at(0);
  EXPECT_EQ(g["6"]["inputs"]["seed"], 77);
  EXPECT_EQ(g["1"]["inputs"]["ckpt_name"], "Stable-Audio-MEDIUM.safetensors");
  EXPECT_EQ(g["2"]["inputs"]["clip_name"], kEncoder);
  EXPECT_THAT(log.Get(), ElementsAre(Pair(10, "sound"), Pair(50, "sound"), Pair(95, "upload")));
}

TEST(RunAudio, NegativeOrAbsentSeedIsRandom) {
  // Both a negative and an absent seed ask for a random one.
  for (std::optional<std::int64_t> seed : {std::optional<std::int64_t>(-5), std::optional<std::int64_t>()}) {
    AudioFake a;
    auto r = RunAudio(Context(), a.fake.Url(), kLent, kEncoder, params("sfx", 3, seed), nullptr);
    ASSERT_THAT(r, IsOk());
    EXPECT_GE(r->seed, 0);
    // Below 2^40 the seed also stays exact in JSON readers that keep numbers as doubles, which
    // hold whole numbers up to 2^53.
    EXPECT_LT(r->seed, std::int64_t{1} << 40);
    EXPECT_EQ(Graphs(a.fake).at(0)["6"]["inputs"]["seed"], r->seed);
  }
}

TEST(RunAudio, FailureTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lent;
    std::string encoder;
    std::size_t mp3_size;
    bool graph_fails;
    const char* want;
  };
  // A missing encoder and a missing checkpoint give the same message, as neither is of use alone.
  // A file of 999 bytes counts as empty, while 4000 bytes pass in the other tests.
  const Case cases[] = {
      {"no encoder installed", kLent, "", 4000, false, "aucun modèle de son prêté"},
      {"no checkpoint lent", {}, kEncoder, 4000, false, "aucun modèle de son prêté"},
      {"short file", kLent, kEncoder, 999, false, "son vide rendu par ComfyUI"},
      {"graph fails", kLent, kEncoder, 4000, true, "ComfyUI : échec du graphe"},
      // Never handed on cut at the download limit.
      {"file over the download limit", kLent, kEncoder, comfy::kMaxFileBytes + 1, false,
       "ComfyUI : /view : fichier produit trop lourd (plus de 64 Mio)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfy fake;
    fake.AddFile("s.mp3", "", "output", std::string(c.mp3_size, 'm'));
    FakeComfy::Outcome o;
    if (c.graph_fails) o.status_str = "error";
    // The output is listed even when the status is an error, so the status has to win over the
    // file. Subfolder and type are left out, and the file must still be found.
    o.outputs = R"({"8":{"audio":[{"filename":"s.mp3"}]}})";
    fake.PushOutcome(o);
    auto r = RunAudio(Context(), fake.Url(), c.lent, c.encoder, params("sfx", 3), nullptr);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    // All of these can change without a new request, for instance once a model is lent, so the job
    // may be tried again.
    EXPECT_TRUE(Retryable(r.error()));
  }
}

TEST(RunAudioJob, UploadsMp3WithModelAndSeed) {
  AudioFake a;
  FakeUploads uploads;
  auto r = RunAudioJob(Context(), a.fake.Url(), kLent, kEncoder, params("sfx", 3, 9), uploads.Callback(), nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(*r, ElementsAre(101));
  ASSERT_EQ(uploads.files.size(), 1u);
  const ResultFile& f = uploads.files[0];
  EXPECT_EQ(f.content_type, "audio/mpeg");
  // A sound has no picture to preview.
  EXPECT_TRUE(f.thumb.empty());
  EXPECT_EQ(f.data.size(), 4000u);
  EXPECT_EQ(Json::parse(json::Dump(f.meta)),
            Json::parse(R"({"model":"stable_audio_small_sfx.safetensors","seed":9})"));
}

TEST(RunAudioJob, UploadFailureIsRetried) {
  AudioFake a;
  FakeUploads uploads;
  // Makes the first upload fail; the sound itself was made without trouble.
  uploads.fail_at = 1;
  auto r = RunAudioJob(Context(), a.fake.Url(), kLent, kEncoder, params("sfx", 3, 9), uploads.Callback(), nullptr);
  ASSERT_THAT(r, ErrorIs(ErrorKind::Job, "envoi au site refusé : HTTP 500 "));
  EXPECT_TRUE(Retryable(r.error()));
}

TEST(RunAudio, CancelledDuringGraph) {
  FakeComfy fake;
  // This prompt does not finish by itself, so RunAudio can return only through the cancel.
  fake.PushOutcome({.status_str = "running"});
  Context ctx = Context().WithCancel();
  // Declared after fake and ctx, so it is destroyed first; its destructor joins the thread while
  // both are still alive.
  std::jthread canceller([&] {
    // Once the client asked for its prompt's history it knows the id it
    // must withdraw.
    fake.WaitHistoryPolls(1, 10s);
    ctx.Cancel();
  });
  auto r = RunAudio(ctx, fake.Url(), kLent, kEncoder, params("sfx", 3), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::Cancelled));
  EXPECT_FALSE(Retryable(r.error()));
  // Cancelling has to clean up on the server too: the prompt leaves the queue and the running work
  // is interrupted once.
  EXPECT_THAT(fake.DeletedPrompts(), ElementsAre("prompt-0001"));
  EXPECT_EQ(fake.Interrupts(), 1);
}

}  // namespace
}  // namespace gw::jobs
