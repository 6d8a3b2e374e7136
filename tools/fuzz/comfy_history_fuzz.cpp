// libFuzzer target for ComfyUI's /history answers.
//
// The input is the body of /history/<prompt id>, served on loopback to the
// client's own poll (Client::result), which decides whether the graph ended,
// failed (with the message read from the answer) or produced files, and then
// fetches those. The file finders also read the input directly, without the
// HTTP round trip.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "comfy/comfy.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "support/loopback_server.h"

namespace {

using namespace gw;

struct Served {
  std::mutex mu;
  std::string body;  // guarded by mu
  // Every execution makes requests: the fake's own bound on requests served
  // would end a long run.
  testing::LoopbackServer server{testing::LoopbackOptions{.max_requests = SIZE_MAX}};
  std::unique_ptr<comfy::Client> client;

  Served() {
    server.HandlePrefix("GET", "/history/", [this](const testing::HttpRequest&) {
      std::lock_guard lock(mu);
      return testing::HttpResponse::Json(body);
    });
    server.Handle("GET", "/view", [](const testing::HttpRequest&) { return testing::HttpResponse::Text("file"); });
    client = comfy::Client::New(server.Url());
  }
};

Served& served() {
  static Served* s = new Served();  // lives to the end of the process
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto parsed = json::Parse(body); parsed.has_value()) {
    for (const comfy::FileRef& f : comfy::allFiles(*parsed)) GW_FUZZ_CHECK(!f.filename.empty());
    if (auto f = comfy::firstFile(*parsed)) GW_FUZZ_CHECK(!f->filename.empty() && !f->type.empty());
  }
  Served& s = served();
  {
    std::lock_guard lock(s.mu);
    s.body = body;
  }
  auto polled = s.client->result(Context::Background(), "p1", {"9", "*10"});
  if (polled.has_value() && polled->done) {
    GW_FUZZ_CHECK(polled->files.contains("9"));
    GW_FUZZ_CHECK(polled->files.contains("10#0"));
  }
  if (!polled.has_value()) GW_FUZZ_CHECK(comfy::IsServerError(polled.error()));
  return 0;
}
