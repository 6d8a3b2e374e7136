// libFuzzer target for reading the settings file.
//
// The input is the content of worker.json. Load must always give a usable
// record; when it reports no error the record is valid, and saving it gives a
// file that loads back to the same record (what the program does after every
// change made from the console).
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "file_home.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw;
  fuzz::SettingsHome("settings");
  auto path = config::Path();
  GW_FUZZ_CHECK(path.has_value());
  GW_FUZZ_CHECK(platform::WriteFile(*path, std::string_view(reinterpret_cast<const char*>(data), size)).has_value());
  config::Loaded loaded = config::Load();
  if (loaded.error.has_value()) return 0;
  GW_FUZZ_CHECK(config::Validate(loaded.config).has_value());
  config::Config cfg = loaded.config;
  GW_FUZZ_CHECK(config::Save(cfg).has_value());
  config::Loaded again = config::Load();
  GW_FUZZ_CHECK(!again.error.has_value());
  GW_FUZZ_CHECK(config::Encode(again.config) == config::Encode(cfg));
  return 0;
}
