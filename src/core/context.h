// Cancellation with deadlines, in a tree.
//
// A Context is a cheap, copyable handle to shared state. Children come from
// WithCancel / WithTimeout / WithDeadline; ending a context (Cancel, or its
// deadline passing) ends every context derived from it, never its parent.
// Every outside call and every waiting loop takes one, and returns the
// context's error when it ends: a Cancelled or DeadlineExceeded Error that
// callers tell apart from other failures with IsContextError().
//
// Deadlines are on the steady clock. A process-wide timer thread ends
// contexts whose deadline passes, so callbacks registered with OnDone fire
// for deadlines as well as for cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace gw {

namespace internal {
struct ContextState;
struct DoneCallback;
}  // namespace internal

//! Removes its callback when destroyed; waits for it if it is running on
//! another thread at that moment, so the callback's captures may die after.
class DoneRegistration {
 public:
  DoneRegistration();
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();

 private:
  friend class Context;
  std::unique_ptr<internal::DoneCallback> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  //! A root context that ends only when cancelled.
  Context();
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point deadline) const;

  //! Ends this context and all derived from it with a Cancelled error.
  //! Ending an ended context does nothing.
  void Cancel() const;

  bool Done() const;
  //! Ok while the context lives; its Cancelled / DeadlineExceeded error after.
  Result<void> Check() const;
  //! The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  //! Time left before the deadline (zero when passed); none without deadline.
  std::optional<Clock::duration> Remaining() const;

  //! Blocks until the context ends.
  void Wait() const;
  //! Blocks until the context ends or `until`; true when the context ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  //! Sleeps for `d`, returning early with the context's error if it ends.
  Result<void> SleepFor(Clock::duration d) const;

  //! Runs `fn` once when the context ends, on the thread that ends it (at
  //! once on this thread if it has already ended). `fn` must be quick and must
  //! not block: it is meant to abort a transfer or close a socket.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  static Error CancelledError();
  static Error DeadlineError();

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

}  // namespace gw
