// An Ollama stand-in on loopback: /api/version, /api/tags, /api/ps and
// /api/show, with models, loaded models, metadata, failures and delays set
// per test. /api/chat is routed to a handler the test sets (404 without
// one); the streaming answer of a chat is an HttpResponse with `chunks`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fault_table.h"
#include "support/loopback_server.h"

namespace gw::testing {

class FakeOllama {
 public:
  struct Model {
    std::string name;
    std::int64_t size = 0;
    std::string parameter_size;
    std::string quantization_level;
    std::vector<std::string> capabilities;
    bool loaded = false;
    //! Raw JSON object of "model_info" for /api/show; empty: the model is
    //! unknown to /api/show (404).
    std::string model_info;
  };

  explicit FakeOllama(LoopbackOptions options = {});

  std::string Url() const { return server_.Url(); }
  LoopbackServer& server() { return server_; }
  FaultTable& faults() { return faults_; }

  void SetVersion(std::string version);
  void AddModel(Model model);
  void ClearModels();
  //! Handles POST /api/chat; the request body is the chat request.
  void HandleChat(HttpHandler handler);

  //! /api/show requests received for a model name.
  int ShowRequests(const std::string& model) const;

 private:
  mutable std::mutex mu_;
  std::string version_ = "0.6.5";           // guarded by mu_
  std::vector<Model> models_;               // guarded by mu_
  std::map<std::string, int> show_counts_;  // guarded by mu_
  HttpHandler chat_;                        // guarded by mu_
  FaultTable faults_;
  LoopbackServer server_;  // last: stops before the state above goes
};

//! "model_info" of a model with the usual attention metadata keys.
std::string OllamaModelInfo(const std::string& architecture, std::int64_t block_count, std::int64_t head_count,
                            std::int64_t head_count_kv, std::int64_t key_length, std::int64_t embedding_length);

}  // namespace gw::testing
