// One detection run against fakes that answer at once, and the two parsers
// that see the largest inputs: nvidia-smi's CSV and ComfyUI's object-info
// descriptions.
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/text.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "platform/platform.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/temp_dir.h"

namespace gw::detect {
namespace {

// Times a whole Run, from the nvidia-smi call to the ComfyUI and Ollama answers. All fakes are set
// up before the loop, so their cost stays out of the figure.
void BM_RunAgainstFakes(benchmark::State& state) {
  gw::testing::TempDir dir;
  const auto scenario = dir.File("scenario.json");
  (void)platform::WriteFile(scenario, R"({"gpus": "0, RTX Bench, 24564, 1180, 7, 555.85\n", "apps": "1, C:\\a.exe, 10\n"})");
  // PATH is narrowed to the fake's own folder for the run, so an nvidia-smi installed on the
  // machine is not found through it. The old value is kept to be put back at the end.
  const auto saved_path = platform::GetEnv("PATH");
  platform::SetEnv("PATH", platform::DirName(GW_FAKE_NVIDIA_SMI));
  platform::SetEnv("FAKE_NVIDIA_SMI_SCENARIO", scenario);

  gw::testing::FakeComfy comfy;
  // One node per probe table entry, so that no probe fails for want of its node class.
  for (const auto& entry : internal::kProbeTable) comfy.AddNode(entry.node_class);
  comfy.AddChoices("CheckpointLoaderSimple", "ckpt_name", {"sd_xl_base_1.0.safetensors", "stable_audio_3.safetensors"});
  gw::testing::FakeOllama ollama;
  for (int i = 0; i < 3; ++i) {
    gw::testing::FakeOllama::Model m;
    m.name = "bench:" + std::to_string(i);
    m.size = 1000 + i;
    m.model_info = gw::testing::OllamaModelInfo("llama", 32, 32, 8, 128, 4096);
    ollama.AddModel(m);
  }
  std::size_t runs = 0;
  // Baseline taken after setup, so that the counter below holds only connections opened by the
  // runs: 12 now and 32 after 10 runs gives 2 per run.
  const std::size_t connections_before = comfy.server().ConnectionsAccepted();
  for (auto _ : state) {
    Report r = Run(Context(), comfy.Url(), ollama.Url());
    benchmark::DoNotOptimize(r);
    ++runs;
  }
  state.counters["comfy_connections_per_run"] =
      static_cast<double>(comfy.server().ConnectionsAccepted() - connections_before) / static_cast<double>(runs);
  // Object-info requests are averaged over the runs; the 1 is a fixed addition per run, not
  // something measured here.
  state.counters["requests_per_run"] = static_cast<double>(comfy.ObjectInfoRequests()) / static_cast<double>(runs) + 1;
  if (saved_path) platform::SetEnv("PATH", *saved_path);
}
BENCHMARK(BM_RunAgainstFakes)->Unit(benchmark::kMillisecond);

std::string bigCSV(std::size_t rows) {
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    // The path is quoted and holds a comma, so the parser must honour quotes to get three fields.
    // Row 5 reads 1005, "C:\Program Files\Vendor, Inc\app5.exe", 5; the last field wraps to 0 at
    // row 4096.
    out += text::Sprintf("%zu, \"C:\\Program Files\\Vendor, Inc\\app%zu.exe\", %zu\n", 1000 + i, i, i % 4096);
  }
  return out;
}

void BM_ReadCSV(benchmark::State& state) {
  const std::string csv = bigCSV(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto records = internal::readCSV(csv);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(csv.size()));
  state.counters["MiB"] = static_cast<double>(csv.size()) / (1 << 20);
}
BENCHMARK(BM_ReadCSV)->Arg(80000)->Unit(benchmark::kMillisecond);

// A description of several MiB: one selection input with many files, plus
// other inputs before it.
std::string bigDescription(std::size_t files) {
  json::OrderedJson values = json::OrderedJson::array();
  for (std::size_t i = 0; i < files; ++i) values.push_back(text::Sprintf("models/checkpoints/file_%06zu_sdxl.safetensors", i));
  json::OrderedJson required = json::OrderedJson::object();
  // These inputs name a type where ckpt_name has a list of choices. The a_ prefix puts them before
  // ckpt_name both in insertion order and in sorted order.
  for (int i = 0; i < 50; ++i) required[text::Sprintf("a_input_%02d", i)] = json::OrderedJson::array({"INT", {{"default", 0}}});
  required["ckpt_name"] = json::OrderedJson::array({values, {{"tooltip", "x"}}});
  return json::Dump(json::OrderedJson{{"CheckpointLoaderSimple", {{"input", {{"required", required}}}}}});
}

void BM_ComboChoices(benchmark::State& state) {
  const std::string body = bigDescription(static_cast<std::size_t>(state.range(0)));
  const json::Json parsed = json::Parse(body).value();
  // A reference into parsed, which must outlive the loop. Decoding is done once above, so only the
  // search for choices is timed.
  const json::Json& desc = parsed["CheckpointLoaderSimple"];
  for (auto _ : state) {
    auto choices = internal::comboChoices(desc, "*");
    benchmark::DoNotOptimize(choices);
  }
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_ComboChoices)->Arg(60000)->Unit(benchmark::kMillisecond);

// What one object-info answer costs end to end: decoding plus the choices.
void BM_ParseAndComboChoices(benchmark::State& state) {
  const std::string body = bigDescription(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The tree is built and destroyed in every iteration, so freeing it counts too. The result is
    // dereferenced unchecked because bigDescription dumps the body from a JSON value.
    auto parsed = json::Parse(body);
    auto choices = internal::comboChoices((*parsed)["CheckpointLoaderSimple"], "ckpt_name");
    benchmark::DoNotOptimize(choices);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_ParseAndComboChoices)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::detect

BENCHMARK_MAIN();
