// libFuzzer target for the parameters of every capability's jobs.
//
// The input is a job's "params" as the hub sends them, byte for byte. Every
// capability's parser reads it (the hub names the capability, so any parser
// may meet any text) and either refuses it or returns parameters inside the
// bounds the runners rely on: a lent model, a size and count the graphs
// support, a site path for inputs, a duration the audio graph accepts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "jobs/comfy_jobs.h"
#include "jobs/jobs.h"
#include "jobs/object3d.h"
#include "jobs/retexture.h"

namespace {

using namespace gw::jobs;

const std::vector<std::string> kLentText = {"llama3:8b", "qwen2.5vl:7b"};
const std::vector<std::string> kLentCheckpoints = {"sd_xl_base_1.0.safetensors", "juggernautXL.safetensors"};

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& v : list) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  for (bool vision : {false, true}) {
    auto p = ParseText(raw, kLentText, vision, 8192, 2048, 300);
    if (p.has_value()) {
      GW_FUZZ_CHECK(contains(kLentText, p->model));
      GW_FUZZ_CHECK(p->max_tokens >= 1 && p->max_tokens <= 4096);
      GW_FUZZ_CHECK(p->num_ctx >= 0 && p->num_ctx <= 8192);
      GW_FUZZ_CHECK(p->temperature >= 0 && p->temperature <= 2);
      GW_FUZZ_CHECK(vision ? !p->images.empty() && p->images.size() <= 4 : p->images.empty());
      GW_FUZZ_CHECK(!p->prompt.empty());
    }
  }

  if (auto p = ParseTexture(raw, kLentCheckpoints); p.has_value()) {
    GW_FUZZ_CHECK(contains(kLentCheckpoints, p->model));
    GW_FUZZ_CHECK(p->size == 512 || p->size == 768 || p->size == 1024);
    GW_FUZZ_CHECK(p->count >= 1 && p->count <= 4);
    GW_FUZZ_CHECK(!p->prompt.empty());
    GW_FUZZ_CHECK(!(p->kind == "object" && p->seamless));
    (void)texturePrompts(*p);
  }

  if (auto p = ParseBgRemoval(raw); p.has_value()) {
    GW_FUZZ_CHECK(p->input.starts_with(kInputPrefix));
  }

  if (auto p = ParseAudio(raw); p.has_value()) {
    GW_FUZZ_CHECK(p->kind == "sfx" || p->kind == "music" || p->kind == "loop");
    GW_FUZZ_CHECK(p->seconds >= 1 && p->seconds <= (p->kind == "sfx" ? 30 : 120));
    GW_FUZZ_CHECK(!p->prompt.empty());
  }

  if (auto p = ParseRetexture(raw, kLentCheckpoints); p.has_value()) {
    GW_FUZZ_CHECK(p->input.starts_with(kInputPrefix));
    GW_FUZZ_CHECK(contains(kLentCheckpoints, p->model));
    GW_FUZZ_CHECK(!p->prompt.empty());
  }

  if (auto p = ParseObject3D(raw); p.has_value()) {
    GW_FUZZ_CHECK(p->input.starts_with(kInputPrefix));
    GW_FUZZ_CHECK(p->faces == 20000 || p->faces == 40000 || p->faces == 60000);
    GW_FUZZ_CHECK(p->candidates == 1 || p->candidates == 2);
    GW_FUZZ_CHECK(p->shape.empty() || p->shape.starts_with(kInputPrefix));
    GW_FUZZ_CHECK(p->views.size() <= 4);
    for (const auto& v : p->views) GW_FUZZ_CHECK(v.input.starts_with(kInputPrefix));
    GW_FUZZ_CHECK(p->engine.empty() || p->engine == "hunyuan" || p->engine == "trellis2" || p->engine == "pixal3d");
  }
  return 0;
}
