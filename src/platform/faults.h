// Faults the platform layer can be told to play, for tests: a disk that
// refuses a write, a flush or a rename, a program that cannot be started.
// A test installs a hook for its own duration; the hook is asked before each
// such operation and the error it returns becomes the operation's result, as
// if the system had refused. With no hook installed the check is one atomic
// load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace gw::platform {

enum class FaultOp : std::uint8_t {
  Write,   //!< writing a file's bytes; a refused write has already put down half of them
  Sync,    //!< flushing a written file to disk
  Rename,  //!< a rename, asked with its destination (the file being replaced)
  Start,   //!< starting a program, asked with the program as given
};

//! Asked before each operation with its path; an error refuses it.
using FaultHook = std::function<Result<void>(FaultOp op, const std::string& path)>;

//! Installs `hook` while it lives. One at a time: installing a second one
//! while the first lives is a programming error.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

namespace internal {

//! Whether a hook is installed (read without a lock on every operation).
bool faultHookInstalled();
//! The installed hook's answer for the operation (Ok without one).
Result<void> askFaultHook(FaultOp op, const std::string& path);

//! The fault for an operation: Ok at once when no hook is installed.
inline Result<void> Injected(FaultOp op, const std::string& path) {
  if (!faultHookInstalled()) return Ok();
  return askFaultHook(op, path);
}

}  // namespace internal

}  // namespace gw::platform
