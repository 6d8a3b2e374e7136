// Sets environment variables for one test and restores them after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/built_programs.h"

namespace gw::detect {

// Restoring happens in the destructor, so it also runs when a failed ASSERT leaves the test early.
class EnvGuard {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    // The old value must be read before it is changed; an empty optional records that the variable
    // was unset.
    saved_.emplace_back(name, platform::GetEnv(name));
    if (value.has_value()) {
      platform::SetEnv(name, *value);
    } else {
      platform::UnsetEnv(name);
    }
  }
  ~EnvGuard() {
    // Newest first. If PATH is set twice, its original value was saved first and must be written
    // back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value()) {
        platform::SetEnv(it->first.c_str(), *it->second);
      } else {
        platform::UnsetEnv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

//! The folder holding the fake nvidia-smi.
inline std::string FakeToolDir() { return platform::DirName(gw::testing::FakeNvidiaSmiPath()); }

}  // namespace gw::detect
