// ./scripts/demo run end to end on this build: the development site, the
// real pairing, the worker running one job of every kind, the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/built_programs.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace gw {
namespace {

TEST(Demo, RunsEveryJobKindToTheEndAndSaysSo) {
  const std::filesystem::path source = GW_SOURCE_DIR;
  const std::filesystem::path build = std::filesystem::path(testing::CliPath()).parent_path();
  // The demo keeps its results in a folder of TMPDIR: this test's own.
  const testing::TempDir tmp;
  const testing::CliResult r = testing::RunProgram(
      "/bin/bash", {(source / "scripts" / "demo").string()},
      {{"BUILD_DIR", build.string()}, {"GW_DEMO_NO_BUILD", "1"}, {"GAVRIK_WORKER_DIR", "\x01"}, {"TMPDIR", tmp.path()}},
      290);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // The summary: one line per job, every kind done with its result files.
  const std::regex line(R"(^#(\d+) +(\w+) +(\w+) +([\d.]+)  (\S+))");
  std::map<std::string, std::pair<std::string, std::string>> jobs;  // kind → state, files
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) jobs[m[2]] = {m[3], m[5]};
  }
  const std::map<std::string, std::string> expected = {{"text", "(text)"},           {"vision", "(text)"},
                                                       {"textures", "result-1.jpg"}, {"bg_removal", "result-1.png"},
                                                       {"audio", "result-1.mp3"},    {"objects3d", "result-1.glb"},
                                                       {"retexture", "result-1.glb"}};
  ASSERT_EQ(jobs.size(), expected.size()) << r.out;
  for (const auto& [kind, file] : expected) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(jobs.contains(kind)) << r.out;
    EXPECT_EQ(jobs[kind].first, "done");
    EXPECT_THAT(jobs[kind].second, ::testing::EndsWith(file));
  }
  EXPECT_THAT(r.out, ::testing::HasSubstr("demo: all 7 jobs done"));
  // The worker's own lines came through, and it linked by pairing.
  EXPECT_THAT(r.out, ::testing::HasSubstr("Linked to the account dev"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("run │ .*Ready to lend"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("Result files: "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("The page: +http://127\\.0\\.0\\.1:"));
}

}  // namespace
}  // namespace gw
