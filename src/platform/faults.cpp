#include "platform/faults.h"

#include <atomic>
#include <cassert>
#include <mutex>

namespace gw::platform {

namespace {

std::atomic<bool> g_installed{false};
std::mutex g_mu;
FaultHook g_hook;  // guarded by g_mu

}  // namespace

ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
  std::lock_guard lock(g_mu);
  assert(!g_hook && "one fault hook at a time");
  g_hook = std::move(hook);
  g_installed.store(true, std::memory_order_release);
}

ScopedFaultHook::~ScopedFaultHook() {
  std::lock_guard lock(g_mu);
  g_installed.store(false, std::memory_order_release);
  g_hook = nullptr;
}

namespace internal {

bool faultHookInstalled() { return g_installed.load(std::memory_order_acquire); }

Result<void> askFaultHook(FaultOp op, const std::string& path) {
  // The hook is copied out so that it runs without the lock: it may itself
  // touch files.
  FaultHook hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  if (!hook) return Ok();
  return hook(op, path);
}

}  // namespace internal

}  // namespace gw::platform
