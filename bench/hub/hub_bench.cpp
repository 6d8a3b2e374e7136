// Encode of a typical announcement, envelope decoding of a job, and the
// round trip of a job through the fake hub: the hub sends "job", the
// connection hands it to its callback, which answers "progress", and the hub
// records it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "hubconn/hubconn.h"
#include "protocol/protocol.h"
#include "support/fake_site.h"

namespace {

using namespace gw;
using namespace std::chrono_literals;

// Sample data for BM_EncodeHello and also the hello callback of the connection in BM_HubRoundTrip,
// so a change here moves both figures.
protocol::Hello typicalHello() {
  protocol::Hello h;
  h.protocol = 1;
  h.version = "0.15.1";
  h.os = "windows";
  h.name = "pc-salon";
  h.ready = true;
  h.reason = "ready";
  h.gpus = {{"NVIDIA GeForce RTX 4070 Ti SUPER", 16376, 1024}};
  // The entries are filled by position, so they depend on the field order of the protocol type.
  // They mix full and empty lists: text fills all three, audio none.
  h.capabilities = {
      {"textures", true, true, {"juggernautXL_v9.safetensors", "sd_xl_base_1.0.safetensors"}, {}, {}},
      {"objects3d", true, true, {"hunyuan3d-dit-v2-0", "trellis2"}, {}, {}},
      {"bg_removal", true, true, {"RMBG-2.0"}, {}, {}},
      {"retexture", true, true, {"juggernautXL_v9.safetensors"}, {}, {}},
      {"audio", false, false, {}, {}, {}},
      {"text", true, true, {"llama3.1:8b", "qwen2.5vl:7b"}, {"llama3.1:8b"}, {{"llama3.1:8b", 4692}, {"qwen2.5vl:7b", 5770}}},
      {"vision", true, true, {"qwen2.5vl:7b"}, {}, {{"qwen2.5vl:7b", 5770}}},
  };
  h.visibility = {true, true, false, true};
  h.policy = "mine_first";
  h.max_jobs = 1;
  h.runs = {"text", "vision", "textures", "bg_removal", "objects3d", "retexture", "audio"};
  h.text_limits = protocol::TextLimits{16384, 16384, 900};
  return h;
}

void BM_EncodeHello(benchmark::State& state) {
  const protocol::Hello hello = typicalHello();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = protocol::Encode(protocol::kHello, hello);
    // Sums the real encoded sizes, which is why the total is passed on below without multiplying
    // by the iterations.
    bytes += encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeHello);

void BM_DecodeJob(benchmark::State& state) {
  auto text = protocol::Encode(
      protocol::kJob, protocol::Job{42, "textures",
                                    R"({"prompt":"mur de briques anciennes","negative":"flou","size":1024,)"
                                    R"("seamless":true,"steps":30,"cfg":6.5,"seed":1234,"count":4})",
                                    "zoe"});
  for (auto _ : state) {
    auto env = protocol::DecodeEnvelope(*text);
    // A fresh job per iteration, so that no decode reuses strings left by the one before. Decoding
    // takes two steps: the envelope first, then its data into the job.
    protocol::Job job;
    auto ok = protocol::DecodeData(env->data, job);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_DecodeJob);

void BM_HubRoundTrip(benchmark::State& state) {
  testing::FakeSite site;
  site.SetToken("tok");
  site.SetAutoWelcome(protocol::Welcome{1, "ana", "0.16.0", "0.14.0"});

  hubconn::Conn conn;
  conn.url = site.HubUrl();
  conn.token = "tok";
  conn.hello = typicalHello;
  // Guards online, which the status callback writes and this thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  conn.on_status = [&](const hubconn::Status& s) {
    std::lock_guard lock(mu);
    online = s.state == hubconn::kOnline;
    cv.notify_all();
  };
  // Echoes the job's id in the progress message. The result of Send is dropped: a lost reply shows
  // up as a timeout in the loop below.
  conn.on_job = [&conn](std::int64_t id, const std::string&, const std::string&, const std::string&) {
    (void)conn.Send(protocol::kProgress, protocol::Progress{id, 1, "download"});
  };
  Context ctx;
  std::thread runner([&] { conn.Run(ctx); });
  bool ready = false;
  {
    std::unique_lock lock(mu);
    ready = cv.wait_for(lock, 10s, [&] { return online; });
  }
  // No return here: the runner thread must still be cancelled and joined, since destroying a
  // joinable std::thread ends the program.
  if (!ready) state.SkipWithError("the connection did not come online");
  int sent = 0;
  for (auto _ : state) {
    if (!ready) break;
    // Serves as the job id and as the count to wait for. The third job waits for 3 progress
    // messages, so the two earlier replies cannot satisfy it.
    ++sent;
    site.SendJob(protocol::Job{sent, "text", R"({"prompt":"bonjour"})", "zoe"});
    if (!site.WaitMessage(protocol::kProgress, 10s, sent)) {
      state.SkipWithError("no progress came back");
      break;
    }
  }
  // Cancel comes before join, as Run is what the thread is waiting in. The join also keeps the
  // callbacks from outliving the locals they capture by reference.
  ctx.Cancel();
  runner.join();
}
// The fixed count stops the library from calling the function again with growing counts, each time
// with a new site and connection.
BENCHMARK(BM_HubRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
