// Update control through the agent: finding a release, waiting for jobs,
// installing it in place of a stand-in program, restarting, and every way an
// install can fail without touching the installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "core/text.h"
#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/internal/internal.h"
#include "update/release_fixture.h"
#include "update/update.h"
#include "support/built_programs.h"

namespace gw::agent {
namespace {

using ::gw::testing::ErrorHasMessage;
using gw::testing::FakeSite;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::WaitUntil;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;


// Holds a job until opened (or until the job's context ends).
class Gate {
 public:
  // Blocks the calling job until the gate opens or ctx ends. Once open it returns "{}", which
  // stands as the job's result; if ctx ends first it returns the context's own error.
  Result<std::string> Pass(const Context& ctx) {
    // The callback locks mu_ before notifying, so the wake-up cannot slip in between the
    // predicate's check and the sleep. It is registered before this function takes mu_, because
    // the callback needs the same mutex. As lock is declared after wake, mu_ is released before
    // wake is destroyed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    // open_ is tested rather than ctx, so a gate that is open when the context ends still counts
    // as a finished job.
    if (!open_) return ctx.Check().error();
    return std::string("{}");
  }
  // The gate has no way to close again: after this call, later calls to Pass return at once.
  // notify_all is used since several jobs may be waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr const char* kOld = "the program as installed, 0.15.1";
// The length matters: the size cases below expect "attendue 30" and build bodies of 29 and 31
// bytes from this text. Changing it means changing those messages and the text named other.
constexpr const char* kNew = "the release to install, 0.16.0";  // 30 bytes
const std::string kKind(update::Kind());
const std::string kManifestPath(update::kManifestPath);
// Where the site serves the published program. The tests count requests to this path to tell
// whether a download was tried, and script error answers on it.
const std::string kFilePath = "/telechargements/gavrik-worker-cli";

class UpdateControl : public ::testing::Test {
 protected:
  // Sets up the folder, the site and the installed program before any agent exists. The settings
  // file comes last because it holds the site's address; tests that need other settings rewrite it
  // before they call build().
  void SetUp() override {
    GW_REQUIRE_TEST_RELEASE_KEY();
    platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path());
    site_.SetToken("tok");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
    exe_ = dir_.File("gavrik-worker-cli");
    ASSERT_THAT(platform::WriteFile(exe_, kOld, 0755), IsOk());
    settings("");
  }
  // The agent goes first, while the site, the gate and the folder are still there, because its
  // callbacks use this fixture. The variable naming the settings folder is unset after that.
  void TearDown() override {
    agent_.reset();
    platform::UnsetEnv("GAVRIK_WORKER_DIR");
  }

  // Rewrites the whole settings file. The extra text is placed just before the closing brace, so
  // it must begin with a comma, as in `, "auto_update": false`; an empty one leaves the basic
  // settings.
  void settings(const std::string& extra) {
    const std::string text = R"({"server_url": ")" + site_.Url() + R"(", "token": "tok", "exposed": {"bg_removal": true})" +
                             extra + "}";
    ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  }

  // Options that keep the agent off the real machine: detection always reports one available
  // capability, and the program to replace is exe_ in the temporary folder. passes_ counts the
  // detections, which lets a test wait for a number of passes.
  Options options() {
    Options o;
    o.detect = [this](const Context&, const std::string&, const std::string&) {
      ++passes_;
      detect::Report r;
      detect::Capability c;
      c.id = "bg_removal";
      c.available = true;
      c.models = {"rmbg"};
      r.capabilities = {c};
      return r;
    };
    o.detect_every = 50ms;
    o.host_name = [] { return std::string("pc"); };
    o.executable = [this]() -> Result<std::string> { return exe_; };
    return o;
  }

  // Replaces the current agent with a new one. Options without a detect function are dropped as a
  // whole in favour of options(), so a test that changes one option must start from options() and
  // edit the copy.
  void build(std::string version = "0.15.1", Options o = {}) {
    agent_ = Agent::New(std::move(version), o.detect ? std::move(o) : options());
    agent_->kind = kKind;
    // Stands in for the restart: it notes the path and gives the answer the test chose, without
    // starting anything. Both are behind mu_ because the agent may call this while the test thread
    // reads or sets them.
    agent_->on_restart = [this](const std::string& path) -> Result<bool> {
      std::lock_guard lock(mu_);
      restarts_.push_back(path);
      return restart_answer_;
    };
    // A job of this kind stays running until the test opens gate_ or the job's context ends, so a
    // test decides when the agent becomes idle.
    agent_->runners["bg_removal"] = [this](const RunnerInput&) {
      return RunnerOutput{[this](const Context& ctx) { return gate_.Pass(ctx); }, "rmbg"};
    };
  }
  // Waits for both the hub connection and the lending state, since a job sent before the two are
  // ready might not be taken.
  void startOnline() {
    agent_->Start(ctx_);
    ASSERT_TRUE(WaitUntil([&] {
      const Snapshot s = agent_->View();
      return s.hub.state == hubconn::State::kOnline && s.lending.ready;
    }));
  }

  // Publishes `bytes` as release `version`, with the manifest naming it.
  update::File publish(const std::string& version, const std::string& bytes) {
    // The entry is signed over these exact bytes and carries the address they are served from. The
    // file is put on the site before the manifest that names it. Returning the entry lets a test
    // publish it again under another kind.
    update::File f = gw::testing::SignRelease(dir_, version, kKind, "gavrik-worker-cli", bytes,
                                              gw::testing::ReleaseUrl(site_, "gavrik-worker-cli"));
    gw::testing::PublishFile(site_, "gavrik-worker-cli", bytes);
    gw::testing::PublishManifest(site_, update::Manifest{version, "", "2025-06-01", {{kKind, f}}});
    return f;
  }

  // Reads the installed program, or with a suffix one of its neighbours such as ".old". A file
  // that cannot be read gives "<missing>", which equals neither kOld nor kNew, so comparisons fail
  // plainly. The limit is 256 MiB, enough for the real program used as a release below.
  std::string contents(const std::string& suffix) const {
    return platform::ReadFile(exe_ + suffix, 256u << 20).value_or("<missing>");
  }
  std::vector<std::string> restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  // The count of manifest requests so far. Zero shows that a check stopped before reaching the
  // network.
  std::size_t manifestReads() const { return site_.Requests(kManifestPath).size(); }

  TempDir dir_;
  FakeSite site_;
  std::string exe_;
  Context ctx_;
  Gate gate_;
  // Atomic because detection may run on the agent's thread while a test polls the count.
  std::atomic<int> passes_{0};
  std::mutex mu_;
  std::vector<std::string> restarts_;          // guarded by mu_
  Result<bool> restart_answer_ = true;         // guarded by mu_
  // Declared last, so it is destroyed first, even if TearDown has not reset it: the agent's
  // callbacks refer to the members above.
  std::unique_ptr<Agent> agent_;
};

TEST(UpdateState, Words) {
  // The words front ends show; none while no update is under way.
  const std::pair<UpdateState, std::string_view> cases[] = {{UpdateState::kNone, ""},
                                                            {UpdateState::kWaiting, "waiting"},
                                                            {UpdateState::kDownloading, "downloading"},
                                                            {UpdateState::kRestarting, "restarting"},
                                                            {UpdateState::kFailed, "failed"}};
  for (const auto& [state, word] : cases) EXPECT_EQ(Text(state), word);
}

TEST_F(UpdateControl, InstallsTheReleaseTheHubAnnounces) {
  publish("0.16.0", kNew);
  site_.SetAutoWelcome(protocol::Welcome{7, "ana", "0.16.0", ""});
  build();
  agent_->Start(ctx_);
  // The restart callback is the signal to wait for, since by then the files have been swapped. The
  // checks below can therefore read the folder without further polling.
  ASSERT_TRUE(WaitUntil([&] { return !restarts().empty(); }));
  EXPECT_EQ(restarts(), std::vector<std::string>{exe_});
  EXPECT_EQ(contents(""), kNew);
  // The swap keeps the previous program beside the new one, which is what allows it to be put back
  // when a restart fails. The ".new" download has become the program itself.
  EXPECT_EQ(contents(".old"), kOld);
  EXPECT_FALSE(platform::Exists(exe_ + ".new"));
  const Snapshot s = agent_->View();
  EXPECT_EQ(s.update.available, "0.16.0");
  EXPECT_EQ(s.update.state, UpdateState::kRestarting);
  EXPECT_EQ(s.update.error, "");
  // While the install ran (and until the process ends) the hub hears
  // "updating" and jobs are refused.
  EXPECT_TRUE(site_.WaitMessageWith("status", "\"reason\":\"updating\"", 5s).has_value());
  ASSERT_TRUE(site_.SendJob({5, "bg_removal", "{}", ""}));
  auto refused = site_.WaitMessage("failed", 5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(refused->text, HasSubstr("mise à jour du client en cours"));
  EXPECT_THAT(refused->text, HasSubstr("\"retry\":true"));
}

TEST_F(UpdateControl, WaitsForTheRunningJobsThenInstalls) {
  publish("0.16.0", kNew);
  build();
  startOnline();
  ASSERT_TRUE(site_.SendJob({9, "bg_removal", "{}", "bob"}));
  ASSERT_TRUE(WaitUntil([&] {
    const Snapshot s = agent_->View();
    return !s.jobs.empty() && s.jobs[0].status == JobStatus::kRunning;
  }));
  // With a job running, the check only records that an update is waiting: the manifest is not read
  // and the program is untouched. Opening the gate ends the job, and the install then goes ahead
  // without a second call.
  agent_->checkUpdate(ctx_, "0.16.0");
  EXPECT_EQ(agent_->View().update.state, UpdateState::kWaiting);
  EXPECT_EQ(manifestReads(), 0u);
  EXPECT_EQ(contents(""), kOld);
  gate_.Open();
  ASSERT_TRUE(site_.WaitMessage("done", 10s).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !restarts().empty(); }));
  EXPECT_EQ(agent_->View().update.state, UpdateState::kRestarting);
  EXPECT_EQ(contents(""), kNew);
  // One read in all: waiting for the job did not cause repeated requests.
  EXPECT_EQ(manifestReads(), 1u);
}

TEST_F(UpdateControl, ManualInstallsOnlyNoteTheVersion) {
  publish("0.16.0", kNew);
  settings(R"(, "auto_update": false)");
  build();
  // The agent is never started here, so nothing but these direct calls can trigger an install.
  agent_->checkUpdate(ctx_, "0.16.0");
  Snapshot s = agent_->View();
  EXPECT_EQ(s.update.available, "0.16.0");
  EXPECT_EQ(s.update.state, UpdateState::kNone);
  EXPECT_EQ(manifestReads(), 0u);
  EXPECT_EQ(contents(""), kOld);
  // The owner's own request installs it.
  EXPECT_THAT(agent_->InstallUpdate(), IsOk());
  EXPECT_EQ(agent_->View().update.state, UpdateState::kRestarting);
  EXPECT_EQ(contents(""), kNew);
}

TEST_F(UpdateControl, DevBuildsAndVersionsNotNewerInstallNothing) {
  publish("0.16.0", kNew);
  // The version "dev" has no place in the order of releases, so even a check naming 0.16.0 leaves
  // the status at its defaults and requests nothing.
  build("dev");
  agent_->checkUpdate(ctx_, "");
  agent_->checkUpdate(ctx_, "0.16.0");
  EXPECT_EQ(agent_->View().update, UpdateStatus{});
  build();
  agent_->kind.clear();  // a build that does not know its kind
  agent_->checkUpdate(ctx_, "");
  agent_->checkUpdate(ctx_, "0.16.0");
  EXPECT_EQ(agent_->View().update, UpdateStatus{});
  EXPECT_EQ(manifestReads(), 0u);
  // Same or older versions are not updates.
  build();
  // The three versions are equal, equal once the "v" and "-beta" are set aside, and older. The
  // last shows that parts compare as numbers: 9 is below 15, although "0.9.99" sorts after
  // "0.15.1" as text.
  agent_->checkUpdate(ctx_, "0.15.1");
  agent_->checkUpdate(ctx_, "v0.15.1-beta");
  agent_->checkUpdate(ctx_, "0.9.99");
  EXPECT_EQ(agent_->View().update, UpdateStatus{});
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(contents(""), kOld);
}

TEST_F(UpdateControl, TheDetectionLoopReadsTheManifest) {
  publish("0.16.0", kNew);
  settings(R"(, "auto_update": false)");
  Options o = options();
  // The first check is due at once and the next an hour later, far beyond the test's length.
  // Detection still runs every 50 ms, so passes and manifest checks have separate timers.
  o.update_first = 0s;
  o.update_every = 1h;
  build("0.15.1", o);
  agent_->Start(ctx_);
  ASSERT_TRUE(WaitUntil([&] { return agent_->View().update.available == "0.16.0"; }));
  // Once due, then not again for an hour, however many passes run.
  const int seen = passes_;
  ASSERT_TRUE(WaitUntil([&] { return passes_ > seen + 5; }));
  EXPECT_EQ(manifestReads(), 1u);
}

TEST_F(UpdateControl, AFailedInstallIsNotRetriedOnItsOwn) {
  update::File f = publish("0.16.0", kNew);
  // Replaces the manifest that publish() wrote with one that lists the file under a foreign kind,
  // so the install fails before there is anything to download.
  gw::testing::PublishManifest(site_, update::Manifest{"0.16.0", "", "", {{"other-amd64-cli", f}}});
  build();
  EXPECT_THAT(agent_->InstallUpdate(), gw::testing::ErrorHasMessage("aucun fichier publié pour " + kKind));
  Snapshot s = agent_->View();
  EXPECT_EQ(s.update.state, UpdateState::kFailed);
  EXPECT_EQ(s.update.error, "aucun fichier publié pour " + kKind);
  // A newer version is still noted, but nothing is installed.
  publish("0.16.1", kNew);
  // After a failure the state stays kFailed and the manifest count stays at the one read made by
  // InstallUpdate. The new version is shown, but it takes another explicit request to try again.
  agent_->checkUpdate(ctx_, "0.16.1");
  s = agent_->View();
  EXPECT_EQ(s.update.available, "0.16.1");
  EXPECT_EQ(s.update.state, UpdateState::kFailed);
  EXPECT_EQ(manifestReads(), 1u);
  EXPECT_EQ(contents(""), kOld);
}

TEST_F(UpdateControl, APublishedVersionThatIsNotNewerIsRefused) {
  publish("0.15.1", kNew);
  build();
  // The version in the manifest is compared with the running one even on the owner's request:
  // 0.15.1 against 0.15.1 is an error, not a reinstall.
  EXPECT_THAT(agent_->InstallUpdate(), gw::testing::ErrorHasMessage(
                                           "la version publiée (0.15.1) n'est pas plus récente que celle-ci (0.15.1)"));
  EXPECT_EQ(contents(""), kOld);
}

TEST_F(UpdateControl, ARestartThatDoesNotHappenPutsTheProgramBack) {
  // The release is a real program that exits at once instead of answering.
  const std::string release = platform::ReadFile(gw::testing::UpdateChildPath(), 256u << 20).value();
  const struct {
    const char* what;
    bool relaunch;       // restart through the real relaunch
    Result<bool> answer;  // else answer this
    const char* error;
  } cases[] = {
      {"refused", false, false, "redémarrage impossible"},
      {"failed", false, Error("disque plein"), "disque plein"},
      {"relaunched program exits at once", true, true, "la nouvelle version n'a pas démarré"},
  };
  // One agent goes through all the cases, which also shows that a failed install does not block
  // the next explicit request.
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.relaunch ? release : std::string(kNew);
    publish("0.16.0", bytes);
    {
      std::lock_guard lock(mu_);
      restart_answer_ = c.answer;
    }
    // This replaces the recording callback and nothing restores it, so the relaunch case must stay
    // last. It is also why two restarts, not three, are counted at the end.
    if (c.relaunch) {
      agent_->on_restart = [](const std::string& path) -> Result<bool> {
        GW_TRY(update::Relaunch(path, {"exit"}));
        return true;
      };
    }
    EXPECT_THAT(agent_->InstallUpdate(), gw::testing::ErrorHasMessage(c.error));
    const Snapshot s = agent_->View();
    EXPECT_EQ(s.update.state, UpdateState::kFailed);
    EXPECT_EQ(s.update.error, c.error);
    // The swap has been undone: the old program is back under its own name, ".old" is gone, and
    // the release that did not start is kept as ".failed".
    EXPECT_EQ(contents(""), kOld);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a whole program.
    EXPECT_TRUE(contents(".failed") == bytes);
    EXPECT_FALSE(platform::Exists(exe_ + ".old"));
    EXPECT_FALSE(platform::Exists(exe_ + ".new"));
  }
  EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(UpdateControl, AttacksAndFaultsLeaveTheInstalledProgramAsItWas) {
  using update::internal::FileOp;
  build();
  const std::string url = gw::testing::ReleaseUrl(site_, "gavrik-worker-cli");
  const auto sign = [&](const std::string& version, const std::string& kind, const std::string& name,
                        const std::string& bytes) {
    return gw::testing::SignRelease(dir_, version, kind, name, bytes, url);
  };
  const update::File good = sign("0.16.0", kKind, "gavrik-worker-cli", kNew);
  const std::string other = "malicious program, same length";  // 30 bytes, like kNew
  // Equal sizes make sure the swapped file passes the size check and is refused for its digest.
  ASSERT_EQ(other.size(), good.size);
  const update::File malicious = sign("0.16.0", kKind, "gavrik-worker-cli", other);
  const std::string in_folder = dir_.path();
  // Builds a hook that refuses the listed operations inside the test folder and lets everything
  // else through. The folder and the list are captured by value because the hook is used after
  // this call has returned.
  const auto refuseIn = [in_folder](std::vector<FileOp> ops) {
    return [in_folder, ops](FileOp op, const std::string& path) -> Result<void> {
      if (std::find(ops.begin(), ops.end(), op) != ops.end() && path.starts_with(in_folder)) {
        return Error("open " + path + ": permission denied");
      }
      return Ok();
    };
  };
  // Takes the entry by value, so each case edits its own copy and good stays intact for the
  // others.
  const auto with = [](update::File f, auto edit) {
    edit(f);
    return f;
  };

  struct Case {
    std::string what;
    update::File entry;                   // published for this build's kind
    std::string served;                   // the bytes at the file's address
    std::optional<HttpResponse> file_answer;      // instead of the bytes
    std::optional<std::string> raw_manifest;      // instead of the manifest
    std::optional<HttpResponse> manifest_answer;  // instead of the manifest
    update::internal::FaultHook faults;
    ::testing::Matcher<std::string> error;
  };
  HttpResponse cut;
  // Announces 30 bytes, sends 15 and closes, so the transfer ends before the promised length.
  cut.headers = {{"Content-Length", std::to_string(good.size)}};
  cut.body = std::string(kNew).substr(0, 15);
  cut.close_delimited = true;
  const std::string refused = "signature invalide : fichier refusé";
  // The first four cases each change one thing the signature covers: the digest, the version, the
  // kind or the name. The size cases sit just past the limits: 31 or 29 bytes for 30 announced, a
  // size of 0, and 200 MiB plus one byte.
  const std::vector<Case> cases = {
      {"a signature over another digest", with(good, [&](update::File& f) { f.sig = malicious.sig; }),
       kNew, {}, {}, {}, {}, ::testing::Eq(refused)},
      {"a signed older release offered as newer", sign("0.14.0", kKind, "gavrik-worker-cli", kNew), kNew, {}, {}, {},
       {}, ::testing::Eq(refused)},
      {"a release signed for another kind", sign("0.16.0", "darwin-arm64-cli", "gavrik-worker-cli", kNew), kNew, {},
       {}, {}, {}, ::testing::Eq(refused)},
      {"a release signed under another name",
       with(sign("0.16.0", kKind, "gavrik-worker-cli.exe", kNew), [](update::File& f) { f.name = "gavrik-worker-cli"; }),
       kNew, {}, {}, {}, {}, ::testing::Eq(refused)},
      {"one byte longer than announced", good, kNew + std::string("!"), {}, {}, {}, {},
       ::testing::Eq("taille reçue 31, attendue 30")},
      {"one byte shorter than announced", good, std::string(kNew).substr(1), {}, {}, {}, {},
       ::testing::Eq("taille reçue 29, attendue 30")},
      {"a file that is not the signed one", good, other, {}, {}, {}, {},
       ::testing::Eq("empreinte différente : fichier refusé")},
      {"a size of 0", with(good, [](update::File& f) { f.size = 0; }), kNew, {}, {}, {}, {},
       ::testing::Eq("taille annoncée invalide")},
      {"a size over 200 MiB", with(good, [](update::File& f) { f.size = 200 * 1048576 + 1; }), kNew, {}, {}, {}, {},
       ::testing::Eq("taille annoncée invalide")},
      {"a manifest over 1 MiB", good, kNew, {}, "{\"latest\":\"0.16.0\",\"x\":\"" + std::string(1 << 20, 'x') + "\"}",
       {}, {}, HasSubstr("1048576")},
      {"a manifest that is not JSON", good, kNew, {}, std::string("<html>maintenance</html>"), {}, {},
       StartsWith("manifeste : ")},
      {"a manifest without this kind", good, kNew, {}, std::string(R"({"latest":"0.16.0","files":{}})"), {}, {},
       ::testing::Eq("aucun fichier publié pour " + kKind)},
      {"an HTTP error on the manifest", good, kNew, {}, {}, HttpResponse::Text("down", 503), {},
       ::testing::Eq("manifeste : HTTP 503")},
      {"an HTTP error on the file", good, kNew, HttpResponse::Text("gone", 404), {}, {}, {},
       ::testing::Eq("téléchargement : HTTP 404")},
      {"a download cut half-way", good, kNew, cut, {}, {}, {}, HasSubstr("transfer closed")},
      {"a disk that refuses the write", good, kNew, {}, {}, {},
       [](FileOp op, const std::string& path) -> Result<void> {
         // Creating the file still works, so the failure comes with the download under way and the
         // partial ".new" has to be removed.
         if (op == FileOp::Write) return Error("write " + path + ": no space left on device");
         return Ok();
       },
       HasSubstr("no space left on device")},
      {"a read-only folder", good, kNew, {}, {}, {}, refuseIn({FileOp::Create, FileOp::Rename}),
       HasSubstr("permission denied")},
      {"a folder that refuses only the swap", good, kNew, {}, {}, {}, refuseIn({FileOp::Rename}),
       HasSubstr("permission denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier failed case may have left, so the checks on these files speak for
    // this case alone. Removing a file that is not there is expected, hence the ignored result.
    for (const char* suffix : {".new", ".old", ".failed"}) (void)platform::RemoveFile(exe_ + suffix);
    gw::testing::PublishFile(site_, "gavrik-worker-cli", c.served);
    if (c.file_answer) site_.Script("GET", kFilePath, {*c.file_answer});
    if (c.raw_manifest) {
      site_.PutPublic(kManifestPath, *c.raw_manifest, "application/json");
    } else {
      gw::testing::PublishManifest(site_, update::Manifest{"0.16.0", "", "", {{kKind, c.entry}}});
    }
    if (c.manifest_answer) site_.Script("GET", kManifestPath, {*c.manifest_answer});
    // Requests add up over the cases, so the count is taken just before the install and compared
    // afterwards.
    const std::size_t downloads = site_.Requests(kFilePath).size();
    std::optional<update::internal::ScopedFaults> faults;
    // The faults cover InstallUpdate alone: they start once everything is published and are lifted
    // before the folder is inspected.
    if (c.faults) faults.emplace(c.faults);

    auto result = agent_->InstallUpdate();
    faults.reset();
    // Must be an ASSERT: the error is read from result a few lines below, which needs a failed
    // result.
    ASSERT_THAT(result, ErrorHasMessage(c.error));
    const Snapshot s = agent_->View();
    EXPECT_EQ(s.update.state, UpdateState::kFailed);
    EXPECT_EQ(s.update.error, result.error().message());
    EXPECT_EQ(contents(""), kOld);
    for (const char* suffix : {".new", ".old", ".failed"}) EXPECT_FALSE(platform::Exists(exe_ + suffix)) << suffix;
    // Picks the signature cases by their expected error. For these the refusal must come from the
    // manifest entry alone, before the file is requested.
    if (c.error.Matches(refused)) {
      EXPECT_EQ(site_.Requests(kFilePath).size(), downloads) << "fetched a file whose signature is refused";
    }
  }
  EXPECT_TRUE(restarts().empty());
}

}  // namespace
}  // namespace gw::agent
