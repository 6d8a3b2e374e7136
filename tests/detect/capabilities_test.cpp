/*
 * Tests how probe results become a list of capabilities, 3D engine choices and report JSON.
 * Nothing is contacted: each test fills a Comfy or Ollama value by hand, usually starting from
 * allNodes() or engines() and then removing classes or replacing file lists. The choices map is
 * keyed by class and input name, as in "VAELoader.vae_name", and its order stands for the server's
 * order. Many expectations depend on whether a result keeps that order or is sorted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"

namespace gw::detect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every probed class present, no model files.
Comfy allNodes() {
  Comfy c;
  c.ok = true;
  c.url = "http://127.0.0.1:8188";
  // Filled from the probe table itself, so a class added there is present here too and the tests
  // need no second list.
  for (const auto& entry : internal::kProbeTable) c.nodes[entry.node_class] = true;
  return c;
}

// The 3D engines' files: TRELLIS.2 and Pixal3D both findable.
Comfy engines() {
  Comfy c = allNodes();
  // The lists are deliberately unsorted and mixed in case, so that taking the first entry gives a
  // different file from the one expected.
  c.choices["VAELoader.vae_name"] = {"trellis2_shape_b.safetensors", "Trellis2_Shape_a.safetensors",
                                     "trellis2_texture.safetensors", "ae.safetensors"};
  c.choices["CLIPVisionLoader.clip_name"] = {"dino_v3_vitl.safetensors", "dino_v3_naf.safetensors"};
  c.choices["UNETLoader.unet_name"] = {"trellis_2_4b.safetensors", "pixal3d_multiview.safetensors",
                                       "pixal3d_b.safetensors", "Pixal3D_a.safetensors"};
  c.choices["LoadMoGeModel.model_name"] = {"moge_2_vitl.pt"};
  c.choices["LoadBackgroundRemovalModel.*"] = {"rmbg.safetensors", "BiRefNet-HR.safetensors"};
  return c;
}

// Keeps the given order, which stands for the order in which the server lists its models.
Ollama ollamaWith(std::vector<std::string> names) {
  Ollama o;
  o.ok = true;
  for (auto& n : names) o.models.push_back(OllamaModel{.name = n});
  return o;
}

// The result refers into caps, so the vector must outlive it; passing a temporary would leave it
// dangling.
const Capability& find(const std::vector<Capability>& caps, const std::string& id) {
  for (const auto& c : caps) {
    if (c.id == id) return c;
  }
  // Static, so the reference stays valid after return. The test is marked as failed, but the
  // caller can go on to its other checks.
  static const Capability kNone;
  ADD_FAILURE() << "no capability " << id;
  return kNone;
}

TEST(Capabilities, ComfyDown) {
  Comfy down;
  down.error = "refused";
  down.choices["CheckpointLoaderSimple.ckpt_name"] = {"sd_xl.safetensors"};  // ignored: not OK
  const auto caps = Capabilities(down, ollamaWith({"qwen3:8b"}));
  // The positions are fixed: the first five capabilities depend on ComfyUI, and the last, at index
  // 5, depends on Ollama alone.
  ASSERT_EQ(caps.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(caps[i].id);
    EXPECT_FALSE(caps[i].available);
    // With the server down, the one reason given is "ComfyUI"; the absent nodes and models are not
    // listed one by one.
    EXPECT_THAT(caps[i].missing, ElementsAre("ComfyUI"));
    EXPECT_THAT(caps[i].optional, IsEmpty());
  }
  EXPECT_TRUE(caps[5].available);
  EXPECT_THAT(caps[5].models, ElementsAre("qwen3:8b"));
}

TEST(Capabilities, MissingNodesInOrderThenLabel) {
  Comfy c = allNodes();
  c.nodes.erase("KSampler");
  c.nodes.erase("SaveImage");
  c.nodes.erase("RemoveBackground");
  const auto caps = Capabilities(c, Ollama{});
  // Absent classes come first and model labels after them. The list holds just what this
  // capability needs, so the erased RemoveBackground is not named here.
  EXPECT_THAT(find(caps, "textures").missing, ElementsAre("KSampler", "SaveImage", "checkpoint SDXL"));
  // No node is named although three classes are gone, because none of them is required for this
  // capability.
  EXPECT_THAT(find(caps, "objects3d").missing, ElementsAre("hunyuan_3d_v2.1"));
  EXPECT_THAT(find(caps, "bg_removal").missing, ElementsAre("RemoveBackground", "background_removal (BiRefNet)"));
  EXPECT_THAT(find(caps, "retexture").missing, ElementsAre("ControlNet union / depth (SDXL)", "checkpoint SDXL"));
  EXPECT_THAT(find(caps, "audio").missing,
              ElementsAre("KSampler", "stable_audio_3 (checkpoint)", "t5gemma (text_encoders)"));
  // A default Ollama is not ok, so the server itself is what is missing.
  EXPECT_THAT(find(caps, "text").missing, ElementsAre("Ollama"));
  // objects3d offers the SV3D extra even without a model for it.
  ASSERT_EQ(find(caps, "objects3d").optional.size(), 1u);
  EXPECT_EQ(find(caps, "objects3d").optional[0].id, "sv3d");
  // The model stays empty, which shows that the extra is offered on the strength of its nodes.
  EXPECT_EQ(find(caps, "objects3d").optional[0].model, "");
}

TEST(Capabilities, ModelListsSortedAndFiltered) {
  Comfy c = allNodes();
  // One list serves two capabilities. "textures" takes the two XL names, "audio" takes
  // stable_audio_3, and v1-5 fits neither. The audio file with "base" in its name is left out as
  // well.
  c.choices["CheckpointLoaderSimple.ckpt_name"] = {"juggernautXL.safetensors", "v1-5.safetensors",
                                                   "Animagine_XL.safetensors", "stable_audio_3.safetensors",
                                                   "stable_audio_3_base.safetensors"};
  c.choices["ImageOnlyCheckpointLoader.ckpt_name"] = {"hunyuan_3d_v2.1.safetensors", "svd.safetensors"};
  c.choices["LoadBackgroundRemovalModel.*"] = {"z.safetensors", "a.safetensors"};
  c.choices["ControlNetLoader.control_net_name"] = {"xinsir_union.safetensors", "depth_sdxl.safetensors",
                                                    "canny.safetensors"};
  c.choices["CLIPLoader.clip_name"] = {"clip_l.safetensors", "T5Gemma_b.safetensors", "t5gemma_a.safetensors"};
  const auto caps = Capabilities(c, ollamaWith({"b:1", "a:1"}));
  EXPECT_THAT(find(caps, "textures").models,
              ElementsAre("Animagine_XL.safetensors", "juggernautXL.safetensors"));
  // svd.safetensors comes from the same loader but is no Hunyuan file, so it is filtered out.
  EXPECT_THAT(find(caps, "objects3d").models, ElementsAre("hunyuan_3d_v2.1.safetensors"));
  EXPECT_THAT(find(caps, "bg_removal").models, ElementsAre("z.safetensors", "a.safetensors"));  // server order
  // Names with "union" or "depth" qualify and are sorted, which puts depth_sdxl ahead of
  // xinsir_union; canny is dropped.
  EXPECT_THAT(find(caps, "retexture").models, ElementsAre("depth_sdxl.safetensors", "xinsir_union.safetensors"));
  EXPECT_THAT(find(caps, "audio").models, ElementsAre("stable_audio_3.safetensors"));
  EXPECT_THAT(find(caps, "text").models, ElementsAre("b:1", "a:1"));  // server order
  for (const auto& cap : caps) {
    SCOPED_TRACE(cap.id);
    EXPECT_TRUE(cap.available);
  }
  // clip_l is passed over because it does not match, and the match ignores case. Sorting would not
  // tell the two apart here, since the upper-case name is first either way.
  EXPECT_EQ(AudioEncoder(c), "T5Gemma_b.safetensors");  // first in server order
}

TEST(Capabilities, RetextureNeedsAnSDXLCheckpoint) {
  Comfy c = allNodes();
  c.choices["ControlNetLoader.control_net_name"] = {"union.safetensors"};
  const auto caps = Capabilities(c, Ollama{});
  const auto& retexture = find(caps, "retexture");
  EXPECT_FALSE(retexture.available);
  EXPECT_THAT(retexture.missing, ElementsAre("checkpoint SDXL"));
  // The models found are listed even when the capability is unavailable, so missing names just the
  // part still lacking.
  EXPECT_THAT(retexture.models, ElementsAre("union.safetensors"));
}

TEST(Capabilities, TextWithoutModels) {
  // Ollama answers but lists nothing, which is reported differently from a server that does not
  // answer.
  const auto caps = Capabilities(Comfy{}, ollamaWith({}));
  EXPECT_FALSE(caps[5].available);
  EXPECT_THAT(caps[5].missing, ElementsAre("modèle Ollama"));
}

TEST(Capabilities, EngineMakesObjects3DAvailable) {
  Comfy c = engines();
  // Without this class the Hunyuan route is closed, and engines() has no Hunyuan checkpoint
  // either. One usable engine is then enough.
  c.nodes.erase("Hunyuan3Dv2Conditioning");
  c.nodes.erase("Pixal3DConditioning");
  const auto caps = Capabilities(c, Ollama{});
  const auto& objects = find(caps, "objects3d");
  EXPECT_TRUE(objects.available);
  EXPECT_THAT(objects.models, ElementsAre("trellis2"));
  // Once an engine makes the capability available, what the Hunyuan route lacks is no longer
  // reported.
  EXPECT_THAT(objects.missing, IsEmpty());
}

TEST(Engines3D, PicksFiles) {
  const auto found = Engines3D(engines());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "trellis2");
  EXPECT_EQ(found[0].unet, "trellis_2_4b.safetensors");
  EXPECT_EQ(found[0].shape_vae, "Trellis2_Shape_a.safetensors");  // upper case sorts first
  EXPECT_EQ(found[0].tex_vae, "trellis2_texture.safetensors");
  // dino_v3_naf is taken although dino_v3_vitl is listed before it.
  EXPECT_EQ(found[0].vision, "dino_v3_naf.safetensors");
  // TRELLIS.2 gets no MoGe file even though one is present; just Pixal3D carries one.
  EXPECT_EQ(found[0].moge, "");
  // BiRefNet is preferred over rmbg, which the server lists first.
  EXPECT_EQ(found[0].bg, "BiRefNet-HR.safetensors");
  EXPECT_EQ(found[1].id, "pixal3d");
  // Three names contain "pixal3d". The multiview file is no candidate, and of the other two the
  // upper-case one sorts first.
  EXPECT_EQ(found[1].unet, "Pixal3D_a.safetensors");
  EXPECT_EQ(found[1].moge, "moge_2_vitl.pt");
  EXPECT_TRUE(IsEngine3D("trellis2"));
  EXPECT_TRUE(IsEngine3D("pixal3d"));
  // A checkpoint file name is not an engine id, so the two kinds of model choice can be told
  // apart.
  EXPECT_FALSE(IsEngine3D("hunyuan_3d_v2.1.safetensors"));
}

TEST(Engines3D, Conditions) {
  // Each case changes one thing in a full engines() setup. ids lists the engines expected in
  // order, while vision and bg describe the first engine found. Losing RemoveBackground empties bg
  // but keeps both engines, so background removal is optional. Losing UnwrapMesh or the texture
  // VAE removes both, because the two engines share them.
  const struct {
    const char* name;
    std::function<void(Comfy&)> change;
    std::vector<std::string> ids;
    std::string vision;
    std::string bg;
  } cases[] = {
      {"all", [](Comfy&) {}, {"trellis2", "pixal3d"}, "dino_v3_naf.safetensors", "BiRefNet-HR.safetensors"},
      {"comfy down", [](Comfy& c) { c.ok = false; }, {}, "", ""},
      {"one engine node absent", [](Comfy& c) { c.nodes.erase("UnwrapMesh"); }, {}, "", ""},
      {"no texture vae", [](Comfy& c) { c.choices["VAELoader.vae_name"] = {"trellis_shape.safetensors"}; }, {}, "", ""},
      {"vision without naf",
       [](Comfy& c) { c.choices["CLIPVisionLoader.clip_name"] = {"dino_v3_vitl.safetensors"}; },
       {"trellis2", "pixal3d"}, "dino_v3_vitl.safetensors", "BiRefNet-HR.safetensors"},
      {"no trellis conditioning", [](Comfy& c) { c.nodes.erase("Trellis2Conditioning"); }, {"pixal3d"},
       "dino_v3_naf.safetensors", "BiRefNet-HR.safetensors"},
      {"no moge inference", [](Comfy& c) { c.nodes.erase("MoGeInference"); }, {"trellis2"},
       "dino_v3_naf.safetensors", "BiRefNet-HR.safetensors"},
      {"only multiview pixal",
       [](Comfy& c) { c.choices["UNETLoader.unet_name"] = {"trellis_2.safetensors", "pixal3d_multiview.safetensors"}; },
       {"trellis2"}, "dino_v3_naf.safetensors", "BiRefNet-HR.safetensors"},
      {"no birefnet: first value",
       [](Comfy& c) { c.choices["LoadBackgroundRemovalModel.*"] = {"rmbg.safetensors", "a.safetensors"}; },
       {"trellis2", "pixal3d"}, "dino_v3_naf.safetensors", "rmbg.safetensors"},
      {"no remove node: no bg", [](Comfy& c) { c.nodes.erase("RemoveBackground"); }, {"trellis2", "pixal3d"},
       "dino_v3_naf.safetensors", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change cannot leak into the next.
    Comfy comfy = engines();
    c.change(comfy);
    const auto found = Engines3D(comfy);
    std::vector<std::string> ids;
    for (const auto& e : found) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    // With no engine there is no found[0] to read; the comparison of ids has already covered that
    // case.
    if (!found.empty()) {
      EXPECT_EQ(found[0].vision, c.vision);
      EXPECT_EQ(found[0].bg, c.bg);
    }
  }
}

// A name with "sv3d_p" beats any other SV3D file wherever it stands, and the last such name wins:
// of sv3d_p_a, sv3d_u and sv3d_p_b, the result is sv3d_p_b. Without one, another SV3D file is
// accepted.
TEST(SV3DModel, PrefersTheLastPosedVariant) {
  const struct {
    std::vector<std::string> ckpts;
    bool nodes;
    std::string out;
  } cases[] = {
      {{"sv3d_u.safetensors", "sv3d_p.safetensors"}, true, "sv3d_p.safetensors"},
      {{"sv3d_p.safetensors", "sv3d_u.safetensors"}, true, "sv3d_p.safetensors"},
      {{"SV3D_u.safetensors", "other.safetensors"}, true, "SV3D_u.safetensors"},
      {{"sv3d_p_a.safetensors", "sv3d_u.safetensors", "sv3d_p_b.safetensors"}, true, "sv3d_p_b.safetensors"},
      {{"sv3d_p.safetensors"}, false, ""},
      {{"hunyuan.safetensors"}, true, ""},
  };
  for (const auto& c : cases) {
    // Reads the first checkpoint as the label, so no case may have an empty list.
    SCOPED_TRACE(c.ckpts.front());
    Comfy comfy = allNodes();
    // Removing one required class is enough to give an empty result, whatever files exist.
    if (!c.nodes) comfy.nodes.erase("VideoLinearCFGGuidance");
    comfy.choices["ImageOnlyCheckpointLoader.ckpt_name"] = c.ckpts;
    EXPECT_EQ(SV3DModel(comfy), c.out);
  }
}

// Recognition goes by name alone. Names such as Juggernaut or RealVisV5 carry no "XL" and still
// count, and letter case does not matter.
TEST(NameTests, SDXLAndAudio) {
  const struct {
    const char* name;
    bool sdxl;
  } cases[] = {
      {"sd_xl_base_1.0.safetensors", true}, {"AnimagineXL.safetensors", true}, {"Juggernaut.safetensors", true},
      {"dreamshaper_8.safetensors", true},  {"RealVisV5.safetensors", true},   {"illustrious.safetensors", true},
      {"ilustmix.safetensors", true},       {"ponyDiffusion.safetensors", true}, {"v1-5-pruned.safetensors", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::isSDXL(c.name), c.sdxl);
  }
  Comfy comfy;
  comfy.choices["CheckpointLoaderSimple.ckpt_name"] = {"stable_audio_open_base.safetensors", "z_stable_audio.safetensors",
                                                       "Stable_Audio_3.safetensors"};
  // The file with "base" in its name is dropped. Sorting is by byte value, so "S" comes before
  // "z".
  EXPECT_THAT(AudioModels(comfy), ElementsAre("Stable_Audio_3.safetensors", "z_stable_audio.safetensors"));
  // filter both selects and sorts. "c" fails the predicate, and upper-case "B" comes before "a".
  EXPECT_THAT(internal::filter({"b", "B", "a", "c"}, [](std::string_view s) { return s != "c"; }),
              ElementsAre("B", "a", "b"));
}

TEST(ReportJson, KeysInOrderAndEmptyOnesLeftOut) {
  Report r;
  r.comfy.url = "http://127.0.0.1:8188";
  r.comfy.error = "refused";
  r.ollama.url = "http://127.0.0.1:11434";
  r.ollama.ok = true;
  r.ollama.version = "0.1";
  r.ollama.models = {OllamaModel{.name = "m", .size = 5}};
  // Computed from the same probe results that the report holds, so the JSON parts checked below
  // agree with each other.
  r.capabilities = Capabilities(r.comfy, r.ollama);
  r.gpu_error = "nvidia-smi introuvable";
  const auto j = ToJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // gpu_error is present because it has text, while the empty GPU and process lists produce no
  // key.
  EXPECT_THAT(keys, ElementsAre("at", "gpu_error", "comfyui", "ollama", "capabilities"));
  // "ok" is written even when false, but the empty version, devices, nodes and choices are left
  // out.
  EXPECT_EQ(json::Dump(j["comfyui"]), R"({"url":"http://127.0.0.1:8188","ok":false,"error":"refused"})");
  // "loaded" is likewise kept when false, while the unset details of the model vanish.
  EXPECT_EQ(json::Dump(j["ollama"]),
            R"({"url":"http://127.0.0.1:11434","ok":true,"version":"0.1","models":[{"name":"m","size":5,"loaded":false}]})");
  EXPECT_EQ(json::Dump(j["capabilities"][0]), R"({"id":"textures","available":false,"missing":["ComfyUI"]})");
  EXPECT_EQ(json::Dump(j["capabilities"][5]), R"({"id":"text","available":true,"models":["m"]})");
  EXPECT_TRUE(j["at"].is_string());

  Comfy up = engines();
  up.version = "0.3";
  up.devices = {"cuda:0"};
  const auto caps = Capabilities(up, Ollama{});
  // Index 1 is objects3d. Its extra has no model file, so just the id is written.
  EXPECT_EQ(json::Dump(ToJson(caps[1])),
            R"({"id":"objects3d","available":true,"models":["trellis2","pixal3d"],"optional":[{"id":"sv3d"}]})");
  const auto cj = ToJson(up);
  EXPECT_EQ(cj["nodes"]["KSampler"], true);
  EXPECT_EQ(cj["choices"]["LoadMoGeModel.model_name"][0], "moge_2_vitl.pt");
  // The true in fifth place says that the memory figure is known; it guides the writing and gets
  // no key of its own.
  EXPECT_EQ(json::Dump(ToJson(GPU{0, "Card", 24564, 1180, true, 7, "555.85"})),
            R"({"index":0,"name":"Card","memory_total_mb":24564,"memory_used_mb":1180,"utilization_pct":7,"driver":"555.85"})");
  // -1 marks an unknown amount and is written as it is, since leaving it out or writing 0 would
  // say something else.
  EXPECT_EQ(json::Dump(ToJson(GPUProcess{1, "app.exe", -1})), R"({"pid":1,"name":"app.exe","used_memory_mb":-1})");
  EXPECT_EQ(json::Dump(ToJson(OllamaModel{"q", 9, "8B", "Q4", {"vision"}, true, 131072})),
            R"({"name":"q","size":9,"parameters":"8B","quantization":"Q4","capabilities":["vision"],"loaded":true,"kv_per_token":131072})");
}

}  // namespace
}  // namespace gw::detect
