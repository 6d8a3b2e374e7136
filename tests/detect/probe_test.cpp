/*
 * Tests the probes of ComfyUI and Ollama, and the full run that joins them with the GPU query,
 * against fake local servers. A test stocks a fake, may plant a fault or a delay on one route,
 * then probes its URL and checks both the result and the requests received. Model details are
 * cached for the whole process by name and size, so tests that count or change them use names of
 * their own. The RunTest fixture adds the fake nvidia-smi.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "env_guard.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::detect {
namespace {

using gw::testing::FakeComfy;
using gw::testing::FakeOllama;
using gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A ComfyUI offering every class of the probe table and a few model files.
void stockComfy(FakeComfy& comfy) {
  // Classes are registered from the probe table, so the fake keeps up with it. Loaders without
  // choices below, such as UNETLoader, are present but offer no files.
  for (const auto& entry : internal::kProbeTable) comfy.AddNode(entry.node_class);
  comfy.AddChoices("CheckpointLoaderSimple", "ckpt_name",
                   {"sd_xl_base_1.0.safetensors", "v1-5.safetensors", "stable_audio_3.safetensors"});
  // Uses the Combo form while the others keep the default, so one probe covers both ways in which
  // a server can describe its selections.
  comfy.AddChoices("ImageOnlyCheckpointLoader", "ckpt_name", {"hunyuan_3d_v2.1.safetensors", "sv3d_p.safetensors"},
                   FakeComfy::ChoiceForm::Combo);
  comfy.AddChoices("LoadBackgroundRemovalModel", "model", {"BiRefNet-general.safetensors", "rmbg.safetensors"});
  comfy.AddChoices("ControlNetLoader", "control_net_name", {"union_sdxl.safetensors"});
  comfy.AddChoices("CLIPLoader", "clip_name", {"t5gemma_b.safetensors"});
}

TEST(ProbeComfy, ReadsStatsNodesAndChoices) {
  FakeComfy fake;
  stockComfy(fake);
  fake.SetVersion("0.3.66");
  fake.SetDevices({"cuda:0 RTX A", "cpu"});
  fake.SetObjectInfoAnswer("KSampler", "{}");  // answered, but without the class
  // The extra slashes must be trimmed, or the request paths built on this URL would contain double
  // slashes.
  const Comfy comfy = ProbeComfy(Context(), fake.Url() + "//");
  EXPECT_EQ(comfy.url, fake.Url());
  EXPECT_TRUE(comfy.ok);
  EXPECT_EQ(comfy.error, "");
  EXPECT_EQ(comfy.version, "0.3.66");
  EXPECT_THAT(comfy.devices, ElementsAre("cuda:0 RTX A", "cpu"));
  // KSampler answered with an empty object, so it is left out of the map and not stored as false.
  EXPECT_EQ(comfy.nodes.size(), internal::kProbeCount - 1);
  EXPECT_FALSE(comfy.nodes.contains("KSampler"));
  EXPECT_TRUE(comfy.nodes.at("SaveAudioMP3"));
  EXPECT_THAT(comfy.choices.at("CheckpointLoaderSimple.ckpt_name"),
              ElementsAre("sd_xl_base_1.0.safetensors", "v1-5.safetensors", "stable_audio_3.safetensors"));
  EXPECT_THAT(comfy.choices.at("ImageOnlyCheckpointLoader.ckpt_name"),
              ElementsAre("hunyuan_3d_v2.1.safetensors", "sv3d_p.safetensors"));
  // "*" takes the selection whatever its input name.
  EXPECT_THAT(comfy.choices.at("LoadBackgroundRemovalModel.*"),
              ElementsAre("BiRefNet-general.safetensors", "rmbg.safetensors"));
  EXPECT_FALSE(comfy.choices.contains("UNETLoader.unet_name"));  // present, no selection
  // The 51 object-info requests and the stats went over one connection.
  EXPECT_EQ(fake.ObjectInfoRequests(), internal::kProbeCount);
  // One connection for everything means the probe reuses its connection instead of opening one per
  // class.
  EXPECT_EQ(fake.server().ConnectionsAccepted(), 1u);
}

TEST(ProbeComfy, FailedClassProbeMeansAbsent) {
  FakeComfy fake;
  stockComfy(fake);
  fake.faults().Fail("GET", "/object_info/VAEDecode", 500, "boom");
  fake.SetObjectInfoAnswer("SaveImage", "<html>not json</html>");
  const Comfy comfy = ProbeComfy(Context(), fake.Url());
  // An error status and an unreadable body each cost just their own class; the server still counts
  // as up and the other classes are read.
  EXPECT_TRUE(comfy.ok);
  EXPECT_FALSE(comfy.nodes.contains("VAEDecode"));
  EXPECT_FALSE(comfy.nodes.contains("SaveImage"));
  EXPECT_TRUE(comfy.nodes.contains("VAEEncode"));
}

TEST(ProbeComfy, UnansweredStatsStopTheProbe) {
  FakeComfy status_fake;
  stockComfy(status_fake);
  status_fake.faults().Fail("GET", "/system_stats", 503, "busy");
  FakeComfy html_fake;
  html_fake.faults().Fail("GET", "/system_stats", 200, "<html></html>");
  std::string gone_url;
  {
    // The fake is destroyed at the end of this block, leaving a URL with no server behind it, so
    // connecting is refused.
    FakeComfy gone;
    gone_url = gone.Url();
  }
  const struct {
    std::string name;
    std::string url;
    std::string error;
  } cases[] = {
      {"status", status_fake.Url(), "HTTP 503"},
      {"html", html_fake.Url(), "parse"},
      {"refused", gone_url, "(connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Comfy comfy = ProbeComfy(Context(), c.url);
    EXPECT_FALSE(comfy.ok);
    EXPECT_THAT(comfy.error, HasSubstr(c.error));
    EXPECT_TRUE(comfy.nodes.empty());
    EXPECT_TRUE(comfy.version.empty());
  }
  // The stats request comes first, and its failure ends the probe before any class is asked for.
  EXPECT_EQ(status_fake.ObjectInfoRequests(), 0u);
}

TEST(ComboChoices, BothFormsAndOddShapes) {
  // Wraps the text in the outer layers of a class description, so each case spells out just the
  // part under "required".
  const auto desc = [](const char* required) {
    return json::Parse(std::string(R"({"input":{"required":)") + required + "}}").value();
  };
  using Choices = std::optional<std::vector<std::string>>;
  const Choices ab = std::vector<std::string>{"a", "b"};
  const struct {
    const char* name;
    const char* required;
    const char* input;
    Choices out;
  } cases[] = {
      {"list first", R"({"ckpt_name":[["a","b"],{}]})", "ckpt_name", ab},
      {"combo", R"({"ckpt_name":["COMBO",{"options":["a","b"]}]})", "ckpt_name", ab},
      {"other input", R"({"seed":["INT",{}],"ckpt_name":[["a","b"]]})", "seed", std::nullopt},
      {"star skips non-selections", R"({"image":["IMAGE"],"model":["COMBO",{"options":["a","b"]}]})", "*", ab},
      {"empty array passed over", R"({"x":[],"y":[["a","b"]]})", "*", ab},
      {"not texts", R"({"x":[[1,2]]})", "x", std::nullopt},
      {"combo without options", R"({"x":["COMBO",{}]})", "x", std::nullopt},
      {"required not object", R"([])", "x", std::nullopt},
      {"empty list", R"({"x":[[]]})", "x", std::vector<std::string>{}},
  };
  // An empty optional means that the input offers no selection, while an empty vector is a
  // selection with nothing in it. "[[]]" gives the second and "[[1,2]]" the first. "*" goes
  // through the inputs until one has a selection, passing over "IMAGE" and empty arrays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::comboChoices(desc(c.required), c.input), c.out);
  }
  EXPECT_EQ(internal::comboChoices(json::Json("text"), "x"), std::nullopt);
}

// Size matters here beyond display: together with the name it identifies the cached details. The
// parameter and quantization texts are the same for each model.
FakeOllama::Model model(std::string name, std::int64_t size, std::string info, bool loaded = false) {
  FakeOllama::Model m;
  m.name = std::move(name);
  m.size = size;
  m.parameter_size = "8.0B";
  m.quantization_level = "Q4_K_M";
  m.model_info = std::move(info);
  m.loaded = loaded;
  return m;
}

TEST(ProbeOllama, ModelsLoadedAndCacheCost) {
  FakeOllama fake;
  fake.SetVersion("0.12.3");
  // The numbers are layers, heads, key-value heads, key length and embedding length; a 0 leaves
  // that figure out.
  auto vision = model("gemma3:4b", 3338801804, gw::testing::OllamaModelInfo("gemma3", 34, 8, 4, 256, 2560), true);
  vision.capabilities = {"completion", "vision"};
  fake.AddModel(vision);
  // No key length: embedding length 4096 / 32 heads = 128.
  fake.AddModel(model("llama3.1:8b-probe", 4920753328, gw::testing::OllamaModelInfo("llama", 32, 32, 8, 0, 4096)));
  // No key-value head count: the head count serves.
  fake.AddModel(model("nokv:1b-probe", 1000, gw::testing::OllamaModelInfo("qwen2", 2, 4, 0, 64, 0)));
  const Ollama o = ProbeOllama(Context(), fake.Url() + "/");
  EXPECT_EQ(o.url, fake.Url());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.version, "0.12.3");
  ASSERT_EQ(o.models.size(), 3u);
  EXPECT_EQ(o.models[0].name, "gemma3:4b");
  EXPECT_EQ(o.models[0].size, 3338801804);
  EXPECT_EQ(o.models[0].parameters, "8.0B");
  EXPECT_EQ(o.models[0].quantization, "Q4_K_M");
  EXPECT_THAT(o.models[0].capabilities, ElementsAre("completion", "vision"));
  EXPECT_TRUE(o.models[0].loaded);
  // Layers times key-value heads times key length times 4, which is 139264 here. The 8 plain heads
  // are not used, because a key-value count is given.
  EXPECT_EQ(o.models[0].kv_per_token, 34 * 4 * 256 * 4);
  EXPECT_FALSE(o.models[1].loaded);
  // With the derived key length this is 32 * 8 * 128 * 4 = 131072.
  EXPECT_EQ(o.models[1].kv_per_token, 131072);
  EXPECT_EQ(o.models[2].kv_per_token, 2 * 4 * 64 * 4);

  // Cached for the life of the process: the next probe does not ask again.
  EXPECT_EQ(fake.ShowRequests("llama3.1:8b-probe"), 1);
  ProbeOllama(Context(), fake.Url());
  // The count stays at 1 after a second probe, so the details came from the cache.
  EXPECT_EQ(fake.ShowRequests("llama3.1:8b-probe"), 1);
}

TEST(ProbeOllama, ImpossibleMetadataGivesAnUnknownCacheCost) {
  FakeOllama fake;
  // A negative head count, and figures whose product passes 64 bits.
  fake.AddModel(model("negative:1b-meta", 11, gw::testing::OllamaModelInfo("llama", 32, 32, -8, 128, 0)));
  // 1000000 layers times 2^62 heads is already far beyond a signed 64-bit value, so the
  // multiplication has to be checked before its result is used.
  fake.AddModel(model("huge:1b-meta", 12,
                      gw::testing::OllamaModelInfo("llama", 1000000, 4611686018427387904, 0, 1000, 0)));
  const Ollama o = ProbeOllama(Context(), fake.Url());
  ASSERT_EQ(o.models.size(), 2u);
  // 0 means unknown. Multiplying blindly would give 32 * -8 * 128 * 4 = -131072, a negative cost.
  EXPECT_EQ(o.models[0].kv_per_token, 0);
  EXPECT_EQ(o.models[1].kv_per_token, 0);
}

TEST(ProbeOllama, SameNameOtherSizeIsAnotherEntry) {
  FakeOllama fake;
  fake.AddModel(model("twin:probe", 100, gw::testing::OllamaModelInfo("llama", 1, 1, 1, 1, 0)));
  EXPECT_EQ(ProbeOllama(Context(), fake.Url()).models[0].kv_per_token, 4);
  fake.ClearModels();
  // Same name but size 200 instead of 100, as when a tag is pulled again with other contents. The
  // layer count goes from 1 to 2, so a stale entry would still give 4.
  fake.AddModel(model("twin:probe", 200, gw::testing::OllamaModelInfo("llama", 2, 1, 1, 1, 0)));
  EXPECT_EQ(ProbeOllama(Context(), fake.Url()).models[0].kv_per_token, 8);
  // Two requests show that the second probe did not reuse the first entry.
  EXPECT_EQ(fake.ShowRequests("twin:probe"), 2);
}

TEST(ProbeOllama, FailedShowIsRetriedNextRun) {
  FakeOllama fake;
  fake.AddModel(model("flaky:probe", 123, gw::testing::OllamaModelInfo("llama", 1, 2, 2, 2, 0)));
  fake.faults().Fail("POST", "/api/show", 500, "later");
  // The failure costs just this figure, and the model is still listed. The 0 must not be cached,
  // or the next probe would never ask again.
  EXPECT_EQ(ProbeOllama(Context(), fake.Url()).models[0].kv_per_token, 0);
  fake.faults().Clear();
  // The retry succeeds with 1 * 2 * 2 * 4 = 16.
  EXPECT_EQ(ProbeOllama(Context(), fake.Url()).models[0].kv_per_token, 16);
}

TEST(ProbeOllama, Failures) {
  FakeOllama tags_down;
  tags_down.AddModel(model("m:probe", 1, ""));
  tags_down.faults().Fail("GET", "/api/tags", 500);
  const Ollama a = ProbeOllama(Context(), tags_down.Url());
  // The version request has succeeded, so the server counts as up; the failed model list shows in
  // error alone.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.error, "HTTP 500");
  EXPECT_TRUE(a.models.empty());

  FakeOllama version_down;
  version_down.faults().Fail("GET", "/api/version", 404, "404 page not found");
  const Ollama b = ProbeOllama(Context(), version_down.Url());
  // Without a version answer the server counts as down, unlike the failed list above.
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error, "HTTP 404");

  // "/api/ps" failing is not reported: nothing is loaded.
  FakeOllama ps_down;
  ps_down.AddModel(model("loaded:probe", 1, "", true));
  ps_down.faults().Fail("GET", "/api/ps", 500);
  const Ollama c = ProbeOllama(Context(), ps_down.Url());
  EXPECT_EQ(c.error, "");
  ASSERT_EQ(c.models.size(), 1u);
  // The fake has this model loaded, but with the running list unavailable it reads as not loaded.
  EXPECT_FALSE(c.models[0].loaded);
}

TEST(ProbeOllama, SlowServerHitsTheRequestLimit) {
  FakeOllama fake;
  fake.faults().Delay("GET", "/api/version", 60s);
  // The context has no deadline, so it is the request's own time limit that ends the wait, and the
  // error is libcurl's text. The test takes as long as that limit.
  const Ollama o = ProbeOllama(Context(), fake.Url());
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, HasSubstr("Timeout was reached"));
}

// Puts the fake nvidia-smi on PATH with a scenario file, as the full run also queries the GPU. The
// members are destroyed in reverse, so the environment is restored before the folder goes.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", FakeToolDir());
    // Removes the fallback location, so a tool installed on the machine cannot answer instead.
    env_.Set("SystemRoot", std::nullopt);
    env_.Set("FAKE_NVIDIA_SMI_SCENARIO", dir_.File("scenario.json"));
  }
  void Scenario(const json::OrderedJson& s) {
    ASSERT_TRUE(platform::WriteFile(dir_.File("scenario.json"), json::Dump(s)).has_value());
  }
  gw::testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(RunTest, EverythingUp) {
  Scenario({{"gpus", "0, RTX Test, 24564, 1180, 7, 555.85\n"}, {"apps", "77, C:\\App\\app.exe, 900\n"}});
  FakeComfy comfy;
  stockComfy(comfy);
  FakeOllama ollama;
  ollama.AddModel(model("qwen3:8b-run", 5, gw::testing::OllamaModelInfo("qwen3", 36, 32, 8, 128, 4096)));
  // Taken before the run, so the report's time can be checked without knowing its exact value.
  const auto before = std::chrono::system_clock::now();
  const Report r = detect::Run(Context(), comfy.Url(), ollama.Url());
  EXPECT_GE(r.at, before);
  ASSERT_EQ(r.gpus.size(), 1u);
  EXPECT_EQ(r.gpus[0].name, "RTX Test");
  EXPECT_EQ(r.gpu_error, "");
  ASSERT_EQ(r.processes.size(), 1u);
  EXPECT_EQ(r.processes[0].pid, 77);
  EXPECT_TRUE(r.comfy.ok);
  EXPECT_TRUE(r.ollama.ok);
  ASSERT_EQ(r.capabilities.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& c : r.capabilities) ids.push_back(c.id);
  // Callers may use positions as well as ids, as other tests here do with index 5, so this order
  // has to stay.
  EXPECT_THAT(ids, ElementsAre("textures", "objects3d", "bg_removal", "retexture", "audio", "text"));
  for (const auto& c : r.capabilities) {
    SCOPED_TRACE(c.id);
    // The stocked files cover each need: an XL checkpoint for textures and, with the union
    // ControlNet, for retexture; Hunyuan for 3D; BiRefNet for backgrounds; stable_audio_3 with
    // t5gemma for audio. The Ollama model covers text.
    EXPECT_TRUE(c.available);
    EXPECT_TRUE(c.missing.empty());
  }
  auto [text, found] = r.Capability("text");
  EXPECT_TRUE(found);
  EXPECT_THAT(text.models, ElementsAre("qwen3:8b-run"));
  // The second value tells whether the id was found. An unknown id gives a default capability and
  // no error.
  auto [none, missing] = r.Capability("vision");
  EXPECT_FALSE(missing);
  EXPECT_EQ(none.id, "");
  EXPECT_TRUE(none.models.empty());
}

TEST_F(RunTest, NothingAnswersAndTheReportIsStillWhole) {
  // Replaces the PATH from SetUp with a folder that holds no tool. SystemRoot is already unset, so
  // both places searched are empty.
  env_.Set("PATH", dir_.path());  // no tool anywhere
  std::string comfy_url;
  std::string ollama_url;
  {
    // Both servers exist just long enough to supply their URLs, so the run meets refused
    // connections.
    FakeComfy comfy;
    FakeOllama ollama;
    comfy_url = comfy.Url();
    ollama_url = ollama.Url();
  }
  const Report r = detect::Run(Context(), comfy_url, ollama_url);
  EXPECT_EQ(r.gpu_error, "nvidia-smi introuvable");
  EXPECT_TRUE(r.gpus.empty());
  EXPECT_FALSE(r.comfy.ok);
  EXPECT_THAT(r.comfy.error, HasSubstr("refused"));
  EXPECT_FALSE(r.ollama.ok);
  EXPECT_THAT(r.ollama.error, HasSubstr("refused"));
  // Even with each source down the list keeps its full length, so index 5 below is valid.
  ASSERT_EQ(r.capabilities.size(), 6u);
  EXPECT_THAT(r.capabilities[5].missing, ElementsAre("Ollama"));
}

TEST_F(RunTest, HangingProbesEndWithTheContext) {
  Scenario({{"gpus", "0, Late, 1, 1, 1, 1\n"}, {"sleep_ms", 60000}});
  FakeComfy comfy;
  comfy.faults().Delay("GET", "/system_stats", 60s);
  FakeOllama ollama;
  ollama.faults().Delay("GET", "/api/version", 60s);
  // All three sources would hang for 60 seconds, and the one 300 ms deadline has to stop them all.
  // Otherwise the test would wait for the slowest.
  const Report r = detect::Run(Context().WithTimeout(300ms), comfy.Url(), ollama.Url());
  EXPECT_EQ(r.gpu_error, "context deadline exceeded");
  EXPECT_FALSE(r.comfy.ok);
  // The context's own message is reported here, not the request timeout text seen when a server is
  // merely slow.
  EXPECT_EQ(r.comfy.error, "context deadline exceeded");
  EXPECT_FALSE(r.ollama.ok);
  EXPECT_EQ(r.capabilities.size(), 6u);
}

}  // namespace
}  // namespace gw::detect
