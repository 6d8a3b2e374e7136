#include "platform/faults.h"

#include "core/hook_slot.h"
#include "core/no_destructor.h"

namespace gw::platform {

namespace {

// Built on first use and never destroyed: a hook may be asked from a task
// still running while the process exits.
HookSlot<FaultHook>& slot() {
  static NoDestructor<HookSlot<FaultHook>> instance;
  return *instance;
}

}  // namespace

ScopedFaultHook::ScopedFaultHook(FaultHook hook) { slot().Install(std::move(hook)); }

ScopedFaultHook::~ScopedFaultHook() { slot().Clear(); }

namespace internal {

bool faultHookInstalled() { return slot().Installed(); }

Result<void> askFaultHook(FaultOp op, const std::string& path) {
  const FaultHook hook = slot().Get();
  if (!hook) return Ok();
  return hook(op, path);
}

}  // namespace internal

}  // namespace gw::platform
