// Waiting for another thread or process to get somewhere, with a deadline,
// instead of sleeping for a guessed while.
#pragma once

#include <chrono>
#include <thread>

namespace gw::testing {

//! Checks `condition` until it holds, for at most `timeout`; whether it held.
//! For state that offers nothing to block on (a snapshot, a file, a count
//! kept by the code under test); the fakes have Wait… calls of their own
//! that block on their condition variables instead.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace gw::testing
