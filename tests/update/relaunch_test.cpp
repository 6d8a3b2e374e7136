// The old process's side of the relaunch, with a stand-in for the new
// program, and the process handle it is built on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/child.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "update/internal/internal.h"
#include "update/update.h"
#include "support/built_programs.h"

namespace gw::update {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;
using namespace std::chrono_literals;

const std::string kChild = gw::testing::UpdateChildPath();
const std::string kFailed = "la nouvelle version n'a pas démarré";

// Sets an environment variable of this process for the life of the object.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name), saved_(platform::GetEnv(name)) {
    platform::SetEnv(name, value);
  }
  ~EnvGuard() {
    if (saved_) platform::SetEnv(name_, *saved_);
    else platform::UnsetEnv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Relaunch, TheNewProgramAnswersThroughTheMarker) {
  TempDir dir;
  EnvGuard report("GW_TEST_CHILD_REPORT", dir.File("report"));
  const std::string marker = MarkerPath(platform::ProcessId());
  EXPECT_EQ(platform::DirName(marker), platform::TempDir());
  EXPECT_EQ(marker, platform::JoinPath(platform::TempDir(), text::Sprintf("gavrik-update-%lld.ok",
                                                                           static_cast<long long>(platform::ProcessId()))));
  // A stale marker of an earlier attempt is not taken for an answer: the
  // child below answers, but only after it has been removed.
  ASSERT_THAT(platform::WriteFile(marker, "ok"), IsOk());
  ASSERT_THAT(Relaunch(kChild, {"marker", "run", "two words"}), IsOk());
  EXPECT_FALSE(platform::Exists(marker));
  EXPECT_EQ(platform::ReadFile(dir.File("report"), 4096).value_or(""),
            "marker\nrun\ntwo words\nfrom=" + std::to_string(platform::ProcessId()) + "\n");
}

TEST(Relaunch, AProgramThatFailsIsNoticedOrKilled) {
  const struct {
    const char* mode;
    std::chrono::milliseconds limit;
  } cases[] = {
      // An early exit is noticed at the next check, long before the limit.
      {"exit", 20000ms},
      // Silence until the limit: the program is killed. Relaunch only
      // returns once its waiting task has seen it end.
      {"hang", 1000ms},
      // An answer after the limit is too late.
      {"late", 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(internal::relaunch(kChild, {c.mode}, {200ms, c.limit}), ErrorHasMessage(kFailed));
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 5s);
    EXPECT_FALSE(platform::Exists(MarkerPath(platform::ProcessId())));
  }
}

TEST(Relaunch, AProgramThatCannotStart) {
  TempDir dir;
  EXPECT_THAT(Relaunch(dir.File("missing"), {"run"}), ErrorHasMessage(::testing::HasSubstr("missing")));
}

TEST(Child, WaitsKillsAndCapturesOutput) {
  TempDir dir;
  platform::ChildOptions options;
  options.output_file = dir.File("out");
  options.env = {{"GW_TEST_CHILD_MODE", "exit"}};
  auto exits = platform::Child::Start(kChild, {"unknown-mode"}, options);
  ASSERT_THAT(exits, IsOk());
  EXPECT_GT((*exits)->Pid(), 0);
  EXPECT_THAT((*exits)->Wait(Context().WithTimeout(10s)), IsOkAndHolds(3));
  EXPECT_EQ(platform::ReadFile(dir.File("out"), 4096).value_or(""), "out line\nerr line\n");

  // Without the variable the same arguments mean nothing: status 2. A
  // variable both removed and given is given.
  EnvGuard mode("GW_TEST_CHILD_MODE", "exit");
  options.env.clear();
  options.unset_env = {"GW_TEST_CHILD_MODE"};
  auto plain = platform::Child::Start(kChild, {"unknown-mode"}, options);
  ASSERT_THAT(plain, IsOk());
  EXPECT_THAT((*plain)->Wait(Context().WithTimeout(10s)), IsOkAndHolds(2));
  options.env = {{"GW_TEST_CHILD_MODE", "exit"}};
  auto given = platform::Child::Start(kChild, {"unknown-mode"}, options);
  ASSERT_THAT(given, IsOk());
  EXPECT_THAT((*given)->Wait(Context().WithTimeout(10s)), IsOkAndHolds(3));

  auto hangs = platform::Child::Start(kChild, {"hang"}, options);
  ASSERT_THAT(hangs, IsOk());
  Context short_wait = Context().WithTimeout(200ms);
  EXPECT_THAT((*hangs)->Wait(short_wait), gw::testing::ErrorIs(ErrorKind::DeadlineExceeded));
  (*hangs)->Kill();
  auto killed = (*hangs)->Wait(Context().WithTimeout(10s));
  ASSERT_THAT(killed, IsOk());
  EXPECT_NE(*killed, 0);
  (*hangs)->Kill();  // once ended, nothing happens

  EXPECT_THAT(platform::Child::Start(dir.File("missing"), {}, options), ErrorHasMessage(::testing::HasSubstr("missing")));
}

}  // namespace
}  // namespace gw::update
