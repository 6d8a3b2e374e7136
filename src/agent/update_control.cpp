// Update control: finding a newer release, waiting for the running jobs,
// installing it through the self-update module and asking the front end to
// restart. The agent's lock is taken only to read settings and store the
// progress; the site, the download and the swap run without it.
#include "agent/agent.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/update.h"

namespace gw::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 30s;
//! The whole install, manifest to restart.
constexpr auto kInstallTimeout = 900s;

}  // namespace

void Agent::checkUpdate(const Context& ctx, const std::string& announced) {
  if (version_ == "dev" || kind.empty()) return;
  std::string latest = announced;
  if (latest.empty()) {
    std::string site;
    {
      MutexLock lock(mu_);
      site = cfg_.server_url;
    }
    Context fetch_ctx = ctx.WithTimeout(kCheckTimeout);
    auto manifest = update::Fetch(fetch_ctx, site + std::string(update::kManifestPath));
    fetch_ctx.Cancel();  // releases its deadline timer
    if (!manifest.has_value()) return;
    latest = manifest->latest;
  }
  if (latest.empty() || !update::Older(version_, latest)) return;
  bool automatic;
  {
    MutexLock lock(mu_);
    upd_.available = latest;
    // After a failed install newer versions are still noted, but nothing is
    // retried on its own until the program restarts.
    automatic = cfg_.auto_update && upd_.state != UpdateState::kFailed;
  }
  changed();
  if (automatic) (void)InstallUpdate();
}

Result<void> Agent::InstallUpdate() {
  std::string site;
  bool wait_for_jobs;
  {
    MutexLock lock(mu_);
    if (updating_) return Ok();
    // Deciding under the lock that admission also takes keeps a job from
    // slipping in between this check and the install.
    wait_for_jobs = !jobs_.empty();
    pending_update_ = wait_for_jobs;
    updating_ = !wait_for_jobs;
    upd_.state = wait_for_jobs ? UpdateState::kWaiting : UpdateState::kDownloading;
    upd_.error.clear();
    site = cfg_.server_url;
  }
  changed();  // the announcement now says "updating", or the update waits
  if (wait_for_jobs) return Ok();

  Result<void> result = install(site);
  {
    MutexLock lock(mu_);
    if (!result.has_value()) {
      updating_ = false;
      upd_.state = UpdateState::kFailed;
      upd_.error = result.error().message();
    }
    // After a successful install the process is ending: jobs stay refused
    // and the announcement keeps saying "updating" until it is gone.
  }
  changed();
  return result;
}

Result<void> Agent::install(const std::string& site) {
  // The install has a limit of its own: an agent shutting down must not
  // abort it half-way through the swap.
  Context ctx = Context().WithTimeout(kInstallTimeout);
  {
    MutexLock lock(mu_);
    install_ctx_ = ctx;
    if (closing_) ctx.Cancel();
  }
  struct Release {
    Context ctx;
    ~Release() { ctx.Cancel(); }
  } release{ctx};

  GW_ASSIGN_OR_RETURN(const update::Manifest manifest, update::Fetch(ctx, site + std::string(update::kManifestPath)));
  if (!update::Older(version_, manifest.latest)) {
    return Error(text::Sprintf("la version publiée (%s) n'est pas plus récente que celle-ci (%s)",
                               manifest.latest.c_str(), version_.c_str()));
  }
  const auto file = manifest.files.find(kind);
  if (file == manifest.files.end()) return Error("aucun fichier publié pour " + kind);
  GW_ASSIGN_OR_RETURN(const std::string exe, options_.executable());
  GW_ASSIGN_OR_RETURN(const std::string new_path, update::Download(ctx, manifest.latest, kind, exe, file->second));
  auto old_path = update::Replace(exe, new_path);
  if (!old_path.has_value()) {
    (void)platform::RemoveFile(new_path);
    return old_path.error();
  }
  {
    MutexLock lock(mu_);
    upd_.state = UpdateState::kRestarting;
  }
  changed();
  if (on_restart) {
    Result<bool> restarted = on_restart(exe);
    if (!restarted.has_value() || !*restarted) {
      const Error err = restarted.has_value() ? Error("redémarrage impossible") : restarted.error();
      // The previous program goes back in place, so the next start runs it.
      (void)update::Rollback(exe, *old_path);
      return err;
    }
  }
  return Ok();
}

std::string_view Text(UpdateState state) {
  switch (state) {
    case UpdateState::kNone: return "";
    case UpdateState::kWaiting: return "waiting";
    case UpdateState::kDownloading: return "downloading";
    case UpdateState::kRestarting: return "restarting";
    case UpdateState::kFailed: return "failed";
  }
  return "";
}

}  // namespace gw::agent
