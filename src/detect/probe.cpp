// One detection run and the probes of the two local servers.
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/no_destructor.h"
#include "core/text.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "net/http.h"

namespace gw::detect {

using json::Json;

namespace internal {
namespace {

// Builds one report by asking the card tool, ComfyUI and Ollama at the same time, then derives the
// capabilities from the answers. Run gives the probes a common deadline and separate report
// fields, so they need no lock among themselves, but they must all be finished before the
// capabilities are computed. Each server probe starts with a status request that decides ok and
// asks for details only when it succeeds. The HTTP client and the attention-cache figures outlive
// a run; the latter sit behind a mutex.
constexpr auto kRunLimit = std::chrono::seconds(10);
// Half the run limit, so one hanging request cannot use up the whole run, though two in a row can.
constexpr auto kRequestLimit = std::chrono::seconds(5);
// A whole-server object-info answer runs to a few MiB; this leaves room.
constexpr std::size_t kMaxAnswer = 32u << 20;

// Callers append paths that begin with "/", so "x//" must become "x" to avoid doubled slashes. A
// text of slashes alone becomes empty.
std::string trimSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The text at obj[key] (any letter case), or empty when absent or null; an
// error when it holds another type, as a typed decoder would report.
Result<std::string> textMember(const Json& obj, std::string_view key) {
  std::string out;
  if (const Json* v = json::Member(obj, key)) {
    if (auto r = json::Decode(*v, out); !r.has_value()) {
      return Error("json: field \"" + std::string(key) + "\": " + r.error().message());
    }
  }
  return out;
}

// The list at obj[key]; empty when absent, null or no object holds it.
const Json* arrayMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* v = json::Member(obj, key);
  // A member of another type reads as no list, unlike textMember, which makes a wrong type an
  // error.
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Writes into comfy as it reads, so a failure at a later device leaves the version and earlier
// names behind; the caller has to clear them.
Result<void> readStats(const Json& stats, Comfy& comfy) {
  if (!stats.is_object()) return Error("json: cannot unmarshal " + json::TypeName(stats) + " into system stats");
  if (const Json* system = json::Member(stats, "system"); system != nullptr && system->is_object()) {
    GW_ASSIGN_OR_RETURN(comfy.version, textMember(*system, "comfyui_version"));
  }
  if (const Json* devices = arrayMember(stats, "devices")) {
    for (const Json& d : *devices) {
      if (!d.is_object()) continue;
      // A device without a name still adds an empty string, while a name of the wrong type fails
      // the whole reading.
      GW_ASSIGN_OR_RETURN(std::string name, textMember(d, "name"));
      comfy.devices.push_back(std::move(name));
    }
  }
  return Ok();
}

Result<std::vector<OllamaModel>> readTags(const Json& tags) {
  if (!tags.is_object()) return Error("json: cannot unmarshal " + json::TypeName(tags) + " into model list");
  std::vector<OllamaModel> models;
  const Json* list = arrayMember(tags, "models");
  // An object without a model list is a success with no models, not an error.
  if (list == nullptr) return models;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    OllamaModel m;
    json::ObjectReader r(entry);
    r.Field("name", m.name).Field("size", m.size).Field("capabilities", m.capabilities);
    // One field of the wrong type fails the whole list, whereas an entry that is no object is
    // merely skipped.
    GW_TRY(r.Status());
    if (const Json* details = json::Member(entry, "details"); details != nullptr && details->is_object()) {
      json::ObjectReader d(*details);
      d.Field("parameter_size", m.parameters).Field("quantization_level", m.quantization);
      GW_TRY(d.Status());
    }
    models.push_back(std::move(m));
  }
  return models;
}

// A metadata number truncated to a whole number; 0 when absent or no number.
std::int64_t metaNumber(const Json& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      // A value too large for the signed type is pinned to the maximum; as a block count it then
      // overflows in kvPerToken and ends as unknown.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  }
  const double d = it->get<double>();
  // Written as a negation so that NaN is rejected too. The bounds lie just inside the 64-bit
  // range, because casting a double beyond it is undefined.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<std::int64_t>(d);
}

std::mutex kv_mu;
std::unordered_map<std::string, std::int64_t> kv_cache;  // guarded by kv_mu; never emptied

}  // namespace

// Rows are requested in this order. With an input name the values land in choices under keys such
// as "UNETLoader.unet_name" or, for the wildcard, "LoadBackgroundRemovalModel.*". kProbeCount must
// match the number of rows: extra rows do not compile, and missing ones become null class names
// that ProbeComfy would append to an address.
const std::array<ProbeEntry, kProbeCount> kProbeTable = {{
    {"CheckpointLoaderSimple", "ckpt_name"},
    {"ImageOnlyCheckpointLoader", "ckpt_name"},
    {"LoadBackgroundRemovalModel", "*"},
    {"ControlNetLoader", "control_net_name"},
    {"UNETLoader", "unet_name"},
    {"VAELoader", "vae_name"},
    {"CLIPVisionLoader", "clip_name"},
    {"LoadMoGeModel", "model_name"},
    {"CLIPLoader", "clip_name"},
    {"KSampler", nullptr},
    {"CLIPTextEncode", nullptr},
    {"VAEDecode", nullptr},
    {"VAEEncode", nullptr},
    {"SaveImage", nullptr},
    {"LoadImage", nullptr},
    {"CLIPVisionEncode", nullptr},
    {"EmptyLatentHunyuan3Dv2", nullptr},
    {"Hunyuan3Dv2Conditioning", nullptr},
    {"VAEDecodeHunyuan3D", nullptr},
    {"VoxelToMesh", nullptr},
    {"SaveGLB", nullptr},
    {"RemoveBackground", nullptr},
    {"ControlNetApplyAdvanced", nullptr},
    {"SetUnionControlNetType", nullptr},
    {"SV3D_Conditioning", nullptr},
    {"VideoLinearCFGGuidance", nullptr},
    {"LoadImageMask", nullptr},
    {"ImageCropToMask", nullptr},
    {"CFGOverride", nullptr},
    {"RescaleCFG", nullptr},
    {"ModelSamplingSD3", nullptr},
    {"EmptyTrellis2LatentStructure", nullptr},
    {"Trellis2Conditioning", nullptr},
    {"VaeDecodeStructureTrellis2", nullptr},
    {"Trellis2ShapeStage", nullptr},
    {"Trellis2UpsampleStage", nullptr},
    {"VaeDecodeShapeTrellis", nullptr},
    {"Trellis2TextureStage", nullptr},
    {"VaeDecodeTextureTrellis", nullptr},
    {"RemeshMesh", nullptr},
    {"DecimateMesh", nullptr},
    {"MeshSmoothNormals", nullptr},
    {"UnwrapMesh", nullptr},
    {"BakeTextureFromVoxel", nullptr},
    {"ApplyTextureToMesh", nullptr},
    {"Pixal3DConditioning", nullptr},
    {"MoGeInference", nullptr},
    {"MoGeGeometryToFOV", nullptr},
    {"EmptyLatentAudio", nullptr},
    {"VAEDecodeAudio", nullptr},
    {"SaveAudioMP3", nullptr},
}};

// The static inside is built on the first call, and the language makes that thread-safe, which
// matters because both server probes can arrive here at once.
net::Client& httpClient() {
  // One client for every run, so connections to the local servers are
  // reused from one run to the next as well as within a run.
  static NoDestructor<net::Client> client(net::ClientOptions{.timeout = kRequestLimit});
  return *client;
}

Result<Json> getJSON(const Context& ctx, const std::string& url) {
  GW_ASSIGN_OR_RETURN(const net::Response resp, httpClient().Get(ctx, url, kMaxAnswer));
  // Any other status, even another success code, is an error, and its body is not parsed.
  if (resp.status != 200) return Error::Http(resp.status, text::Sprintf("HTTP %d", resp.status));
  return json::Parse(resp.body);
}

Result<Json> postJSON(const Context& ctx, const std::string& url, const Json& request) {
  GW_ASSIGN_OR_RETURN(const net::Response resp, httpClient().PostJSON(ctx, url, json::Dump(request), kMaxAnswer));
  if (resp.status != 200) return Error::Http(resp.status, text::Sprintf("HTTP %d", resp.status));
  return json::Parse(resp.body);
}

std::optional<std::vector<std::string>> comboChoices(const Json& description, std::string_view input) {
  if (!description.is_object()) return std::nullopt;
  const Json* in = json::Member(description, "input");
  if (in == nullptr || !in->is_object()) return std::nullopt;
  const Json* required = json::Member(*in, "required");
  if (required == nullptr || !required->is_object()) return std::nullopt;
  // One entry that is not text rejects the whole list; an empty list is accepted and counts as
  // found.
  const auto texts = [](const Json& arr) -> std::optional<std::vector<std::string>> {
    if (!arr.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(arr.size());
    for (const Json& v : arr) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  };
  for (auto it = required->begin(); it != required->end(); ++it) {
    // With "*" the first input that has a usable list wins, in the object's iteration order.
    if (input != "*" && it.key() != input) continue;
    const Json& spec = it.value();
    if (!spec.is_array() || spec.empty()) continue;
    const Json& first = spec[0];
    // The two forms are [["a", "b"], ...] with the values in front, and ["COMBO", {"options":
    // ["a", "b"]}]. An input that fits neither is passed over without ending the search.
    if (first.is_array()) {
      if (auto values = texts(first)) return values;
    } else if (first.is_string() && first.get_ref<const std::string&>() == "COMBO" && spec.size() > 1 &&
               spec[1].is_object()) {
      if (const Json* options = json::Member(spec[1], "options")) {
        if (auto values = texts(*options)) return values;
      }
    }
  }
  return std::nullopt;
}

std::int64_t kvPerToken(const Context& ctx, std::string_view url, const std::string& name, std::int64_t size) {
  // With the size in the key, a model replaced under the same name by one of another size is
  // measured anew.
  const std::string key = text::Sprintf("%s|%lld", name.c_str(), static_cast<long long>(size));
  {
    // Held for the lookup only and not across the request, so overlapping runs may both ask about
    // one model; the later store then wins.
    std::lock_guard lock(kv_mu);
    if (auto it = kv_cache.find(key); it != kv_cache.end()) return it->second;
  }
  auto shown = postJSON(ctx, trimSlash(url) + "/api/show", Json{{"model", name}});
  // Returns before the cache is written, so a failed request is tried again next time. A usable
  // answer without the needed figures, by contrast, is cached as 0.
  if (!shown.has_value() || !shown->is_object()) return 0;
  Json info = Json::object();
  if (const Json* v = json::Member(*shown, "model_info"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return 0;  // undecodable: like a failed request
    info = *v;
  }
  std::string arch;
  // The architecture name is the prefix of the other keys: "llama" leads to "llama.block_count".
  if (auto it = info.find("general.architecture"); it != info.end() && it->is_string()) arch = it->get<std::string>();
  const std::int64_t blocks = metaNumber(info, arch + ".block_count");
  const std::int64_t heads = metaNumber(info, arch + ".attention.head_count");
  const std::int64_t kv_heads = metaNumber(info, arch + ".attention.head_count_kv");
  std::int64_t key_length = metaNumber(info, arch + ".attention.key_length");
  // Falls back to an even share of the embedding per head: 4096 / 32 = 128. The test on heads also
  // prevents a division by zero.
  if (key_length == 0 && heads > 0) key_length = metaNumber(info, arch + ".embedding_length") / heads;
  // The figures come from the model's own metadata: a negative one, or a
  // product past 64 bits (which would be undefined), means "unknown".
  std::int64_t value = 0;
  // A missing key/value head count reads as 0 and means the ordinary head count applies.
  const std::int64_t attention_heads = kv_heads != 0 ? kv_heads : heads;
  if (blocks > 0 && attention_heads > 0 && key_length > 0) {
    std::int64_t product = 0;
    // With 32 blocks, 8 heads and a key length of 128 this gives 32 × 8 × 128 × 4 = 131072. value
    // is set only when no step overflowed.
    if (!__builtin_mul_overflow(blocks, attention_heads, &product) &&
        !__builtin_mul_overflow(product, key_length, &product) && !__builtin_mul_overflow(product, 4, &product)) {
      value = product;
    }
  }
  std::lock_guard lock(kv_mu);
  kv_cache[key] = value;
  return value;
}

}  // namespace internal

Comfy ProbeComfy(const Context& ctx, std::string_view url) {
  Comfy comfy;
  comfy.url = internal::trimSlash(url);
  auto stats = internal::getJSON(ctx, comfy.url + "/system_stats");
  if (!stats.has_value()) {
    comfy.error = stats.error().message();
    return comfy;
  }
  if (auto r = internal::readStats(*stats, comfy); !r.has_value()) {
    comfy.error = r.error().message();
    // Drops what readStats stored before it failed, so a failed probe carries only its address and
    // error.
    comfy.version.clear();
    comfy.devices.clear();
    return comfy;
  }
  comfy.ok = true;
  for (const auto& entry : internal::kProbeTable) {
    auto info = internal::getJSON(ctx, comfy.url + "/object_info/" + entry.node_class);
    // A failed request drops the class without setting an error, so absence from nodes can mean
    // either an unknown class or an unanswered request.
    if (!info.has_value() || !info->is_object()) continue;
    auto member = info->find(entry.node_class);  // exactly the class name
    if (member == info->end()) continue;
    comfy.nodes[entry.node_class] = true;
    if (entry.input == nullptr) continue;
    // The class already counts as present; without a usable list only its choices entry is left
    // out.
    if (auto values = internal::comboChoices(*member, entry.input)) {
      comfy.choices[std::string(entry.node_class) + "." + entry.input] = std::move(*values);
    }
  }
  return comfy;
}

Ollama ProbeOllama(const Context& ctx, std::string_view url) {
  Ollama ollama;
  ollama.url = internal::trimSlash(url);
  auto version = internal::getJSON(ctx, ollama.url + "/api/version");
  // Three cases meet here: a failed request passes on its error, an answer that is no object gets
  // a type error, and an object is read, where a missing version still succeeds as empty text.
  Result<std::string> version_text = version.has_value() && version->is_object()
                                         ? internal::textMember(*version, "version")
                                         : Result<std::string>(version.has_value()
                                                                   ? Error("json: cannot unmarshal " +
                                                                           json::TypeName(*version) + " into version")
                                                                   : version.error());
  if (!version_text.has_value()) {
    ollama.error = version_text.error().message();
    return ollama;
  }
  ollama.ok = true;
  ollama.version = *version_text;
  auto tags = internal::getJSON(ctx, ollama.url + "/api/tags");
  Result<std::vector<OllamaModel>> models = tags.has_value() ? internal::readTags(*tags)
                                                             : Result<std::vector<OllamaModel>>(tags.error());
  if (!models.has_value()) {
    // ok stays true here, so a reachable server whose model list failed has both ok and an error.
    ollama.error = models.error().message();
    return ollama;
  }
  std::unordered_set<std::string> loaded;
  // A failure here is not reported; every model then simply shows as not loaded.
  if (auto ps = internal::getJSON(ctx, ollama.url + "/api/ps"); ps.has_value()) {
    if (const Json* list = internal::arrayMember(*ps, "models")) {
      for (const Json& m : *list) {
        if (!m.is_object()) continue;
        if (auto name = internal::textMember(m, "name"); name.has_value()) loaded.insert(*name);
      }
    }
  }
  for (auto& m : *models) {
    m.loaded = loaded.contains(m.name);
    // Models are asked one after another, so those not yet cached each add a request to the time
    // spent under ctx.
    m.kv_per_token = internal::kvPerToken(ctx, ollama.url, m.name, m.size);
  }
  ollama.models = std::move(*models);
  return ollama;
}

Report Run(const Context& ctx, std::string_view comfy_url, std::string_view ollama_url) {
  Report report;
  report.at = std::chrono::system_clock::now();
  const Context run = ctx.WithTimeout(internal::kRunLimit);
  // Each task writes only its own fields; a task that throws (out of
  // memory) leaves its part as a failure instead of ending the program.
  const auto guard = [](auto&& fn, auto&& on_error) {
    // An exception that left a thread's function would end the program through std::terminate.
    try {
      fn();
    } catch (const std::exception& e) {
      on_error(std::string(e.what()));
    }
  };
  {
    // jthread joins in its destructor, so the closing brace of this block waits for both threads.
    // The lambdas hold references to locals of Run and depend on that.
    std::jthread cards([&] {
      guard(
          [&] {
            auto gpus = GPUs(run);
            if (!gpus.has_value()) {
              report.gpu_error = gpus.error().message();
              return;
            }
            report.gpus = std::move(*gpus);
            // Asked only once the cards were read; a failure leaves the list empty and gpu_error
            // untouched.
            if (auto processes = GPUProcesses(run); processes.has_value()) report.processes = std::move(*processes);
          },
          [&](std::string what) { report.gpu_error = std::move(what); });
    });
    std::jthread comfy([&] {
      guard([&] { report.comfy = ProbeComfy(run, comfy_url); },
            [&](std::string what) {
              // Starts from a fresh record, then restores the address so the report still tells
              // which server failed.
              report.comfy = Comfy{};
              report.comfy.url = internal::trimSlash(comfy_url);
              report.comfy.error = std::move(what);
            });
    });
    // The third probe runs on the calling thread, so two extra threads are enough.
    guard([&] { report.ollama = ProbeOllama(run, ollama_url); },
          [&](std::string what) {
            report.ollama = Ollama{};
            report.ollama.url = internal::trimSlash(ollama_url);
            report.ollama.error = std::move(what);
          });
  }
  report.capabilities = Capabilities(report.comfy, report.ollama);
  // Has to follow the joins, because the probes work under this context.
  run.Cancel();
  return report;
}

std::pair<detect::Capability, bool> Report::Capability(std::string_view id) const {
  for (const auto& c : capabilities) {
    // Returns a copy. The flag says only that the id was found; whether the capability can be used
    // is in its available member.
    if (c.id == id) return {c, true};
  }
  return {detect::Capability{}, false};
}

}  // namespace gw::detect
