// Faults the network clients can be told to play, for tests: a request, a
// WebSocket dial or a WebSocket write that fails as if the network had
// refused it, without a server that misbehaves on cue. A test installs a
// hook for its own duration; with none installed the check is one atomic
// load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace gw::net {

enum class FaultOp : std::uint8_t {
  Request,  //!< an HTTP request, asked with its URL before it is sent
  Dial,     //!< a WebSocket dial, asked with its URL
  WsWrite,  //!< one WebSocket message write, asked with the message
};

//! Asked before each operation; an error fails it with that error.
using FaultHook = std::function<Result<void>(FaultOp op, const std::string& subject)>;

//! Installs `hook` while it lives; one at a time.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

namespace internal {

bool faultHookInstalled();
Result<void> askFaultHook(FaultOp op, std::string_view subject);

//! The fault for an operation: Ok at once when no hook is installed.
inline Result<void> Injected(FaultOp op, std::string_view subject) {
  if (!faultHookInstalled()) return Ok();
  return askFaultHook(op, subject);
}

}  // namespace internal

}  // namespace gw::net
