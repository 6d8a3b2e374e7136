// libFuzzer target for nvidia-smi's CSV output.
//
// The input is what nvidia-smi printed. The CSV reader and both record
// readers (cards, and processes using them) must give a value or an error,
// and what they accept must print as the report's JSON.
#include <cstdint>
#include <string_view>

#include "detect/internal/detect_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw::detect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto records = internal::readCSV(text); records.has_value()) {
    for (const auto& record : *records) {
      for (const auto& field : record) (void)internal::atoi(field);
    }
  }
  if (auto gpus = internal::parseGPUs(text); gpus.has_value()) {
    for (const GPU& gpu : *gpus) (void)ToJson(gpu);
  }
  if (auto processes = internal::parseGPUProcesses(text); processes.has_value()) {
    for (const GPUProcess& p : *processes) (void)ToJson(p);
    (void)UserApps(*processes);
  }
  return 0;
}
