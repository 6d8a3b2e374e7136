/*
 * Runs the hub connection against an in-process fake hub and checks what it publishes, sends and
 * retries. The hub side is scripted first, then a harness runs the connection on its own thread,
 * and its callbacks feed a recorder. The test thread blocks on the recorder or on the hub's
 * message log until the expected event shows up, so few checks depend on sleeping. Timings are cut
 * to milliseconds, which lets whole retry schedules play out inside one test. Reading the recorder
 * directly needs its mutex, because callbacks may still be arriving.
 */
#include "hubconn/hubconn.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_site.h"
#include "support/loopback_server.h"
#include "support/matchers.h"
#include "support/wait.h"

namespace gw::hubconn {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::FakeSite;
using ::gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound of every wait; tests finish far sooner
const protocol::Welcome kWelcome{12, "ana", "0.16.0", "0.14.0"};

// The production schedule divided by 1000: 2 s → 2 ms, 10 min → 600 ms.
Timing fastTiming() {
  // With these values the waits after repeated failures run 2, 4, 8, 16, 32 and then 60 ms,
  // because the next doubling, 64, is over max_backoff. Tests compare recorded waits with these
  // exact numbers, so a change here has to be carried into them.
  Timing t;
  t.first_backoff = 2ms;
  t.max_backoff = 60ms;
  t.suspended_wait = 600ms;
  t.after_online = 2ms;
  return t;
}

// Records what a Conn tells the agent and lets a test wait for it.
class Recorder {
 public:
  // Callbacks arrive on threads other than the test's, so each one appends under mu_ and then
  // wakes the waiters, which evaluate their condition again.
  void status(const Status& s) {
    std::lock_guard lock(mu_);
    statuses_.push_back(s);
    cv_.notify_all();
  }
  void job(std::int64_t id, const std::string& capability, const std::string& params, const std::string& by) {
    std::lock_guard lock(mu_);
    jobs_.push_back({id, capability, params, by});
    cv_.notify_all();
  }
  void cancel(std::int64_t id) {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
    cv_.notify_all();
  }
  // The calling thread's id is kept so that a test can prove the callback did not run on the
  // connection's own thread.
  void allow() {
    std::lock_guard lock(mu_);
    ++allows_;
    allow_threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Receives each pause as the connection announces it through on_wait. The cast to milliseconds
  // drops any fraction, and a recorded 1h still compares equal to the literal 1h.
  void wait(Timing::Duration d) {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    cv_.notify_all();
  }

  // Waits until `pred` holds over the recorder's fields.
  template <class Pred>
  bool waitFor(Pred pred) {
    // The predicate runs with mu_ held, so it may read the fields directly but must not call a
    // method that locks, such as states(), which would deadlock. The result is false if the
    // condition still fails after kWait.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(*this); });
  }
  // The `nth` status (1-based) whose state is `state`.
  std::optional<Status> waitState(State state, int nth = 1) {
    // Stays empty if the wait times out, so callers test it before use. Each wake counts again
    // from the start of the history, so statuses published before the call count too. After
    // connecting, online, offline, connecting, online, asking for the 2nd kOnline gives the fifth
    // entry.
    std::optional<Status> found;
    waitFor([&](const Recorder& r) {
      int seen = 0;
      for (const auto& s : r.statuses_) {
        if (s.state == state && ++seen == nth) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  //! The states published so far, as their words.
  std::vector<std::string> states() {
    // Takes the lock itself, so a test that already holds mu_ has to read statuses_ instead.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.emplace_back(Text(s.state));
    return out;
  }

  // The fields are public for the tests' assertions. While the connection is running, they may
  // only be read with mu_ held or from inside a waitFor predicate.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
  std::vector<protocol::Job> jobs_;
  std::vector<std::int64_t> cancels_;
  int allows_ = 0;
  std::vector<std::thread::id> allow_threads_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Leaves `protocol` alone; tests that compare the announcement as sent set it to 1 on their own
// copy.
protocol::Hello helloNamed(const std::string& name) {
  protocol::Hello h;
  h.version = "0.15.1";
  h.os = "windows";
  h.name = name;
  h.ready = true;
  h.reason = "ready";
  return h;
}

// A Conn wired to a recorder, running on its own thread until stopped.
class Harness {
 public:
  // Everything is wired before Start, so the running thread never sees a half-filled Conn. The
  // callbacks capture `this`, so a harness must stay at one address. The on_wait of the timing
  // passed in is overwritten by the recorder's.
  Harness(std::string url, std::string token, Timing timing = fastTiming()) {
    conn.url = std::move(url);
    conn.token = std::move(token);
    conn.timing = std::move(timing);
    conn.timing.on_wait = [this](Timing::Duration d) { rec.wait(d); };
    // The connection asks for the announcement from its own thread while SetHello may be replacing
    // it, so a copy is handed out under hello_mu.
    conn.hello = [this] {
      std::lock_guard lock(hello_mu);
      return hello_value;
    };
    conn.on_status = [this](const Status& s) { rec.status(s); };
    conn.on_job = [this](std::int64_t id, const std::string& c, const std::string& p, const std::string& b) {
      rec.job(id, c, p, b);
    };
    conn.on_cancel = [this](std::int64_t id) { rec.cancel(id); };
    conn.on_allow = [this] { rec.allow(); };
  }
  // Joining here, before the members are destroyed, keeps callbacks from reaching a dead recorder
  // and spares the std::thread from being destroyed while joinable, which would terminate the
  // program.
  ~Harness() { Stop(); }

  void Start() {
    // `returned` is set only after Run has come back, which lets a test tell a connection that
    // gave up by itself from one that is still retrying.
    thread = std::thread([this] {
      conn.Run(ctx);
      returned.store(true);
    });
  }
  // May be called more than once, and on a harness that was never started: the joinable check
  // skips the join. Tests call it early to freeze the record, and the destructor then calls it
  // again. Do not call it with rec.mu_ held, since a callback waiting for that mutex would keep
  // the join from finishing.
  void Stop() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  // Changes only what the next hello() call returns. Nothing is sent until Update is called or a
  // new session opens.
  void SetHello(protocol::Hello h) {
    std::lock_guard lock(hello_mu);
    hello_value = std::move(h);
  }
  // Waits for Run to return by itself.
  bool WaitReturned() { return gw::testing::WaitUntil([&] { return returned.load(); }, kWait); }

  Conn conn;
  Recorder rec;
  Context ctx;
  std::mutex hello_mu;
  protocol::Hello hello_value = helloNamed("pc-salon");
  std::thread thread;
  std::atomic<bool> returned{false};
};

// A hub that knows the token and welcomes every session, and a connection
// to it, not yet started.
class Session : public ::testing::Test {
 protected:
  // The hub is set up before any connection starts, so the first upgrade already finds the token
  // and the welcome in place.
  Session() {
    site.SetToken("tok");
    site.SetAutoWelcome(kWelcome);
  }
  //! Starts the connection and waits until it is online.
  ::testing::AssertionResult GoOnline() {
    // Returns an AssertionResult, so a failed wait prints the states that were reached instead of
    // a bare false.
    h.Start();
    if (h.rec.waitState(State::kOnline).has_value()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never online; states: " << ::testing::PrintToString(h.rec.states());
  }

  // The order matters: the harness takes its address from `site` while being built, and is
  // destroyed first, so the connection stops while the hub still exists.
  FakeSite site;
  Harness h{site.HubUrl(), "tok"};
};

// What the connection sends, over an online session.
class Send : public Session {};

std::vector<std::string> types(const std::vector<::gw::testing::HubMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.envelope.type);
  return out;
}

TEST(Status, Json) {
  // The welcome object is written even when it holds nothing, while `error` appears only when it
  // is not empty.
  EXPECT_EQ(json::Dump(ToJson(Status{State::kOnline, kWelcome, ""})),
            R"({"state":"online","welcome":{"worker_id":12,"owner":"ana","latest_version":"0.16.0",)"
            R"("min_version":"0.14.0"}})");
  EXPECT_EQ(json::Dump(ToJson(Status{State::kOffline, {}, "websocket: close 1006"})),
            R"({"state":"offline","welcome":{"worker_id":0,"owner":"","latest_version":"","min_version":""},)"
            R"("error":"websocket: close 1006"})");
  // No session at all: the state is written empty.
  EXPECT_EQ(json::Dump(ToJson(Status{})),
            R"({"state":"","welcome":{"worker_id":0,"owner":"","latest_version":"","min_version":""}})");
}

TEST(Status, StateWords) {
  // The words front ends and the catalog ("link.state." + word) use.
  const std::pair<State, std::string_view> cases[] = {
      {State::kNone, ""},           {State::kConnecting, "connecting"}, {State::kOnline, "online"},
      {State::kOffline, "offline"}, {State::kSuspended, "suspended"},   {State::kOutdated, "outdated"},
      {State::kRevoked, "revoked"}};
  for (const auto& [state, word] : cases) EXPECT_EQ(Text(state), word);
}

TEST_F(Session, HelloFirstThenOnline) {
  h.Start();
  auto online = h.rec.waitState(State::kOnline);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->welcome, kWelcome);
  EXPECT_EQ(online->error, "");
  // The status that can be polled must agree with the one last handed to the callback.
  EXPECT_EQ(h.conn.CurrentStatus(), *online);
  EXPECT_THAT(h.rec.states(), ElementsAre("connecting", "online"));

  auto hello = site.WaitMessage("hello", kWait);
  ASSERT_TRUE(hello.has_value());
  // Being at the front of the log is what proves that nothing was sent before the announcement.
  EXPECT_EQ(site.Messages().front().envelope.type, "hello");
  protocol::Hello want = helloNamed("pc-salon");
  // helloNamed does not set this field, but the message on the wire must carry 1.
  want.protocol = 1;
  EXPECT_EQ(hello->envelope.data, protocol::Marshal(want));

  auto upgrades = site.Requests("/hub/worker");
  ASSERT_EQ(upgrades.size(), 1u);
  // Header gives a pointer, so its presence is asserted before the next line dereferences it.
  ASSERT_NE(upgrades[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*upgrades[0].Header("Authorization"), "Bearer tok");
}

TEST_F(Session, DispatchesHubMessagesAndSkipsBadOnes) {
  ASSERT_TRUE(GoOnline());

  // Bad input first: none of it ends the session.
  ASSERT_TRUE(site.SendRaw("not json at all"));
  // Valid JSON, but an array where an envelope object is expected. The lines after it go deeper:
  // an id of the wrong type, data that is not an object, and an unknown type.
  ASSERT_TRUE(site.SendRaw(R"(["job"])"));
  ASSERT_TRUE(site.SendRaw(R"({"type":"job","data":{"id":"seven","capability":"text"}})"));
  ASSERT_TRUE(site.SendRaw(R"({"type":"cancel","data":[1]})"));
  ASSERT_TRUE(site.SendRaw(R"({"type":"mystery","data":{"id":1}})"));
  // Unlike the bad job and cancel, this message still has an effect: worker_id stays 0, owner
  // becomes "bob", and "online" is published a second time.
  ASSERT_TRUE(site.SendRaw(R"({"type":"welcome","data":{"worker_id":"x","owner":"bob"}})"));

  // The two spaces inside the params are deliberate. The job must hand over the raw JSON text
  // unchanged, which parsing and writing it again would not do.
  ASSERT_TRUE(site.SendJob({7, "textures", R"({"prompt":"brique",  "size":512})", "zoe"}));
  ASSERT_TRUE(site.SendCancel(7));
  ASSERT_TRUE(site.SendAllow());
  ASSERT_TRUE(site.SendRaw(R"({"Type":"JOB","Data":{"ID":8,"capability":"audio","params":null}})"));

  // All three counts are awaited together, because on_allow runs on another thread and can land
  // after messages that the hub sent later.
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.jobs_.size() == 1 && r.cancels_.size() == 1 && r.allows_ == 1; }));
  std::lock_guard lock(h.rec.mu_);
  ASSERT_EQ(h.rec.jobs_.size(), 1u);
  EXPECT_EQ(h.rec.jobs_[0], (protocol::Job{7, "textures", R"({"prompt":"brique",  "size":512})", "zoe"}));
  EXPECT_THAT(h.rec.cancels_, ElementsAre(7));
  // on_allow runs on a thread of its own.
  EXPECT_NE(h.rec.allow_threads_[0], h.thread.get_id());
  // The welcome with a bad member still published "online", with what decoded.
  ASSERT_EQ(h.rec.statuses_.size(), 3u);
  EXPECT_EQ(h.rec.statuses_[2].state, State::kOnline);
  EXPECT_EQ(h.rec.statuses_[2].welcome, (protocol::Welcome{0, "bob", "", ""}));
}

TEST_F(Session, TypeMatchedExactlyKeysWithoutCase) {
  // Message types are values, not keys: "JOB" is an unknown type and ignored,
  // while the keys of the envelope and the records match in any case.
  ASSERT_TRUE(GoOnline());
  ASSERT_TRUE(site.SendRaw(R"({"Type":"JOB","Data":{"ID":8,"capability":"audio"}})"));
  // Messages are handled in order, so once job 9 is recorded, job 8 has already been passed over.
  // A single entry therefore shows that the "JOB" type was ignored. The missing `by` gives an
  // empty string, and the params keep their inner space.
  ASSERT_TRUE(site.SendRaw(R"({"TYPE":"job","DATA":{"ID":9,"CAPABILITY":"audio","PARAMS":[1, 2]}})"));
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return !r.jobs_.empty(); }));
  std::lock_guard lock(h.rec.mu_);
  ASSERT_EQ(h.rec.jobs_.size(), 1u);
  EXPECT_EQ(h.rec.jobs_[0], (protocol::Job{9, "audio", "[1, 2]", ""}));
}

TEST_F(Send, OfflineOnlineAndUpdate) {
  // GoOnline has not been called yet, so there is no session, and Send must report that rather
  // than queue the message.
  EXPECT_THAT(h.conn.Send(protocol::kProgress, protocol::Progress{1, 10, ""}), ErrorHasMessage("hors ligne"));
  h.conn.Update();  // no session: nothing to do

  ASSERT_TRUE(GoOnline());
  ASSERT_THAT(h.conn.Send(protocol::kProgress, protocol::Progress{1, 10, "download"}), IsOk());
  ASSERT_THAT(h.conn.Send(protocol::kDone, protocol::Done{1, ""}), IsOk());
  // Unchanged announcement: no "status".
  h.conn.Update();
  h.conn.Update();
  // Of the two Update calls that follow, only the first may send a "status", because the second
  // finds the announcement equal to the one just sent.
  h.SetHello(helloNamed("pc-bureau"));
  h.conn.Update();
  h.conn.Update();
  // Acts as an end marker. Messages arrive in the order they were sent, so when "failed" reaches
  // the hub, any extra "status" would already be in the log.
  ASSERT_THAT(h.conn.Send(protocol::kFailed, protocol::Failed{2, "non", true}), IsOk());

  ASSERT_TRUE(site.WaitMessage("failed", kWait));
  EXPECT_THAT(types(site.Messages()), ElementsAre("hello", "progress", "done", "status", "failed"));
  auto status = site.WaitMessage("status", kWait);
  protocol::Hello want = helloNamed("pc-bureau");
  want.protocol = 1;
  // A "status" carries the whole announcement, in the same form as "hello", not just the changed
  // field.
  EXPECT_EQ(status->envelope.data, protocol::Marshal(want));
  // Compares the literal text, so key order and number format are pinned as well as the values.
  EXPECT_EQ(site.Messages()[1].text, R"({"type":"progress","data":{"id":1,"pct":10,"step":"download"}})");
}

TEST_F(Send, ConcurrentWritersKeepMessagesWhole) {
  ASSERT_TRUE(GoOnline());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes one letter only and puts its number in the id, so the reader can tell
        // which letter to expect. Lengths run from 1000 to 1024, which varies where messages begin
        // and end in the stream.
        EXPECT_THAT(h.conn.Send(protocol::kPartial, protocol::Partial{t, std::string(1000 + i, 'a' + t)}), IsOk());
        h.conn.Update();
      }
    });
  }
  for (auto& w : writers) w.join();
  // Waits for the 100th "partial", 4 threads times 25 messages, before the log is read.
  ASSERT_TRUE(site.WaitMessage("partial", kWait, kThreads * kEach));
  int partials = 0;
  for (const auto& m : site.Messages()) {
    if (m.envelope.type != "partial") continue;
    ++partials;
    protocol::Partial p;
    ASSERT_THAT(protocol::DecodeData(m.envelope.data, p), IsOk());
    // A message with id 2 must be nothing but 'c'. Any other letter would mean that two writers'
    // bytes were mixed.
    EXPECT_EQ(p.text, std::string(p.text.size(), static_cast<char>('a' + p.id)));
  }
  EXPECT_EQ(partials, kThreads * kEach);
  // The announcement never changed: no "status" at all.
  EXPECT_EQ(site.WaitMessage("status", 0ms), std::nullopt);
}

TEST_F(Session, NewSessionAlwaysSendsHello) {
  ASSERT_TRUE(GoOnline());
  site.DropSession();
  // Back online after 2 (scaled) seconds, with a fresh "hello" although the
  // announcement did not change.
  ASSERT_TRUE(h.rec.waitState(State::kOnline, 2));
  ASSERT_TRUE(site.WaitMessage("hello", kWait, 2));
  auto messages = site.Messages();
  EXPECT_THAT(types(messages), ElementsAre("hello", "hello"));
  // The hub numbers its sessions from 1, so these two values show that each "hello" came over a
  // separate connection.
  EXPECT_EQ(messages[0].session, 1);
  EXPECT_EQ(messages[1].session, 2);
  std::lock_guard lock(h.rec.mu_);
  ASSERT_FALSE(h.rec.waits_.empty());
  // after_online and first_backoff are both 2 ms in fastTiming, so this checks the length of the
  // pause, not which of the two supplied it.
  EXPECT_EQ(h.rec.waits_[0], 2ms);
}

TEST(Run, BackoffScheduleWhenUnreachable) {
  std::string url;
  {
    // The site lives only long enough to give a well-formed address. Once the block ends, nothing
    // answers there, and every attempt fails.
    FakeSite gone;
    url = gone.HubUrl();
  }
  Harness h(url, "tok");
  h.Start();
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.waits_.size() >= 8; }));
  // Stopping first freezes the record. More than eight waits may have been recorded by then, so
  // only the first eight are compared.
  h.Stop();
  std::lock_guard lock(h.rec.mu_);
  EXPECT_THAT(std::vector(h.rec.waits_.begin(), h.rec.waits_.begin() + 8),
              ElementsAre(2ms, 4ms, 8ms, 16ms, 32ms, 60ms, 60ms, 60ms));
  // Each attempt publishes "connecting", then "offline" with the error.
  ASSERT_GE(h.rec.statuses_.size(), 2u);
  EXPECT_EQ(h.rec.statuses_[0].state, State::kConnecting);
  EXPECT_EQ(h.rec.statuses_[1].state, State::kOffline);
  EXPECT_NE(h.rec.statuses_[1].error, "");
}

// Each row ends one connection in a different way and checks the published state, the error text
// and what comes next. Revoked and outdated make Run return. The other rows retry: a 403 at the
// upgrade waits the full suspended_wait of 600 ms, whereas a "suspended" bye after a welcome waits
// only 2 ms.
TEST(Run, EndStatesTable) {
  const struct {
    const char* name;
    int refuse;                // upgrade refused with this status (0: accepted)
    const char* bye;           // or a "bye" with this reason after the welcome
    const char* close_reason;  // or a close frame with this reason
    State want_state;
    const char* want_error;    // null: no error at all
    bool run_returns;
    // The first pause after the ending. Rows whose run_returns is true expect no pause at all, so
    // their 0ms is never compared.
    std::chrono::milliseconds want_wait;
  } cases[] = {
      {"401 at upgrade", 401, nullptr, nullptr, State::kRevoked, nullptr, true, 0ms},
      {"403 at upgrade", 403, nullptr, nullptr, State::kSuspended, nullptr, false, 600ms},
      {"500 at upgrade", 500, nullptr, nullptr, State::kOffline, "500", false, 2ms},
      {"bye revoked", 0, "revoked", nullptr, State::kRevoked, nullptr, true, 0ms},
      {"bye outdated", 0, "outdated", nullptr, State::kOutdated, nullptr, true, 0ms},
      {"bye suspended after a welcome", 0, "suspended", nullptr, State::kSuspended, nullptr, false, 2ms},
      {"bye maintenance", 0, "maintenance", nullptr, State::kOffline, "maintenance", false, 2ms},
      {"close with outdated", 0, nullptr, "client outdated", State::kOutdated, nullptr, true, 0ms},
      {"close with another reason", 0, nullptr, "restart", State::kOffline, "restart", false, 2ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site and harness for each row keep the request count and the recorded waits from
    // carrying over.
    FakeSite site;
    site.SetToken("tok");
    site.SetAutoWelcome(kWelcome);
    site.RefuseHub(c.refuse);
    Harness h(site.HubUrl(), "tok");
    h.Start();
    if (c.refuse == 0) {
      // The bye or close is sent only after "online" has been seen, so these rows always test the
      // end of a welcomed session.
      ASSERT_TRUE(h.rec.waitState(State::kOnline));
      if (c.bye != nullptr) {
        ASSERT_TRUE(site.SendBye(c.bye));
      }
      if (c.close_reason != nullptr) {
        // Both close rows use the same code, so it is the reason text that separates kOutdated
        // from kOffline.
        site.CloseSession(4000, c.close_reason);
      }
    }
    auto ended = h.rec.waitState(c.want_state);
    ASSERT_TRUE(ended.has_value());
    if (c.want_error == nullptr) {
      EXPECT_EQ(ended->error, "");
    } else {
      EXPECT_THAT(ended->error, HasSubstr(c.want_error));
    }
    // The details of the earlier welcome must not linger in the status that reports the end.
    EXPECT_EQ(ended->welcome, protocol::Welcome{});
    if (c.run_returns) {
      // No further attempt, no wait.
      ASSERT_TRUE(h.WaitReturned());
      // Run has returned by now, so a count of one is final: no second attempt can follow.
      EXPECT_EQ(site.Requests("/hub/worker").size(), 1u);
      std::lock_guard lock(h.rec.mu_);
      EXPECT_TRUE(h.rec.waits_.empty());
    } else {
      // The pause can be recorded after the status that precedes it, so it is awaited rather than
      // read at once.
      ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return !r.waits_.empty(); }));
      std::lock_guard lock(h.rec.mu_);
      EXPECT_EQ(h.rec.waits_[0], c.want_wait);
    }
  }
}

TEST_F(Session, OnlineDropThenFailuresRestartTheBackoff) {
  ASSERT_TRUE(GoOnline());
  // Must come before the drop. The other way round, the reconnection 2 ms later could still be
  // accepted.
  site.RefuseHub(500);
  site.DropSession();
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.waits_.size() >= 4; }));
  h.Stop();
  std::lock_guard lock(h.rec.mu_);
  // Online then dropped: 2; the next failure waits 2 again, then it grows.
  EXPECT_THAT(std::vector(h.rec.waits_.begin(), h.rec.waits_.begin() + 4), ElementsAre(2ms, 2ms, 4ms, 8ms));
}

TEST(Run, RetryEndsTheWaitAndResetsTheBackoff) {
  FakeSite site;
  site.SetToken("tok");
  site.RefuseHub(500);
  Timing slow = fastTiming();
  // One hour is far beyond kWait, so a Retry that did not cut the pause short would fail the test
  // by timing out.
  slow.first_backoff = 1h;  // the wait only ends through Retry
  slow.max_backoff = 4h;
  Harness h(site.HubUrl(), "tok", slow);
  h.Start();
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.waits_.size() == 1; }));
  // Called only once the pause has been recorded, so there is a wait for it to end.
  h.conn.Retry();
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.waits_.size() == 2; }));
  h.conn.Retry();
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.waits_.size() == 3; }));
  // The third pause is ended by cancelling the context, which must also interrupt an hour-long
  // wait, or the join would hang.
  h.Stop();
  ASSERT_TRUE(h.WaitReturned());
  std::lock_guard lock(h.rec.mu_);
  // Without the reset, the second and third waits would be 2h and 4h. The 4h ceiling leaves room
  // for that growth to show.
  EXPECT_THAT(h.rec.waits_, ElementsAre(1h, 1h, 1h));
}

TEST_F(Session, ContextEndPublishesNothingMore) {
  ASSERT_TRUE(GoOnline());
  h.Stop();
  EXPECT_TRUE(h.returned.load());
  // Stopping on purpose is not reported as "offline", so the list still ends with "online".
  EXPECT_THAT(h.rec.states(), ElementsAre("connecting", "online"));
  // The hub must see the session close as well, rather than be left with an open connection.
  EXPECT_TRUE(site.WaitSessionEnded(kWait));
  EXPECT_THAT(h.conn.Send(protocol::kDone, protocol::Done{1, "x"}), ErrorHasMessage("hors ligne"));
}

TEST_F(Session, MessageOverTheLimitEndsTheSession) {
  ASSERT_TRUE(GoOnline());
  // One byte over 32 MiB.
  std::string big = R"({"type":"x","data":")";
  // The filler makes up the difference: the opening text is 20 bytes and the closing quote and
  // brace are 2, so 33,554,433 - 20 - 2 = 33,554,411 letters are added.
  big += std::string((32u << 20) + 1 - big.size() - 2, 'a');
  big += "\"}";
  ASSERT_EQ(big.size(), (32u << 20) + 1);
  site.SendRaw(std::move(big));
  // Going over the limit is treated as a lost session with an error, not as an end state, which is
  // why a reconnection can follow.
  auto offline = h.rec.waitState(State::kOffline);
  ASSERT_TRUE(offline.has_value());
  EXPECT_NE(offline->error, "");
  // And the worker comes back.
  ASSERT_TRUE(h.rec.waitState(State::kOnline, 2));
}

TEST(BadHub, SilentTcpBoundedByTheOpeningLimit) {
  FakeSite site;
  site.SetToken("tok");
  site.server().SetSilent(true);
  Timing t = fastTiming();
  // Without this short limit, the silent hub could hold the opening for longer than the test is
  // willing to wait.
  t.open_timeout = 200ms;
  Harness h(site.HubUrl(), "tok", t);
  h.Start();
  ASSERT_TRUE(h.rec.waitState(State::kConnecting));
  // While the opening hangs there is no session to write to.
  EXPECT_THAT(h.conn.Send(protocol::kProgress, protocol::Progress{1, 5, ""}), ErrorHasMessage("hors ligne"));
  auto offline = h.rec.waitState(State::kOffline);
  ASSERT_TRUE(offline.has_value());
  EXPECT_NE(offline->error, "");
}

TEST(BadHub, VanishedHubNoticedByTheIdleTimeout) {
  ::gw::testing::LoopbackServer server;
  server.HandleVanishingWebSocket("/hub/worker");
  Timing t = fastTiming();
  // The hub goes quiet without closing, so only the lack of traffic for 300 ms can reveal that it
  // has gone.
  t.idle_timeout = 300ms;
  Harness h(server.WsUrl("/hub/worker"), "tok", t);
  h.Start();
  auto offline = h.rec.waitState(State::kOffline);
  ASSERT_TRUE(offline.has_value());
  EXPECT_NE(offline->error, "");
  // Retries go on while the list is read, so further states may follow. Only the presence of these
  // two is required.
  EXPECT_THAT(h.rec.states(), ::testing::IsSupersetOf({"connecting", "offline"}));
}

TEST(Tls, OnlineOverWss) {
  ::gw::testing::TrustTestAuthority trust;
  // `trust` is declared above so that it outlives both the site and the harness, covering every
  // handshake of the test.
  FakeSite site(::gw::testing::FakeSiteOptions{.tls = true});
  ASSERT_THAT(site.HubUrl(), ::testing::StartsWith("wss://"));
  site.SetToken("tok");
  site.SetAutoWelcome(kWelcome);
  Harness h(site.HubUrl(), "tok");
  h.Start();
  auto online = h.rec.waitState(State::kOnline);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->welcome, kWelcome);
  ASSERT_TRUE(site.SendJob({3, "text", "{}", ""}));
  ASSERT_TRUE(h.rec.waitFor([](const Recorder& r) { return r.jobs_.size() == 1; }));
}

}  // namespace
}  // namespace gw::hubconn
