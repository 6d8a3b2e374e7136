// The detection records as JSON, keys in record order; members marked
// "left out when empty" are omitted for false, 0, "", [] and {}.
#include "core/timefmt.h"
#include "detect/detect.h"
#include "platform/platform.h"

namespace gw::detect {

using json::Field;
using json::IfEmpty;
using json::OrderedJson;
using json::Reading;

namespace {

// The report's time in local time with its offset. The report is only ever
// written, so this codec has no reading half.
struct LocalTime {
  // The offset is taken for t itself, not for the moment of writing, so a time on the other side
  // of a clock change keeps its own offset. Two hours ahead of UTC is 7200 seconds.
  static OrderedJson Write(std::chrono::system_clock::time_point t) {
    return timefmt::FormatRFC3339(t, platform::ToLocal(t).utc_offset_seconds);
  }
};

}  // namespace

// The unnamed pointer carries only a type, which gives each record its own overload. Because the
// return type is deduced, a list must be defined before code that uses it. used_known has no
// entry, so an unread memory figure appears as a plain 0.
constexpr auto JsonFields(const GPU*) {
  return json::Record<GPU>(Reading::Strict, Field("index", &GPU::index), Field("name", &GPU::name),
                           Field("memory_total_mb", &GPU::memory_total), Field("memory_used_mb", &GPU::memory_used),
                           Field("utilization_pct", &GPU::utilization), Field("driver", &GPU::driver));
}

// No member is omitted, so the -1 for unread memory reaches the output as it is.
constexpr auto JsonFields(const GPUProcess*) {
  return json::Record<GPUProcess>(Reading::Strict, Field("pid", &GPUProcess::pid), Field("name", &GPUProcess::name),
                                  Field("used_memory_mb", &GPUProcess::used_memory));
}

// url and ok have no omit rule, so a failed probe still writes its address, "ok": false and the
// error.
constexpr auto JsonFields(const Comfy*) {
  return json::Record<Comfy>(Reading::Strict, Field("url", &Comfy::url), Field("ok", &Comfy::ok),
                             Field("error", &Comfy::error, IfEmpty::Omit),
                             Field("version", &Comfy::version, IfEmpty::Omit),
                             Field("devices", &Comfy::devices, IfEmpty::Omit),
                             Field("nodes", &Comfy::nodes, IfEmpty::Omit),
                             Field("choices", &Comfy::choices, IfEmpty::Omit));
}

// loaded is written even when false, while a kv_per_token of 0 disappears: for a reader, a missing
// key means unknown.
constexpr auto JsonFields(const OllamaModel*) {
  return json::Record<OllamaModel>(
      Reading::Strict, Field("name", &OllamaModel::name), Field("size", &OllamaModel::size),
      Field("parameters", &OllamaModel::parameters, IfEmpty::Omit),
      Field("quantization", &OllamaModel::quantization, IfEmpty::Omit),
      Field("capabilities", &OllamaModel::capabilities, IfEmpty::Omit), Field("loaded", &OllamaModel::loaded),
      Field("kv_per_token", &OllamaModel::kv_per_token, IfEmpty::Omit));
}

// "ok": true can stand beside "error" when the version answered but the model list failed.
constexpr auto JsonFields(const Ollama*) {
  return json::Record<Ollama>(Reading::Strict, Field("url", &Ollama::url), Field("ok", &Ollama::ok),
                              Field("error", &Ollama::error, IfEmpty::Omit),
                              Field("version", &Ollama::version, IfEmpty::Omit),
                              Field("models", &Ollama::models, IfEmpty::Omit));
}

constexpr auto JsonFields(const Option*) {
  return json::Record<Option>(Reading::Strict, Field("id", &Option::id), Field("model", &Option::model, IfEmpty::Omit));
}

// available is written in both states; an empty missing list leaves no key, so readers must accept
// its absence.
constexpr auto JsonFields(const Capability*) {
  return json::Record<Capability>(Reading::Strict, Field("id", &Capability::id),
                                  Field("available", &Capability::available),
                                  Field("models", &Capability::models, IfEmpty::Omit),
                                  Field("missing", &Capability::missing, IfEmpty::Omit),
                                  Field("optional", &Capability::optional, IfEmpty::Omit));
}

// Both servers and the capabilities are written even when nothing was found, whereas the card keys
// vanish when empty. The member comfy appears under the key "comfyui".
constexpr auto JsonFields(const Report*) {
  return json::Record<Report>(Reading::Strict, json::FieldWith<LocalTime>("at", &Report::at),
                              Field("gpus", &Report::gpus, IfEmpty::Omit),
                              Field("gpu_error", &Report::gpu_error, IfEmpty::Omit),
                              Field("processes", &Report::processes, IfEmpty::Omit),
                              Field("comfyui", &Report::comfy), Field("ollama", &Report::ollama),
                              Field("capabilities", &Report::capabilities));
}

OrderedJson ToJson(const GPU& gpu) { return json::Write(gpu); }
OrderedJson ToJson(const GPUProcess& process) { return json::Write(process); }
OrderedJson ToJson(const Comfy& comfy) { return json::Write(comfy); }
OrderedJson ToJson(const OllamaModel& model) { return json::Write(model); }
OrderedJson ToJson(const Ollama& ollama) { return json::Write(ollama); }
OrderedJson ToJson(const Option& option) { return json::Write(option); }
OrderedJson ToJson(const Capability& capability) { return json::Write(capability); }
// The nested cards, servers and capabilities have field lists of their own above, so a key changed
// there changes in the full report as well.
OrderedJson ToJson(const Report& report) { return json::Write(report); }

}  // namespace gw::detect
