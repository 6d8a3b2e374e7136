// Interrupt (Ctrl+C) and terminate requests from the console or the system.
#pragma once

#include "core/context.h"

namespace gw::platform {

//! While it lives, an interrupt or terminate request cancels `ctx` instead of
//! killing the process (SIGINT / SIGTERM here; console control events on
//! Windows). Only one may live at a time.
//!
//! On Windows, the console closing, a logoff or a shutdown ends the process
//! as soon as the handler returns: the handler cancels `ctx` and then waits
//! (about 4.5 seconds at most) until the watch is destroyed, so destroy it
//! only once the program has stopped in order and written what it must.
class InterruptWatch {
 public:
  explicit InterruptWatch(Context ctx);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

#ifdef _WIN32
namespace internal {
//! The console control handler itself (CTRL_*_EVENT), for tests.
bool HandleConsoleEvent(unsigned long type);
}  // namespace internal
#endif

}  // namespace gw::platform
