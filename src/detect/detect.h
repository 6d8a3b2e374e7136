// What this machine can lend right now: its NVIDIA cards (read through
// nvidia-smi), the local ComfyUI server's node classes and model files, the
// local Ollama server's models, and the six capabilities derived from them.
//
// Run does one detection: three probes in parallel under ten seconds, never
// failing; every failure ends up as text inside the Report.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace gw::detect {

// ---- cards ----

//! One card, in the tool's order.
struct GPU {
  std::int64_t index = 0;
  std::string name;
  std::int64_t memory_total = 0;  //!< MiB
  std::int64_t memory_used = 0;   //!< MiB; 0 when the tool gave no number
  bool used_known = false;        //!< the memory-in-use cell was a whole number (not serialised)
  std::int64_t utilization = 0;   //!< percent; 0 when not a number
  std::string driver;

  bool operator==(const GPU&) const = default;
};

//! One compute process holding a card.
struct GPUProcess {
  std::int64_t pid = 0;
  std::string name;                //!< as the tool prints it, usually a full path
  std::int64_t used_memory = 0;    //!< MiB; -1 when the tool gave no whole number

  bool operator==(const GPUProcess&) const = default;
};

//! Runs the card query of nvidia-smi (killed when `ctx` ends) and parses it.
//! Errors: "nvidia-smi introuvable", the process run's error, the CSV error.
Result<std::vector<GPU>> GPUs(const Context& ctx);
//! Runs the compute-process query of nvidia-smi and parses it.
Result<std::vector<GPUProcess>> GPUProcesses(const Context& ctx);
//! The user's own applications among the processes: system components,
//! store apps, web views and shared runtimes dropped; names cut to their last
//! path element; the first process of each name (any letter case) kept.
std::vector<GPUProcess> UserApps(const std::vector<GPUProcess>& processes);

// ---- services ----

struct Comfy {
  std::string url;  //!< base address as probed, without trailing "/"
  bool ok = false;  //!< "/system_stats" answered
  std::string error;
  std::string version;
  std::vector<std::string> devices;
  std::map<std::string, bool> nodes;  //!< node classes found (only true entries)
  //! class + "." + input → the values of that selection input
  std::map<std::string, std::vector<std::string>> choices;

  bool operator==(const Comfy&) const = default;
};

struct OllamaModel {
  std::string name;
  std::int64_t size = 0;  //!< bytes on disk
  std::string parameters;
  std::string quantization;
  std::vector<std::string> capabilities;
  bool loaded = false;
  std::int64_t kv_per_token = 0;  //!< attention-cache bytes per token; 0 when unknown

  bool operator==(const OllamaModel&) const = default;
};

struct Ollama {
  std::string url;
  bool ok = false;  //!< "/api/version" answered
  std::string error;
  std::string version;
  std::vector<OllamaModel> models;

  bool operator==(const Ollama&) const = default;
};

// ---- capabilities ----

struct Option {
  std::string id;
  std::string model;

  bool operator==(const Option&) const = default;
};

struct Capability {
  std::string id;  //!< the wire id of one of capability::kDetected
  bool available = false;
  std::vector<std::string> models;
  std::vector<std::string> missing;
  std::vector<Option> optional;

  bool operator==(const Capability&) const = default;
};

//! One optional 3D engine and the model files its graph loads (not serialised).
struct Engine3D {
  std::string id;  //!< "trellis2" or "pixal3d"
  std::string unet;
  std::string shape_vae;
  std::string tex_vae;
  std::string vision;
  std::string moge;  //!< empty for "trellis2"
  std::string bg;    //!< empty when no background-removal model was found

  bool operator==(const Engine3D&) const = default;
};

//! The six capabilities, always in the order of capability::kDetected.
std::vector<Capability> Capabilities(const Comfy& comfy, const Ollama& ollama);
//! 0, 1 or 2 engines; "trellis2" before "pixal3d".
std::vector<Engine3D> Engines3D(const Comfy& comfy);
//! The SV3D multi-view checkpoint, or empty.
std::string SV3DModel(const Comfy& comfy);
//! The first t5gemma text encoder offered by CLIPLoader, or empty.
std::string AudioEncoder(const Comfy& comfy);
//! Audio checkpoints among CheckpointLoaderSimple's, sorted.
std::vector<std::string> AudioModels(const Comfy& comfy);
//! True for "trellis2" and "pixal3d": a 3D engine id among objects3d's models.
bool IsEngine3D(std::string_view model);

// ---- the report ----

struct Report {
  std::chrono::system_clock::time_point at;
  std::vector<GPU> gpus;
  std::string gpu_error;
  std::vector<GPUProcess> processes;
  detect::Comfy comfy;
  detect::Ollama ollama;
  std::vector<detect::Capability> capabilities;

  //! The first capability with that id and true, or an empty record and false.
  std::pair<detect::Capability, bool> Capability(std::string_view id) const;
};

//! One detection run: cards, ComfyUI and Ollama probed in parallel within 10
//! seconds of the start (and within `ctx`), then the capabilities.
Report Run(const Context& ctx, std::string_view comfy_url, std::string_view ollama_url);
//! Probes the ComfyUI server at `url`: /system_stats, then one /object_info
//! request per node class of the probe table, over one connection.
Comfy ProbeComfy(const Context& ctx, std::string_view url);
//! Probes the Ollama server at `url`: version, models, loaded models and
//! each model's attention-cache cost per token.
Ollama ProbeOllama(const Context& ctx, std::string_view url);

// JSON forms, keys in record order, "left out when empty" as documented.
json::OrderedJson ToJson(const GPU& gpu);
json::OrderedJson ToJson(const GPUProcess& process);
json::OrderedJson ToJson(const Comfy& comfy);
json::OrderedJson ToJson(const OllamaModel& model);
json::OrderedJson ToJson(const Ollama& ollama);
json::OrderedJson ToJson(const Option& option);
json::OrderedJson ToJson(const Capability& capability);
//! "at" (RFC 3339, local time), "gpus", "gpu_error", "processes", "comfyui",
//! "ollama", "capabilities"; callers may append keys of their own.
json::OrderedJson ToJson(const Report& report);

}  // namespace gw::detect
