#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/built_programs.h"

namespace gw::platform {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::IsOkAndHolds;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Restores PATH when it goes.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : saved_(GetEnv("PATH")) { SetEnv("PATH", path); }
  ~PathGuard() {
    if (saved_) SetEnv("PATH", *saved_);
    else UnsetEnv("PATH");
  }

 private:
  std::optional<std::string> saved_;
};

const std::string kHelper = gw::testing::TestHelperPath();

TEST(RunOutput, ArgumentsReachTheProgramUnsplit) {
  // Spaces, quotes, backslashes and shell words pass as they are.
  EXPECT_THAT(RunOutput(Context(), kHelper, {"print", "a b; echo c", "$HOME", R"(say "hi" \\srv\ \" end\)", "é€"}),
              IsOkAndHolds(std::string(R"(a b; echo c|$HOME|say "hi" \\srv\ \" end\|é€)") + "\n"));
  EXPECT_THAT(RunOutput(Context(), kHelper, {"print", ""}), IsOkAndHolds(std::string("\n")));
}

TEST(RunOutput, ExtraEnvironment) {
  SetEnv("GW_PROCESS_INHERITED", "kept");
  auto out = RunOutput(Context(), kHelper, {"env", "GW_PROCESS_TEST", "GW_PROCESS_INHERITED", "GW_PROCESS_REPLACED"},
                       ProcessOptions{.env = {{"GW_PROCESS_TEST", "yes"}, {"GW_PROCESS_REPLACED", "new"}}});
  UnsetEnv("GW_PROCESS_INHERITED");
  EXPECT_THAT(out, IsOkAndHolds(std::string("GW_PROCESS_TEST=yes\nGW_PROCESS_INHERITED=kept\nGW_PROCESS_REPLACED=new\n")));
}

TEST(RunOutput, Failures) {
  EXPECT_THAT(RunOutput(Context(), kHelper, {"exit", "1"}), ErrorHasMessage("exit status 1"));
  EXPECT_THAT(RunOutput(Context(), kHelper, {"exit", "7"}), ErrorHasMessage("exit status 7"));
  EXPECT_THAT(RunOutput(Context(), "gw-no-such-program", {}), ErrorIs(ErrorKind::NotFound));
#ifndef _WIN32
  EXPECT_THAT(RunOutput(Context(), "sh", {"-c", "kill -TERM $$"}), ErrorHasMessage(HasSubstr("signal: ")));
#endif
}

TEST(RunOutput, OutputLimit) {
  EXPECT_THAT(RunOutput(Context(), kHelper, {"flood", "1000"}, ProcessOptions{.max_output = 1000}),
              IsOkAndHolds(std::string(1000, 'y')));
  EXPECT_THAT(RunOutput(Context(), kHelper, {"flood", "100000"}, ProcessOptions{.max_output = 1000}),
              ErrorIs(ErrorKind::TooLarge));
  // A program that never stops writing is killed, not waited for.
  EXPECT_THAT(RunOutput(Context(), kHelper, {"flood"}, ProcessOptions{.max_output = 4096}),
              ErrorIs(ErrorKind::TooLarge));
}

TEST(RunOutput, ContextEndKillsTheProgram) {
  EXPECT_THAT(RunOutput(Context().WithTimeout(200ms), kHelper, {"sleep", "60000"}),
              ErrorIs(ErrorKind::DeadlineExceeded));
#ifndef _WIN32
  // Output closed but the program lives on: the wait for its exit obeys the context too.
  EXPECT_THAT(RunOutput(Context().WithTimeout(200ms), "sh", {"-c", "exec >&-; sleep 60"}),
              ErrorIs(ErrorKind::DeadlineExceeded));
#endif
  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_THAT(RunOutput(ctx, kHelper, {"sleep", "60000"}), ErrorIs(ErrorKind::Cancelled));
  canceller.join();
}

#ifdef _WIN32
TEST(RunOutput, ReadingEndsWithTheChildEvenIfADescendantHoldsItsOutput) {
  // The child leaves a copy of itself asleep for a minute with the pipe's
  // write end; the output is complete when the child exits.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(RunOutput(Context().WithTimeout(30s), kHelper, {"orphan", "60000"}),
              IsOkAndHolds(std::string("started\n")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunOutput, ConcurrentChildrenDoNotHoldEachOthersPipes) {
  // While a long child starts and runs, short ones come and go on other
  // threads: if the long one inherited a short one's pipe, that short one's
  // read would last as long as the long child.
  std::thread long_one([] { (void)RunOutput(Context().WithTimeout(8s), kHelper, {"sleep", "6000"}); });
  std::vector<std::thread> short_ones;
  std::atomic<int> slow = 0;
  for (int t = 0; t < 4; ++t) {
    short_ones.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto out = RunOutput(Context(), kHelper, {"print", "x"});
        if (!out.has_value() || *out != "x\n" || std::chrono::steady_clock::now() - start > 4s) ++slow;
      }
    });
  }
  for (auto& t : short_ones) t.join();
  long_one.join();
  EXPECT_EQ(slow.load(), 0);
}
#endif

TEST(LookPath, SearchesPathForExecutableFiles) {
  gw::testing::TempDir first;
  gw::testing::TempDir second;
#ifdef _WIN32
  // Only what CreateProcess starts itself: .exe and .com, never a script.
  ASSERT_TRUE(WriteFile(first.File("tool.bat"), "@echo off\r\n").has_value());
  ASSERT_TRUE(WriteFile(first.File("tool.cmd"), "@echo off\r\n").has_value());
  ASSERT_TRUE(WriteFile(second.File("tool.exe"), "MZ").has_value());
  ASSERT_TRUE(WriteFile(second.File("other.com"), "MZ").has_value());
  ASSERT_TRUE(MakeDirs(first.File("dir-tool.exe")).has_value());
  PathGuard path(first.path() + ";" + second.path());
  const struct {
    std::string name;
    std::string found;  // empty: NotFound
  } cases[] = {
      {"tool", second.File("tool.exe")},
      {"tool.exe", second.File("tool.exe")},
      {"other", second.File("other.com")},
      {"tool.bat", ""},
      {first.File("tool.cmd"), ""},
      {first.File("tool"), ""},
      {"dir-tool", ""},
      {"missing", ""},
      {second.File("tool"), second.File("tool.exe")},
  };
#else
  ASSERT_TRUE(WriteFile(first.File("tool"), "#!/bin/sh\n", 0644).has_value());  // not executable
  ASSERT_TRUE(WriteFile(second.File("tool"), "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(MakeDirs(first.File("dir-tool"), 0755).has_value());
  PathGuard path(first.path() + ":" + second.path());
  const struct {
    std::string name;
    std::string found;  // empty: NotFound
  } cases[] = {
      {"tool", second.File("tool")},
      {"dir-tool", ""},
      {"missing", ""},
      {second.File("tool"), second.File("tool")},
      {first.File("tool"), ""},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.found.empty()) {
      EXPECT_THAT(LookPath(c.name), ErrorIs(ErrorKind::NotFound));
    } else {
      EXPECT_THAT(LookPath(c.name), IsOkAndHolds(c.found));
    }
  }
}

TEST(RunOutput, FakeNvidiaSmiFollowsItsScenario) {
  gw::testing::TempDir dir;
  const json::Json scenario = {{"gpus", "0, Card, 8192, 10, 1, 550.1\n"}, {"log", dir.File("log")}};
  ASSERT_TRUE(WriteFile(dir.File("scenario.json"), scenario.dump()).has_value());
  auto out = RunOutput(Context(), gw::testing::FakeNvidiaSmiPath(), {"--query-gpu=index", "--format=csv"},
                       ProcessOptions{.env = {{"FAKE_NVIDIA_SMI_SCENARIO", dir.File("scenario.json")}}});
  // Like the real tool, the stand-in ends its lines the system's way.
  EXPECT_THAT(out, IsOkAndHolds(AnyOf(std::string("0, Card, 8192, 10, 1, 550.1\n"),
                                      std::string("0, Card, 8192, 10, 1, 550.1\r\n"))));
  EXPECT_THAT(ReadFile(dir.File("log"), 1024), IsOkAndHolds(std::string("--query-gpu=index --format=csv\n")));
}

}  // namespace
}  // namespace gw::platform
