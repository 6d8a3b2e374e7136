#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "core/no_destructor.h"

namespace gw {
namespace internal {

enum Reason : int { kLive = 0, kCancelled = 1, kDeadline = 2 };

// The end of a context and the callbacks it runs. Hand-made rather than
// std::stop_source: the MinGW runtime's stop_callback waits for a running
// callback through an atomic wait that can miss its wake-up and hang for
// ever; a mutex and a condition variable cannot.
class StopState {
 public:
  using Id = std::uint64_t;

  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  //! Runs every registered callback on this thread, once; false when the
  //! state had already stopped.
  bool Stop() {
    std::unique_lock lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) return false;
    stopped_.store(true, std::memory_order_release);
    while (!callbacks_.empty()) {
      auto first = callbacks_.begin();
      running_ = first->first;
      running_thread_ = std::this_thread::get_id();
      auto fn = std::move(first->second);
      callbacks_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
    return true;
  }

  //! 0 when the state has stopped: `fn` then ran at once on this thread.
  Id Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_.load(std::memory_order_relaxed)) {
        const Id id = ++next_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  //! After this the callback neither runs nor is running, unless it is the
  //! caller itself that runs it.
  void Remove(Id id) {
    if (id == 0) return;
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    if (running_thread_ == std::this_thread::get_id()) return;
    cv_.wait(lock, [&] { return running_ != id; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::map<Id, std::function<void()>> callbacks_;
  Id next_ = 0;
  Id running_ = 0;
  std::thread::id running_thread_;
};

// One callback registered on a state, removed when this dies.
class StopLink {
 public:
  StopLink(std::shared_ptr<StopState> state, std::function<void()> fn)
      : state_(std::move(state)), id_(state_->Add(std::move(fn))) {}
  ~StopLink() { state_->Remove(id_); }
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  std::shared_ptr<StopState> state_;
  StopState::Id id_;
};

struct ContextState {
  std::shared_ptr<StopState> stop = std::make_shared<StopState>();
  std::atomic<int> reason{kLive};
  std::optional<Context::Clock::time_point> deadline;
  // The parent stays alive as long as a child does; the link forwards the
  // parent's end to this context and is unhooked when this state dies.
  std::shared_ptr<ContextState> parent;
  std::unique_ptr<StopLink> parent_link;

  void End(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    stop->Stop();
  }

  // The reason, ending the context first when its deadline has passed but the
  // timer thread has not reached it yet.
  int Reason() {
    if (stop->Stopped()) {
      int r = reason.load();
      return r == kLive ? kCancelled : r;
    }
    if (deadline && Context::Clock::now() >= *deadline) {
      End(kDeadline);
      return reason.load();
    }
    return kLive;
  }
};

struct DoneCallback {
  StopLink link;
  DoneCallback(std::shared_ptr<StopState> state, std::function<void()> fn) : link(std::move(state), std::move(fn)) {}
};

namespace {

// One thread for every deadline of the process. Entries hold weak
// references, so a context that ends early costs only its queue slot until
// its deadline comes.
class DeadlineTimer {
 public:
  // Never destroyed, and its thread never joined: contexts may outlive the
  // static destruction order.
  static DeadlineTimer& Get() {
    static NoDestructor<DeadlineTimer> timer;
    return *timer;
  }

  void Add(Context::Clock::time_point at, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    const bool earliest = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, state);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (earliest) cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->End(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace internal

using internal::ContextState;

DoneRegistration::DoneRegistration() = default;
DoneRegistration::DoneRegistration(DoneRegistration&&) noexcept = default;
DoneRegistration& DoneRegistration::operator=(DoneRegistration&&) noexcept = default;
DoneRegistration::~DoneRegistration() = default;

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration d) const {
  const auto now = Clock::now();
  // Saturate instead of overflowing for huge durations.
  if (d > Clock::time_point::max() - now) return WithCancel();
  return WithDeadline(now + d);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<ContextState>();
  child->parent = state_;
  child->deadline = state_->deadline;
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
    // Only a deadline earlier than the parent's needs its own timer; a later
    // one is reached through the parent.
    internal::DeadlineTimer::Get().Add(deadline, child);
  }
  ContextState* raw_child = child.get();
  ContextState* raw_parent = state_.get();
  child->parent_link = std::make_unique<internal::StopLink>(
      state_->stop, [raw_child, raw_parent] { raw_child->End(raw_parent->Reason()); });
  if (child->deadline && Clock::now() >= *child->deadline) child->End(internal::kDeadline);
  return Context(std::move(child));
}

void Context::Cancel() const { state_->End(internal::kCancelled); }

bool Context::Done() const { return state_->Reason() != internal::kLive; }

Error Context::CancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error Context::DeadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Result<void> Context::Check() const {
  switch (state_->Reason()) {
    case internal::kLive:
      return Ok();
    case internal::kDeadline:
      return DeadlineError();
    default:
      return CancelledError();
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  const auto now = Clock::now();
  if (now >= *state_->deadline) return Clock::duration::zero();
  return *state_->deadline - now;
}

void Context::Wait() const { WaitUntil(Clock::time_point::max()); }

bool Context::WaitUntil(Clock::time_point until) const {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  DoneRegistration wake = OnDone([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (until == Clock::time_point::max()) {
      cv.wait(lock, [&] { return woken; });
    } else {
      cv.wait_until(lock, until, [&] { return woken; });
    }
  }
  return Done();
}

Result<void> Context::SleepFor(Clock::duration d) const {
  WaitFor(d);
  return Check();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  // Make a passed deadline visible to the stop token before registering, so
  // the callback runs at once instead of waiting for the timer thread.
  state_->Reason();
  DoneRegistration reg;
  reg.impl_ = std::make_unique<internal::DoneCallback>(state_->stop, std::move(fn));
  return reg;
}

}  // namespace gw
