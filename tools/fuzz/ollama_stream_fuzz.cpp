// libFuzzer target for the lines of Ollama's streamed chat answer.
//
// The first byte of the input sets the size of the pieces the rest is sent
// in (1 to 64 bytes, chunked encoding), so that lines are cut anywhere; the
// rest is the body of /api/chat, served on loopback to RunText. It must end
// with an answer or a job failure, never more text than it was sent.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "jobs/jobs.h"
#include "support/loopback_server.h"

namespace {

using namespace gw;

struct Served {
  std::mutex mu;
  std::vector<std::string> chunks;  // guarded by mu
  // Every execution makes requests: the fake's own bound on requests served
  // would end a long run.
  testing::LoopbackServer server{testing::LoopbackOptions{.max_requests = SIZE_MAX}};

  Served() {
    server.Handle("POST", "/api/chat", [this](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.headers = {{"Content-Type", "application/x-ndjson"}};
      std::lock_guard lock(mu);
      r.chunks = chunks;
      if (r.chunks.empty()) r.body.clear();
      return r;
    });
  }
};

Served& served() {
  static Served* s = new Served();  // lives to the end of the process
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Served& s = served();
  {
    std::lock_guard lock(s.mu);
    s.chunks.clear();
    for (std::size_t at = 0; at < body.size(); at += piece) s.chunks.emplace_back(body.substr(at, piece));
  }
  jobs::TextParams params;
  params.model = "llama3:8b";
  params.prompt = "Bonjour";
  params.max_tokens = 1024;
  std::size_t streamed = 0;
  auto answer = jobs::RunText(Context::Background(), s.server.Url(), nullptr,
                              [&](std::string_view piece_text) { streamed += piece_text.size(); }, params);
  GW_FUZZ_CHECK(streamed <= body.size());
  if (answer.has_value()) GW_FUZZ_CHECK(answer->size() <= streamed);
  return 0;
}
