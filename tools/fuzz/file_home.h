// A settings folder of its own for a fuzz target that reads files from it:
// made once in the temporary folder and named by GAVRIK_WORKER_DIR, which is
// where the settings and the history are read.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace gw::fuzz {

inline const std::string& SettingsHome(const char* tag) {
  static const std::string dir = [tag] {
    // One folder per target, reused by every run rather than left behind.
    std::string d = platform::JoinPath(platform::TempDir(), std::string("gw-fuzz-") + tag);
    if (!platform::MakeDirs(d, 0700).has_value()) std::abort();
    platform::SetEnv("GAVRIK_WORKER_DIR", d);
    return d;
  }();
  return dir;
}

}  // namespace gw::fuzz
