// The six capabilities from what the two local servers offer, and the
// optional 3D engines, SV3D model and audio encoder found among ComfyUI's
// model files. Files are recognised by lower-cased substrings of their names.
#include <algorithm>
#include <initializer_list>

#include "core/capability.h"
#include "core/text.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"

namespace gw::detect {
namespace internal {

// One matching word anywhere in the name is enough. Capabilities uses this to choose the
// checkpoints for textures, and an empty result there also blocks retexturing.
bool isSDXL(std::string_view file_name) {
  const std::string lower = text::ToLower(file_name);
  for (const char* word : {"xl", "juggernaut", "dreamshaper", "realvis", "illust", "ilust", "pony"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Sorting makes the result independent of the order in which the server lists its files.
// Duplicates are kept.
std::vector<std::string> filter(const std::vector<std::string>& list,
                                const std::function<bool(std::string_view)>& test) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (test(item)) out.push_back(item);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace internal

namespace {

using internal::filter;

// A class that is absent and one recorded as false count the same.
bool has(const Comfy& comfy, const std::string& node_class) {
  auto it = comfy.nodes.find(node_class);
  return it != comfy.nodes.end() && it->second;
}

// Returns a reference, so an unknown key needs an empty list that outlives the call, hence the
// static. Otherwise the reference points into `comfy` and is valid only as long as that is.
const std::vector<std::string>& choicesOf(const Comfy& comfy, const std::string& key) {
  static const std::vector<std::string> kNone;
  auto it = comfy.choices.find(key);
  return it == comfy.choices.end() ? kNone : it->second;
}

// Only `name` is lowered; `word` must already be in lower case or it can never match.
bool containsLower(std::string_view name, std::string_view word) {
  return text::ToLower(name).find(word) != std::string::npos;
}

// The byte-wise smallest name whose lower-cased form holds every word.
std::string pick(const std::vector<std::string>& list, std::initializer_list<std::string_view> words) {
  std::string best;
  bool found = false;
  for (const auto& name : list) {
    const std::string lower = text::ToLower(name);
    bool all = true;
    for (auto w : words) all = all && lower.find(w) != std::string::npos;
    // Nothing sorts before an empty string, so without `found` the first match would never replace
    // the initial `best`. With no match the result stays empty, which callers read as "not
    // installed".
    if (all && (!found || name < best)) {
      best = name;
      found = true;
    }
  }
  return best;
}

// Collects everything that is lacking instead of stopping at the first gap, so `missing` can name
// all of it at once. `label` stands for the model files when none matched. Code that changes the
// result later has to update `missing` and `available` together.
Capability evaluate(const Comfy& comfy, capability::Id id, std::initializer_list<const char*> required,
                    std::vector<std::string> models, const char* label) {
  Capability cap;
  cap.id = capability::Name(id);
  cap.models = std::move(models);
  // With the server down, node and model checks would only add noise, so ComfyUI is the single
  // thing named.
  if (!comfy.ok) {
    cap.missing = {"ComfyUI"};
    return cap;
  }
  for (const char* node : required) {
    if (!has(comfy, node)) cap.missing.emplace_back(node);
  }
  if (cap.models.empty()) cap.missing.emplace_back(label);
  cap.available = cap.missing.empty();
  return cap;
}

// Engines3D wants all of these before it looks at any model file. Nodes that only one engine uses
// are tested there, beside that engine.
constexpr const char* kEngineNodes[] = {
    "UNETLoader",         "VAELoader",          "CLIPVisionLoader",
    "LoadImage",          "LoadImageMask",      "ImageCropToMask",
    "CFGOverride",        "RescaleCFG",         "ModelSamplingSD3",
    "KSampler",           "EmptyTrellis2LatentStructure", "VaeDecodeStructureTrellis2",
    "Trellis2ShapeStage", "Trellis2UpsampleStage", "VaeDecodeShapeTrellis",
    "Trellis2TextureStage", "VaeDecodeTextureTrellis", "RemeshMesh",
    "DecimateMesh",       "MeshSmoothNormals",  "UnwrapMesh",
    "BakeTextureFromVoxel", "ApplyTextureToMesh", "SaveGLB",
};
// Adding or removing a class above must change this count too, or the build stops.
static_assert(std::size(kEngineNodes) == 24, "both 3D engines need these 24 node classes");

}  // namespace

std::vector<std::string> AudioModels(const Comfy& comfy) {
  return filter(choicesOf(comfy, "CheckpointLoaderSimple.ckpt_name"), [](std::string_view name) {
    return containsLower(name, "stable_audio") && !containsLower(name, "_base");
  });
}

// Takes the first match in the server's order, unlike pick. An empty result makes Capabilities
// mark audio as unavailable.
std::string AudioEncoder(const Comfy& comfy) {
  for (const auto& name : choicesOf(comfy, "CLIPLoader.clip_name")) {
    if (containsLower(name, "t5gemma")) return name;
  }
  return {};
}

std::string SV3DModel(const Comfy& comfy) {
  // Without both nodes the model is reported as absent even when its file is there.
  if (!has(comfy, "SV3D_Conditioning") || !has(comfy, "VideoLinearCFGGuidance")) return {};
  std::string chosen;
  for (const auto& name : choicesOf(comfy, "ImageOnlyCheckpointLoader.ckpt_name")) {
    if (!containsLower(name, "sv3d")) continue;
    // The orbit-with-poses variant (sv3d_p) wins over the others.
    if (chosen.empty() || containsLower(name, "sv3d_p")) chosen = name;
  }
  return chosen;
}

// These ids must stay equal to the ones Engines3D puts in its entries.
bool IsEngine3D(std::string_view model) { return model == "trellis2" || model == "pixal3d"; }

// Lists the engines that can run, trellis2 before pixal3d. Both share the two VAEs and the vision
// model, so lacking one of these rules out both; after that each engine is decided by its own
// model files and nodes.
std::vector<Engine3D> Engines3D(const Comfy& comfy) {
  if (!comfy.ok) return {};
  for (const char* node : kEngineNodes) {
    if (!has(comfy, node)) return {};
  }
  const auto& vaes = choicesOf(comfy, "VAELoader.vae_name");
  const std::string shape_vae = pick(vaes, {"trellis", "shape"});
  const std::string tex_vae = pick(vaes, {"trellis", "texture"});
  const auto& visions = choicesOf(comfy, "CLIPVisionLoader.clip_name");
  // A vision file with both words in its name is preferred; any other dino_v3 file is the
  // fallback.
  std::string vision = pick(visions, {"dino_v3", "naf"});
  if (vision.empty()) vision = pick(visions, {"dino_v3"});
  if (shape_vae.empty() || tex_vae.empty() || vision.empty()) return {};
  // Background removal is optional: `bg` may stay empty and the engines are still listed. Without
  // a birefnet file the first one offered is taken.
  std::string bg;
  if (has(comfy, "RemoveBackground")) {
    const auto& bgs = choicesOf(comfy, "LoadBackgroundRemovalModel.*");
    bg = pick(bgs, {"birefnet"});
    if (bg.empty() && !bgs.empty()) bg = bgs.front();
  }
  std::vector<Engine3D> engines;
  const auto& unets = choicesOf(comfy, "UNETLoader.unet_name");
  if (const std::string unet = pick(unets, {"trellis_2"}); !unet.empty() && has(comfy, "Trellis2Conditioning")) {
    engines.push_back(Engine3D{"trellis2", unet, shape_vae, tex_vae, vision, "", bg});
  }
  std::string pixal;
  // pick can only demand words, not exclude them, so this loop repeats its smallest-name rule
  // while leaving out multiview files.
  for (const auto& name : unets) {
    if (containsLower(name, "pixal3d") && !containsLower(name, "multiview") && (pixal.empty() || name < pixal)) {
      pixal = name;
    }
  }
  const std::string moge = pick(choicesOf(comfy, "LoadMoGeModel.model_name"), {"moge"});
  // Unlike trellis2, this engine also needs a MoGe model and the nodes that load and run it; the
  // trellis2 entry leaves that field empty.
  if (!pixal.empty() && !moge.empty() && has(comfy, "Pixal3DConditioning") && has(comfy, "LoadMoGeModel") &&
      has(comfy, "MoGeInference") && has(comfy, "MoGeGeometryToFOV")) {
    engines.push_back(Engine3D{"pixal3d", pixal, shape_vae, tex_vae, vision, moge, bg});
  }
  return engines;
}

// Evaluates each capability by itself, then applies the rules that link them, and only at the end
// moves the results into the output. The linking steps must stay before the moves, since they read
// and change the same objects.
std::vector<Capability> Capabilities(const Comfy& comfy, const Ollama& ollama) {
  using capability::Id;
  Capability textures = evaluate(comfy, Id::kTextures,
                                 {"CheckpointLoaderSimple", "KSampler", "CLIPTextEncode", "VAEDecode", "SaveImage"},
                                 filter(choicesOf(comfy, "CheckpointLoaderSimple.ckpt_name"), internal::isSDXL),
                                 "checkpoint SDXL");
  Capability objects = evaluate(
      comfy, Id::kObjects3D,
      {"ImageOnlyCheckpointLoader", "CLIPVisionEncode", "EmptyLatentHunyuan3Dv2", "Hunyuan3Dv2Conditioning",
       "VAEDecodeHunyuan3D", "VoxelToMesh", "SaveGLB", "LoadImage"},
      filter(choicesOf(comfy, "ImageOnlyCheckpointLoader.ckpt_name"),
             [](std::string_view name) { return containsLower(name, "hunyuan"); }),
      "hunyuan_3d_v2.1");
  Capability bg = evaluate(comfy, Id::kBgRemoval, {"LoadBackgroundRemovalModel", "RemoveBackground", "LoadImage"},
                           choicesOf(comfy, "LoadBackgroundRemovalModel.*"), "background_removal (BiRefNet)");
  Capability retexture = evaluate(
      comfy, Id::kRetexture, {"ControlNetLoader", "ControlNetApplyAdvanced", "SetUnionControlNetType", "VAEEncode"},
      filter(choicesOf(comfy, "ControlNetLoader.control_net_name"),
             [](std::string_view name) { return containsLower(name, "union") || containsLower(name, "depth"); }),
      "ControlNet union / depth (SDXL)");
  Capability audio = evaluate(comfy, Id::kAudio,
                              {"CheckpointLoaderSimple", "CLIPLoader", "CLIPTextEncode", "KSampler", "EmptyLatentAudio",
                               "VAEDecodeAudio", "SaveAudioMP3"},
                              AudioModels(comfy), "stable_audio_3 (checkpoint)");

  // An engine makes objects3d available even without the Hunyuan pieces.
  for (const auto& engine : Engines3D(comfy)) {
    // The engine ids join any Hunyuan files already in the list. Clearing `missing` keeps it in
    // step with `available`, since evaluate may have recorded absent Hunyuan nodes.
    objects.models.push_back(engine.id);
    objects.available = true;
    objects.missing.clear();
  }
  // The option is listed even when SV3DModel finds nothing; its second value is then empty.
  if (comfy.ok) objects.optional = {Option{"sv3d", SV3DModel(comfy)}};
  // Retexturing runs an SDXL checkpoint under the ControlNet.
  if (comfy.ok && textures.models.empty()) {
    // evaluate knows nothing of this dependency and may already have set `available`, so it is
    // withdrawn here. The test on comfy.ok keeps an offline server from adding a second entry
    // beside "ComfyUI".
    retexture.missing.emplace_back("checkpoint SDXL");
    retexture.available = false;
  }
  if (comfy.ok && AudioEncoder(comfy).empty()) {
    audio.missing.emplace_back("t5gemma (text_encoders)");
    audio.available = false;
  }

  Capability text;
  text.id = capability::Name(Id::kText);
  // Text depends on Ollama alone, so it can be available while ComfyUI is down. A server that
  // answers but has no models is reported differently from one that does not answer.
  if (ollama.ok) {
    for (const auto& m : ollama.models) text.models.push_back(m.name);
    if (text.models.empty()) text.missing = {"modèle Ollama"};
    text.available = !text.models.empty();
  } else {
    text.missing = {"Ollama"};
  }

  std::vector<Capability> out;
  out.reserve(capability::kDetected.size());
  // The order of the result comes from kDetected, not from the order of evaluation above. Each
  // object is moved from, so an id must not occur there twice.
  for (const Id id : capability::kDetected) {
    switch (id) {
      case Id::kTextures: out.push_back(std::move(textures)); break;
      case Id::kObjects3D: out.push_back(std::move(objects)); break;
      case Id::kBgRemoval: out.push_back(std::move(bg)); break;
      case Id::kRetexture: out.push_back(std::move(retexture)); break;
      case Id::kAudio: out.push_back(std::move(audio)); break;
      case Id::kText: out.push_back(std::move(text)); break;
      case Id::kVision: break;  // derived when announcing, never detected
    }
  }
  return out;
}

}  // namespace gw::detect
