/*
 * Runs a worker that lends this machine's models: a loop detects what ComfyUI and Ollama offer,
 * the lending state is recomputed from that report and the settings, and Hello announces the
 * outcome to the hub. A job enters at startJob, is decoded by its capability's runner, admitted
 * under mu_, then run by jobTask on its own thread, which records and reports the outcome. Methods
 * copy what they need under mu_ and release it before network calls or changed(), which takes it
 * again. Linking and unlinking edit the settings first, then call connect(), which cancels the
 * running jobs and replaces the connection.
 */
#include "agent/agent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "core/capability.h"
#include "core/text.h"
#include "jobs/object3d.h"
#include "jobs/retexture.h"
#include "platform/platform.h"
#include "update/update.h"

namespace gw::agent {

namespace {

// One timestamped line of the program's log (standard error).
void logLine(const std::string& text) {
  const auto now = platform::ToLocal(std::chrono::system_clock::now());
  // A text that already ends in a newline gets no second one, and an empty text still produces a
  // complete line.
  const char* end = !text.empty() && text.back() == '\n' ? "" : "\n";
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s%s", now.year, now.month, now.day, now.hour, now.minute,
               now.second, text.c_str(), end);
  std::fflush(stderr);
}


using Clock = std::chrono::steady_clock;
using capability::Id;
using namespace std::chrono_literals;

// Ollama's word, among a model's capabilities, for a model that reads images.
constexpr std::string_view kOllamaVision = "vision";

// The settings edit that unlinks the client.
Result<void> forgetAccount(config::Config& c) {
  // Only the account fields are reset. The server address, limits and lending choices stay, so the
  // client can be linked again without being set up anew.
  c.token.clear();
  c.worker_id = 0;
  c.owner.clear();
  return Ok();
}

// Time limit of a job from its acceptance.
std::chrono::seconds jobLimit(const capability::Info& kind, const config::Config& cfg) {
  // A positive limit in the capability table wins. Otherwise the owner's setting applies: a table
  // limit of 0 with text_seconds_max at 300 gives the job 300 seconds.
  return kind.limit.count() > 0 ? kind.limit : std::chrono::seconds(cfg.text_seconds_max);
}

}  // namespace

std::vector<std::string> Runs() {
  // Uses the same `runner` flag as BuiltinRunners and the admission test in startJob, so what is
  // announced, what has a runner and what is accepted stay in step.
  std::vector<std::string> runs;
  for (const capability::Info& kind : capability::kTable) {
    if (kind.runner) runs.emplace_back(kind.name);
  }
  return runs;
}

std::int64_t usedMB(const detect::GPU& gpu) {
  if (!gpu.used_known) return 0;
  // Integer division after adding 255 rounds up: 300 gives 555 / 256 = 2 blocks, so 512. A known
  // use of 0 gives 0 blocks and is raised to 256, which keeps it distinct from the 0 that means
  // unknown.
  const std::int64_t blocks = (gpu.memory_used + 255) / 256;
  return std::max<std::int64_t>(256, blocks * 256);
}

Agent::Agent(std::string version, Options options) : version_(std::move(version)), options_(std::move(options)) {
  // Hooks left empty get their production version here, so the rest of the class calls them
  // without testing for an empty function.
  if (!options_.detect) {
    options_.detect = [](const Context& ctx, const std::string& comfy, const std::string& ollama) {
      return detect::Run(ctx, comfy, ollama);
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.host_name) options_.host_name = [] { return platform::HostName(); };
  if (!options_.executable) options_.executable = [] { return update::Executable(); };
}

std::unique_ptr<Agent> Agent::New(std::string version, Options options) {
  std::unique_ptr<Agent> a(new Agent(std::move(version), std::move(options)));
  config::Loaded loaded = config::Load();
  // The fields are written without mu_ because no other thread can know the object yet.
  a->cfg_ = std::move(loaded.config);
  if (loaded.error) a->cfg_err_ = loaded.error->message();
  a->history_ = LoadHistory();
  // A zero or negative history_max keeps nothing. The test comes before the cast because a
  // negative number turned into size_t would become huge and keep everything.
  const std::size_t keep = a->cfg_.history_max > 0 ? static_cast<std::size_t>(a->cfg_.history_max) : 0;
  // The list is newest first, so cutting the tail drops the oldest entries: with 120 loaded and a
  // maximum of 100, the last 20 go.
  if (a->history_.size() > keep) a->history_.resize(keep);
  a->runners = BuiltinRunners();
  return a;
}

Agent::~Agent() {
  // Ends the loop, the connection, the jobs and a pairing wait, then waits
  // for their tasks.
  {
    std::lock_guard lock(mu_);
    ctx_.Cancel();
    if (pair_ctx_) pair_ctx_->Cancel();
    // An install does not end with the agent's context, but its task must
    // not outlive the agent.
    closing_ = true;
    install_ctx_.Cancel();
  }
  {
    std::lock_guard lock(refresh_mu_);
    // Makes the detection loop's wait condition true, so the loop wakes at once, sees its context
    // ended and returns instead of sleeping out its interval.
    refresh_pending_ = true;
  }
  refresh_cv_.notify_all();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The list is moved out so that the joins happen without tasks_mu_. A task that is still
    // finishing may call spawn, which takes that mutex, and joining with it held would deadlock.
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
}

void Agent::spawn(std::function<void()> fn) {
  // The flag is shared between the thread and its list entry. It is set once fn has returned, so
  // an entry erased as done is joined almost without waiting, which matters because tasks_mu_ is
  // held meanwhile. An exception that escapes fn ends the process, as in any std::jthread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // Joining finished tasks here keeps the list short over a long run.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// ---- life ----

void Agent::Start(const Context& ctx) {
  Context loop_ctx;
  {
    std::lock_guard lock(mu_);
    // The agent's own context is a child of the caller's: ending the caller's ends this one, while
    // the destructor can cancel this one without touching the caller's.
    ctx_ = ctx.WithCancel();
    // Must be set before connect() below, which opens no connection while the agent is not
    // started.
    started_ = true;
    loop_ctx = ctx_;
  }
  spawn([this, loop_ctx] { detectionLoop(loop_ctx); });
  connect();
}

void Agent::detectionLoop(Context ctx) {
  // The first update check is due a minute after start, then every 6 hours.
  auto update_due = Clock::now() + options_.update_first;
  // The callback takes refresh_mu_ before notifying. Without it, a cancellation landing between
  // the loop's test of its condition and its going to sleep would be missed, and the loop would
  // sleep out the whole interval.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(refresh_mu_);
    refresh_cv_.notify_all();
  });
  while (!ctx.Done()) {
    detectPass(ctx);
    // The due time is looked at once per pass, so a check can start late by up to one wait plus
    // one detection. It runs as its own task so that a slow site does not delay the next
    // detection.
    if (Clock::now() > update_due) {
      update_due = Clock::now() + options_.update_every;
      spawn([this, ctx] { checkUpdate(ctx, ""); });
    }
    std::unique_lock lock(refresh_mu_);
    refresh_cv_.wait_until(lock, Clock::now() + options_.detect_every,
                           [&] { return refresh_pending_ || ctx.Done(); });
    // Cleared after the wait and not after the detection: a Refresh that arrives while detectPass
    // runs leaves the flag set, and the next wait returns at once. Several requests in that time
    // merge into one pass.
    refresh_pending_ = false;
  }
}

void Agent::detectPass(const Context& ctx) {
  std::string comfy, ollama;
  {
    // The addresses are copied so that the detection, which can be slow, runs without the lock. A
    // settings change made meanwhile is picked up by the next pass.
    std::lock_guard lock(mu_);
    comfy = cfg_.comfy_url;
    ollama = cfg_.ollama_url;
  }
  detect::Report report = options_.detect(ctx, comfy, ollama);
  // A detection cut short by cancellation may report services as absent, so its report is dropped
  // and the previous one stays.
  if (ctx.Done()) return;
  {
    std::lock_guard lock(mu_);
    report_ = std::move(report);
    evaluateLocked(!jobs_.empty());
  }
  changed();
}

void Agent::Refresh() {
  {
    std::lock_guard lock(refresh_mu_);
    refresh_pending_ = true;
  }
  refresh_cv_.notify_all();
}

void Agent::RetryConnect() {
  // The shared pointer keeps the connection alive during the call even if connect() replaces it at
  // that moment.
  const std::shared_ptr<hubconn::Conn> conn = currentConn();
  if (conn) conn->Retry();
}

state::Resources Agent::resourcesLocked() const {
  state::Resources res;
  for (const auto& gpu : report_.gpus) res.gpu_utilization.push_back(gpu.utilization);
  for (const auto& cap : report_.capabilities) res.capabilities.push_back({cap.id, cap.available, cap.models});
  return res;
}

void Agent::evaluateLocked(bool job_running) {
  // Lending depends on the settings, the report, the clock and whether a job runs. The callers
  // therefore evaluate again, still under the same lock, after changing the settings, the report
  // or the set of jobs.
  lending_ = tracker_.Evaluate(cfg_, resourcesLocked(), options_.now(), job_running);
}

void Agent::changed() {
  // Must be called with mu_ released: currentConn takes it, and on_change may well call View,
  // which takes it too.
  const std::shared_ptr<hubconn::Conn> conn = currentConn();
  if (conn) conn->Update();
  if (on_change) on_change();
}

Snapshot Agent::View() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.config = cfg_;
  // Only the copy loses its token. `linked` below is asked of cfg_ itself, so it does not depend
  // on the emptied field.
  s.config.token.clear();
  s.config_error = cfg_err_;
  s.report = report_;
  s.lending = lending_;
  s.hub = hub_status_;
  s.linked = cfg_.Linked();
  s.pairing = pairing_;
  s.update = upd_;
  for (const auto& [id, job] : jobs_) s.jobs.push_back(job.view);
  s.jobs.insert(s.jobs.end(), history_.begin(), history_.end());
  if (cfg_.Linked() && allow_) s.allow = allow_;
  return s;
}

Result<void> Agent::Change(const std::function<Result<void>(config::Config&)>& edit) {
  {
    std::lock_guard lock(mu_);
    config::Config next = cfg_;  // a deep copy: the edit cannot touch the current record
    // The order gives all or nothing: a failing edit or save returns before cfg_ is assigned, so
    // memory never runs ahead of the file. The edit runs with mu_ held and must not call an agent
    // method that takes it.
    GW_TRY(edit(next));
    GW_TRY(config::Save(next));
    cfg_ = std::move(next);
    cfg_err_.clear();
    evaluateLocked(!jobs_.empty());
  }
  changed();
  return Ok();
}

// ---- hub connection ----

void Agent::connect() {
  // Comes before the locked block because cancelAll takes mu_ itself. Jobs received over the old
  // connection do not carry on under the new one.
  cancelAll();
  std::shared_ptr<hubconn::Conn> conn;
  Context run_ctx;
  {
    std::lock_guard lock(mu_);
    if (conn_) {
      conn_ctx_.Cancel();
      // Drops the agent's reference only. The task running the old connection holds its own, so
      // the object lives until its Run returns.
      conn_.reset();
    }
    if (!cfg_.Linked() || !started_) {
      hub_status_ = {};
      allow_.reset();
      return;
    }
    // A child of the agent's context: connect() can end this one connection alone, and the end of
    // the agent ends it too.
    conn_ctx_ = ctx_.WithCancel();
    run_ctx = conn_ctx_;
    conn = std::make_shared<hubconn::Conn>();
    // An explicit hub address in the settings takes precedence over the one derived from the
    // site's address.
    conn->url = !cfg_.hub_url.empty() ? cfg_.hub_url : link::HubURL(cfg_.server_url);
    conn->token = cfg_.token;
    conn->timing = options_.hub_timing;
    conn->hello = [this] { return Hello(); };
    conn->on_job = [this](std::int64_t id, const std::string& cap, const std::string& params, const std::string& by) {
      startJob(JobRequest{id, cap, params, by});
    };
    conn->on_cancel = [this](std::int64_t id) { cancelJob(id); };
    conn->on_allow = [this] { loadAllow(); };
    // The callback holds a raw pointer because a shared one stored inside the connection would
    // keep the connection alive for ever. onStatus only compares it with the current connection.
    conn->on_status = [this, raw = conn.get()](const hubconn::Status& s) { onStatus(raw, s); };
    conn_ = conn;
  }
  spawn([conn, run_ctx] { conn->Run(run_ctx); });
}

void Agent::onStatus(hubconn::Conn* from, const hubconn::Status& status) {
  bool current;
  {
    std::lock_guard lock(mu_);
    // Decided under the lock, since a relink can swap the connection while a status is on its way.
    // A status from a replaced connection changes nothing stored here.
    current = conn_.get() == from;
    if (current) hub_status_ = status;
  }
  // A connection that has been replaced speaks for a token that may no
  // longer be ours: it must not unlink or relink the client.
  if (current && status.state == hubconn::State::kRevoked) {
    (void)Change(forgetAccount);
    return;
  }
  if (current && status.state == hubconn::State::kOnline && !status.welcome.owner.empty()) {
    const auto welcome = status.welcome;
    (void)Change([&](config::Config& c) -> Result<void> {
      // The hub's welcome refreshes the worker number and the owner's name. The token is left as
      // it is.
      c.worker_id = welcome.worker_id;
      c.owner = welcome.owner;
      return Ok();
    });
    // Reading the list is a request to the site, so it gets its own task and does not hold up the
    // connection's callback.
    spawn([this] { loadAllow(); });
    if (!welcome.latest_version.empty()) {
      spawn([this, ctx = site().ctx, version = welcome.latest_version] { checkUpdate(ctx, version); });
    }
    return;
  }
  if (on_change) on_change();
}

template <class T>
void Agent::send(std::string_view type, const T& value) {
  // Takes mu_ for a moment to copy the pointer, so callers must have released it. The sending
  // itself happens without the lock.
  const std::shared_ptr<hubconn::Conn> conn = currentConn();
  // Reports sent while no session is open are lost, as the hub reassigns
  // jobs whose worker went away.
  if (conn) (void)conn->Send(type, value);
}

// ---- announcement ----

protocol::Capability Agent::visionCap(const detect::Capability& text, const protocol::Capability& announced) const {
  // Looks the model up in the last Ollama report. A name that is not in the report counts as not
  // reading images.
  const auto isVision = [&](const std::string& name) {
    for (const auto& m : report_.ollama.models) {
      if (m.name == name) return std::ranges::find(m.capabilities, kOllamaVision) != m.capabilities.end();
    }
    return false;
  };
  protocol::Capability v;
  v.id = capability::Name(Id::kVision);
  // Availability looks at all detected text models, lending only at those the owner lends. If
  // model A reads images and B does not, and only B is lent, vision is announced as available but
  // not lent, with no models.
  v.available = text.available && std::any_of(text.models.begin(), text.models.end(), isVision);
  if (announced.lent) {
    for (const auto& m : announced.models) {
      if (isVision(m)) v.models.push_back(m);
    }
  }
  v.lent = !v.models.empty();
  if (v.lent) {
    for (const auto& m : report_.ollama.models) {
      if (std::find(v.models.begin(), v.models.end(), m.name) == v.models.end()) continue;
      // Turns bytes into whole MiB: 5368709120 / 1048576 = 5120.
      v.sizes[m.name] = m.size / 1048576;
      if (m.loaded) v.loaded.push_back(m.name);
    }
  }
  return v;
}

protocol::Hello Agent::Hello() {
  // Asked before the lock is taken, so a slow or custom host_name hook does not block the rest of
  // the agent.
  const std::string host = options_.host_name();
  std::lock_guard lock(mu_);
  protocol::Hello h;
  h.protocol = 0;
  h.os = "windows";
  h.version = version_;
  h.name = host;
  h.ready = lending_.ready;
  h.reason = lending_.reason;
  // An update under way overrides the lending state, so the hub sees the client as not ready even
  // during lending hours. startJob refuses on the same flag.
  if (updating_) {
    h.ready = false;
    h.reason = "updating";
  }
  h.visibility = {cfg_.visibility.owner, cfg_.visibility.gpu, cfg_.visibility.models, cfg_.visibility.state};
  h.policy = cfg_.policy;
  h.max_jobs = cfg_.max_jobs;
  h.runs = Runs();
  const config::TextLimits limits = config::GetTextLimits(cfg_);
  h.text_limits = protocol::TextLimits{limits.max_ctx, limits.max_tokens, limits.max_seconds};
  for (const auto& gpu : report_.gpus) h.gpus.push_back({gpu.name, gpu.memory_total, usedMB(gpu)});
  for (const auto& cap : report_.capabilities) {
    protocol::Capability c;
    c.id = cap.id;
    c.available = cap.available;
    auto exposed = cfg_.exposed.find(cap.id);
    // A capability missing from the owner's choices is not lent, and neither is one that detection
    // did not find, whatever the choice says.
    c.lent = cap.available && exposed != cfg_.exposed.end() && exposed->second;
    if (c.lent) {
      c.models = config::LentModels(cfg_, cap.id, cap.models);
      // Where the owner picks models one by one, picking none means lending nothing. Other
      // capabilities stay lent with an empty list.
      if (config::ChoosesModels(cap.id) && c.models.empty()) c.lent = false;
    }
    const bool is_text = capability::Is(cap.id, Id::kText);
    if (is_text && c.lent) {
      for (const auto& m : report_.ollama.models) {
        if (std::find(c.models.begin(), c.models.end(), m.name) == c.models.end()) continue;
        c.sizes[m.name] = m.size / 1048576;
        if (m.loaded) c.loaded.push_back(m.name);
      }
    }
    h.capabilities.push_back(c);
    // Vision has no detection entry of its own here: it is derived from the text entry and follows
    // it directly, lent or not. It needs `c` complete, since it takes its lent models from there.
    if (is_text) h.capabilities.push_back(visionCap(cap, c));
  }
  return h;
}

// ---- jobs ----

void Agent::startJob(const JobRequest& job) {
  std::vector<std::string> lent;
  std::map<std::string, std::vector<std::string>> lent_by_capability;
  // The lent models come from a fresh announcement, so a job is checked by the same rules the hub
  // is told. Hello takes mu_, which is why this happens before any locking here.
  for (const auto& cap : Hello().capabilities) {
    if (!cap.lent) continue;
    if (cap.id == job.capability && lent.empty()) lent = cap.models;
    lent_by_capability.emplace(cap.id, cap.models);
  }
  const capability::Info* kind = capability::Find(job.capability);
  const std::int64_t id = job.id;

  // The runner decodes the parameters (pictures in base64, several MiB)
  // before the lock is taken, on a copy of the settings and the report: the
  // hub's reader and the console are not held up meanwhile. A job refused
  // below has been decoded for nothing, which is cheap next to that.
  RunnerInput in;
  {
    std::lock_guard lock(mu_);
    in.cfg = cfg_;
    in.report = report_;
  }
  // The job's run keeps a raw pointer to this stream. Ownership passes to the job's entry, which
  // moves from jobs_ to cancelled_ on a cancellation, and jobTask takes it only after the run has
  // returned. Destroying it sooner would leave the run with a dangling pointer.
  auto stream = std::make_unique<jobs::TextStream>(
      [this, id](const std::string& text) -> Result<void> {
        const std::shared_ptr<hubconn::Conn> conn = currentConn();
        if (!conn) return Error(std::string(hubconn::kOfflineError));
        return conn->Send(protocol::kPartial, protocol::Partial{id, text});
      },
      250ms);
  in.job = job;
  in.lent_models = lent;
  in.lent_by_capability = std::move(lent_by_capability);
  in.stream = stream.get();
  in.progress = [this, id](int percent, const std::string& step) {
    int pct;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      // A cancelled job has left jobs_, so late progress from a run that has not stopped yet is
      // neither shown nor sent.
      if (it == jobs_.end()) return;
      // Progress never goes back: a report of 30 after one of 40 is sent as 40, with the new step
      // text.
      it->second.view.pct = std::max(it->second.view.pct, percent);
      it->second.view.step = step;
      pct = it->second.view.pct;
    }
    // Sent after the block above has released mu_, as send and changed both take it.
    send(protocol::kProgress, protocol::Progress{id, pct, step});
    changed();
  };
  RunnerOutput out;
  if (kind != nullptr && kind->runner) {
    auto runner = runners.find(job.capability);
    if (runner != runners.end() && runner->second) {
      out = runner->second(in);
    } else {
      // Admission follows the table; only a front end that replaced the
      // runners can leave an admitted kind without one.
      out.run = [cap = job.capability](const Context&) -> Result<std::string> {
        return jobs::fail("travail non disponible dans cette version du client : " + cap, true);
      };
    }
  }

  std::optional<std::string> refusal;
  RunFunction run;
  Context job_ctx;
  {
    std::lock_guard lock(mu_);
    // A setting of zero or less still admits one job. Cancelled jobs whose task has not ended are
    // not counted, so their place is free at once.
    const std::size_t max_jobs = static_cast<std::size_t>(std::max(1, cfg_.max_jobs));
    if (updating_) {
      refusal = "mise à jour du client en cours";
    } else if (!lending_.ready) {
      refusal = "client pas prêt (" + lending_.reason + ")";
    } else if (jobs_.size() >= max_jobs) {
      refusal = "client occupé";
    } else if (kind == nullptr || !kind->runner) {
      // The last test ensures that `kind` is not null when its time limit is read below.
      refusal = "travail non pris en charge : " + job.capability;
    }
    if (!refusal) {
      // The clock starts at admission: time spent decoding the parameters is not charged to the
      // job.
      job_ctx = ctx_.WithTimeout(jobLimit(*kind, cfg_));
      RunningJob running;
      running.ctx = job_ctx;
      running.view.id = job.id;
      running.view.capability = job.capability;
      running.view.by = job.by;
      running.view.status = JobStatus::kRunning;
      running.view.started = options_.now();
      running.view.model = out.model;
      running.stream = std::move(stream);
      run = std::move(out.run);
      // The entry must exist before the task is spawned, because jobTask and the progress callback
      // find the job by its id in this map.
      jobs_.emplace(job.id, std::move(running));
      evaluateLocked(true);
    }
  }
  if (refusal) {
    // The final `true` marks the failure as retryable: the refusal comes from this client's state,
    // not from the job. A refused job never enters jobs_ or the history.
    send(protocol::kFailed, protocol::Failed{job.id, *refusal, true});
    return;
  }
  changed();
  spawn([this, id = job.id, run = std::move(run), job_ctx] { jobTask(id, run, job_ctx); });
}

void Agent::jobTask(std::int64_t id, RunFunction run, Context ctx) {
  Result<std::string> result = safeRun(ctx, run);
  bool still_running = false;
  JobView view;
  std::unique_ptr<jobs::TextStream> stream;
  bool install_now = false;
  {
    std::lock_guard lock(mu_);
    // The map that holds the entry decides the outcome. An id still in jobs_ ended by itself; one
    // in cancelled_ was cancelled, and is recorded so even if its run managed to return a result.
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      still_running = true;
      view = it->second.view;
      stream = std::move(it->second.stream);
      jobs_.erase(it);
    } else if (auto c = cancelled_.find(id); c != cancelled_.end()) {
      view = c->second.view;
      stream = std::move(c->second.stream);
      cancelled_.erase(c);
    }
    view.finished = options_.now();
    view.step.clear();
    if (!still_running) {
      view.status = JobStatus::kCanceled;
    } else if (!result.has_value()) {
      view.status = JobStatus::kFailed;
      view.error = result.error().message();
    } else {
      view.status = JobStatus::kDone;
      // Only success sets 100. A failed or cancelled job keeps the last percentage it reached.
      view.pct = 100;
    }
    pushHistory(history_, view, cfg_.history_max);
    // The job's outcome still goes to the hub; only the owner's record of
    // it is missing, which the log says.
    if (auto saved = saveHistory(history_); !saved.has_value()) {
      logLine("historique non enregistré : " + saved.error().message());
    }
    evaluateLocked(!jobs_.empty());
    // Read under the same lock that removed the job, so a waiting update starts only when no job
    // is left in jobs_.
    install_now = pending_update_ && jobs_.empty();
  }
  // Nothing is sent for a cancelled job: its cancellation came from the hub or from the connection
  // being replaced.
  if (still_running) {
    if (!result.has_value()) {
      send(protocol::kFailed, protocol::Failed{id, result.error().message(), jobs::Retryable(result.error())});
    } else {
      send(protocol::kDone, protocol::Done{id, *result});
    }
  }
  changed();
  if (install_now) spawn([this] { (void)InstallUpdate(); });
  ctx.Cancel();  // releases the job's deadline timer
}

void Agent::cancelJob(std::int64_t id) {
  Context ctx;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      found = true;
      ctx = it->second.ctx;
      // Moving the entry frees the job's place and keeps its view and stream for jobTask to
      // collect. An id not in jobs_, such as a job that just ended, is ignored.
      cancelled_.emplace(id, std::move(it->second));
      jobs_.erase(it);
    }
  }
  if (found) ctx.Cancel();
}

void Agent::cancelAll() {
  std::vector<Context> ctxs;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : jobs_) {
      // The context is copied before the entry is moved, as the moved-from entry could no longer
      // be used to cancel.
      ctxs.push_back(job.ctx);
      cancelled_.emplace(id, std::move(job));
    }
    jobs_.clear();
  }
  for (auto& c : ctxs) c.Cancel();
}

Result<std::string> safeRun(const Context& ctx, const RunFunction& run) {
  std::string what;
  try {
    // An error returned by the run passes through as it is, with its own retry mark. Only an
    // exception is logged and turned into a failure here; left to escape, it would end the
    // process, since jobTask runs on a bare thread.
    return run(ctx);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "exception inconnue";
  }
  logLine("travail planté : " + what + "\n" + platform::StackTrace());
  return jobs::fail("le travail a planté : " + what, false);
}

// ---- account link ----

Agent::Site Agent::site() {
  // One lock for all three values: read separately, a relink in between could pair the old token
  // with a new address.
  std::lock_guard lock(mu_);
  // Before Start the agent serves one-shot commands: their calls get a
  // context of their own.
  return Site{cfg_.server_url, cfg_.token, started_ ? ctx_ : Context()};
}

std::shared_ptr<hubconn::Conn> Agent::currentConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

Result<Pairing> Agent::StartLink() {
  // Leaves at most one pairing in progress: the earlier wait is cancelled and its code forgotten
  // before a new code is asked for.
  CancelLink();
  const Site s = site();
  const std::string& site = s.url;
  const Context& base = s.ctx;
  Context begin_ctx = base.WithTimeout(link::kRequestTimeout);
  GW_ASSIGN_OR_RETURN(link::Start start, link::Begin(begin_ctx, site, options_.host_name(), "windows", version_));
  Pairing p;
  p.code = start.user_code;
  p.url = start.complete_uri;
  p.expires = options_.now() + std::chrono::seconds(start.expires_in);
  // The wait outlasts the code by five seconds: a code valid for 600 seconds is waited on for 605,
  // which leaves room for the site's own expiry answer.
  Context wait_ctx = base.WithTimeout(std::chrono::seconds(start.expires_in + 5));
  {
    std::lock_guard lock(mu_);
    // Stored before the task starts, because pairWait drops its result when it does not find its
    // own code here.
    pairing_ = p;
    pair_ctx_ = wait_ctx;
  }
  changed();
  // The lambda copies the address and the start data, since the locals they come from end with
  // this call.
  spawn([this, wait_ctx, start, site, code = p.code] { pairWait(wait_ctx, start, site, code); });
  return p;
}

void Agent::pairWait(Context wait_ctx, link::Start start, std::string site, std::string code) {
  auto result = link::Wait(wait_ctx, site, start, options_.pair_tick);
  {
    std::lock_guard lock(mu_);
    // The pairing was cancelled or replaced while waiting. Its result is discarded, token
    // included, so an abandoned code cannot link the client.
    if (!pairing_ || pairing_->code != code) {
      wait_ctx.Cancel();
      return;
    }
    if (!result.has_value()) {
      const Error& err = result.error();
      // The site's expiry answer and the local deadline both become "expired". The first is
      // recognised by its exact text, so rewording that message would show it raw instead. The
      // failed pairing stays in place for the front end to display.
      if (err.message() == "code expiré" || Is(err, ErrorKind::DeadlineExceeded)) {
        pairing_->error = "expired";
      } else if (Is(err, ErrorKind::Cancelled)) {
        pairing_->error.clear();
      } else {
        pairing_->error = err.message();
      }
    } else {
      pairing_.reset();
      pair_ctx_.reset();
    }
  }
  if (result.has_value()) {
    const link::PairResult pr = *result;
    (void)Change([&](config::Config& c) -> Result<void> {
      c.token = pr.token;
      c.worker_id = pr.worker_id;
      c.owner = pr.owner;
      return Ok();
    });
    // Has to follow Change, because connect() reads the token from the current settings.
    connect();
  } else {
    changed();
  }
  wait_ctx.Cancel();
}

void Agent::CancelLink() {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = pair_ctx_;
    pair_ctx_.reset();
    // Cleared before the cancel below, so the woken pairWait no longer finds its code and leaves
    // without recording an error.
    pairing_.reset();
  }
  if (ctx) ctx->Cancel();
}

Result<void> Agent::Unlink() {
  const Site s = site();
  // The site is told first, while the token is still held. The answer is ignored, so the client
  // can be unlinked with the site out of reach.
  if (!s.token.empty()) (void)link::Unlink(s.ctx.WithTimeout(10s), s.url, s.token);
  auto r = Change(forgetAccount);
  // With the account fields gone, this ends the connection and its jobs and clears the hub status
  // and the allowed accounts.
  connect();
  return r;
}

void Agent::loadAllow() {
  const Site s = site();
  const std::string& token = s.token;
  if (token.empty()) return;
  link::AllowReply reply = link::Allowed(s.ctx.WithTimeout(link::kRequestTimeout), s.url, token);
  {
    std::lock_guard lock(mu_);
    // The request ran without the lock, so the reply may belong to an account that is no longer
    // linked. Comparing tokens keeps its list out of the new account's view.
    if (cfg_.token != token) return;  // relinked or unlinked meanwhile
    if (reply.error) {
      // On a failure the last list that was read stays and only the error is set. The next success
      // replaces both.
      if (!allow_) allow_ = AllowView{};
      allow_->error = "network";
    } else {
      allow_ = AllowView{reply.list, ""};
    }
  }
  changed();
}

Result<void> Agent::ClearHistory() {
  {
    std::lock_guard lock(mu_);
    // Running jobs are kept in jobs_ and are not affected; they enter the emptied history when
    // they end.
    history_.clear();
  }
  changed();
  return saveHistory({});
}

// ---- runners ----

namespace {

// Reads the model's name leniently, so a job whose parameters are refused can still be shown with
// it. Invalid JSON, a value that is not an object, or a missing or non-text "model" gives an empty
// name.
std::string modelOf(std::string_view raw) {
  std::string model;
  if (auto v = json::Parse(raw); v.has_value() && v->is_object()) {
    if (const json::Json* m = json::Member(*v, "model"); m && m->is_string()) model = m->get<std::string>();
  }
  return model;
}

// Parameter errors surface when the job runs, so the job is reported and
// remembered as failed; `make` prepares the run of decoded parameters.
template <class P, class Make>
RunnerOutput prepare(Result<P> params, std::string model_on_error, Make make) {
  if (!params.has_value()) {
    return RunnerOutput{[err = params.error()](const Context&) -> Result<std::string> { return err; },
                        std::move(model_on_error)};
  }
  // `make` gets a reference to a value that ends with this call, so the runners below copy the
  // parameters into their run function.
  return make(*params);
}

// Binds the runners' upload callback to the site upload of this job.
jobs::UploadFn siteUpload(const RunnerInput& in) {
  // Address, token and job id are copied because `in` is gone by the time the job runs. The copies
  // also keep a job on the account it was accepted for, even after a relink.
  return [site = in.cfg.server_url, token = in.cfg.token, id = in.job.id](const Context& ctx,
                                                                          jobs::ResultFile f) {
    return link::Upload(ctx, site, token, id, f.content_type, std::move(f.data), std::move(f.thumb), f.thumb_type,
                        f.meta);
  };
}

// Input paths are relative to the site's address and fetched with the token.
jobs::FetchFn siteFetch(const RunnerInput& in, std::size_t limit) {
  // The limit caps the size of a download and is chosen by the runner: the image limit for
  // background removal and 3D objects, the mesh limit for retexture.
  return [site = in.cfg.server_url, token = in.cfg.token, limit](const Context& ctx, const std::string& path) {
    return link::Download(ctx, site + path, token, limit);
  };
}

// Turns the ids of the uploaded files into the text that jobTask sends as the job's result. An
// error passes through unchanged, so its retry mark is kept.
Result<std::string> filesResult(const Result<std::vector<std::int64_t>>& ids) {
  if (!ids.has_value()) return ids.error();
  return protocol::Marshal(protocol::FilesResult{*ids});
}

RunnerOutput textRunner(const RunnerInput& in) {
  // Text and vision share this runner, and the flag tells the parser which one was asked for. The
  // model is checked against the lent ones, and the owner's limits on context, tokens and time are
  // applied while decoding.
  auto params = jobs::ParseText(in.job.params, in.lent_models, capability::Is(in.job.capability, Id::kVision),
                                in.cfg.text_ctx_max, in.cfg.text_tokens_max, in.cfg.text_seconds_max);
  return prepare(std::move(params), modelOf(in.job.params), [&](const jobs::TextParams& p) {
    RunFunction run = [p, url = in.cfg.ollama_url, progress = in.progress,
                       stream = in.stream](const Context& ctx) -> Result<std::string> {
      auto r = jobs::RunText(ctx, url, progress, [stream](std::string_view piece) { stream->Add(piece); }, p);
      // Sends what the stream still holds before the run returns, so the last partial text leaves
      // before jobTask sends the final result. This also happens when RunText returns an error.
      stream->Flush();
      return r;
    };
    return RunnerOutput{std::move(run), p.model};
  });
}

RunnerOutput texturesRunner(const RunnerInput& in) {
  return prepare(jobs::ParseTexture(in.job.params, in.lent_models), modelOf(in.job.params),
                 [&](const jobs::TextureParams& p) {
                   RunFunction run = [p, url = in.cfg.comfy_url, progress = in.progress,
                                      upload = siteUpload(in)](const Context& ctx) {
                     return filesResult(jobs::RunTextureJob(ctx, url, progress, upload, p));
                   };
                   return RunnerOutput{std::move(run), p.model};
                 });
}

RunnerOutput bgRemovalRunner(const RunnerInput& in) {
  return prepare(jobs::ParseBgRemoval(in.job.params), "", [&](const jobs::BgRemovalParams& p) {
    RunFunction run = [p, url = in.cfg.comfy_url, lent = in.lent_models, progress = in.progress,
                       fetch = siteFetch(in, link::kMaxImageBytes), upload = siteUpload(in)](const Context& ctx) {
      return filesResult(jobs::RunBgRemovalJob(ctx, url, lent, p, fetch, upload, progress));
    };
    return RunnerOutput{std::move(run), p.name};
  });
}

RunnerOutput audioRunner(const RunnerInput& in) {
  return prepare(jobs::ParseAudio(in.job.params), "", [&](const jobs::AudioParams& p) {
    RunFunction run = [p, url = in.cfg.comfy_url, lent = in.lent_models,
                       encoder = detect::AudioEncoder(in.report.comfy), progress = in.progress,
                       upload = siteUpload(in)](const Context& ctx) {
      return filesResult(jobs::RunAudioJob(ctx, url, lent, encoder, p, upload, progress));
    };
    return RunnerOutput{std::move(run), jobs::AudioModel(in.lent_models, p.kind)};
  });
}

RunnerOutput retextureRunner(const RunnerInput& in) {
  // This job needs two sets of models: checkpoints lent for "textures" and its own lent models,
  // used as controlnets. If textures is not lent, the parser gets an empty list of checkpoints.
  const auto textures = in.lent_by_capability.find(std::string(capability::Name(Id::kTextures)));
  const std::vector<std::string> checkpoints =
      textures != in.lent_by_capability.end() ? textures->second : std::vector<std::string>{};
  return prepare(jobs::ParseRetexture(in.job.params, checkpoints), modelOf(in.job.params),
                 [&](const jobs::RetextureParams& p) {
                   RunFunction run = [p, url = in.cfg.comfy_url, controlnets = in.lent_models, progress = in.progress,
                                      fetch = siteFetch(in, link::kMaxMeshBytes),
                                      upload = siteUpload(in)](const Context& ctx) {
                     return filesResult(jobs::RunRetextureJob(ctx, url, controlnets, p, fetch, upload, progress));
                   };
                   return RunnerOutput{std::move(run), p.model};
                 });
}

// The lent models of another capability, empty when it is not lent.
std::vector<std::string> lentFor(const RunnerInput& in, Id id) {
  const auto it = in.lent_by_capability.find(std::string(capability::Name(id)));
  return it != in.lent_by_capability.end() ? it->second : std::vector<std::string>{};
}

RunnerOutput objects3dRunner(const RunnerInput& in) {
  return prepare(jobs::ParseObject3D(in.job.params), "", [&](const jobs::Object3DParams& p) {
    const std::vector<std::string> bg = lentFor(in, Id::kBgRemoval);
    // Only the engines lent with the capability: detection may find an
    // engine the owner does not lend (objects3d not exposed at all).
    std::vector<detect::Engine3D> engines;
    for (detect::Engine3D& e : detect::Engines3D(in.report.comfy)) {
      // If detection finds engines X and Y and only Y is lent, only Y is kept. With nothing lent
      // the list stays empty, whatever is installed.
      if (std::find(in.lent_models.begin(), in.lent_models.end(), e.id) != in.lent_models.end()) {
        engines.push_back(std::move(e));
      }
    }
    // Background removal uses the first model lent for that capability, or an empty name when it
    // is not lent. The job itself is still prepared in that case.
    RunFunction run = [p, url = in.cfg.comfy_url, lent = in.lent_models, bg_model = bg.empty() ? "" : bg.front(),
                       sv3d = detect::SV3DModel(in.report.comfy), engines = std::move(engines),
                       progress = in.progress, fetch = siteFetch(in, link::kMaxImageBytes),
                       upload = siteUpload(in)](const Context& ctx) {
      return filesResult(jobs::RunObject3DJob(ctx, url, lent, bg_model, sv3d, engines, p, fetch, upload, progress));
    };
    return RunnerOutput{std::move(run), p.name};
  });
}

Runner builtinRunner(Id id) {
  switch (id) {
    case Id::kText:
    case Id::kVision: return textRunner;
    case Id::kTextures: return texturesRunner;
    case Id::kBgRemoval: return bgRemovalRunner;
    case Id::kRetexture: return retextureRunner;
    case Id::kAudio: return audioRunner;
    case Id::kObjects3D: return objects3dRunner;
  }
  // Reached only for an id the switch does not list. The null becomes an empty Runner, which
  // startJob tests for before calling.
  return nullptr;
}

}  // namespace

std::map<std::string, Runner> BuiltinRunners() {
  std::map<std::string, Runner> r;
  for (const capability::Info& kind : capability::kTable) {
    // Filled from the table rather than from a list of its own, so setting a capability's `runner`
    // flag also calls for a case in builtinRunner above.
    if (kind.runner) r.emplace(kind.name, builtinRunner(kind.id));
  }
  return r;
}

}  // namespace gw::agent
