/*
 * Runs the agent against a fake site and a fake Ollama and checks what it announces, which jobs it
 * takes, what it reports back and what it leaves on disk. The fixture points the agent at a
 * temporary folder, feeds it a made-up detection report and shortens its timers. A test writes its
 * settings first, then starts the agent, replaces runners where it needs a controlled job, and
 * sends jobs through the site. The agent works in the background, so results are awaited with
 * WaitUntil or WaitMessage before they are checked.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "platform/platform.h"
#include "support/fake_ollama.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace gw::agent {
namespace {

using gw::testing::FakeOllama;
using gw::testing::FakeSite;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::WaitUntil;
using gw::testing::TempDir;
using namespace std::chrono_literals;


detect::Capability cap(std::string id, bool available, std::vector<std::string> models) {
  detect::Capability c;
  c.id = std::move(id);
  c.available = available;
  c.models = std::move(models);
  return c;
}

// A machine with one card, bg_removal and text available, and two Ollama
// models, one of which reads images.
detect::Report machine() {
  // The figures matter to the announcement test: 300 MB of used memory is not a multiple of 256,
  // llava is the loaded model and the only one with "vision", and the two sizes convert to 4768
  // and 2.
  detect::Report r;
  r.at = std::chrono::system_clock::now();
  detect::GPU gpu;
  gpu.name = "RTX 4070";
  gpu.memory_total = 12282;
  gpu.memory_used = 300;
  gpu.used_known = true;
  gpu.utilization = 3;
  r.gpus = {gpu};
  r.ollama.ok = true;
  detect::OllamaModel a{"llava", 5000000000, "", "", {"completion", "vision"}, true, 0};
  detect::OllamaModel b{"qwen", 2097152, "", "", {"completion"}, false, 0};
  r.ollama.models = {a, b};
  r.capabilities = {cap("textures", true, {"sdxl.safetensors"}), cap("objects3d", false, {}),
                    cap("bg_removal", true, {"rmbg"}),           cap("retexture", false, {}),
                    cap("audio", false, {}),                     cap("text", true, {"llava", "qwen"})};
  return r;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the agent is made, since worker.json and the history are looked for in
    // this folder.
    platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path());
    site_.SetToken("tok");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
  }
  void TearDown() override {
    // The agent goes first, while the folder variable is still set and the fakes it talks to are
    // still alive.
    agent_.reset();
    platform::UnsetEnv("GAVRIK_WORKER_DIR");
  }

  // `extra` is pasted just before the closing brace, so it has to begin with a comma, as in `,
  // "max_jobs": 2`. Without a token in it the client is not linked.
  void writeSettings(const std::string& extra = "") {
    std::string text = R"({"server_url": ")" + site_.Url() + R"(", "ollama_url": ")" + ollama_.Url() +
                       R"(", "exposed": {"bg_removal": true, "text": true}, "ollama_models": ["llava", "qwen"])" +
                       extra + "}";
    ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  }
  void linked(const std::string& extra = "") { writeSettings(R"(, "token": "tok")" + extra); }

  Options options() {
    Options o;
    o.detect = [this](const Context&, const std::string&, const std::string&) {
      // The agent calls this from its own threads while a test may be changing report_, so the
      // report is copied out under the lock.
      std::lock_guard lock(report_mu_);
      return report_;
    };
    // These waits are a few dozen milliseconds so that detection, reconnection and pairing all
    // come round well within the limits the tests wait for.
    o.detect_every = 50ms;
    o.hub_timing.first_backoff = 20ms;
    o.hub_timing.max_backoff = 50ms;
    o.hub_timing.after_online = 20ms;
    o.hub_timing.suspended_wait = 50ms;
    o.pair_tick = 20ms;
    o.host_name = [] { return std::string("pc"); };
    return o;
  }

  void start() {
    agent_ = Agent::New("0.15.1", options());
    // Set before Start, so that no background work runs while the callback is being assigned.
    agent_->on_change = [this] { ++changes_; };
    agent_->Start(ctx_);
  }
  void startReady() {
    start();
    ASSERT_TRUE(WaitUntil([&] { return agent_->View().lending.ready; }));
  }
  // Needs linked() beforehand: without a token the wait for the hub cannot succeed. Being ready is
  // awaited too, because a job that arrives earlier would be refused.
  void startOnline() {
    startReady();
    ASSERT_TRUE(WaitUntil([&] { return agent_->View().hub.state == hubconn::State::kOnline; }));
  }

  // Rebuilds the list from everything the site has received so far, in order of arrival. Wait for
  // the expected "failed" message before calling it, or the list may still be short.
  std::vector<protocol::Failed> failures() const {
    std::vector<protocol::Failed> out;
    for (const auto& m : site_.Messages()) {
      if (m.envelope.type != "failed") continue;
      protocol::Failed f;
      (void)protocol::DecodeData(m.envelope.data, f);
      out.push_back(f);
    }
    return out;
  }

  TempDir dir_;
  FakeSite site_;
  FakeOllama ollama_;
  std::mutex report_mu_;
  // Guarded by report_mu_ once the agent runs.
  detect::Report report_ = machine();
  Context ctx_;
  std::atomic<int> changes_{0};
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentTest, AnnouncementHidesMemoryAndDerivesVision) {
  writeSettings(R"(, "sdxl_models": ["missing.safetensors"], "max_jobs": 2)");
  {
    std::lock_guard lock(report_mu_);
    report_.capabilities[0] = cap("textures", true, {"sdxl.safetensors"});
  }
  startReady();
  // The written settings expose only bg_removal and text. Exposing textures here makes the missing
  // checkpoint the remaining reason for it not being lent.
  ASSERT_THAT(agent_->Change([](config::Config& c) -> Result<void> {
    c.exposed["textures"] = true;
    return Ok();
  }), IsOk());
  const protocol::Hello h = agent_->Hello();
  EXPECT_EQ(h.os, "windows");
  EXPECT_EQ(h.name, "pc");
  EXPECT_EQ(h.version, "0.15.1");
  EXPECT_EQ(h.max_jobs, 2);
  ASSERT_EQ(h.gpus.size(), 1u);
  // 300 MB is announced as two blocks of 256, which hides the exact use.
  EXPECT_EQ(h.gpus[0].memory_used, 512);
  EXPECT_EQ(h.runs, (std::vector<std::string>{"text", "vision", "textures", "bg_removal", "objects3d", "retexture",
                                              "audio"}));
  ASSERT_TRUE(h.text_limits.has_value());
  EXPECT_EQ(h.text_limits->max_ctx, 16384);

  std::vector<std::string> ids;
  for (const auto& c : h.capabilities) ids.push_back(c.id);
  // The six detected capabilities keep the order of the report; vision is not in the report and is
  // added after them.
  EXPECT_EQ(ids, (std::vector<std::string>{"textures", "objects3d", "bg_removal", "retexture", "audio", "text",
                                           "vision"}));
  const auto& textures = h.capabilities[0];
  EXPECT_TRUE(textures.available);
  EXPECT_FALSE(textures.lent);  // the only chosen checkpoint is not installed
  EXPECT_TRUE(h.capabilities[2].lent);
  EXPECT_EQ(h.capabilities[2].models, std::vector<std::string>{"rmbg"});
  const auto& text = h.capabilities[5];
  EXPECT_TRUE(text.lent);
  EXPECT_EQ(text.models, (std::vector<std::string>{"llava", "qwen"}));
  EXPECT_EQ(text.loaded, std::vector<std::string>{"llava"});
  // Sizes are announced in whole MiB, rounded down: 5000000000 / 1048576 is 4768.37, and 2097152 /
  // 1048576 is exactly 2.
  EXPECT_EQ(text.sizes.at("llava"), 4768);
  EXPECT_EQ(text.sizes.at("qwen"), 2);
  const auto& vision = h.capabilities[6];
  EXPECT_TRUE(vision.available);
  EXPECT_TRUE(vision.lent);
  // Of the two lent text models only llava reads images, so qwen is left out.
  EXPECT_EQ(vision.models, std::vector<std::string>{"llava"});

  ASSERT_THAT(agent_->Change([](config::Config& c) -> Result<void> {
    c.exposed["text"] = false;
    return Ok();
  }), IsOk());
  // Vision follows the text setting: no longer lent once text is withdrawn, yet still available,
  // because the installed models have not changed.
  const protocol::Hello h2 = agent_->Hello();
  EXPECT_TRUE(h2.capabilities[6].available);
  EXPECT_FALSE(h2.capabilities[6].lent);
}

TEST(UsedMB, RoundsUpToBlocksOf256) {
  const struct {
    std::int64_t used;
    bool known;
    std::int64_t announced;
  } cases[] = {{100, true, 256}, {300, true, 512}, {0, true, 256}, {512, true, 512}, {0, false, 0}};
  // A known use of 0 still counts as one block of 256, so an announced 0 stands for an unknown
  // use; 512 is already a whole number of blocks and stays.
  for (const auto& c : cases) {
    detect::GPU g;
    g.memory_used = c.used;
    g.used_known = c.known;
    EXPECT_EQ(usedMB(g), c.announced) << c.used;
  }
}

TEST_F(AgentTest, HubSessionAnnouncesAndStoresTheWelcome) {
  linked();
  startOnline();
  auto hello = site_.WaitMessage("hello", 5s);
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(hello->text.find("\"protocol\":1") != std::string::npos) << hello->text;
  // Being online does not yet mean that the welcome has been stored, so the owner's name is
  // awaited separately.
  ASSERT_TRUE(WaitUntil([&] { return agent_->View().config.owner == "ana"; }));
  const Snapshot s = agent_->View();
  EXPECT_TRUE(s.linked);
  EXPECT_TRUE(s.config.token.empty());  // never in a snapshot
  EXPECT_EQ(s.config.worker_id, 7);
  // The token that the snapshot leaves blank must still be in the file, or the next start would
  // find the client unlinked.
  auto saved = json::Parse(platform::ReadFile(dir_.File("worker.json"), 1 << 20).value()).value();
  EXPECT_EQ(saved["owner"], "ana");
  EXPECT_EQ(saved["token"], "tok");
}

TEST_F(AgentTest, AdmissionRefusals) {
  linked(R"(, "max_jobs": 1)");
  startOnline();
  std::atomic<bool> release{false};
  agent_->runners["bg_removal"] = [&](const RunnerInput&) {
    RunnerOutput out;
    out.model = "rmbg";
    // The job holds the only place until the test sets release. It also watches its context, so a
    // test that ends early does not leave it looping.
    out.run = [&](const Context& ctx) -> Result<std::string> {
      while (!release && !ctx.Done()) std::this_thread::sleep_for(5ms);
      return std::string(R"({"files":[1]})");
    };
    return out;
  };
  ASSERT_TRUE(site_.SendJob({1, "bg_removal", "{}", "bob"}));
  // Job 2 may only be sent once job 1 is in place; otherwise it could be the one admitted.
  ASSERT_TRUE(WaitUntil([&] { return agent_->View().jobs.size() == 1; }));
  ASSERT_TRUE(site_.SendJob({2, "bg_removal", "{}", "bob"}));
  ASSERT_TRUE(site_.WaitMessage("failed", 5s).has_value());
  release = true;
  ASSERT_TRUE(site_.WaitMessage("done", 5s).has_value());
  ASSERT_TRUE(site_.SendJob({3, "video", "{}", ""}));
  // The last argument counts messages of this type: 2 waits for the second "failed", since the
  // first one is already there.
  ASSERT_TRUE(site_.WaitMessage("failed", 5s, 2).has_value());

  ASSERT_THAT(agent_->Change([](config::Config& c) -> Result<void> {
    // A slot that starts when it ends covers no minute, so the client is outside its lending hours
    // at whatever time the test runs. An empty list would mean the opposite.
    c.schedule = {{{0}, "08:00", "08:00"}};  // never matches
    return Ok();
  }), IsOk());
  ASSERT_TRUE(site_.SendJob({4, "bg_removal", "{}", ""}));
  ASSERT_TRUE(site_.WaitMessage("failed", 5s, 3).has_value());

  const auto f = failures();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].id, 2);
  EXPECT_EQ(f[0].error, "client occupé");
  EXPECT_TRUE(f[0].retry);
  // A kind the client does not know is refused by name, before any question of room or readiness
  // shows in the message.
  EXPECT_EQ(f[1].error, "travail non pris en charge : video");
  EXPECT_EQ(f[2].error, "client pas prêt (schedule)");
  EXPECT_TRUE(f[2].retry);
  const auto history = LoadHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].id, 1);
  EXPECT_EQ(history[0].status, JobStatus::kDone);
  // The runner reported no progress at all, so the 100 comes from the job being finished.
  EXPECT_EQ(history[0].pct, 100);
  EXPECT_EQ(history[0].model, "rmbg");
  EXPECT_EQ(history[0].by, "bob");
}

TEST_F(AgentTest, ProgressNeverGoesDownAndCrashesBecomeFailures) {
  linked();
  startOnline();
  agent_->runners["bg_removal"] = [&](const RunnerInput& in) {
    RunnerOutput out;
    out.run = [progress = in.progress](const Context&) -> Result<std::string> {
      progress(55, "cutout");
      // Lower than the 55 before it: the message still goes out with its new step, but its
      // percentage is held at 55.
      progress(40, "upload");
      // An exception must end as a "failed" message without retry and leave the agent running.
      throw std::runtime_error("boom");
    };
    return out;
  };
  ASSERT_TRUE(site_.SendJob({5, "bg_removal", "{}", ""}));
  ASSERT_TRUE(site_.WaitMessage("failed", 5s).has_value());
  std::vector<protocol::Progress> progress;
  for (const auto& m : site_.Messages()) {
    if (m.envelope.type != "progress") continue;
    protocol::Progress p;
    (void)protocol::DecodeData(m.envelope.data, p);
    progress.push_back(p);
  }
  // Both reports arrive; the lower one is raised, not dropped.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].pct, 55);
  EXPECT_EQ(progress[1].pct, 55);
  EXPECT_EQ(progress[1].step, "upload");
  const auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].error, "le travail a planté : boom");
  EXPECT_FALSE(f[0].retry);
  // Still serving.
  EXPECT_TRUE(WaitUntil([&] { return agent_->View().lending.ready; }));
}

TEST_F(AgentTest, AHistoryThatCannotBeSavedIsLoggedAndTheJobStillReported) {
  linked();
  // A folder where the history file goes: every save fails.
  ASSERT_THAT(platform::MakeDirs(dir_.File("history.json"), 0700), IsOk());
  startOnline();
  agent_->runners["bg_removal"] = [](const RunnerInput&) {
    RunnerOutput out;
    out.run = [](const Context&) -> Result<std::string> { return std::string("{}"); };
    return out;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(site_.SendJob({6, "bg_removal", "{}", ""}));
  // Kept in a variable instead of asserted, because an ASSERT that returned here would leave
  // stderr captured.
  const bool done = site_.WaitMessage("done", 5s).has_value();
  // The capture ends once "done" has been seen, so the failed save has to be logged before then
  // for the test to pass.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_THAT(log, ::testing::HasSubstr("historique non enregistré : "));
}

TEST_F(AgentTest, ObjectJobsAreAdmittedAndTheirParametersChecked) {
  linked();
  startOnline();
  // Every kind of the protocol runs: an objects3d job is admitted, and its
  // unreadable parameters make it fail as a job, remembered in the history.
  ASSERT_TRUE(site_.SendJob({5, "objects3d", "{}", "bob"}));
  ASSERT_TRUE(site_.WaitMessage("failed", 5s).has_value());
  const auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 5);
  EXPECT_EQ(f[0].error, "adresse d'entrée invalide");
  EXPECT_FALSE(f[0].retry);
  ASSERT_EQ(LoadHistory().size(), 1u);
  EXPECT_EQ(LoadHistory().front().status, JobStatus::kFailed);
}

TEST(Runners, BuiltinRunnersAreTheAnnouncedKinds) {
  const std::vector<std::string> runs = Runs();
  std::vector<std::string> built;
  for (const auto& [id, runner] : BuiltinRunners()) {
    EXPECT_TRUE(runner) << id;
    built.push_back(id);
  }
  // Only this list is sorted, so the comparison relies on BuiltinRunners() being walked in
  // ascending order of id. Runs() itself has another order, the one announced in the hello.
  std::vector<std::string> announced = runs;
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(built, announced);
}

TEST_F(AgentTest, JobTimeLimitFollowsItsKind) {
  // This setting governs text and vision alike; the other kinds in the table are expected to keep
  // limits of their own.
  linked(R"(, "text_seconds_max": 120)");
  startOnline();
  std::mutex mu;
  std::map<std::string, Context::Clock::duration> limits;
  const auto capture = [&](const std::string& kind) {
    // `kind` is copied into each lambda because the parameter is gone when capture returns; mu and
    // limits live as long as the test and are taken by reference.
    return [&, kind](const RunnerInput&) {
      RunnerOutput out;
      out.run = [&, kind](const Context& ctx) -> Result<std::string> {
        std::lock_guard lock(mu);
        // A context without a deadline is recorded as the largest duration, which then fails the
        // upper bound below.
        limits[kind] = ctx.Remaining().value_or(Context::Clock::duration::max());
        return std::string("ok");
      };
      return out;
    };
  };
  const struct {
    const char* kind;
    std::chrono::seconds limit;
  } cases[] = {{"text", 120s}, {"vision", 120s}, {"bg_removal", 110s}, {"textures", 570s}, {"audio", 290s},
               {"retexture", 450s}};
  std::int64_t id = 0;
  for (const auto& c : cases) agent_->runners[c.kind] = capture(c.kind);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(site_.SendJob({++id, c.kind, "{}", ""}));
    // Each job ends in one "done", so the id, counting from 1, is also the number of such messages
    // to wait for.
    ASSERT_TRUE(site_.WaitMessage("done", 5s, static_cast<int>(id)).has_value());
    std::lock_guard lock(mu);
    ASSERT_TRUE(limits.contains(c.kind));
    EXPECT_LE(limits[c.kind], c.limit);
    // The time left is read inside the job, a little after its clock started: for text anything
    // above 115 s and up to 120 s passes.
    EXPECT_GT(limits[c.kind], c.limit - 5s);
  }
}

TEST_F(AgentTest, CancelledJobSendsNothingAndIsRemembered) {
  linked();
  startOnline();
  agent_->runners["bg_removal"] = [&](const RunnerInput&) {
    RunnerOutput out;
    out.run = [](const Context& ctx) -> Result<std::string> {
      // Blocks until the context ends, so the job can finish only through the cancel below or its
      // time limit.
      ctx.Wait();
      return ctx.Check().error();
    };
    return out;
  };
  ASSERT_TRUE(site_.SendJob({9, "bg_removal", "{}", ""}));
  // The cancel must find the job already taken, or it would not test the stopping of a running
  // one.
  ASSERT_TRUE(WaitUntil([&] { return agent_->View().jobs.size() == 1; }));
  ASSERT_TRUE(site_.SendCancel(9));
  ASSERT_TRUE(WaitUntil([&] {
    auto s = agent_->View();
    // A cancelled job stays in the snapshot with its final status, which is what the wait looks
    // for.
    return !s.jobs.empty() && s.jobs[0].status == JobStatus::kCanceled;
  }));
  EXPECT_TRUE(failures().empty());
  // An absence can only be checked for a limited time; 100 ms is how long a wrong "done" gets to
  // show up.
  EXPECT_FALSE(site_.WaitMessage("done", 100ms).has_value());
  EXPECT_TRUE(LoadHistory()[0].finished.has_value());
}

TEST_F(AgentTest, TextJobStreamsPartialsAndAnswers) {
  linked();
  ollama_.HandleChat([](const HttpRequest& req) {
    HttpResponse r;
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    // The check on the request is carried by the answer: without a num_predict of 1024 the text
    // would end in "?" and the comparison with "Bonjour !" would fail.
    const bool asked_right = req.body.find("\"num_predict\":1024") != std::string::npos;
    r.chunks = {R"({"message":{"content":"Bon"},"done":false})"
                "\n",
                R"({"message":{"content":"jour"},"done":false})"
                "\n",
                std::string(R"({"message":{"content":")") + (asked_right ? " !" : " ?") + R"("},"done":true})" + "\n"};
    return r;
  });
  startOnline();
  ASSERT_TRUE(site_.SendJob({11, "text", R"({"model":"qwen","prompt":"salut"})", "bob"}));
  auto done = site_.WaitMessage("done", 10s);
  ASSERT_TRUE(done.has_value());
  protocol::Done d;
  ASSERT_THAT(protocol::DecodeData(done->envelope.data, d), IsOk());
  EXPECT_EQ(d.id, 11);
  EXPECT_EQ(d.text, "Bonjour !");
  std::string streamed;
  for (const auto& m : site_.Messages()) {
    if (m.envelope.type != "partial") continue;
    protocol::Partial p;
    (void)protocol::DecodeData(m.envelope.data, p);
    streamed += p.text;
  }
  // Only the joined text is compared, so the test does not depend on how the partial messages are
  // cut.
  EXPECT_EQ(streamed, "Bonjour !");
  EXPECT_EQ(LoadHistory()[0].model, "qwen");

  // A model that is not lent fails with its retry flag.
  ASSERT_TRUE(site_.SendJob({12, "text", R"({"model":"other","prompt":"x"})", ""}));
  ASSERT_TRUE(site_.WaitMessage("failed", 5s).has_value());
  EXPECT_EQ(failures()[0].error, "modèle non prêté ici : other");
  EXPECT_TRUE(failures()[0].retry);
}

TEST_F(AgentTest, RevokedTokenUnlinksAndStops) {
  linked();
  // Set before start(), so that the very first connection is refused.
  site_.RefuseHub(401);
  start();
  ASSERT_TRUE(WaitUntil([&] { return !agent_->View().linked; }));
  auto saved = json::Parse(platform::ReadFile(dir_.File("worker.json"), 1 << 20).value()).value();
  // The token must leave the file as well as the memory, or a restart would bring it back.
  EXPECT_FALSE(saved.contains("token"));
  // Nor does it try again.
  EXPECT_FALSE(site_.WaitSessions(1, 100ms)) << site_.Sessions() << " sessions";
}

TEST_F(AgentTest, InvalidSettingsAreReportedUntilAChangeSucceeds) {
  writeSettings(R"(, "max_jobs": 12)");
  // Not started: View and Change work on the settings alone, and no background work can touch the
  // file compared below.
  agent_ = Agent::New("0.15.1", options());
  EXPECT_EQ(agent_->View().config_error, "max_jobs : 12 (1 à 8)");
  const std::string before = platform::ReadFile(dir_.File("worker.json"), 1 << 20).value();
  // The change itself is valid, but max_jobs is still 12, so the whole is refused and neither the
  // file nor the settings in memory may move.
  EXPECT_FALSE(agent_->Change([](config::Config& c) -> Result<void> {
                       c.paused = true;
                       return Ok();
                     })
                   .has_value());
  EXPECT_EQ(platform::ReadFile(dir_.File("worker.json"), 1 << 20).value(), before);
  EXPECT_FALSE(agent_->View().config.paused);
  // Correcting the bad value is a change that gets through, and it clears the reported error.
  ASSERT_THAT(agent_->Change([](config::Config& c) -> Result<void> {
    c.max_jobs = 2;
    return Ok();
  }), IsOk());
  EXPECT_EQ(agent_->View().config_error, "");
}

TEST_F(AgentTest, PairingLinksAndConnects) {
  writeSettings();
  site_.SetPairStart("dev-1", "ABCD-EFGH", 1, 600);
  start();
  auto first = agent_->StartLink();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->code, "ABCD-EFGH");
  site_.SetPairStart("dev-2", "WXYZ-1234", 1, 600);
  auto second = agent_->StartLink();  // replaces the first
  ASSERT_THAT(second, IsOk());
  // The same token that SetUp gave the site, so the hub accepts the connection that follows.
  site_.Approve("tok", 8, "ana");
  ASSERT_TRUE(WaitUntil([&] { return agent_->View().linked; }));
  EXPECT_FALSE(agent_->View().pairing.has_value());
  // The running agent connects with the new token without being started again.
  EXPECT_TRUE(WaitUntil([&] { return agent_->View().hub.state == hubconn::State::kOnline; }));
}

TEST_F(AgentTest, ExpiredPairingShowsExpired) {
  writeSettings();
  site_.SetPairStart("dev-1", "ABCD", 1, 600);
  start();
  ASSERT_THAT(agent_->StartLink(), IsOk());
  site_.Expire();
  ASSERT_TRUE(WaitUntil([&] {
    // One copy of the pairing serves both tests, so it cannot vanish between them.
    auto p = agent_->View().pairing;
    return p && p->error == "expired";
  }));
}

TEST_F(AgentTest, UnlinkWithoutTokenCallsNoSite) {
  writeSettings();
  agent_ = Agent::New("0.15.1", options());
  ASSERT_THAT(agent_->Unlink(), IsOk());
  // The agent was never started, so a request seen here could only come from Unlink.
  EXPECT_TRUE(site_.Requests().empty());
  EXPECT_TRUE(platform::Exists(dir_.File("worker.json")));
}

TEST_F(AgentTest, FailedAllowReadingKeepsTheListWithNetworkError) {
  linked();
  site_.AddAccount("bob");
  startOnline();
  // A first good reading is awaited, so that the error seen later can only come from the scripted
  // answers.
  ASSERT_TRUE(WaitUntil([&] {
    auto a = agent_->View().allow;
    return a && a->error.empty();
  }));
  // Both methods are made to fail, so the test does not depend on which one the agent uses to read
  // the list.
  site_.Script("GET", "/api/worker/allow", {HttpResponse::Text("down", 500)});
  site_.Script("POST", "/api/worker/allow", {HttpResponse::Text("down", 500)});
  ASSERT_TRUE(site_.SendAllow());
  EXPECT_TRUE(WaitUntil([&] {
    auto a = agent_->View().allow;
    // The list entry must still be there, now marked "network", instead of being dropped.
    return a && a->error == "network";
  }));
}

}  // namespace
}  // namespace gw::agent
