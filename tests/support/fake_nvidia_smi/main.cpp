// A stand-in for nvidia-smi, driven by the JSON scenario file named in
// FAKE_NVIDIA_SMI_SCENARIO:
//   {"gpus": "<CSV printed for --query-gpu>", "apps": "<CSV for --query-compute-apps>",
//    "gpus_exit": 0, "apps_exit": 0, "sleep_ms": 0, "log": "<file receiving each call's arguments>"}
// Without a scenario it prints nothing and exits with status 9.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* scenario_path = std::getenv("FAKE_NVIDIA_SMI_SCENARIO");
  if (scenario_path == nullptr) return 9;
  std::ifstream in(scenario_path);
  std::stringstream text;
  text << in.rdbuf();
  const auto scenario = nlohmann::json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded()) {
    std::cerr << "fake nvidia-smi: unreadable scenario\n";
    return 8;
  }
  std::string args;
  bool gpu_query = false;
  bool apps_query = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i > 1) args += ' ';
    args += arg;
    if (arg.starts_with("--query-gpu=")) gpu_query = true;
    if (arg.starts_with("--query-compute-apps=")) apps_query = true;
  }
  if (scenario.contains("log")) {
    std::ofstream log(scenario["log"].get<std::string>(), std::ios::app | std::ios::binary);
    log << args << "\n";
  }
  if (scenario.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario["sleep_ms"].get<int>()));
  }
  const char* key = gpu_query ? "gpus" : apps_query ? "apps" : nullptr;
  if (key == nullptr) {
    std::cerr << "fake nvidia-smi: unknown query\n";
    return 6;
  }
  if (scenario.contains(key)) std::cout << scenario[key].get<std::string>();
  std::cout.flush();
  const std::string exit_key = std::string(key) + "_exit";
  return scenario.contains(exit_key) ? scenario[exit_key].get<int>() : 0;
}
