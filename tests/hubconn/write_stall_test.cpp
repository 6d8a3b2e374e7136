// A hub that stops reading while the client writes: the write limit ends
// the session, and the session comes back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hubconn/hubconn.h"
#include "support/loopback_server.h"
#include "support/matchers.h"

namespace gw::hubconn {
namespace {

using gw::testing::ErrorIs;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // upper bound of every wait

class States {
 public:
  void add(const Status& s) {
    std::lock_guard lock(mu_);
    states_.push_back(s.state);
    cv_.notify_all();
  }
  //! Waits for `state` to be published after the first `after` statuses.
  bool waitFor(State state, std::size_t after) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (std::size_t i = after; i < states_.size(); ++i) {
        if (states_[i] == state) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> states_;
};

TEST(WriteStall, WriteLimitEndsTheSessionWhichComesBack) {
  ::gw::testing::LoopbackServer server;
  // The first session's hub takes the connection and then never reads.
  server.HandleVanishingWebSocket("/hub/worker");

  Conn conn;
  States states;
  conn.url = server.WsUrl("/hub/worker");
  conn.token = "tok";
  conn.timing.first_backoff = 2ms;
  conn.timing.max_backoff = 20ms;
  conn.timing.after_online = 2ms;
  // The production limit is 10 seconds; the rule is the same at 300 ms.
  conn.timing.write_timeout = 300ms;
  conn.timing.idle_timeout = kWait;  // silence alone must not end the session first
  conn.on_status = [&](const Status& s) { states.add(s); };
  Context ctx = Context().WithCancel();
  std::thread runner([&] { conn.Run(ctx); });

  // Messages of a streaming text job, far larger than the socket buffers
  // between the two ends hold.
  const protocol::Partial piece{7, std::string(1 << 20, 'x')};
  const auto until = std::chrono::steady_clock::now() + kWait;
  int written = 0;
  Result<void> sent = Ok();
  while (std::chrono::steady_clock::now() < until) {
    sent = conn.Send(protocol::kPartial, piece);
    if (sent.has_value()) {
      if (written++ == 0) {
        // The session is open: the hub that answers the next one is sound.
        server.HandleWebSocket("/hub/worker", [](::gw::testing::WsPeer& peer) {
          peer.Send(protocol::Encode(protocol::kWelcome, protocol::Welcome{12, "ana", "0.16.0", "0.14.0"}).value());
          peer.WaitClosed(kWait);
        });
      }
      continue;
    }
    if (written == 0 && sent.error().message() == "hors ligne") {
      std::this_thread::yield();  // not connected yet
      continue;
    }
    break;
  }
  ASSERT_GT(written, 0);
  EXPECT_THAT(sent, ErrorIs(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(states.waitFor(State::kOffline, 0)) << "the stalled session did not end";
  EXPECT_TRUE(states.waitFor(State::kOnline, 0)) << "the session did not come back";
  EXPECT_GE(server.ConnectionsAccepted(), 2u);
  ctx.Cancel();
  runner.join();
}

}  // namespace
}  // namespace gw::hubconn
