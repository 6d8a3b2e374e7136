#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "env_guard.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/built_programs.h"

namespace gw::detect {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Records = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

TEST(ReadCSV, Records) {
  const struct {
    const char* name;
    std::string in;
    Records out;
  } cases[] = {
      {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"trimmed", "  0,  NVIDIA GeForce RTX 4090 , 24564  \n", {{"0", "NVIDIA GeForce RTX 4090", "24564"}}},
      {"quoted comma", R"(1,"C:\Program Files\a, b.exe",300)", {{"1", R"(C:\Program Files\a, b.exe)", "300"}}},
      {"doubled quote", R"(x,"say ""hi""")", {{"x", R"(say "hi")"}}},
      {"quoted after spaces", "a,   \"b,c\"", {{"a", "b,c"}}},
      {"ragged", "a\nb,c,d\n\ne", {{"a"}, {"b", "c", "d"}, {"e"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"newline in quotes", "\"a\nb\",c", {{"a\nb", "c"}}},
      {"trailing comma", "a,", {{"a", ""}}},
      {"empty", "", {}},
      {"blank", " \n\t\n ", {}},
  };
  // Spaces around a field are trimmed, even before an opening quote, but a quoted comma or newline
  // stays in the field. Blank lines give no record, rows may differ in length, and a trailing
  // comma adds an empty field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(internal::readCSV(c.in), IsOkAndHolds(c.out));
  }
}

// One bad quote fails the whole input, so no rows read before it are returned.
TEST(ReadCSV, MalformedFailsWhole) {
  const struct {
    std::string in;
    std::string message;
  } cases[] = {
      {"a,\"open\n1,2", "extraneous or missing \" in quoted-field"},
      {"a,\"x\"y,z", "extraneous or missing \" in quoted-field"},
      {"a,b\"c", "bare \" in non-quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(internal::readCSV(c.in), ErrorHasMessage(HasSubstr(c.message)));
  }
  // The parser passes the reader's error on with its line number instead of returning an empty
  // list.
  EXPECT_THAT(internal::parseGPUs("0,\"card,1,2,3,4"), ErrorHasMessage(HasSubstr("parse error on line 1")));
}

TEST(Atoi, WholeNumbersOnly) {
  const struct {
    std::string in;
    std::int64_t out;
  } cases[] = {{"42", 42}, {" 7 ", 7}, {"-3", -3}, {"+5", 5}, {"[N/A]", 0}, {"[Not Supported]", 0},
               {"", 0},    {"1.5", 0}, {"12MiB", 0}};
  // Text that is not a whole number gives 0 and no error. "12MiB" is therefore 0 and not 12, and
  // callers that must tell unknown from zero need a check of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::atoi(c.in), c.out);
  }
}

TEST(ParseGPUs, Fields) {
  auto gpus = internal::parseGPUs(
      "0, NVIDIA GeForce RTX 4090, 24564, 1180, 7, 555.85\n"
      "1, Second Card, 8192, [N/A], [Not Supported], 555.85, extra\n"
      "2, Five, Fields, Only, Here\n");
  ASSERT_THAT(gpus, IsOk());
  // The row with seven fields is kept and its extra field ignored; the row with five is too short
  // and is skipped without an error.
  ASSERT_EQ(gpus->size(), 2u);
  const GPU& a = (*gpus)[0];
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(a.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(a.memory_total, 24564);
  EXPECT_EQ(a.memory_used, 1180);
  EXPECT_TRUE(a.used_known);
  EXPECT_EQ(a.utilization, 7);
  EXPECT_EQ(a.driver, "555.85");
  const GPU& b = (*gpus)[1];
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(b.memory_used, 0);
  // The figure alone would read as 0 MB used, so this flag is what separates "[N/A]" from a card
  // that is really idle.
  EXPECT_FALSE(b.used_known);
  EXPECT_EQ(b.utilization, 0);
  EXPECT_EQ(b.driver, "555.85");
  EXPECT_THAT(internal::parseGPUs(""), IsOkAndHolds(std::vector<GPU>{}));
}

TEST(ParseGPUProcesses, Fields) {
  auto procs = internal::parseGPUProcesses(
      "1234, C:\\Games\\game.exe, 2048\n"
      "99, C:\\Tools\\tool.exe, [N/A]\n"
      "x, short\n");
  ASSERT_THAT(procs, IsOk());
  ASSERT_EQ(procs->size(), 2u);
  EXPECT_EQ((*procs)[0].pid, 1234);
  EXPECT_EQ((*procs)[0].name, "C:\\Games\\game.exe");
  EXPECT_EQ((*procs)[0].used_memory, 2048);
  // Process memory has no separate flag, so -1 stands for unknown.
  EXPECT_EQ((*procs)[1].used_memory, -1);
  EXPECT_THAT(internal::parseGPUProcesses("\n"), IsOkAndHolds(std::vector<GPUProcess>{}));
}

TEST(UserApps, KeepsFirstOfEachApplication) {
  const std::vector<GPUProcess> in = {
      {10, "C:\\Windows\\System32\\dwm.exe", 100},
      {11, "C:\\Program Files\\App\\app.exe", 200},
      {12, "D:\\Other\\APP.EXE", 300},
      {13, "C:\\Program Files\\WindowsApps\\Store.App\\store.exe", 1},
      {14, "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\msedgewebview2.exe", 1},
      {15, "C:\\Program Files\\Common Files\\runtime.exe", 1},
      {16, "C:\\Windows\\SystemApps\\shell.exe", 1},
      {17, "bare.exe", -1},
      {18, "/usr/bin/python3", 50},
  };
  const auto out = UserApps(in);
  // Of nine processes three remain. Those under Windows, WindowsApps, Common Files and the WebView
  // folder are dropped. APP.EXE repeats app.exe without regard to case.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].pid, 11);
  EXPECT_EQ(out[0].name, "app.exe");
  // The first entry is kept as it was; the 300 of the duplicate is not added to it.
  EXPECT_EQ(out[0].used_memory, 200);
  EXPECT_EQ(out[1].name, "bare.exe");
  EXPECT_EQ(out[1].used_memory, -1);
  // Names are cut to the last path part, with forward slashes as well as backslashes.
  EXPECT_EQ(out[2].name, "python3");
}

TEST(NvidiaSMI, LookupOrder) {
  gw::testing::TempDir root;
  ASSERT_TRUE(platform::MakeDirs(root.File("System32"), 0755).has_value());
  const std::string tool = platform::JoinPath(root.File("System32"), "nvidia-smi.exe");
  EnvGuard env;
  env.Set("PATH", root.path());  // no tool on PATH
  env.Set("SystemRoot", root.path());

  EXPECT_THAT(internal::nvidiaSMI(), ErrorHasMessage("nvidia-smi introuvable"));
  // A folder with the tool's name does not count.
  ASSERT_TRUE(platform::MakeDirs(tool, 0755).has_value());
  EXPECT_THAT(internal::nvidiaSMI(), ErrorHasMessage("nvidia-smi introuvable"));
  // The folder has to go before a file of the same name can be written.
  std::filesystem::remove(std::filesystem::u8path(tool));
  ASSERT_TRUE(platform::WriteFile(tool, "MZ", 0755).has_value());
  EXPECT_THAT(internal::nvidiaSMI(), IsOkAndHolds(tool));
  // PATH comes first.
  env.Set("PATH", FakeToolDir());
  EXPECT_THAT(internal::nvidiaSMI(), IsOkAndHolds(gw::testing::FakeNvidiaSmiPath()));
}

// Points the lookup at the fake tool and gives it a scenario file in a temporary folder. env_ is
// declared after dir_, so the environment is restored before the folder is removed.
class FakeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", FakeToolDir());
    // Closes the fallback folder, so an nvidia-smi installed on the machine cannot be picked up.
    env_.Set("SystemRoot", std::nullopt);
    env_.Set("FAKE_NVIDIA_SMI_SCENARIO", dir_.File("scenario.json"));
  }
  // Takes a copy because the log path is added to it. A failed ASSERT leaves this helper only, not
  // the calling test.
  void Scenario(json::OrderedJson s) {
    s["log"] = dir_.File("log");
    ASSERT_TRUE(platform::WriteFile(dir_.File("scenario.json"), json::Dump(s)).has_value());
  }
  std::vector<std::string> Calls() {
    auto log = platform::ReadFile(dir_.File("log"), 1 << 20);
    // No log file means the tool has not been run, which counts as no calls.
    if (!log.has_value()) return {};
    auto lines = text::Split(*log, "\n");
    // The log's final newline makes Split return an empty last part, which is not a call.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  gw::testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(FakeTool, QueriesWithTheirArguments) {
  Scenario({{"gpus", "0, Card A, 24564, 1180, 7, 555.85\n1, Card B, 8192, 0, 0, 555.85\n"},
            {"apps", "4242, C:\\App\\app.exe, 1000\n"}});
  auto gpus = GPUs(Context());
  ASSERT_THAT(gpus, IsOk());
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ((*gpus)[1].name, "Card B");
  auto procs = GPUProcesses(Context());
  ASSERT_THAT(procs, IsOk());
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].pid, 4242);
  // One log line per run, in call order. The parsers read fields by position, so the columns asked
  // for here must stay in step with them.
  EXPECT_THAT(Calls(), ElementsAre("--query-gpu=index,name,memory.total,memory.used,utilization.gpu,driver_version "
                                   "--format=csv,noheader,nounits",
                                   "--query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits"));
}

TEST_F(FakeTool, Failures) {
  Scenario({{"gpus", "whatever"}, {"gpus_exit", 3}});
  // A failing exit status is reported first, and the printed text is not parsed.
  EXPECT_THAT(GPUs(Context()), ErrorHasMessage("exit status 3"));
  Scenario({{"gpus", "0,\"unclosed"}});
  EXPECT_THAT(GPUs(Context()), ErrorHasMessage(HasSubstr("quoted-field")));
  // A hanging tool is killed when the context ends.
  Scenario({{"gpus", "0, Late, 1, 1, 1, 1\n"}, {"sleep_ms", 60000}});
  // The tool would sleep for 60 seconds, while the context allows 300 ms.
  EXPECT_THAT(GPUs(Context().WithTimeout(300ms)), ErrorIs(ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace gw::detect
