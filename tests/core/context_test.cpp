/*
 * Checks how contexts end, by cancellation or deadline, and how that reaches derived contexts,
 * sleepers and OnDone callbacks. Ending passes down to derived contexts and not up to the parent.
 * The registration returned by OnDone owns the callback: destroying it removes the callback and
 * waits if it is running on another thread.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/matchers.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using testing::IsOk;

TEST(Context, CancellingEndsDescendantsButNotAncestors) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();
  child.Cancel();
  EXPECT_THAT(child.Check(), ErrorIs(ErrorKind::Cancelled));
  EXPECT_THAT(grandchild.Check(), ErrorIs(ErrorKind::Cancelled));
  EXPECT_THAT(root.Check(), IsOk());
  EXPECT_THAT(sibling.Check(), IsOk());
  // Deriving from an ended context gives an ended context.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndFiresCallbacks) {
  Context root;
  Context timed = root.WithTimeout(30ms);
  Context below = timed.WithCancel();
  std::atomic<bool> fired{false};
  auto reg = below.OnDone([&] { fired = true; });
  below.Wait();
  EXPECT_THAT(timed.Check(), ErrorIs(ErrorKind::DeadlineExceeded));
  // A derived context reports the reason its ancestor ended, so this is a deadline and not a
  // cancellation.
  EXPECT_THAT(below.Check(), ErrorIs(ErrorKind::DeadlineExceeded));
  // Read straight after Wait(), so the callback must have finished by the time Wait returns.
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(root.Done());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  Context parent = Context().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Asking for an hour under a parent with one second left gives the parent's deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Context().Deadline().has_value());
  EXPECT_LE(*child.Remaining(), 1s);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = Context::Clock::now();
  EXPECT_THAT(ctx.SleepFor(1h), ErrorIs(ErrorKind::Cancelled));
  // The bound is loose so that a slow machine does not fail the test, yet far below the hour asked
  // for.
  EXPECT_LT(Context::Clock::now() - start, 10s);
  EXPECT_THAT(Context().SleepFor(1ms), IsOk());
}

TEST(Context, CallbackRunsAtOnceOnAnEndedContextAndNotAfterRemoval) {
  Context ctx;
  int calls = 0;
  { auto reg = ctx.OnDone([&] { ++calls; }); }
  ctx.Cancel();
  // The registration was destroyed at the end of its block, before the cancellation, so its
  // callback must not run.
  EXPECT_EQ(calls, 0);
  // On an ended context the callback runs inside OnDone itself, before it returns.
  auto reg = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  Context expired = Context().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_THAT(expired.Check(), ErrorIs(ErrorKind::DeadlineExceeded));
}

TEST(Context, RemovalWaitsForACallbackRunningElsewhere) {
  // Many rounds: a lost wake-up in the wait for the running callback shows
  // as a hang here, not as a wrong value.
  for (int round = 0; round < 200; ++round) {
    Context ctx;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    auto reg = std::make_unique<DoneRegistration>(ctx.OnDone([&] {
      entered = true;
      // Every seventh round holds the callback for 500 microseconds so that reset() arrives while
      // it runs; the other rounds let the two finish close together.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 == 0 ? 500 : 0));
      finished = true;
    }));
    std::thread canceller([&] { ctx.Cancel(); });
    while (!entered.load()) std::this_thread::yield();
    // Must block until the callback is done: it writes to locals of this round, which would
    // otherwise be gone.
    reg.reset();
    EXPECT_TRUE(finished.load());
    canceller.join();
  }
  // A callback may drop its own registration while it runs.
  Context ctx;
  std::unique_ptr<DoneRegistration> self;
  bool ran = false;
  self = std::make_unique<DoneRegistration>(ctx.OnDone([&] {
    ran = true;
    // Waiting here for the running callback would mean waiting for itself, so removal from the
    // callback's own thread must not block.
    self.reset();
  }));
  ctx.Cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(self, nullptr);
}

}  // namespace
}  // namespace gw
