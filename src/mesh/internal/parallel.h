// The fan-out of the camera search: n tasks at once, all joined before
// returning, so nothing outlives the call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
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

//! Tasks for work that any number of tasks gives the same result: one per
//! processor, 1 when that is unknown, at most 8. `asked` above 0 is taken as
//! it is.
inline int taskCount(int asked) {
  if (asked > 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(cores, 1, 8));
}

//! Runs work(0) … work(count − 1) over at most `tasks` tasks (taskCount),
//! each taking the next index not yet taken. Each index must write only its
//! own results, so how indices are shared out never shows in them. With one
//! task, or one index, everything runs in the caller's thread.
template <class Work>
void forEach(std::size_t count, int tasks, Work&& work) {
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(taskCount(tasks)), count);
  if (n <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> crashed{false};
  parallel(
      static_cast<int>(n),
      [&](int) {
        for (;;) {
          if (crashed.load(std::memory_order_relaxed)) return;
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= count) return;
          work(i);
        }
      },
      &crashed);
}

}  // namespace gw::mesh::internal
