// libFuzzer target for reading the job history file.
//
// The input is the content of history.json. LoadHistory gives a list (empty
// when the file is broken); a list it gave, once saved, reads back as a list
// that saves to the same bytes, so a history never drifts from one start to
// the next.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history.h"
#include "file_home.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw;
  fuzz::SettingsHome("history");
  auto path = agent::historyPath();
  GW_FUZZ_CHECK(path.has_value());
  GW_FUZZ_CHECK(platform::WriteFile(*path, std::string_view(reinterpret_cast<const char*>(data), size)).has_value());
  std::vector<agent::JobView> list = agent::LoadHistory();
  for (const agent::JobView& view : list) (void)agent::Text(view.status);
  if (list.empty()) return 0;
  GW_FUZZ_CHECK(agent::saveHistory(list).has_value());
  const std::string first = agent::EncodeHistory(list);
  std::vector<agent::JobView> again = agent::LoadHistory();
  GW_FUZZ_CHECK(again.size() == list.size());
  GW_FUZZ_CHECK(agent::EncodeHistory(again) == first);
  return 0;
}
