// The worker agent: the long-running coordinator of a worker client.
//
// It owns the settings, the last detection report, the lending state, the
// hub connection, the running jobs, the history, the pairing in progress,
// the update status and the allowed-accounts view, all under one lock. That
// lock is held during a settings save and a history save, never while
// probing, talking to the site, the hub, ComfyUI or Ollama, or calling the
// front end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/history.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "detect/detect.h"
#include "hubconn/hubconn.h"
#include "jobs/comfy_jobs.h"
#include "jobs/jobs.h"
#include "link/link.h"
#include "protocol/protocol.h"
#include "state/state.h"

namespace gw::agent {

//! A pairing in progress.
struct Pairing {
  std::string code;  //!< what the owner confirms
  std::string url;   //!< the page to open
  std::chrono::system_clock::time_point expires{};
  std::string error;  //!< "expired" or an error text; empty while waiting
  bool operator==(const Pairing&) const = default;
};

//! Where an update stands: none under way, waiting for the running jobs,
//! downloading, restarting into the new program, or failed.
enum class UpdateState : std::uint8_t { kNone, kWaiting, kDownloading, kRestarting, kFailed };

//! The state's word for front ends: "waiting", "downloading", "restarting",
//! "failed"; empty for kNone.
std::string_view Text(UpdateState state);

struct UpdateStatus {
  std::string available;  //!< a newer version
  UpdateState state = UpdateState::kNone;
  std::string error;
  bool operator==(const UpdateStatus&) const = default;
};

//! The allowed accounts as last read from the site.
struct AllowView {
  link::AllowList list;
  std::string error;  //!< "network" when the last reading failed
};

//! A copy of the agent's state, safe to use without its lock.
struct Snapshot {
  config::Config config;  //!< with the token emptied
  std::string config_error;
  detect::Report report;
  state::Lending lending;
  hubconn::Status hub;
  bool linked = false;
  std::optional<Pairing> pairing;
  UpdateStatus update;
  std::vector<JobView> jobs;  //!< running jobs, then the history, newest first
  std::optional<AllowView> allow;  //!< only when linked
};

//! A job as the hub sent it.
struct JobRequest {
  std::int64_t id = 0;
  std::string capability;
  std::string params;  //!< raw JSON, exactly as received
  std::string by;
};

//! The function that runs a job once its inputs are decoded: the result text
//! ("done"'s text) or the failure.
using RunFunction = std::function<Result<std::string>(const Context&)>;

//! Everything a capability's runner may use to prepare a job.
struct RunnerInput {
  JobRequest job;
  std::vector<std::string> lent_models;  //!< the capability's models as announced lent; empty when not lent
  //! Every capability announced lent, with its models (a retexture job paints
  //! with the checkpoints lent for "textures").
  std::map<std::string, std::vector<std::string>> lent_by_capability;
  config::Config cfg;                    //!< a copy of the settings, token included
  detect::Report report;                 //!< the last detection report
  jobs::Progress progress;
  jobs::TextStream* stream = nullptr;  //!< the job's partial-text stream
};

struct RunnerOutput {
  RunFunction run;
  std::string model;  //!< model name shown for the job
};

//! Decodes a job's parameters and prepares its run. A parameter error is not
//! returned here: the run function returns it at once.
using Runner = std::function<RunnerOutput(const RunnerInput&)>;

//! Seams for tests; the defaults are the production behaviour.
struct Options {
  //! One detection run.
  std::function<detect::Report(const Context&, const std::string& comfy_url, const std::string& ollama_url)> detect;
  //! The current time, for lending hours and job times.
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::steady_clock::duration detect_every = std::chrono::seconds(20);
  hubconn::Timing hub_timing;
  //! Replaces the pairing poll interval when not zero.
  std::chrono::milliseconds pair_tick{0};
  //! The computer's name as announced.
  std::function<std::string()> host_name;
  //! The running program's path, which an update replaces.
  std::function<Result<std::string>()> executable;
  //! When the detection loop first checks for a newer release, and how often
  //! after that.
  std::chrono::steady_clock::duration update_first = std::chrono::seconds(60);
  std::chrono::steady_clock::duration update_every = std::chrono::hours(6);
};

//! The job kinds this build has a runner for, in the order they are
//! announced; jobs of any other kind are refused.
std::vector<std::string> Runs();

class Agent {
 public:
  //! Loads the settings and the history. A settings error does not stop the
  //! agent: it keeps the record Load returned and reports the error text in
  //! its snapshot until the first successful change.
  static std::unique_ptr<Agent> New(std::string version, Options options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Set by the caller before Start.
  std::string kind;                   //!< build kind, for updates; empty disables update checks
  std::function<void()> on_change;    //!< told of every change; may be called from several tasks
  std::map<std::string, Runner> runners;  //!< by capability; filled with the built-in runners by New
  //! Asked to restart the program once an update has replaced it, with the
  //! program's path: true when the restart is under way (the process ends
  //! shortly after). False or an error undoes the replacement.
  std::function<Result<bool>(const std::string& executable)> on_restart;

  //! Starts the detection loop and connects to the hub. The agent lives
  //! until `ctx` ends.
  void Start(const Context& ctx);

  Snapshot View() GW_EXCLUDES(mu_);
  //! Applies an edit to a copy of the settings, saves it (which validates)
  //! and makes it current; nothing changes when the edit or the save fails.
  Result<void> Change(const std::function<Result<void>(config::Config&)>& edit) GW_EXCLUDES(mu_);
  void Refresh();
  void RetryConnect();

  //! The announcement. Takes the lock; must not be called with it held.
  protocol::Hello Hello() GW_EXCLUDES(mu_);

  // Account link.
  Result<Pairing> StartLink();
  void CancelLink();
  Result<void> Unlink();

  Result<void> ClearHistory();

  // Update control.
  //! Notes a newer release (`announced` by the hub, else read from the
  //! site's manifest) and installs it when installs are automatic and the
  //! last one did not fail.
  void checkUpdate(const Context& ctx, const std::string& announced);
  //! Installs the newer release now, or once the running jobs have ended.
  Result<void> InstallUpdate();

  // Hub callbacks, public for the tests that drive them directly.
  void startJob(const JobRequest& job) GW_EXCLUDES(mu_);
  void cancelJob(std::int64_t id) GW_EXCLUDES(mu_);
  void cancelAll() GW_EXCLUDES(mu_);

 private:
  explicit Agent(std::string version, Options options);

  struct RunningJob {
    JobView view;
    Context ctx;
    std::unique_ptr<jobs::TextStream> stream;
  };

  void detectionLoop(Context ctx);
  void detectPass(const Context& ctx);
  void changed() GW_EXCLUDES(mu_);
  void connect();
  void onStatus(hubconn::Conn* from, const hubconn::Status& status);
  void loadAllow();
  void pairWait(Context wait_ctx, link::Start start, std::string site, std::string code);
  void jobTask(std::int64_t id, RunFunction run, Context ctx);
  Result<void> install(const std::string& site);
  void evaluateLocked(bool job_running) GW_REQUIRES(mu_);
  state::Resources resourcesLocked() const GW_REQUIRES(mu_);
  protocol::Capability visionCap(const detect::Capability& text, const protocol::Capability& announced) const
      GW_REQUIRES(mu_);
  void spawn(std::function<void()> fn);
  //! The site's address, the token and the context for site calls, read
  //! together under the lock.
  struct Site {
    std::string url;
    std::string token;
    Context ctx;
  };
  Site site() GW_EXCLUDES(mu_);
  std::shared_ptr<hubconn::Conn> currentConn() GW_EXCLUDES(mu_);
  template <class T>
  void send(std::string_view type, const T& value);

  const std::string version_;
  Options options_;

  Mutex mu_;
  config::Config cfg_ GW_GUARDED_BY(mu_);
  std::string cfg_err_ GW_GUARDED_BY(mu_);
  detect::Report report_ GW_GUARDED_BY(mu_);
  state::Lending lending_ GW_GUARDED_BY(mu_);
  state::Tracker tracker_ GW_GUARDED_BY(mu_);
  Context ctx_ GW_GUARDED_BY(mu_);
  bool started_ GW_GUARDED_BY(mu_) = false;
  std::shared_ptr<hubconn::Conn> conn_ GW_GUARDED_BY(mu_);
  Context conn_ctx_ GW_GUARDED_BY(mu_);
  hubconn::Status hub_status_ GW_GUARDED_BY(mu_);
  std::optional<Pairing> pairing_ GW_GUARDED_BY(mu_);
  std::optional<Context> pair_ctx_ GW_GUARDED_BY(mu_);
  UpdateStatus upd_ GW_GUARDED_BY(mu_);
  bool updating_ GW_GUARDED_BY(mu_) = false;
  bool pending_update_ GW_GUARDED_BY(mu_) = false;  // installs when the last job ends
  Context install_ctx_ GW_GUARDED_BY(mu_);  // the install under way
  bool closing_ GW_GUARDED_BY(mu_) = false;  // the agent is being destroyed
  std::map<std::int64_t, RunningJob> jobs_ GW_GUARDED_BY(mu_);
  std::map<std::int64_t, RunningJob> cancelled_ GW_GUARDED_BY(mu_);  // cancelled, task not ended yet
  std::vector<JobView> history_ GW_GUARDED_BY(mu_);
  std::optional<AllowView> allow_ GW_GUARDED_BY(mu_);

  Mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  bool refresh_pending_ GW_GUARDED_BY(refresh_mu_) = false;

  // Tasks started by the agent; joined when it is destroyed.
  Mutex tasks_mu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_ GW_GUARDED_BY(tasks_mu_);
};

//! The announced used memory of a card: rounded up to a multiple of 256 MiB,
//! at least 256; 0 when the use is not known.
std::int64_t usedMB(const detect::GPU& gpu);

//! The built-in runners, one for each capability whose `runner` is set in
//! core/capability.h.
std::map<std::string, Runner> BuiltinRunners();

//! Runs `run`, turning a crash (an exception escaping the job) into a job
//! failure "le travail a planté : %v" with no retry, logged with a stack
//! trace on standard error.
Result<std::string> safeRun(const Context& ctx, const RunFunction& run);

}  // namespace gw::agent
