/*
 * Answers a small set of Ollama routes from state held in memory. The constructor registers one
 * handler per route, and the setters change what those handlers read, so a test can alter models
 * between two requests. Handlers and setters share the version, models, counters and chat handler
 * under mu_. Each route passes through faults_ before its handler. OllamaModelInfo builds metadata
 * text that a test can store in a Model before adding it.
 */
#include "support/fake_ollama.h"

#include "core/json.h"

namespace gw::testing {

using json::Json;
using json::OrderedJson;

FakeOllama::FakeOllama(LoopbackOptions options) : server_(options) {
  server_.Handle("GET", "/api/version", faults_.Wrap([this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return HttpResponse::Json(json::Dump(OrderedJson{{"version", version_}}));
  }));
  server_.Handle("GET", "/api/tags", faults_.Wrap([this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    OrderedJson models = OrderedJson::array();
    for (const auto& m : models_) {
      OrderedJson entry{{"name", m.name},
                        {"model", m.name},
                        {"size", m.size},
                        {"digest", "0123abcd"},
                        {"details",
                         {{"format", "gguf"},
                          {"parameter_size", m.parameter_size},
                          {"quantization_level", m.quantization_level}}}};
      // Without capabilities the key is absent rather than an empty array, so a client also meets
      // entries that lack the field.
      if (!m.capabilities.empty()) entry["capabilities"] = m.capabilities;
      models.push_back(entry);
    }
    return HttpResponse::Json(json::Dump(OrderedJson{{"models", models}}));
  }));
  server_.Handle("GET", "/api/ps", faults_.Wrap([this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    OrderedJson models = OrderedJson::array();
    for (const auto& m : models_) {
      if (m.loaded) models.push_back({{"name", m.name}, {"model", m.name}, {"size", m.size}});
    }
    return HttpResponse::Json(json::Dump(OrderedJson{{"models", models}}));
  }));
  server_.Handle("POST", "/api/show", faults_.Wrap([this](const HttpRequest& req) {
    auto body = json::Parse(req.body);
    std::string name;
    if (body.has_value()) {
      // The first non-empty string wins, "model" before "name": {"model":"","name":"a"} selects
      // "a". An unparsable body leaves the name empty.
      for (const char* key : {"model", "name"}) {
        if (const Json* v = json::Member(*body, key); v != nullptr && v->is_string() && name.empty()) {
          name = v->get<std::string>();
        }
      }
    }
    std::lock_guard lock(mu_);
    // Counting comes before the lookup, so ShowRequests includes requests that end in a 404.
    ++show_counts_[name];
    for (const auto& m : models_) {
      if (m.name != name || m.model_info.empty()) continue;
      // The metadata is spliced in as raw text, so model_info must itself be a valid JSON object
      // or the whole answer is malformed.
      return HttpResponse::Json(R"({"modelfile":"","details":{"format":"gguf"},"model_info":)" + m.model_info + "}");
    }
    return HttpResponse::Json(json::Dump(OrderedJson{{"error", "model '" + name + "' not found"}}), 404);
  }));
  server_.Handle("POST", "/api/chat", faults_.Wrap([this](const HttpRequest& req) {
    HttpHandler chat;
    {
      // The handler is copied under the lock and called after its release, so a slow or streaming
      // chat does not block other routes, and the handler may itself call this object's methods.
      std::lock_guard lock(mu_);
      chat = chat_;
    }
    if (!chat) return HttpResponse::Json(R"({"error":"no chat scripted"})", 404);
    return chat(req);
  }));
}

void FakeOllama::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakeOllama::AddModel(Model model) {
  std::lock_guard lock(mu_);
  models_.push_back(std::move(model));
}

void FakeOllama::ClearModels() {
  std::lock_guard lock(mu_);
  models_.clear();
}

void FakeOllama::HandleChat(HttpHandler handler) {
  std::lock_guard lock(mu_);
  chat_ = std::move(handler);
}

int FakeOllama::ShowRequests(const std::string& model) const {
  std::lock_guard lock(mu_);
  auto it = show_counts_.find(model);
  return it == show_counts_.end() ? 0 : it->second;
}

std::string OllamaModelInfo(const std::string& architecture, std::int64_t block_count, std::int64_t head_count,
                            std::int64_t head_count_kv, std::int64_t key_length, std::int64_t embedding_length) {
  OrderedJson info{{"general.architecture", architecture}, {"general.parameter_count", 8030261248LL}};
  const auto put = [&](const char* suffix, std::int64_t v) {
    // Zero means "leave the key out": with architecture "llama", a block_count of 32 gives
    // "llama.block_count": 32, while a key_length of 0 adds nothing.
    if (v != 0) info[architecture + "." + suffix] = v;
  };
  put("block_count", block_count);
  put("attention.head_count", head_count);
  put("attention.head_count_kv", head_count_kv);
  put("attention.key_length", key_length);
  put("embedding_length", embedding_length);
  return json::Dump(info);
}

}  // namespace gw::testing
