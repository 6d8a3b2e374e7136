// The fan-out of the camera search: n tasks at once, all joined before
// returning, so nothing outlives the call.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gw::mesh::internal {

//! Runs work(0) … work(n − 1) at the same time and returns once every one
//! has ended. Task 0 runs in the caller's thread, which would otherwise only
//! wait; a task whose thread cannot be started runs there too, after it, so
//! every index is always worked. A crash (an exception) inside a task is
//! caught there and kept in one slot (a later one replaces an earlier one);
//! `crashed`, when given, is set at once so that siblings can stop early.
//! After all tasks have ended a kept crash is thrown again in the caller.
template <class Work>
void parallel(int n, Work&& work, std::atomic<bool>* crashed = nullptr) {
  std::mutex crash_lock;
  std::exception_ptr crash;  // guarded by crash_lock
  const auto run = [&](int i) {
    try {
      work(i);
    } catch (...) {
      if (crashed != nullptr) crashed->store(true, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> hold(crash_lock);
      crash = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    std::vector<int> unstarted;
    if (n > 1) {
      threads.reserve(static_cast<std::size_t>(n - 1));
      unstarted.reserve(static_cast<std::size_t>(n - 1));
    }
    for (int i = 1; i < n; ++i) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        unstarted.push_back(i);
      }
    }
    if (n > 0) run(0);
    for (int i : unstarted) run(i);
  }  // the jthreads join here
  if (crash) std::rethrow_exception(crash);
}

}  // namespace gw::mesh::internal
