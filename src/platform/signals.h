// Interrupt (Ctrl+C) and terminate requests from the console or the system.
#pragma once

#include "core/context.h"

namespace gw::platform {

//! While it lives, an interrupt or terminate request cancels `ctx` instead of
//! killing the process (SIGINT / SIGTERM here; console control events on
//! Windows). Only one may live at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(Context ctx);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

}  // namespace gw::platform
