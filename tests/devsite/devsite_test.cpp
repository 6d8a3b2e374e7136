// The development site: pairings approved on their own or from the page,
// and jobs handed to a worker only when it announced itself ready and has
// room, as the hub does.
#include "devsite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "imgx/imgx.h"
#include "jobs/comfy_jobs.h"
#include "jobs/jobs.h"
#include "jobs/object3d.h"
#include "jobs/retexture.h"
#include "link/link.h"
#include "mesh/mesh.h"
#include "net/ws.h"
#include "protocol/protocol.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace gw::devsite {
namespace {

using gw::testing::IsOk;
using gw::testing::TempDir;
using namespace std::chrono_literals;

// The error text of a parser's result; empty when it accepted the input.
template <class R>
std::string problem(const R& r) {
  // Returning the message rather than a bool makes a failed comparison with "" print why the
  // parser refused the input.
  return r.has_value() ? std::string() : r.error().message();
}

// The site's folder lies inside dir, so each test declares dir before its DevSite and the folder
// is removed only after the site is gone.
Options optionsIn(const TempDir& dir, std::chrono::milliseconds approve_after) {
  Options o;
  o.folder = dir.File("site");
  o.version = "0.15.1";
  // A delay of zero turns automatic approval off; the pairing then waits for ApprovePairing.
  o.approve_after = approve_after;
  return o;
}

TEST(DevSitePairing, EachPairingIsApprovedAfterTheDelayWithItsOwnToken) {
  TempDir dir;
  DevSite site(optionsIn(dir, 300ms));
  const Context ctx = Context().WithTimeout(30s);
  std::vector<std::string> tokens;
  // Two rounds against the same site show that approval is not a one-time event and that a token
  // is not handed out twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto start = link::Begin(ctx, site.SiteUrl(), "pc", "linux", "0.15.1");
    ASSERT_THAT(start, IsOk());
    // Nothing in this test calls ApprovePairing, so Wait can succeed only through the site's own
    // approval after 300 ms.
    auto paired = link::Wait(ctx, site.SiteUrl(), *start, 50ms);
    ASSERT_THAT(paired, IsOk());
    EXPECT_EQ(paired->owner, "dev");
    EXPECT_FALSE(paired->token.empty());
    // The token the worker receives must also be one the site holds, not merely some non-empty
    // text.
    EXPECT_TRUE(site.site().Tokens().contains(paired->token));
    tokens.push_back(paired->token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(DevSitePairing, WithoutDelayThePageApprovesIt) {
  TempDir dir;
  DevSite site(optionsIn(dir, 0ms));
  EXPECT_FALSE(site.ApprovePairing());  // nothing asked yet
  const Context ctx = Context().WithTimeout(30s);
  auto start = link::Begin(ctx, site.SiteUrl(), "pc", "linux", "0.15.1");
  ASSERT_THAT(start, IsOk());
  // Still pending a while later.
  auto early = link::Wait(ctx.WithTimeout(400ms), site.SiteUrl(), *start, 50ms);
  // The shorter 400 ms limit applies to that one wait. The parent ctx keeps its 30 s, and the same
  // start record is used again below, so giving up early must not spoil the pairing.
  EXPECT_FALSE(early.has_value());
  EXPECT_TRUE(gw::testing::WaitUntil([&] { return site.State()["pairing"]["pending"].get<bool>(); }));
  ASSERT_TRUE(site.ApprovePairing());
  auto paired = link::Wait(ctx, site.SiteUrl(), *start, 50ms);
  ASSERT_THAT(paired, IsOk());
  EXPECT_EQ(paired->worker_id, 42);
}

// A hub session as a worker holds it.
class FakeWorker {
 public:
  // The token is registered with the site before dialling, because the connection presents it in
  // its Authorization header. Fatal assertions cannot be used in a constructor, hence EXPECT; ws_
  // is set only when the dial succeeded, and the other methods need it.
  FakeWorker(DevSite& site, const Context& ctx) : ctx_(ctx) {
    site.site().SetToken("tok");
    net::WsOptions o;
    o.headers = {{"Authorization", "Bearer tok"}};
    auto ws = net::WebSocket::Dial(ctx, site.HubUrl(), o);
    EXPECT_THAT(ws, IsOk());
    if (ws.has_value()) ws_ = std::move(*ws);
  }
  // A failed ASSERT here leaves only Send, not the test that called it; the test is still marked
  // as failed.
  void Send(std::string_view type, const auto& record) {
    auto text = protocol::Encode(type, record);
    ASSERT_THAT(text, IsOk());
    ASSERT_THAT(ws_->Write(ctx_, *text), IsOk());
  }
  // The next "job" the hub sends.
  std::optional<protocol::Job> NextJob() {
    // Blocks until a job arrives or the read fails, at the latest through the deadline of ctx_.
    // Unreadable envelopes and other message types are skipped, whereas a job whose data does not
    // decode ends the search with nullopt.
    for (;;) {
      auto msg = ws_->Read(ctx_);
      if (!msg.has_value()) return std::nullopt;
      auto env = protocol::DecodeEnvelope(msg->data);
      if (!env.has_value() || env->type != protocol::kJob) continue;
      protocol::Job job;
      if (!protocol::DecodeData(env->data, job).has_value()) return std::nullopt;
      return job;
    }
  }

 private:
  Context ctx_;
  std::unique_ptr<net::WebSocket> ws_;
};

TEST(DevSiteJobs, GoToAReadyWorkerOneAtATimeWithinItsRoom) {
  TempDir dir;
  DevSite site(optionsIn(dir, 0ms));
  const Context ctx = Context().WithTimeout(30s);
  // Both jobs are submitted before any worker connects, so they start out queued; the checks below
  // expect them in submission order.
  auto first = site.Submit("text", R"({"model":"llama3.1:8b","prompt":"one"})", "ana");
  auto second = site.Submit("textures", R"({"prompt":"two"})", "bob");
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());

  FakeWorker worker(site, ctx);
  protocol::Hello hello;
  hello.protocol = protocol::kProtocolVersion;
  // There is room for one job but no readiness. A site that looked only at max_jobs would send the
  // first job now, and the "queued" check below would catch it.
  hello.ready = false;
  hello.max_jobs = 1;
  worker.Send(protocol::kHello, hello);
  // The site marks the worker online on its next dispatch round, after the announcement.
  EXPECT_TRUE(gw::testing::WaitUntil([&] {
    const auto state = site.State()["worker"];
    return !state["announcement"].is_null() && state["online"] == true;
  }));
  EXPECT_EQ(site.JobView(*first)["state"], "queued");  // not ready: nothing sent

  hello.ready = true;
  // The status message carries the same full record as the hello, with only ready changed, and
  // that alone must release the first job.
  worker.Send(protocol::kStatus, hello);
  auto job = worker.NextJob();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, *first);
  EXPECT_EQ(job->capability, "text");
  EXPECT_EQ(job->by, "ana");
  EXPECT_EQ(site.JobView(*second)["state"], "queued");  // no room for it yet

  worker.Send(protocol::kProgress, protocol::Progress{*first, 40, "generating"});
  worker.Send(protocol::kPartial, protocol::Partial{*first, "Hello "});
  // The final text replaces what was streamed: after the partial "Hello ", the view must show
  // "Hello world", not the two joined.
  worker.Send(protocol::kDone, protocol::Done{*first, "Hello world"});
  // With max_jobs at 1, the second job can arrive only because the done message freed the single
  // place.
  job = worker.NextJob();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, *second);
  // The accented message must come back unchanged in the job view, and the trailing true as its
  // "retry" field.
  worker.Send(protocol::kFailed, protocol::Failed{*second, "checkpoint non prêté ici : x", true});

  // A failed job counts as ended too. The site handles messages on its own time, so the views are
  // read only after this wait.
  ASSERT_TRUE(site.WaitAllEnded(10s));
  const auto done = site.JobView(*first);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["text"], "Hello world");
  // The last progress sent was 40; finishing the job is what brings it to 100.
  EXPECT_EQ(done["pct"], 100);
  const auto failed = site.JobView(*second);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "checkpoint non prêté ici : x");
  EXPECT_EQ(failed["retry"], true);
}

TEST(DevSiteJobs, RefusesParametersThatAreNotJson) {
  TempDir dir;
  DevSite site(optionsIn(dir, 0ms));
  // Each call has a single fault: here broken JSON under a valid kind, below valid JSON under an
  // empty kind.
  EXPECT_FALSE(site.Submit("text", "{not json", "").has_value());
  EXPECT_FALSE(site.Submit("", "{}", "").has_value());
}

TEST(DevSiteJobs, EveryExampleIsAJobTheRunnersAccept) {
  TempDir dir;
  DevSite site(optionsIn(dir, 0ms));
  const json::Json examples = site.Examples();
  // The parsers accept only models from the lists they are given, so an example naming another
  // model would be refused.
  const std::vector<std::string> ollama = {kTextModel, kVisionModel};
  const std::map<std::string, std::function<std::string(const std::string&)>> parsers = {
      {"text", [&](const std::string& p) { return problem(jobs::ParseText(p, ollama, false, 16384, 16384, 900)); }},
      {"vision", [&](const std::string& p) { return problem(jobs::ParseText(p, ollama, true, 16384, 16384, 900)); }},
      {"textures", [](const std::string& p) { return problem(jobs::ParseTexture(p, {kSdxlModel})); }},
      {"bg_removal", [](const std::string& p) { return problem(jobs::ParseBgRemoval(p)); }},
      {"audio", [](const std::string& p) { return problem(jobs::ParseAudio(p)); }},
      {"objects3d", [](const std::string& p) { return problem(jobs::ParseObject3D(p)); }},
      {"retexture", [](const std::string& p) { return problem(jobs::ParseRetexture(p, {kSdxlModel})); }},
  };
  // The loop runs over the parsers, not the examples, so a new job kind is covered only once it
  // has an entry in the map.
  for (const auto& [kind, parse] : parsers) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(examples.contains(kind));
    EXPECT_EQ(parse(examples[kind].dump()), "");
  }
  // And the site serves the input files they name, as a worker fetches them.
  site.site().SetToken("tok");
  const Context ctx = Context().WithTimeout(30s);
  auto photo =
      link::Download(ctx, site.SiteUrl() + examples["bg_removal"]["input"].get<std::string>(), "tok", 12u << 20);
  ASSERT_THAT(photo, IsOk());
  EXPECT_THAT(imgx::Decode(*photo), IsOk());
  auto glb = link::Download(ctx, site.SiteUrl() + examples["retexture"]["input"].get<std::string>(), "tok", 16u << 20);
  ASSERT_THAT(glb, IsOk());
  // ReadGLB gets a view of the downloaded bytes, not a copy made here, so glb has to stay alive
  // during the call.
  auto mesh = mesh::ReadGLB({reinterpret_cast<const std::uint8_t*>(glb->data()), glb->size()});
  ASSERT_THAT(mesh, IsOk());
  // A well-formed but nearly empty model would pass the read above; the face count rules it out.
  EXPECT_GT(mesh->faces.size(), 1000u);
}

}  // namespace
}  // namespace gw::devsite
