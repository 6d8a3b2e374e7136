#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/context.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::platform {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::IsOkAndHolds;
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

TEST(RunOutput, ArgumentsReachTheProgramUnsplit) {
  EXPECT_THAT(RunOutput(Context(), "printf", {"%s|%s\n", "a b; echo c", "$HOME"}),
              IsOkAndHolds(std::string("a b; echo c|$HOME\n")));
}

TEST(RunOutput, ExtraEnvironment) {
  auto out = RunOutput(Context(), "env", {}, ProcessOptions{.env = {{"GW_PROCESS_TEST", "yes"}, {"HOME", "/nowhere"}}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("GW_PROCESS_TEST=yes\n"));
  EXPECT_THAT(*out, HasSubstr("HOME=/nowhere\n"));
  EXPECT_THAT(*out, HasSubstr("PATH="));  // the rest is inherited
}

TEST(RunOutput, Failures) {
  EXPECT_THAT(RunOutput(Context(), "false", {}), ErrorHasMessage("exit status 1"));
  EXPECT_THAT(RunOutput(Context(), "gw-no-such-program", {}), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(RunOutput(Context(), "sh", {"-c", "kill -TERM $$"}), ErrorHasMessage(HasSubstr("signal: ")));
}

TEST(RunOutput, OutputLimit) {
  EXPECT_THAT(RunOutput(Context(), "head", {"-c", "1000", "/dev/zero"}, ProcessOptions{.max_output = 1000}),
              IsOkAndHolds(std::string(1000, '\0')));
  EXPECT_THAT(RunOutput(Context(), "head", {"-c", "100000", "/dev/zero"}, ProcessOptions{.max_output = 1000}),
              ErrorIs(ErrorKind::TooLarge));
  // A program that never stops writing is killed, not waited for.
  EXPECT_THAT(RunOutput(Context(), "yes", {}, ProcessOptions{.max_output = 4096}), ErrorIs(ErrorKind::TooLarge));
}

TEST(RunOutput, ContextEndKillsTheProgram) {
  EXPECT_THAT(RunOutput(Context().WithTimeout(200ms), "sleep", {"60"}), ErrorIs(ErrorKind::DeadlineExceeded));
  // Output closed but the program lives on: the wait for its exit obeys the context too.
  EXPECT_THAT(RunOutput(Context().WithTimeout(200ms), "sh", {"-c", "exec >&-; sleep 60"}),
              ErrorIs(ErrorKind::DeadlineExceeded));
  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_THAT(RunOutput(ctx, "sleep", {"60"}), ErrorIs(ErrorKind::Cancelled));
  canceller.join();
}

TEST(LookPath, SearchesPathForExecutableFiles) {
  gw::testing::TempDir first;
  gw::testing::TempDir second;
  ASSERT_TRUE(WriteFile(first.File("tool"), "#!/bin/sh\n", 0644).has_value());  // not executable
  ASSERT_TRUE(WriteFile(second.File("tool"), "#!/bin/sh\n", 0755).has_value());
  ASSERT_EQ(::mkdir(first.File("dir-tool").c_str(), 0755), 0);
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
  ASSERT_TRUE(WriteFile(dir.File("scenario.json"), R"({"gpus": "0, Card, 8192, 10, 1, 550.1\n", "log": ")" +
                                                       dir.File("log") + R"("})")
                  .has_value());
  auto out = RunOutput(Context(), GW_FAKE_NVIDIA_SMI, {"--query-gpu=index", "--format=csv"},
                       ProcessOptions{.env = {{"FAKE_NVIDIA_SMI_SCENARIO", dir.File("scenario.json")}}});
  EXPECT_THAT(out, IsOkAndHolds(std::string("0, Card, 8192, 10, 1, 550.1\n")));
  EXPECT_THAT(ReadFile(dir.File("log"), 1024), IsOkAndHolds(std::string("--query-gpu=index --format=csv\n")));
}

}  // namespace
}  // namespace gw::platform
