// The detection records as JSON, keys in record order; members marked
// "left out when empty" are omitted for false, 0, "", [] and {}.
#include "core/timefmt.h"
#include "detect/detect.h"
#include "platform/platform.h"

namespace gw::detect {

using json::OrderedJson;
using json::PutNonEmpty;

OrderedJson ToJson(const GPU& gpu) {
  OrderedJson out;
  out["index"] = gpu.index;
  out["name"] = gpu.name;
  out["memory_total_mb"] = gpu.memory_total;
  out["memory_used_mb"] = gpu.memory_used;
  out["utilization_pct"] = gpu.utilization;
  out["driver"] = gpu.driver;
  return out;
}

OrderedJson ToJson(const GPUProcess& process) {
  OrderedJson out;
  out["pid"] = process.pid;
  out["name"] = process.name;
  out["used_memory_mb"] = process.used_memory;
  return out;
}

OrderedJson ToJson(const Comfy& comfy) {
  OrderedJson out;
  out["url"] = comfy.url;
  out["ok"] = comfy.ok;
  PutNonEmpty(out, "error", comfy.error);
  PutNonEmpty(out, "version", comfy.version);
  PutNonEmpty(out, "devices", comfy.devices);
  if (!comfy.nodes.empty()) {
    OrderedJson nodes = OrderedJson::object();
    for (const auto& [name, present] : comfy.nodes) nodes[name] = present;
    out["nodes"] = std::move(nodes);
  }
  if (!comfy.choices.empty()) {
    OrderedJson choices = OrderedJson::object();
    for (const auto& [key, values] : comfy.choices) choices[key] = values;
    out["choices"] = std::move(choices);
  }
  return out;
}

OrderedJson ToJson(const OllamaModel& model) {
  OrderedJson out;
  out["name"] = model.name;
  out["size"] = model.size;
  PutNonEmpty(out, "parameters", model.parameters);
  PutNonEmpty(out, "quantization", model.quantization);
  PutNonEmpty(out, "capabilities", model.capabilities);
  out["loaded"] = model.loaded;
  PutNonEmpty(out, "kv_per_token", model.kv_per_token);
  return out;
}

OrderedJson ToJson(const Ollama& ollama) {
  OrderedJson out;
  out["url"] = ollama.url;
  out["ok"] = ollama.ok;
  PutNonEmpty(out, "error", ollama.error);
  PutNonEmpty(out, "version", ollama.version);
  if (!ollama.models.empty()) {
    OrderedJson models = OrderedJson::array();
    for (const auto& m : ollama.models) models.push_back(ToJson(m));
    out["models"] = std::move(models);
  }
  return out;
}

OrderedJson ToJson(const Option& option) {
  OrderedJson out;
  out["id"] = option.id;
  PutNonEmpty(out, "model", option.model);
  return out;
}

OrderedJson ToJson(const Capability& capability) {
  OrderedJson out;
  out["id"] = capability.id;
  out["available"] = capability.available;
  PutNonEmpty(out, "models", capability.models);
  PutNonEmpty(out, "missing", capability.missing);
  if (!capability.optional.empty()) {
    OrderedJson optional = OrderedJson::array();
    for (const auto& o : capability.optional) optional.push_back(ToJson(o));
    out["optional"] = std::move(optional);
  }
  return out;
}

OrderedJson ToJson(const Report& report) {
  OrderedJson out;
  out["at"] = timefmt::FormatRFC3339(report.at, platform::ToLocal(report.at).utc_offset_seconds);
  if (!report.gpus.empty()) {
    OrderedJson gpus = OrderedJson::array();
    for (const auto& g : report.gpus) gpus.push_back(ToJson(g));
    out["gpus"] = std::move(gpus);
  }
  PutNonEmpty(out, "gpu_error", report.gpu_error);
  if (!report.processes.empty()) {
    OrderedJson processes = OrderedJson::array();
    for (const auto& p : report.processes) processes.push_back(ToJson(p));
    out["processes"] = std::move(processes);
  }
  out["comfyui"] = ToJson(report.comfy);
  out["ollama"] = ToJson(report.ollama);
  OrderedJson caps = OrderedJson::array();
  for (const auto& c : report.capabilities) caps.push_back(ToJson(c));
  out["capabilities"] = std::move(caps);
  return out;
}

}  // namespace gw::detect
