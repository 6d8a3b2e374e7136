// The authenticated WebSocket session between the worker and the site's hub.
//
// A Conn keeps one session open, reconnecting with back-off, and reports the
// session's state to the agent through `on_status`. It sends the worker's
// announcement ("hello") first on every session and again ("status")
// whenever its encoding changes, hands jobs, cancellations and list changes
// to the agent's callbacks, and offers Send for job reports.
//
// Threads: Run performs the attempts and reads the messages; `on_status`,
// `on_job` and `on_cancel` run on its thread, `on_allow` on a thread of its
// own. Send, Update and Retry may be called from any thread. The connection's
// lock guards the socket, the last announcement sent, the status and the
// welcome flag; it is never held while a callback runs or a message is
// written, and callers must not hold a lock that a callback takes while
// calling Send or Update (the `hello` callback runs on the caller's thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "protocol/protocol.h"

namespace gw::net {
class WebSocket;
}

namespace gw::hubconn {

//! Session states. kNone is no session at all: before the first attempt,
//! or while the client is not linked.
enum class State : std::uint8_t { kNone, kConnecting, kOnline, kOffline, kSuspended, kOutdated, kRevoked };
using enum State;  // hubconn::kOnline is State::kOnline

//! The state's word, as the front ends and the catalog ("link.state." + word)
//! name it: "connecting", "online", …; empty for kNone.
std::string_view Text(State state);

//! The error of Send with no open session.
inline constexpr std::string_view kOfflineError = "hors ligne";

//! The published state of the session.
struct Status {
  State state = State::kNone;
  protocol::Welcome welcome;  //!< empty unless the state is "online"
  std::string error;          //!< what ended the last attempt; may be empty
  bool operator==(const Status&) const = default;
};

//! The status as front ends show it: {"state", "welcome", "error"}, the
//! error left out when empty.
json::OrderedJson ToJson(const Status& status);

//! Delays and limits of the session. The defaults are the production values;
//! tests shrink them so that a whole back-off schedule runs in milliseconds.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  Duration first_backoff = std::chrono::seconds(2);
  Duration max_backoff = std::chrono::seconds(60);
  Duration suspended_wait = std::chrono::minutes(10);
  Duration after_online = std::chrono::seconds(2);
  Duration open_timeout = std::chrono::seconds(15);
  Duration write_timeout = std::chrono::seconds(10);
  //! Silence (no message, no pong) after which the hub counts as gone.
  Duration idle_timeout = std::chrono::seconds(60);
  std::size_t read_message_max = 32u << 20;
  //! Told of every wait Run chooses between attempts, before it starts.
  std::function<void(Duration)> on_wait;
};

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Set before Run; not changed while it runs.
  std::string url;    //!< the hub's WebSocket address
  std::string token;  //!< the worker's bearer token
  //! The current announcement; `protocol` is set to 1 by the connection.
  std::function<protocol::Hello()> hello;
  std::function<void(const Status&)> on_status;
  std::function<void(std::int64_t id, const std::string& capability, const std::string& params,
                     const std::string& by)>
      on_job;
  std::function<void(std::int64_t id)> on_cancel;
  std::function<void()> on_allow;
  Timing timing;

  //! Runs attempts until `ctx` ends or the state becomes "revoked" or
  //! "outdated". Blocks; meant for a thread of its own.
  void Run(const Context& ctx);

  //! Writes one message of type `type` holding `value` on the open session,
  //! within the write limit. With no open session: "hors ligne" at once.
  //! Nothing is queued or retried.
  template <class T>
  Result<void> Send(std::string_view type, const T& value) {
    GW_ASSIGN_OR_RETURN(std::string text, protocol::Encode(type, value));
    return write(text);
  }

  //! Sends the current announcement as "status" if a session is open and its
  //! encoding differs from the last one sent on the session. A failed write
  //! is ignored.
  void Update();

  //! Ends the current wait between attempts and tries again at once, with
  //! the back-off reset. At most one request is kept pending.
  void Retry();

  //! The last published status.
  Status CurrentStatus() const;

 private:
  struct Outcome {
    State state = State::kOffline;
    std::string error;
  };

  Outcome session(const Context& ctx);
  Outcome readLoop(const Context& ctx, net::WebSocket& ws);
  void publish(const Status& status);
  Result<void> sendHello(std::string_view type, bool force);
  Result<void> write(const std::string& text);
  void startAllow();
  //! Waits `d`, a retry request or the end of `ctx`; true on a retry request.
  bool waitBetween(const Context& ctx, Timing::Duration d);

  mutable Mutex mu_;
  std::shared_ptr<net::WebSocket> ws_ GW_GUARDED_BY(mu_);
  Context session_ctx_ GW_GUARDED_BY(mu_);  // the session's context while ws_ is set
  std::string last_msg_ GW_GUARDED_BY(mu_);
  Status status_ GW_GUARDED_BY(mu_);
  bool welcomed_ GW_GUARDED_BY(mu_) = false;

  Mutex retry_mu_;
  std::condition_variable retry_cv_;
  bool retry_pending_ GW_GUARDED_BY(retry_mu_) = false;

  struct AllowWorker;
  std::unique_ptr<AllowWorker> allow_;
};

}  // namespace gw::hubconn
