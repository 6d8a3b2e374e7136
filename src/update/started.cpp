#include <chrono>

#include "core/text.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "update/update.h"

namespace gw::update {

void Started() {
  const auto from = platform::GetEnv("GAVRIK_UPDATE_FROM");
  const auto marker = platform::GetEnv("GAVRIK_UPDATE_MARKER");
  if (!from || from->empty() || !marker || marker->empty()) return;
  // Children started later (nvidia-smi, a future relaunch) must not inherit
  // the hand-over.
  platform::UnsetEnv("GAVRIK_UPDATE_FROM");
  platform::UnsetEnv("GAVRIK_UPDATE_MARKER");
  // The old process removed any stale marker before starting us: creating
  // it afresh never follows or truncates something planted in its place.
  (void)platform::WriteNewFile(*marker, "ok", 0600);
  if (auto pid = text::ParseInt(*from); pid.has_value()) {
    platform::WaitProcessExit(*pid, std::chrono::seconds(30));
  }
  if (auto exe = Executable(); exe.has_value()) {
    (void)platform::RemoveFile(*exe + ".old");
    (void)platform::RemoveFile(*exe + ".failed");
  }
}

}  // namespace gw::update
