#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/signals.h"

namespace gw::platform {

namespace {

std::mutex g_mu;
std::optional<Context> g_ctx;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_ctx) g_ctx->Cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

InterruptWatch::InterruptWatch(Context ctx) {
  {
    std::lock_guard lock(g_mu);
    g_ctx = std::move(ctx);
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lock(g_mu);
  g_ctx.reset();
}

}  // namespace gw::platform

#endif  // _WIN32
