// The commands that work through the worker agent: link, unlink, run and
// history.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "cli/app.h"
#include "cli/commands.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "update/update.h"
#include "update/version.h"

namespace gw::cli {

namespace {

std::string localStamp(std::chrono::system_clock::time_point t, bool with_seconds) {
  const platform::LocalTime l = platform::ToLocal(t);
  if (with_seconds) {
    return text::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  }
  return text::Sprintf("%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour, l.minute);
}

// Prints one line per state change and per job status change; several tasks
// call it, so it serialises itself.
class StatusPrinter {
 public:
  StatusPrinter(App& app, agent::Agent& agent) : app_(app), agent_(agent) {}

  //! One catalog text as a whole line among the status lines.
  void Say(std::string_view key) {
    std::lock_guard lock(mu_);
    app_.Say(app_.out, key);
    app_.out.flush();
  }

  void operator()() {
    std::lock_guard lock(mu_);
    const agent::Snapshot s = agent_.View();
    if (s.lending.reason.empty()) return;  // no detection pass yet
    const auto& cat = app_.catalog;
    std::string line = cat.T("state." + s.lending.reason) + " · ";
    if (s.linked) {
      // No session yet counts as offline: an attempt is about to start.
      const hubconn::State hub = s.hub.state == hubconn::State::kNone ? hubconn::State::kOffline : s.hub.state;
      line += cat.T("ui.site") + " : " + cat.T("link.state." + std::string(hubconn::Text(hub)));
    } else {
      line += cat.T("cli.not_linked_short");
    }
    const std::string now = localStamp(std::chrono::system_clock::now(), true);
    if (line != last_line_) {
      last_line_ = line;
      app_.out << now << ' ' << line << '\n';
    }
    for (const auto& job : s.jobs) {
      auto [last, first] = last_status_.try_emplace(job.id, job.status);
      if (!first && last->second == job.status) continue;
      last->second = job.status;
      app_.out << now << " #" << job.id << ' ' << capabilityLabel(cat, job.capability) << ' ' << job.model << " · "
               << cat.T("job." + std::string(agent::Text(job.status)), {{"msg", job.error}}) << '\n';
    }
    app_.out.flush();
  }

 private:
  std::mutex mu_;
  App& app_;
  agent::Agent& agent_;
  std::string last_line_;
  std::map<std::int64_t, agent::JobStatus> last_status_;
};

// Ends the process with code 0 after `delay`, from a task of its own, so the
// agent's install can finish reporting first.
void exitSoon(App& app, std::chrono::milliseconds delay) {
  std::thread([&app, delay] {
    std::this_thread::sleep_for(delay);
    app.out.flush();
    app.err.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// The restart once an update has replaced the program. Under a service
// manager (which sets INVOCATION_ID and restarts what ends) the process just
// ends; otherwise the new program is started here and takes over once it
// has answered.
Result<bool> restartAfterUpdate(App& app, StatusPrinter& printer, const std::vector<std::string>& args,
                                const std::string& executable) {
  printer.Say("cli.updated");
  if (auto id = platform::GetEnv("INVOCATION_ID"); id.has_value() && !id->empty()) {
    exitSoon(app, std::chrono::milliseconds(500));
    return true;
  }
  GW_TRY(update::Relaunch(executable, args));
  exitSoon(app, std::chrono::milliseconds(200));
  return true;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  long long secs = static_cast<long long>(text::Round(std::chrono::duration<double>(d).count()));
  if (secs == 0) return "0s";
  std::string out = secs < 0 ? "-" : "";
  secs = std::llabs(secs);
  const long long h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return out + text::Sprintf("%lldh%lldm%llds", h, m, s);
  if (m > 0) return out + text::Sprintf("%lldm%llds", m, s);
  return out + text::Sprintf("%llds", s);
}

int HistoryCommand(App& app, Args args) {
  if (args.size() == 1 && args[0] == "clear") {
    auto agent = agent::Agent::New(update::kVersion);
    if (auto r = agent->ClearHistory(); !r.has_value()) {
      app.err << r.error().message() << '\n';
      return 1;
    }
    app.Say(app.out, "cli.history.cleared");
    return 0;
  }
  const auto history = agent::LoadHistory();
  if (history.empty()) {
    app.Say(app.out, "ui.history.none");
    return 0;
  }
  const auto& cat = app.catalog;
  for (const auto& j : history) {
    std::string what = capabilityLabel(cat, j.capability);
    if (!j.model.empty()) what += " · " + j.model;
    const std::string by = j.by.empty() ? "" : " · " + cat.T("job.by", {{"name", j.by}});
    const std::string took = j.finished ? " · " + formatDuration(*j.finished - j.started) : "";
    const std::string word(agent::Text(j.status));
    const std::string status =
        j.status == agent::JobStatus::kFailed ? cat.T("job.failed", {{"msg", j.error}}) : cat.T("job." + word);
    app.out << localStamp(j.started, false) << "  " << what << by << took << "\n    " << status << '\n';
  }
  return 0;
}

int RunCommand(App& app, Args args) {
  auto agent = agent::Agent::New(update::kVersion);
  if (!agent->View().linked) app.Say(app.err, "cli.not_linked");
  StatusPrinter printer(app, *agent);
  agent->on_change = [&printer] { printer(); };
  agent->kind = std::string(update::Kind());
  // The relaunched program gets the same command line.
  std::vector<std::string> program_args = {"run"};
  program_args.insert(program_args.end(), args.begin(), args.end());
  agent->on_restart = [&app, &printer, program_args](const std::string& executable) {
    return restartAfterUpdate(app, printer, program_args, executable);
  };
  Context ctx;
  {
    platform::InterruptWatch watch(ctx);
    agent->Start(ctx);
    ctx.Wait();
    app.out.flush();
    app.err.flush();
    std::fflush(nullptr);
  }  // a console close on Windows lets the system end the process from here on
  // Job tasks may still be ending and calling the printer: the process
  // leaves now, without waiting for them and without tearing down what they
  // use.
  std::_Exit(0);
}

int LinkCommand(App& app, Args) {
  auto agent = agent::Agent::New(update::kVersion);
  if (agent->View().linked) {
    app.Say(app.out, "cli.already_linked", {{"owner", app.cfg.owner}});
    return 0;
  }
  // The agent says when anything changes; the pairing's end is one of them.
  // Shared: the agent's tasks may still call in while it is destroyed.
  struct Changes {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;  // guarded by mu
  };
  auto changes = std::make_shared<Changes>();
  agent->on_change = [changes] {
    std::lock_guard lock(changes->mu);
    changes->changed = true;
    changes->cv.notify_all();
  };
  auto pairing = agent->StartLink();
  if (!pairing.has_value()) {
    app.Say(app.err, "ui.error", {{"msg", friendly(app.catalog, pairing.error().message())}});
    return 1;
  }
  app.Say(app.out, "cli.link_code", {{"code", pairing->code}});
  app.Say(app.out, "cli.link_url", {{"url", pairing->url}});
  app.out.flush();
  for (;;) {
    {
      std::unique_lock lock(changes->mu);
      changes->cv.wait(lock, [&] { return changes->changed; });
      changes->changed = false;
    }
    const agent::Snapshot s = agent->View();
    if (s.linked) {
      app.Say(app.out, "link.linked", {{"owner", s.config.owner}});
      return 0;
    }
    if (s.pairing && !s.pairing->error.empty()) {
      app.Say(app.err, "link.expired");
      return 1;
    }
  }
}

int UnlinkCommand(App& app, Args) {
  auto agent = agent::Agent::New(update::kVersion);
  if (auto r = agent->Unlink(); !r.has_value()) {
    app.err << r.error().message() << '\n';
    return 1;
  }
  app.Say(app.out, "cli.unlinked");
  return 0;
}

}  // namespace gw::cli
