// The ComfyUI and Ollama simulators of the development site: the fakes the
// tests use, stocked with the node classes and models of every job kind and
// answering each graph and chat with canned, plausible results, paced so
// that a person can watch the progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "imgx/imgx.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"

namespace gw::devsite {

// The models the simulators offer.
inline constexpr const char* kSdxlModel = "sdxl_base_1.0.safetensors";
inline constexpr const char* kControlNet = "controlnet_union_sdxl.safetensors";
inline constexpr const char* kAudioModel = "stable_audio_open_small_sfx.safetensors";
inline constexpr const char* kAudioEncoder = "t5gemma_b.safetensors";
inline constexpr const char* kBgModel = "BiRefNet-general";
inline constexpr const char* kHunyuanModel = "hunyuan_3d_v2.1.safetensors";
inline constexpr const char* kTextModel = "llama3.1:8b";
inline constexpr const char* kVisionModel = "llava:7b";

//! How long the simulated work takes.
struct Pace {
  std::chrono::milliseconds graph{3000};  //!< one ComfyUI graph
  int graph_steps = 10;                   //!< progress messages per graph
  std::chrono::milliseconds token{40};    //!< between two streamed words of a chat
};

//! Node classes, models and a producer for every graph the job runners send.
void StockComfy(testing::FakeComfy& comfy, const Pace& pace);
//! The text and vision models, and a chat that streams its answer.
void StockOllama(testing::FakeOllama& ollama, const Pace& pace);

// ---- the canned results, for the simulators and their tests ----

//! A tileable stone-paving picture whose colours follow `seed` and `prompt`.
imgx::Image PavingPicture(int width, int height, std::uint64_t seed, const std::string& prompt);
//! The subject mask of a photo taken against a plain backdrop: white where
//! the colour differs from the border's, black elsewhere.
imgx::Image SubjectMask(const imgx::Image& photo);
//! An MPEG-1 layer III stream of silent mono frames lasting `seconds`.
std::string SilentMp3(double seconds);
//! The words of the chat's answer, in the order they stream, spaces kept.
std::vector<std::string> ChatAnswer(const json::Json& request);

// ---- sample inputs offered on the page ----

//! A photo of a red vase on a plain pale backdrop (PNG).
std::string SamplePhoto();
//! A figurine drawn from the front on white (PNG), for the 3D roads.
std::string SampleFigurinePicture();
//! A figurine as a GLB file, untextured, light grey.
std::string SampleFigurine();

}  // namespace gw::devsite
