// A settings folder of its own for a fuzz target that reads files from it:
// made once in the temporary folder and named by GAVRIK_WORKER_DIR, which is
// where the settings and the history are read. One per process (a replay in
// the suite may run beside a fuzzer of the same target), removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace gw::fuzz {

inline std::string& settingsHomePath() {
  static std::string path;
  return path;
}

inline const std::string& SettingsHome(const char* tag) {
  static const std::string dir = [tag] {
    std::string d = platform::JoinPath(platform::TempDir(),
                                       std::string("gw-fuzz-") + tag + "-" + std::to_string(platform::ProcessId()));
    if (!platform::MakeDirs(d, 0700).has_value()) std::abort();
    platform::SetEnv("GAVRIK_WORKER_DIR", d);
    settingsHomePath() = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::u8path(settingsHomePath()), ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace gw::fuzz
