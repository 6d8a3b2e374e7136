#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace gw {
namespace internal {

enum Reason : int { kLive = 0, kCancelled = 1, kDeadline = 2 };

using StopCallback = std::stop_callback<std::function<void()>>;

struct ContextState {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<Context::Clock::time_point> deadline;
  // The parent stays alive as long as a child does; the link forwards the
  // parent's end to this context and is unhooked when this state dies.
  std::shared_ptr<ContextState> parent;
  std::unique_ptr<StopCallback> parent_link;

  void End(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }

  // The reason, ending the context first when its deadline has passed but the
  // timer thread has not reached it yet.
  int Reason() {
    if (source.stop_requested()) {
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
  StopCallback callback;
  DoneCallback(std::stop_token token, std::function<void()> fn) : callback(std::move(token), std::move(fn)) {}
};

namespace {

// One thread for every deadline of the process. Entries hold weak
// references, so a context that ends early costs only its queue slot until
// its deadline comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction order.
    static DeadlineTimer* timer = new DeadlineTimer();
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
  child->parent_link = std::make_unique<internal::StopCallback>(
      state_->source.get_token(), [raw_child, raw_parent] { raw_child->End(raw_parent->Reason()); });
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
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto token = state_->source.get_token();
  if (until == Clock::time_point::max()) {
    cv.wait(lock, token, [] { return false; });
  } else {
    cv.wait_until(lock, token, until, [] { return false; });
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
  reg.impl_ = std::make_unique<internal::DoneCallback>(state_->source.get_token(), std::move(fn));
  return reg;
}

}  // namespace gw
