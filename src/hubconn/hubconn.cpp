#include "hubconn/hubconn.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "net/ws.h"

namespace gw::hubconn {

namespace {

std::chrono::milliseconds toMillis(Timing::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The reasons of a "bye" that end the session in a state of their own.
std::optional<State> byeState(std::string_view reason) {
  for (const State s : {State::kRevoked, State::kOutdated, State::kSuspended}) {
    if (reason == Text(s)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Text(State state) {
  switch (state) {
    case State::kNone: return "";
    case State::kConnecting: return "connecting";
    case State::kOnline: return "online";
    case State::kOffline: return "offline";
    case State::kSuspended: return "suspended";
    case State::kOutdated: return "outdated";
    case State::kRevoked: return "revoked";
  }
  return "";
}

json::OrderedJson ToJson(const Status& status) {
  json::OrderedJson o = json::OrderedJson::object();
  o["state"] = Text(status.state);
  // Marshal gives one valid object, so parsing it back cannot fail.
  o["welcome"] = json::OrderedJson::parse(protocol::Marshal(status.welcome));
  json::PutNonEmpty(o, "error", status.error);
  return o;
}

// Runs on_allow on a thread of its own. Allow messages that arrive while it
// runs are folded into one more call: each call reloads the whole list, so
// repeating it once covers any number of changes, and a hub that floods
// "allow" cannot make the worker start threads without bound.
struct Conn::AllowWorker {
  Mutex mu;
  bool running GW_GUARDED_BY(mu) = false;
  bool again GW_GUARDED_BY(mu) = false;
  std::thread thread GW_GUARDED_BY(mu);

  void join() {
    std::thread old;
    {
      MutexLock lock(mu);
      old = std::move(thread);
    }
    if (old.joinable()) old.join();
  }
};

Conn::Conn() : allow_(std::make_unique<AllowWorker>()) {}

Conn::~Conn() { allow_->join(); }

Status Conn::CurrentStatus() const {
  MutexLock lock(mu_);
  return status_;
}

void Conn::publish(const Status& status) {
  {
    MutexLock lock(mu_);
    status_ = status;
  }
  if (on_status) on_status(status);
}

void Conn::Retry() {
  {
    MutexLock lock(retry_mu_);
    retry_pending_ = true;
  }
  retry_cv_.notify_all();
}

bool Conn::waitBetween(const Context& ctx, Timing::Duration d) {
  const auto until = Context::Clock::now() + d;
  // The context's end must wake the wait too; the registration is removed
  // (and waited for) before this frame goes away.
  DoneRegistration wake = ctx.OnDone([this] {
    MutexLock lock(retry_mu_);
    retry_cv_.notify_all();
  });
  MutexLock lock(retry_mu_);
  lock.WaitUntil(retry_cv_, until, [&]() GW_REQUIRES(retry_mu_) { return retry_pending_ || ctx.Done(); });
  if (ctx.Done()) return false;
  const bool retried = retry_pending_;
  retry_pending_ = false;
  return retried;
}

void Conn::Run(const Context& ctx) {
  Timing::Duration backoff = timing.first_backoff;
  for (;;) {
    if (ctx.Done()) break;
    {
      MutexLock lock(mu_);
      welcomed_ = false;
    }
    Outcome outcome = session(ctx);
    if (ctx.Done()) break;
    publish(Status{outcome.state, {}, outcome.error});
    if (outcome.state == State::kRevoked || outcome.state == State::kOutdated) break;

    Timing::Duration wait;
    if (outcome.state == State::kSuspended) {
      wait = timing.suspended_wait;
    } else {
      wait = backoff;
      backoff = std::min(backoff * 2, timing.max_backoff);
    }
    bool welcomed = false;
    {
      MutexLock lock(mu_);
      welcomed = welcomed_;
    }
    if (welcomed) {
      // A session that was online is retried quickly: the hub probably
      // restarted, and the back-off starts over.
      wait = timing.after_online;
      backoff = timing.first_backoff;
    }
    if (timing.on_wait) timing.on_wait(wait);
    if (waitBetween(ctx, wait)) backoff = timing.first_backoff;
  }
  // No on_allow call outlives Run.
  allow_->join();
}

Conn::Outcome Conn::session(const Context& ctx) {
  publish(Status{State::kConnecting, {}, {}});

  net::WsOptions options;
  options.headers = {{"Authorization", "Bearer " + token}};
  options.open_timeout = toMillis(timing.open_timeout);
  options.read_message_max = timing.read_message_max;
  options.idle_timeout = toMillis(timing.idle_timeout);
  auto dialed = net::WebSocket::Dial(ctx, url, options);
  if (!dialed.has_value()) {
    const Error& err = dialed.error();
    if (const Error* http = Find(err, ErrorKind::Http)) {
      if (http->status() == 401) return {State::kRevoked, {}};
      if (http->status() == 403) return {State::kSuspended, {}};
    }
    return {State::kOffline, err.message()};
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  {
    MutexLock lock(mu_);
    ws_ = ws;
    session_ctx_ = ctx;
    last_msg_.clear();
  }
  Outcome outcome;
  if (auto sent = sendHello(protocol::kHello, true); !sent.has_value()) {
    outcome = {State::kOffline, sent.error().message()};
  } else {
    outcome = readLoop(ctx, *ws);
  }
  // Writers see no session from here on; then the socket closes at once,
  // which also wakes a write still in flight on another thread.
  {
    MutexLock lock(mu_);
    ws_.reset();
    session_ctx_ = Context();
  }
  ws->Close();
  return outcome;
}

Conn::Outcome Conn::readLoop(const Context& ctx, net::WebSocket& ws) {
  for (;;) {
    auto msg = ws.Read(ctx);
    if (!msg.has_value()) {
      const std::string& text = msg.error().message();
      if (text.find("outdated") != std::string::npos) return {State::kOutdated, {}};
      return {State::kOffline, text};
    }
    auto env = protocol::DecodeEnvelope(msg->data);
    if (!env.has_value()) continue;  // not one JSON object: ignored

    if (env->type == protocol::kWelcome) {
      protocol::Welcome welcome;
      // Members that do not decode stay empty; the session goes online anyway.
      (void)protocol::DecodeData(env->data, welcome);
      {
        MutexLock lock(mu_);
        welcomed_ = true;
      }
      publish(Status{State::kOnline, welcome, {}});
    } else if (env->type == protocol::kJob) {
      protocol::Job job;
      if (!protocol::DecodeData(env->data, job).has_value()) continue;
      if (on_job) on_job(job.id, job.capability, job.params, job.by);
    } else if (env->type == protocol::kCancel) {
      protocol::JobRef ref;
      if (!protocol::DecodeData(env->data, ref).has_value()) continue;
      if (on_cancel) on_cancel(ref.id);
    } else if (env->type == protocol::kAllow) {
      startAllow();
    } else if (env->type == protocol::kBye) {
      protocol::Bye bye;
      (void)protocol::DecodeData(env->data, bye);
      if (const auto ended = byeState(bye.reason)) return {*ended, {}};
      return {State::kOffline, bye.reason};
    }
    // Any other type: ignored.
  }
}

void Conn::startAllow() {
  if (!on_allow) return;
  std::thread old;
  {
    MutexLock lock(allow_->mu);
    if (allow_->running) {
      allow_->again = true;
      return;
    }
    allow_->running = true;
    old = std::move(allow_->thread);
    allow_->thread = std::thread([this] {
      for (;;) {
        on_allow();
        MutexLock lock(allow_->mu);
        if (allow_->again) {
          allow_->again = false;
          continue;
        }
        allow_->running = false;
        return;
      }
    });
  }
  // The previous worker has already left its loop; joining it is immediate.
  if (old.joinable()) old.join();
}

Result<void> Conn::sendHello(std::string_view type, bool force) {
  // The announcement is built outside the lock: the agent's callback takes
  // the agent's lock, which is never taken while holding this one.
  protocol::Hello h = hello ? hello() : protocol::Hello{};
  h.protocol = protocol::kProtocolVersion;
  std::string data = protocol::Marshal(h);
  std::shared_ptr<net::WebSocket> ws;
  Context ctx;
  {
    MutexLock lock(mu_);
    if (!ws_) return Error(std::string(kOfflineError));
    if (!force && data == last_msg_) return Ok();
    last_msg_ = data;
    ws = ws_;
    ctx = session_ctx_;
  }
  return ws->Write(ctx.WithTimeout(timing.write_timeout),
                   protocol::EncodeEnvelope(protocol::Envelope{std::string(type), std::move(data)}));
}

void Conn::Update() { (void)sendHello(protocol::kStatus, false); }

Result<void> Conn::write(const std::string& text) {
  std::shared_ptr<net::WebSocket> ws;
  Context ctx;
  {
    MutexLock lock(mu_);
    if (!ws_) return Error(std::string(kOfflineError));
    ws = ws_;
    ctx = session_ctx_;
  }
  return ws->Write(ctx.WithTimeout(timing.write_timeout), text);
}

}  // namespace gw::hubconn
