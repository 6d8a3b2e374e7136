// libFuzzer target for ComfyUI's node descriptions (/object_info).
//
// The input is an /object_info answer: class name → description. It is read
// the way the probe reads each class's answer (the class's member, then the
// selection values of the probe table's input), and the record it gives goes
// through the capability evaluation, whose every listed model must come from
// what the server offered.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw;
  using namespace gw::detect;
  auto info = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info.has_value() || !info->is_object()) return 0;
  Comfy comfy;
  comfy.ok = true;
  std::set<std::string> offered;
  for (const auto& entry : detect::internal::kProbeTable) {
    auto member = info->find(entry.node_class);
    if (member == info->end()) continue;
    comfy.nodes[entry.node_class] = true;
    if (entry.input == nullptr) continue;
    if (auto values = detect::internal::comboChoices(*member, entry.input)) {
      offered.insert(values->begin(), values->end());
      comfy.choices[std::string(entry.node_class) + "." + entry.input] = std::move(*values);
    }
  }
  for (const Capability& cap : Capabilities(comfy, Ollama{})) {
    for (const std::string& model : cap.models) {
      GW_FUZZ_CHECK(offered.contains(model) || IsEngine3D(model));
    }
    (void)ToJson(cap);
  }
  for (const Engine3D& engine : Engines3D(comfy)) GW_FUZZ_CHECK(IsEngine3D(engine.id));
  if (std::string m = SV3DModel(comfy); !m.empty()) GW_FUZZ_CHECK(offered.contains(m));
  if (std::string m = AudioEncoder(comfy); !m.empty()) GW_FUZZ_CHECK(offered.contains(m));
  for (const std::string& m : AudioModels(comfy)) GW_FUZZ_CHECK(offered.contains(m));
  (void)ToJson(comfy);
  return 0;
}
