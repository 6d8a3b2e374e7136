// One process-wide slot for a test hook (a fault to play, for instance):
// installed for a scope, asked from any thread. With nothing installed the
// check is one atomic load, so production code pays nothing for the seam.
#pragma once

#include <atomic>
#include <cassert>
#include <utility>

#include "core/mutex.h"

namespace gw {

template <class Hook>
class HookSlot {
 public:
  //! One hook at a time: installing a second while the first is in is a
  //! programming error.
  void Install(Hook hook) GW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    assert(!hook_ && "one hook at a time");
    hook_ = std::move(hook);
    installed_.store(true, std::memory_order_release);
  }
  void Clear() GW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    installed_.store(false, std::memory_order_release);
    hook_ = nullptr;
  }
  bool Installed() const { return installed_.load(std::memory_order_acquire); }
  //! A copy of the installed hook (empty without one), so that the caller
  //! runs it without the lock: a hook may itself reach the code it hooks.
  Hook Get() GW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return hook_;
  }

 private:
  std::atomic<bool> installed_{false};
  Mutex mu_;
  Hook hook_ GW_GUARDED_BY(mu_);
};

}  // namespace gw
