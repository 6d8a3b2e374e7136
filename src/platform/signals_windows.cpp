#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/signals.h"

namespace gw::platform {

namespace {

std::mutex g_mu;
std::condition_variable g_released_cv;
std::optional<Context> g_ctx;
bool g_watching = false;

// Windows ends a console process soon after it is told that its window
// closes, the user logs off or the system shuts down (5 seconds for a close)
// whatever the handler does; waiting a little less keeps the stop orderly.
constexpr auto kStopBudget = std::chrono::milliseconds(4500);

BOOL WINAPI onControl(DWORD type) { return internal::HandleConsoleEvent(type) ? TRUE : FALSE; }

}  // namespace

namespace internal {

bool HandleConsoleEvent(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_ctx) g_ctx->Cancel();
      return true;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // Returning ends the process at once, so the handler holds on until the
      // program has finished stopping (the watch is released) or time is up.
      std::unique_lock lock(g_mu);
      if (g_ctx) g_ctx->Cancel();
      g_released_cv.wait_for(lock, kStopBudget, [] { return !g_watching; });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace internal

InterruptWatch::InterruptWatch(Context ctx) {
  {
    std::lock_guard lock(g_mu);
    g_ctx = std::move(ctx);
    g_watching = true;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(g_mu);
    g_ctx.reset();
    g_watching = false;
  }
  g_released_cv.notify_all();
  SetConsoleCtrlHandler(onControl, FALSE);
}

}  // namespace gw::platform

#endif  // _WIN32
