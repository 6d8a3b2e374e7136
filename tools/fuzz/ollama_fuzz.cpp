// libFuzzer target for Ollama's model list (/api/tags, also read as the
// loaded list /api/ps) and model details (/api/show).
//
// The input is the tags body, then optionally a NUL byte and the show body.
// Both are served on loopback to the probe itself (ProbeOllama), which must
// always give a record: an error text, or models whose figures it could read.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "detect/detect.h"
#include "fuzz_check.h"
#include "support/loopback_server.h"

namespace {

using namespace gw;

struct Served {
  std::mutex mu;
  std::string tags;  // guarded by mu
  std::string show;  // guarded by mu
  // Every execution makes requests: the fake's own bound on requests served
  // would end a long run.
  testing::LoopbackServer server{testing::LoopbackOptions{.max_requests = SIZE_MAX}};

  Served() {
    server.Handle("GET", "/api/version",
                  [](const testing::HttpRequest&) { return testing::HttpResponse::Json(R"({"version":"0.6.5"})"); });
    const auto tags_handler = [this](const testing::HttpRequest&) {
      std::lock_guard lock(mu);
      return testing::HttpResponse::Json(tags);
    };
    server.Handle("GET", "/api/tags", tags_handler);
    server.Handle("GET", "/api/ps", tags_handler);
    server.Handle("POST", "/api/show", [this](const testing::HttpRequest&) {
      std::lock_guard lock(mu);
      return testing::HttpResponse::Json(show);
    });
  }
};

Served& served() {
  static Served* s = new Served();  // lives to the end of the process
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  Served& s = served();
  {
    std::lock_guard lock(s.mu);
    s.tags = std::string(input.substr(0, nul));
    s.show = nul == std::string_view::npos ? std::string() : std::string(input.substr(nul + 1));
  }
  detect::Ollama ollama = detect::ProbeOllama(Context::Background(), s.server.Url());
  GW_FUZZ_CHECK(ollama.ok);
  if (!ollama.error.empty()) GW_FUZZ_CHECK(ollama.models.empty());
  // Bytes per token of context: hostile metadata must not make it negative.
  for (const detect::OllamaModel& m : ollama.models) GW_FUZZ_CHECK(m.kv_per_token >= 0);
  (void)detect::ToJson(ollama);
  (void)detect::Capabilities(detect::Comfy{}, ollama);
  return 0;
}
