// The owner's commands run as a whole against the loopback fakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/history.h"
#include "cli/commands.h"
#include "core/capability.h"
#include "core/json.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "support/built_programs.h"
#include "support/cli_runner.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::cli {
namespace {

using gw::testing::CliResult;
using gw::testing::FakeComfy;
using gw::testing::FakeOllama;
using gw::testing::FakeSite;
using gw::testing::IsOk;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Checks the command-line program at two levels: the formatting, label and lookup helpers are
// called directly, while the commands run as a separate process built from the same sources. For
// the latter, a fixture gives each test its own settings folder, a fake nvidia-smi and loopback
// fakes of ComfyUI, Ollama and the site. A test writes worker.json, runs the program with the
// fixture's environment, then checks the exit code, both output streams, the saved files and the
// requests the fakes received. Long-running commands need a second thread, because the call that
// runs the program returns only when the program ends.
TEST(Helpers, FormatGBFriendlyAndDurations) {
  EXPECT_EQ(formatGB(8192, "fr-CA"), "8");
  // The input is in MB and is divided by 1024: 6000 / 1024 = 5.86, shown as 5,9 or 5.9 depending
  // on the language's decimal separator.
  EXPECT_EQ(formatGB(6000, "fr-CA"), "5,9");
  EXPECT_EQ(formatGB(6000, "en"), "5.9");
  // 24564 / 1024 = 23.99, which rounds to 24.0 and is then shown without its zero decimal.
  EXPECT_EQ(formatGB(24564, "en"), "24");
  const i18n::Catalog en = i18n::Load("en");
  // Transport errors are recognised by a fragment inside a longer message, whatever its letter
  // case. A message that matches nothing, such as "HTTP 500" below, comes back unchanged.
  EXPECT_EQ(friendly(en, "Get \"x\": Couldn't connect to server (Connection REFUSED)"), en.T("err.refused"));
  EXPECT_EQ(friendly(en, "context deadline exceeded"), en.T("err.timeout"));
  EXPECT_EQ(friendly(en, "Could not resolve host: nowhere"), en.T("err.host"));
  EXPECT_EQ(friendly(en, "HTTP 500"), "HTTP 500");
  using std::chrono::seconds;
  EXPECT_EQ(formatDuration(seconds(3723)), "1h2m3s");
  // Once a larger unit is present the smaller ones are written even when zero, so 3600 seconds is
  // 1h0m0s and not 1h.
  EXPECT_EQ(formatDuration(seconds(3600)), "1h0m0s");
  EXPECT_EQ(formatDuration(seconds(240)), "4m0s");
  // Fractions of a second do not show: 7400 ms gives 7s, and 400 ms still gives a unit, 0s, rather
  // than an empty string.
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(7400)), "7s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(400)), "0s");
}

TEST(Helpers, CapabilityLabelsComeFromTheCatalog) {
  for (const char* lang : {"fr-CA", "fr-FR", "en"}) {
    SCOPED_TRACE(lang);
    const i18n::Catalog cat = i18n::Load(lang);
    // Every capability the status lists has a text of its own.
    for (const capability::Id id : capability::kDetected) {
      const std::string label = capabilityLabel(cat, std::string(capability::Name(id)));
      // The catalog answers a missing key with the key itself, so a label equal to its key means
      // that this language has no text for the capability.
      EXPECT_NE(label, capability::Of(id).catalog_key);
      EXPECT_FALSE(label.empty());
    }
  }
  const i18n::Catalog en = i18n::Load("en");
  EXPECT_EQ(capabilityLabel(en, "audio"), "Sound effects and music (Stable Audio)");
  // An id this program does not know (an older history) keeps the catalog's
  // answer for its key.
  EXPECT_EQ(capabilityLabel(en, "video"), "cap.video");
}

TEST(Helpers, FindEntryPrefersLabelsThenPositions) {
  const std::vector<link::AllowEntry> entries = {{10, "pseudo", "Bob"}, {11, "pseudo", "2"}, {12, "email", "Émile@x.ca"}};
  EXPECT_EQ(findEntry(entries, 50, "BOB"), 10);
  EXPECT_EQ(findEntry(entries, 50, "2"), 11);  // the label "2" wins over position 2
  // No label is "3", so it is read as a position counted from 1: the third entry, id 12. Positions
  // 0 and 4 fall outside the three entries and give no result.
  EXPECT_EQ(findEntry(entries, 50, "3"), 12);
  EXPECT_EQ(findEntry(entries, 50, "émile@X.CA"), 12);
  EXPECT_FALSE(findEntry(entries, 50, "0").has_value());
  EXPECT_FALSE(findEntry(entries, 50, "4").has_value());
  EXPECT_EQ(findEntry({{1, "pseudo", "a"}, {2, "pseudo", "b"}, {3, "pseudo", "c"}}, 50, "2"), 2);
}

// The standard output of a program run in the background, as it arrives.
class OutputWatch {
 public:
  // The returned function keeps a pointer to this object, so the watch must outlive the run it is
  // given to.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view out) {
      std::lock_guard lock(mu_);
      // The text is replaced, not appended to: each call is expected to bring the whole output so
      // far, and passing only the new part would lose what came before.
      text_ = out;
      cv_.notify_all();
    };
  }
  //! Waits until the output contains `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a needle that has already arrived is found
    // at once. On timeout the result is false.
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Returns a copy taken under the lock, since the program's output may still be arriving on
  // another thread.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ollama_.AddModel({"qwen", 1 << 30, "7B", "Q4_K_M", {"completion"}, false, ""});
    scenario_ = dir_.File("smi.json");
    setCards("0, NVIDIA GeForce RTX 4070, 12282, 1543, 7, 551.23\n", "");
    // The folder of the fake nvidia-smi goes first in PATH, so that the program finds it before
    // any real one on the machine.
    const std::string smi_dir = platform::DirName(gw::testing::FakeNvidiaSmiPath());
    env_ = {{"GAVRIK_WORKER_DIR", dir_.path()},
#ifdef _WIN32
            {"PATH", smi_dir + ";" + platform::GetEnv("PATH").value_or("")},
#else
            {"PATH", smi_dir + ":/usr/bin:/bin"},
#endif
            {"FAKE_NVIDIA_SMI_SCENARIO", scenario_},
            {"GAVRIK_UPDATE_FROM", "\x01"}};
  }
  // Replaces the scenario file that the fake nvidia-smi is pointed to. A test may call it again
  // between two runs to change the cards the next run sees.
  void setCards(const std::string& gpus, const std::string& apps) {
    json::Json s = {{"gpus", gpus}, {"apps", apps}};
    ASSERT_THAT(platform::WriteFile(scenario_, s.dump()), IsOk());
  }
  // Writes a whole new worker.json that points at the three fakes. The extra text is spliced in
  // just before the closing brace, so it must be empty or start with a comma, as in `, "paused":
  // true`. Anything an earlier run saved in the file is lost.
  void settings(const std::string& extra) {
    const std::string text = R"({"lang": "en", "comfy_url": ")" + comfy_.Url() + R"(", "ollama_url": ")" +
                             ollama_.Url() + R"(", "server_url": ")" + site_.Url() + "\"" + extra + "}";
    ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  }
  // Each call is a new process: what one command leaves for the next passes only through the files
  // in the settings folder and the state of the fakes.
  CliResult run(const std::vector<std::string>& args) { return gw::testing::RunProgram(gw::testing::CliPath(), args, env_); }
  json::Json saved() {
    return json::Parse(platform::ReadFile(dir_.File("worker.json"), 1 << 20).value()).value();
  }

  // Declared first, hence destroyed last: the folder is still there while the fakes shut down.
  TempDir dir_;
  std::string scenario_;
  FakeComfy comfy_;
  FakeOllama ollama_;
  FakeSite site_;
  std::map<std::string, std::string> env_;
};

TEST_F(Commands, StatusText) {
  settings(R"(, "exposed": {"text": true}, "paused": true)");
  // Overrides the cards from SetUp to add two processes. The second has no memory figure.
  setCards("0, NVIDIA GeForce RTX 4070, 12282, 1543, 7, 551.23\n",
           "4242, C:\\Games\\game.exe, 900\n4243, C:\\Tools\\tool.exe, [N/A]\n");
  CliResult r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Gavrik · GPU client — 0.15.1\n\n== Detected resources\n"));
  EXPECT_THAT(r.out, HasSubstr("  NVIDIA GeForce RTX 4070 · 12 GB · 1543 MB used · 7 % busy · driver 551.23\n"));
  // Only the file name of the Windows path is kept, and the process whose memory is [N/A] is
  // listed without an amount instead of being dropped.
  EXPECT_THAT(r.out, HasSubstr("  Applications using the card: game.exe (900 Mo), tool.exe\n"));
  EXPECT_THAT(r.out, HasSubstr("  Ollama 0.6.5 is responding (" + ollama_.Url() + "): 1 model(s).\n"));
  EXPECT_THAT(r.out, HasSubstr("\n== Capabilities\n"));
  // Exposing the capability and exposing models are separate settings: text is on here, yet no
  // model has been listed as exposed.
  EXPECT_THAT(r.out, HasSubstr("  ✓ text           Text (Ollama) — exposed\n      models: qwen\n"
                               "      exposed Ollama models: none\n"));
  EXPECT_THAT(r.out, HasSubstr("  · audio          Sound effects and music (Stable Audio) — not exposed, unavailable\n"));
  EXPECT_TRUE(r.out.ends_with("\nLending is paused.\n")) << r.out;
}

TEST_F(Commands, StatusJsonAndUnreachableServers) {
  settings(R"(, "ollama_models": ["qwen"])");
  // An extra argument after --json is accepted and does not change the result.
  CliResult r = run({"status", "--json", "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = json::Parse(r.out);
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ((*j)["gpus"][0]["memory_total_mb"], 12282);
  EXPECT_EQ((*j)["ollama_models_exposed"], json::Json::array({"qwen"}));
  EXPECT_EQ((*j)["paused"], false);
  EXPECT_EQ((*j)["capabilities"].size(), 6u);
  // Key order matters here: "exposed" must come before "paused" in the raw text, which the parsed
  // document is not used to check.
  EXPECT_TRUE(r.out.find("\"exposed\"") < r.out.find("\"paused\""));

  // Nothing is expected to listen on port 1, so both connections are refused at once. Unreachable
  // servers are part of the report, not a failure of the command, hence exit code 0.
  const std::string text = R"({"lang": "en", "comfy_url": "http://127.0.0.1:1", "ollama_url": "http://127.0.0.1:1"})";
  ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  setCards("", "");
  // With --json in second place the readable text is expected, not JSON.
  r = run({"status", "x", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("ComfyUI is not responding (http://127.0.0.1:1): connection refused, is it running?"));
}

TEST_F(Commands, Expose) {
  settings("");
  // The rows run in order against the same worker.json, so their effects add up and the checks
  // after the loop depend on the whole sequence. The out and err fields are prefixes: an empty one
  // leaves that stream unchecked.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"expose", "text", "on"}, 0, "Text (Ollama): exposed.\n", ""},
      {{"expose", "audio", "on"}, 0, "Warning: Sound effects and music (Stable Audio) is not available", ""},
      {{"expose", "ollama:ghost", "on"}, 0, "Warning: the Ollama model “ghost” is not installed.\nollama:ghost: exposed.\n",
       ""},
      {{"expose", "ollama:qwen", "on"}, 0, "ollama:qwen: exposed.\n", ""},
      {{"expose", "vision", "on"}, 2, "",
       "Unknown capability: vision. Choices: textures, objects3d, bg_removal, retexture, audio, text\n"},
      {{"expose", "text", "maybe"}, 2, "", "Usage: expose"},
      {{"expose", "text"}, 2, "", "Usage: expose"},
      {{"expose", "text", "off"}, 0, "Text (Ollama): no longer exposed.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CliResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.out, ::testing::StartsWith(c.out));
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
  }
  const json::Json s = saved();
  // "text" was turned on by the first row and off by the last, so it stays in the file as false.
  // "audio" and "ghost" were saved although their rows only drew a warning.
  EXPECT_EQ(s["exposed"]["text"], false);
  EXPECT_EQ(s["exposed"]["audio"], true);
  EXPECT_EQ(s["ollama_models"], json::Json::array({"ghost", "qwen"}));
}

TEST_F(Commands, AllowListsAddsAndRemoves) {
  site_.SetToken("tok");
  site_.AddAccount("bob");
  site_.AddAccount("carl");
  // The token must be the one given to the fake site above.
  settings(R"(, "token": "tok")");
  CliResult r = run({"allow"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Empty list: every account can use your card.\n");
  r = run({"allow", "add", "bob"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"allow", "add", "carl"});
  EXPECT_THAT(r.out, HasSubstr("Allowed accounts (2 of "));
  EXPECT_THAT(r.out, HasSubstr("   1. bob (account)\n   2. carl (account)\n"));
  // The two words form one entry, "nobody here". The site's refusal gives exit code 1, while wrong
  // usage gives 2.
  r = run({"allow", "add", "nobody", "here"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No account has this username.\n");
  // "9" is neither a label nor a position in a list of two, so it is reported back as typed.
  r = run({"allow", "remove", "9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Not on the list: 9\n");
  // Found by label despite the capitals. Carl then moves up to position 1, so a position is only
  // valid for the list as last shown.
  r = run({"allow", "remove", "BOB"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("   1. carl (account)\n"));
  // There is no "list" word: the bare command is what shows the list.
  r = run({"allow", "list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("Usage:"));
  // The multi-word entry went to the site joined by single spaces.
  bool seen = false;
  for (const auto& req : site_.Requests("/api/worker/allow")) seen |= req.body.find("nobody here") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST_F(Commands, AllowWithoutLinkOrSite) {
  settings("");
  CliResult r = run({"allow"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("not linked"));
  // With a token the command gets past the link check and fails on the connection instead. Reading
  // and adding must report that the same way.
  const std::string text = R"({"lang": "en", "server_url": "http://127.0.0.1:1", "token": "tok"})";
  ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"allow"}, {"allow", "add", "x"}}) {
    r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("The list could not be read from"));
  }
}

TEST_F(Commands, HistoryListsAndClears) {
  settings("");
  CliResult r = run({"history"});
  EXPECT_EQ(r.out, "No job yet.\n");
  agent::JobView plain;
  plain.id = 1;
  plain.capability = "audio";
  plain.status = agent::JobStatus::kRunning;
  plain.started = std::chrono::system_clock::now();
  // Copied from the first job, so both share one start time. The first job keeps no model,
  // requester, error or end, and its printed entry must leave those parts out.
  agent::JobView failed = plain;
  failed.id = 2;
  failed.capability = "text";
  failed.model = "qwen";
  failed.by = "bob";
  failed.status = agent::JobStatus::kFailed;
  failed.error = "Ollama injoignable";
  // 3723 seconds is 1 h, 2 min and 3 s, the 1h2m3s expected below.
  failed.finished = failed.started + std::chrono::seconds(3723);
  // The history is saved by the test process itself, which does not have the child's environment.
  // The variable is set only around the call so that later tests do not inherit it.
  platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path());
  ASSERT_THAT(agent::saveHistory({failed, plain}), IsOk());
  platform::UnsetEnv("GAVRIK_WORKER_DIR");
  r = run({"history", "everything"});
  EXPECT_EQ(r.code, 0);
  const std::string lines = r.out;
  // Entries are printed in the order they were saved. Dates are matched by shape only, as the
  // start time is the current time.
  EXPECT_THAT(lines, gw::testing::MatchesPattern(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  Text \\(Ollama\\) · qwen · for bob · 1h2m3s\n"
                         "    Failed: Ollama injoignable\n"
                         "[0-9-]{10} [0-9:]{5}  Sound effects and music \\(Stable Audio\\)\n    Running\n"));
  r = run({"history", "clear"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "History cleared.\n");
  EXPECT_FALSE(platform::Exists(dir_.File("history.json")));
}

TEST_F(Commands, LinkAndUnlink) {
  site_.SetPairStart("dev", "CODE-1", 1, 600);
  settings("");
  // The link command blocks until the pairing is settled, so the approval has to come from another
  // thread.
  std::thread approver([&] {
    // The command polls every second; approve once the pairing started.
    EXPECT_TRUE(site_.WaitRequests("/api/worker/pair/start", 1, 20s));
    site_.Approve("tok", 3, "ana");
  });
  CliResult r = run({"link"});
  approver.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Code to confirm: CODE-1\n"));
  EXPECT_THAT(r.out, HasSubstr("Linked to the account ana"));
  EXPECT_EQ(saved()["token"], "tok");

  r = run({"link"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "This client is already linked to the account ana.\n");
  // Still one pairing request: the second link was answered from the saved state without starting
  // a new pairing.
  EXPECT_EQ(site_.Requests("/api/worker/pair/start").size(), 1u);

  r = run({"unlink"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Client unlinked.\n");
  // Unlinking removes the key from the file altogether, and the request counted below shows that
  // the site was told too.
  EXPECT_FALSE(saved().contains("token"));
  EXPECT_EQ(site_.Requests("/api/worker/unlink").size(), 1u);
}

TEST_F(Commands, LinkFailures) {
  settings("");
  site_.SetPairStart("dev", "CODE-2", 1, 600);
  // Same arrangement as for an approval, but the code expires while the command is polling.
  std::thread expirer([&] {
    EXPECT_TRUE(site_.WaitRequests("/api/worker/pair/start", 1, 20s));
    site_.Expire();
  });
  CliResult r = run({"link"});
  expirer.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The code expired without being confirmed. Ask for a new one.\n");

  const std::string text = R"({"lang": "en", "server_url": "http://127.0.0.1:1"})";
  ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), IsOk());
  r = run({"link"});
  EXPECT_EQ(r.code, 1);
  // The raw connection error is turned into the catalog's sentence before it is printed.
  EXPECT_EQ(r.err, "Error: connection refused, is it running?\n");
}

TEST_F(Commands, RunPrintsStatesAndJobsUntilInterrupted) {
  site_.SetToken("tok");
  site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
  settings(R"(, "token": "tok", "exposed": {"text": true}, "ollama_models": ["qwen"])");
  ollama_.HandleChat([](const gw::testing::HttpRequest& req) {
    gw::testing::HttpResponse r;
    // The prompt chooses the reply: "slow" spaces its chunks three seconds apart, and other
    // prompts get "o" then "k", which the client must join into "ok".
    if (req.body.find("slow") != std::string::npos) {
      // Long enough for the hub to cancel it first.
      r.chunks = {R"({"message":{"content":"a"},"done":false})"
                  "\n",
                  R"({"message":{"content":"b"},"done":true})"
                  "\n"};
      r.chunk_delay = 3000ms;
      return r;
    }
    r.chunks = {R"({"message":{"content":"o"},"done":false})"
                "\n",
                R"({"message":{"content":"k"},"done":true})"
                "\n"};
    return r;
  });
  // The program runs in the background while the test plays the hub.
  std::atomic<int> pid{0};
  CliResult result;
  OutputWatch watch;
  std::thread runner([&] {
    result = gw::testing::RunProgram(gw::testing::CliPath(), {"run"}, env_, 60, [&](int p) { pid = p; },
                                     watch.Sink());
  });
  ASSERT_TRUE(site_.WaitMessage("hello", 20s).has_value());
  // Jobs are refused until the first detection pass finds the client ready.
  ASSERT_TRUE(site_.WaitMessageWhere(
      [](const gw::testing::HubMessage& m) { return m.text.find("\"ready\":true") != std::string::npos; }, 20s));
  ASSERT_TRUE(site_.SendJob({41, "text", R"({"model":"qwen","prompt":"hi"})", "bob"}));
  auto done = site_.WaitMessage("done", 20s);
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->text.find("\"text\":\"ok\""), std::string::npos) << done->text;

  // An unknown capability is refused with retry set to true, and the client stays connected for
  // the next job.
  ASSERT_TRUE(site_.SendJob({42, "video", "{}", ""}));
  auto refused = site_.WaitMessage("failed", 20s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->text.find("travail non pris en charge : video"), std::string::npos);
  EXPECT_NE(refused->text.find("\"retry\":true"), std::string::npos);

  ASSERT_TRUE(site_.SendJob({43, "text", R"({"model":"qwen","prompt":"slow"})", ""}));
  // The count covers the whole session, so the progress messages of job 41 are included in the
  // three.
  ASSERT_TRUE(site_.WaitMessage("progress", 20s, 3).has_value());  // "loading" of job 43
  ASSERT_TRUE(site_.SendCancel(43));
  // Waiting for the canceled state before interrupting shows that the hub's cancel ended the job,
  // and not the program's shutdown.
  EXPECT_TRUE(watch.WaitFor(" #43 Text (Ollama) qwen · Canceled\n", 20s)) << watch.Text();
  ASSERT_TRUE(gw::testing::Interrupt(pid));
  runner.join();
  EXPECT_EQ(result.code, 0) << result.err;
  // The only "failed" belongs to job 42 and the only "done" to job 41: a canceled job sends
  // neither.
  EXPECT_FALSE(site_.WaitMessage("failed", 100ms, 2).has_value());
  EXPECT_FALSE(site_.WaitMessage("done", 100ms, 2).has_value());
  CliResult history = run({"history"});
  // The newest job comes first, so canceled job 43 stands above job 41. Its duration is optional
  // in the pattern.
  EXPECT_THAT(history.out, gw::testing::ContainsPattern("Text \\(Ollama\\) · qwen( · [0-9]+s)?\n    Canceled\n[\\s\\S]*Text \\(Ollama\\) · qwen · for bob · [0-9]+s\n    Done\n"));
  EXPECT_THAT(result.out, gw::testing::ContainsPattern("[0-9:-]{10} [0-9:]{8} Ready to lend · Connection to [^ ]+ : connected\n"));
  EXPECT_THAT(result.out, gw::testing::ContainsPattern(" #41 Text \\(Ollama\\) qwen · Running\n"));
  EXPECT_THAT(result.out, gw::testing::ContainsPattern(" #41 Text \\(Ollama\\) qwen · Done\n"));
}

// Without a token the program does not exit: it reports that it is not linked and runs until it is
// told to stop. The notice goes to standard error and the state line to standard output.
TEST_F(Commands, RunWithoutLinkSaysSo) {
  settings("");
  std::atomic<int> pid{0};
  CliResult result;
  OutputWatch watch;
  std::thread runner([&] {
    result = gw::testing::RunProgram(gw::testing::CliPath(), {"run"}, env_, 60, [&](int p) { pid = p; },
                                     watch.Sink());
  });
  // The status line comes after the first detection pass: the program is
  // then running, its stop request handler in place.
  EXPECT_TRUE(watch.WaitFor("Nothing is lent for now · not linked\n", 20s)) << watch.Text();
  ASSERT_TRUE(gw::testing::Terminate(pid));
  runner.join();
  // A termination request is an orderly stop, so the exit code is 0, as after an interrupt.
  EXPECT_EQ(result.code, 0);
  EXPECT_THAT(result.err, HasSubstr("This client is not linked to any account"));
  EXPECT_THAT(result.out, HasSubstr("Nothing is lent for now · not linked\n"));
}

}  // namespace
}  // namespace gw::cli
