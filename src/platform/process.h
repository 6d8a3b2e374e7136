// Running another program: arguments passed as a list (never through a
// shell), extra environment, standard output captured with a size limit,
// and the program killed when the caller's context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace gw::platform {

struct ProcessOptions {
  //! Added to the inherited environment; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  //! Standard output over this many bytes kills the program (TooLarge).
  std::size_t max_output = 16u << 20;
  //! Windows: run with CREATE_NO_WINDOW and a hidden window, so a console
  //! program started from a windowless worker never flashes a console.
  bool hide_window = true;
};

//! Starts `program` (a path, or a bare name looked up with LookPath) with
//! `args`, waits for it to end and returns what it wrote on standard output.
//! Standard input is empty and standard error is discarded.
//!
//! Errors: NotFound when the program cannot be found; "exit status N" when it
//! ends with a non-zero status; "signal: N" when a signal ended it; TooLarge
//! when its output passes the limit; the context's own error when the
//! context ends first (the program is killed and reaped before returning).
Result<std::string> RunOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options = {});

//! The full path of an executable named `name`, searched the way the platform
//! resolves a bare command name: each folder of PATH (and on Windows the
//! executable extensions of PATHEXT). A name holding a path separator is
//! checked as is. NotFound when there is none.
Result<std::string> LookPath(std::string_view name);

}  // namespace gw::platform
