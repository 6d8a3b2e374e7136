// The old process's side of the relaunch handshake. The marker file is the
// only signal between the two processes: the new one writes it at start-up
// (Started), the old one watches for it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/child.h"
#include "platform/platform.h"
#include "update/internal/internal.h"
#include "update/update.h"

namespace gw::update {

namespace internal {

Result<void> relaunch(const std::string& executable, const std::vector<std::string>& args,
                      const RelaunchTiming& timing) {
  const std::int64_t pid = platform::ProcessId();
  const std::string marker = MarkerPath(pid);
  // A marker that cannot be removed (someone else's file in a shared
  // temporary folder) would pass for the new process's answer.
  if (auto removed = platform::RemoveFile(marker); !removed.has_value() && !Is(removed.error(), ErrorKind::NotFound)) {
    return removed.error();
  }

  platform::ChildOptions options;
  options.env = {{"GAVRIK_UPDATE_FROM", std::to_string(pid)}, {"GAVRIK_UPDATE_MARKER", marker}};
  options.detach = true;
  GW_ASSIGN_OR_RETURN(std::unique_ptr<platform::Child> child, platform::Child::Start(executable, args, options));

  // Its own task waits for the child, so that an early exit is noticed at
  // the next check instead of after the whole wait.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // guarded by mu
  Context stop_waiting;
  std::jthread waiter([&] {
    auto code = child->Wait(stop_waiting);
    if (!code.has_value()) return;  // stopped: the child runs on
    std::lock_guard lock(mu);
    exited = true;
    cv.notify_all();
  });

  const auto until = std::chrono::steady_clock::now() + timing.limit;
  bool answered = false;
  for (;;) {
    if (platform::Exists(marker)) {
      answered = true;
      break;
    }
    std::unique_lock lock(mu);
    if (exited || std::chrono::steady_clock::now() >= until) break;
    cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + timing.period), [&] { return exited; });
  }
  (void)platform::RemoveFile(marker);
  if (answered) {
    stop_waiting.Cancel();
    return Ok();
  }
  // The waiter returns once the killed child has ended.
  child->Kill();
  waiter.join();
  return Error("la nouvelle version n'a pas démarré");
}

}  // namespace internal

Result<void> Relaunch(const std::string& executable, const std::vector<std::string>& args) {
  return internal::relaunch(executable, args, internal::RelaunchTiming{});
}

}  // namespace gw::update
