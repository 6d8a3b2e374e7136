// Runs the built console program as the owner would, capturing its output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gw::testing {

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

//! Runs `program` with `args` and the current environment plus `env` (a value
//! of "\x01" unsets the variable). Standard input is empty. Gives up after
//! `timeout_seconds`, killing the program (code -1 then). `on_start` gets the
//! process id, for Interrupt. `on_output` gets the standard output read so
//! far each time more arrives (from another thread), so a test can wait for
//! the program to say something before acting on it.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, int timeout_seconds = 60,
                     const std::function<void(int pid)>& on_start = nullptr,
                     const std::function<void(std::string_view out)>& on_output = nullptr);

//! Asks a program started by RunProgram to stop as the owner would with
//! Ctrl+C: SIGINT here; a Ctrl+C console event on Windows (the program runs
//! with a hidden console of its own there).
bool Interrupt(int pid);
//! Asks it to stop as the system would: SIGTERM here; on Windows, where no
//! such request exists for a console program, the same as Interrupt.
bool Terminate(int pid);

}  // namespace gw::testing
