// Throughput of the agent's job path and the cost of a detection pass whose
// announcement did not change.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using namespace std::chrono_literals;

detect::Report readyMachine() {
  detect::Report r;
  detect::GPU gpu;
  gpu.name = "RTX";
  gpu.memory_total = 12288;
  gpu.memory_used = 1000;
  gpu.used_known = true;
  r.gpus = {gpu};
  detect::Capability bg;
  bg.id = "bg_removal";
  bg.available = true;
  bg.models = {"rmbg"};
  r.capabilities = {bg};
  return r;
}

// Counts change notifications so a benchmark can wait for the next one.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t n = 0;
  void bump() {
    {
      std::lock_guard lock(mu);
      ++n;
    }
    cv.notify_all();
  }
  template <class Pred>
  void waitFor(Pred pred) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, pred);
  }
};

struct Setup {
  testing::TempDir dir;
  testing::FakeSite site;
  Changes changes;
  std::unique_ptr<Agent> agent;
  Context ctx;

  explicit Setup(bool linked) {
    platform::SetEnv("GAVRIK_WORKER_DIR", dir.path());
    site.SetToken("tok");
    site.SetAutoWelcome(protocol::Welcome{1, "ana", "", ""});
    std::string text = R"({"server_url": ")" + site.Url() + R"(", "exposed": {"bg_removal": true}, "max_jobs": 8)";
    if (linked) text += R"(, "token": "tok", "owner": "ana", "worker_id": 1)";
    (void)platform::WriteFile(dir.File("worker.json"), text + "}");
    Options o;
    const detect::Report report = readyMachine();
    o.detect = [report](const Context&, const std::string&, const std::string&) { return report; };
    o.detect_every = 1h;  // passes come only from Refresh
    o.host_name = [] { return std::string("pc"); };
    agent = Agent::New("0.15.1", o);
    agent->runners["bg_removal"] = [](const RunnerInput&) {
      RunnerOutput out;
      out.run = [](const Context&) -> Result<std::string> { return std::string(R"({"files":[1]})"); };
      return out;
    };
    agent->on_change = [this] { changes.bump(); };
    agent->Start(ctx);
    while (!agent->View().lending.ready) std::this_thread::sleep_for(1ms);
    if (linked) {
      while (agent->View().hub.state != hubconn::State::kOnline || agent->View().config.owner.empty())
        std::this_thread::sleep_for(1ms);
    }
  }
  ~Setup() {
    agent.reset();
    platform::UnsetEnv("GAVRIK_WORKER_DIR");
  }
};

// Admission, the job task, the history save and the final report, for a job
// that finishes at once.
void BM_JobThroughput(benchmark::State& state) {
  Setup s(/*linked=*/false);
  std::int64_t id = 0;
  for (auto _ : state) {
    ++id;
    s.agent->startJob(JobRequest{id, "bg_removal", "{}", ""});
    s.changes.waitFor([&] {
      const auto view = s.agent->View();
      return !view.jobs.empty() && view.jobs.front().id == id && view.jobs.front().status == agent::JobStatus::kDone;
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobThroughput)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A detection pass that finds the same machine, and the announcement it
// would send: nothing goes to the hub.
void BM_DetectionPassNoChange(benchmark::State& state) {
  Setup s(/*linked=*/true);
  std::this_thread::sleep_for(50ms);
  const std::size_t before = s.site.Messages().size();
  for (auto _ : state) {
    std::uint64_t seen;
    {
      std::lock_guard lock(s.changes.mu);
      seen = s.changes.n;
    }
    s.agent->Refresh();
    s.changes.waitFor([&] { return s.changes.n > seen; });
  }
  std::this_thread::sleep_for(50ms);
  const double sent = static_cast<double>(s.site.Messages().size() - before);
  state.counters["status_messages_sent"] = sent;
  if (sent != 0) state.SkipWithError("an unchanged announcement was sent");
}
BENCHMARK(BM_DetectionPassNoChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gw::agent

BENCHMARK_MAIN();
