// Self-update end to end: a copy of the built program, in a folder of its
// own, serves the hub fake, finds a newer signed release, installs it and
// restarts into it, or rolls back when the new program does not start.
// Releases are signed with the release tool and the test build's own key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "platform/child.h"
#include "platform/platform.h"
#include "support/fake_ollama.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/release_fixture.h"
#include "update/sha256.h"
#include "update/update.h"
#include "support/built_programs.h"

namespace gw::cli {
namespace {

using gw::testing::FakeOllama;
using gw::testing::FakeSite;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::WaitUntil;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) { return platform::ReadFile(path, 256u << 20).value_or("<missing>"); }

// Programs are compared by digest: a failure then prints 64 characters, not
// megabytes.
std::string digestOf(const std::string& path) {
  update::Sha256 d;
  d.Add(readAll(path));
  return d.HexDigest();
}

// One run of a program, its output (standard output and error) in a file.
// Whatever it started in its group goes with it.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env, std::string output)
      : output_(std::move(output)) {
    platform::ChildOptions options;
    options.env = env;
    // Nothing of this test's own environment may pass for a hand-over or a
    // service manager.
    options.unset_env = {"GAVRIK_UPDATE_FROM", "GAVRIK_UPDATE_MARKER", "INVOCATION_ID"};
    options.output_file = output_;
    options.own_group = true;
    auto child = platform::Child::Start(path, args, options);
    EXPECT_THAT(child, IsOk());
    if (child.has_value()) child_ = std::move(*child);
  }
  ~Program() {
    if (child_) {
      child_->KillTree();
      (void)child_->Wait(Context().WithTimeout(10s));
    }
  }
  //! The exit code, or -1 when it did not end in time.
  int Wait(std::chrono::seconds timeout) {
    if (!child_) return -1;
    return child_->Wait(Context().WithTimeout(timeout)).value_or(-1);
  }
  std::string Output() const { return readAll(output_); }

 private:
  std::string output_;
  std::unique_ptr<platform::Child> child_;
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_TEST_RELEASE_KEY();
    const std::filesystem::path built(gw::testing::CliCurrentPath());
    name_ = built.filename().string();
    ASSERT_THAT(platform::MakeDirs(dir_.File("bin")), IsOk());
    ASSERT_THAT(platform::MakeDirs(dir_.File("settings")), IsOk());
    exe_ = platform::JoinPath(dir_.File("bin"), name_);
    std::filesystem::copy_file(built, exe_);
    old_digest_ = digestOf(exe_);

    site_.SetToken("tok");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
    ollama_.AddModel({"qwen", 1 << 30, "7B", "Q4_K_M", {"completion"}, false, ""});
    const std::string settings = R"({"lang": "en", "server_url": ")" + site_.Url() + R"(", "ollama_url": ")" +
                                 ollama_.Url() + R"(", "comfy_url": "http://127.0.0.1:1", "token": "tok",)"
                                 R"( "exposed": {"text": true}, "ollama_models": ["qwen"]})";
    ASSERT_THAT(platform::WriteFile(platform::JoinPath(dir_.File("settings"), "worker.json"), settings), IsOk());
    env_ = {{"GAVRIK_WORKER_DIR", dir_.File("settings")}};
  }

  // Publishes `program` as release 0.16.0 of this build's kind, signed by
  // the release tool, and returns the manifest's text.
  std::string publish(const std::string& program) {
    const std::string url = gw::testing::ReleaseUrl(site_, name_);
    const std::string out = dir_.File("release-tool.out");
    {
      Program tool(gw::testing::ReleaseToolPath(),
                   {"sign", "--key", gw::testing::TestReleaseKeyFile(), "--version", "0.16.0", "--kind",
                    std::string(update::Kind()), "--url", url, "--name", name_, program},
                   {}, out);
      EXPECT_EQ(tool.Wait(30s), 0) << tool.Output();
    }
    // The tool itself trusts the real signer, so it first warns that the
    // test key is another one; the entry follows.
    const std::string printed = readAll(out);
    EXPECT_THAT(printed, ::testing::HasSubstr("is not the release key this build trusts"));
    update::File entry;
    auto parsed = json::Parse(std::string_view(printed).substr(std::min(printed.find('{'), printed.size())));
    EXPECT_THAT(parsed, IsOk()) << printed;
    if (parsed.has_value()) {
      EXPECT_THAT(update::Decode(*parsed, entry), IsOk());
    }
    gw::testing::PublishFile(site_, name_, readAll(program));
    const update::Manifest manifest{"0.16.0", "0.14.0", "2025-06-01", {{std::string(update::Kind()), entry}}};
    gw::testing::PublishManifest(site_, manifest);
    return json::Dump(update::Encode(manifest));
  }

  std::unique_ptr<Program> run(std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(exe_, std::vector<std::string>{"run"}, env, dir_.File("run.out"));
  }
  std::string versionOfInstalled() {
    Program p(exe_, {"version"}, env_, dir_.File("version.out"));
    EXPECT_EQ(p.Wait(30s), 0);
    return p.Output();
  }
  bool rolledBack() { return platform::Exists(exe_ + ".failed") && digestOf(exe_) == old_digest_; }
  std::size_t manifestReads() const { return site_.Requests(std::string(update::kManifestPath)).size(); }

  TempDir dir_;
  FakeSite site_;
  FakeOllama ollama_;
  std::string name_;
  std::string exe_;
  std::string old_digest_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(SelfUpdate, WaitsForTheJobThenSwapsAndRestartsIntoTheNewVersion) {
  const std::string manifest = publish(gw::testing::CliNextPath());
  // The manifest is read only once the running job is over.
  std::atomic<int> reads{0};
  std::atomic<bool> read_during_job{false};
  site_.server().Handle("GET", std::string(update::kManifestPath), [&](const HttpRequest&) {
    ++reads;
    if (!site_.WaitMessage("done", 0ms).has_value()) read_during_job = true;
    return HttpResponse::Json(manifest);
  });
  ollama_.HandleChat([](const HttpRequest&) {
    HttpResponse r;
    r.chunks = {"{\"message\":{\"content\":\"o\"},\"done\":false}\n", "{\"message\":{\"content\":\"k\"},\"done\":true}\n"};
    r.chunk_delay = 1500ms;
    return r;
  });
  auto old = run();
  // Jobs are taken once a detection pass has found the client ready.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : site_.Messages()) {
          if (m.text.find("\"ready\":true") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << old->Output();
  ASSERT_TRUE(site_.SendJob({41, "text", R"({"model":"qwen","prompt":"hi"})", "bob"}));
  ASSERT_TRUE(site_.WaitMessage("progress", 20s).has_value());
  ASSERT_TRUE(site_.SendWelcome(protocol::Welcome{7, "ana", "0.16.0", ""}));

  ASSERT_TRUE(site_.WaitMessage("done", 30s).has_value());
  // The old process leaves once the new one has answered (and is reaped
  // here, as a shell or service manager would, so the new one sees it gone).
  EXPECT_EQ(old->Wait(60s), 0) << old->Output();
  auto hello = site_.WaitMessageWith("hello", "\"version\":\"0.16.0\"", 60s);
  ASSERT_TRUE(hello.has_value()) << old->Output();
  // The new program removes the previous one once the old process is gone.
  EXPECT_TRUE(WaitUntil([&] { return !platform::Exists(exe_ + ".old"); }, 30s));
  EXPECT_EQ(digestOf(exe_), digestOf(gw::testing::CliNextPath()));
  EXPECT_FALSE(platform::Exists(exe_ + ".new"));
  EXPECT_FALSE(platform::Exists(exe_ + ".failed"));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(read_during_job);
  EXPECT_THAT(old->Output(), HasSubstr("New version installed: restarting.\n"));
  EXPECT_GE(site_.Sessions(), 2);
}

TEST_F(SelfUpdate, ANewProgramThatCannotStartIsRolledBack) {
  const struct {
    const char* mode;
    std::chrono::seconds noticed_within;
  } cases[] = {
      {"exit", 30s},  // exits at once
      {"hang", 45s},  // never writes the marker: killed after 20 seconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const char* suffix : {".failed", ".old", ".new"}) (void)platform::RemoveFile(exe_ + suffix);
    ASSERT_EQ(digestOf(exe_), old_digest_);
    publish(gw::testing::UpdateChildPath());
    const std::size_t reads_before = manifestReads();
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "0.16.0", ""});
    auto old = run({{"GW_TEST_CHILD_MODE", c.mode}});
    ASSERT_TRUE(WaitUntil([&] { return rolledBack(); }, c.noticed_within)) << old->Output();
    EXPECT_EQ(digestOf(exe_ + ".failed"), digestOf(gw::testing::UpdateChildPath()));
    EXPECT_FALSE(platform::Exists(exe_ + ".old"));
    EXPECT_FALSE(platform::Exists(exe_ + ".new"));
    EXPECT_EQ(manifestReads(), reads_before + 1);

    // The old program keeps serving, and does not try again on its own when
    // the hub names the release again.
    const std::size_t allow_reads = site_.Requests("/api/worker/allow").size();
    ASSERT_TRUE(site_.SendWelcome(protocol::Welcome{7, "ana", "0.16.0", ""}));
    ASSERT_TRUE(WaitUntil([&] { return site_.Requests("/api/worker/allow").size() > allow_reads; }, 10s));
    EXPECT_FALSE(WaitUntil([&] { return manifestReads() > reads_before + 1; }, 2s));
    EXPECT_EQ(old->Wait(0s), -1) << "the old program stopped";
    old.reset();
    // The next start runs the previous version.
    EXPECT_EQ(versionOfInstalled(), "0.15.1\n");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
  }
}

TEST_F(SelfUpdate, UnderAServiceManagerTheProcessEndsForItToRestart) {
  publish(gw::testing::CliNextPath());
  site_.SetAutoWelcome(protocol::Welcome{7, "ana", "0.16.0", ""});
  auto old = run({{"INVOCATION_ID", "4b1d8e2f"}});
  EXPECT_EQ(old->Wait(60s), 0) << old->Output();
  EXPECT_THAT(old->Output(), HasSubstr("New version installed: restarting.\n"));
  EXPECT_EQ(digestOf(exe_), digestOf(gw::testing::CliNextPath()));
  EXPECT_EQ(digestOf(exe_ + ".old"), old_digest_);
  EXPECT_FALSE(platform::Exists(exe_ + ".new"));
  // Nothing was started in its place: the service manager does that.
  EXPECT_FALSE(site_.WaitMessageWith("hello", "\"version\":\"0.16.0\"", 1s).has_value());
  EXPECT_EQ(versionOfInstalled(), "0.16.0\n");
}

}  // namespace
}  // namespace gw::cli
