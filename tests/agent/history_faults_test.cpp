// Saving the job history while the disk refuses a step, or while the
// process dies between writing the new file and renaming it.
#include <gtest/gtest.h>

#include "agent/history.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;
using platform::FaultOp;
using namespace std::chrono;

class HistoryFaults : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path()); }
  void TearDown() override { platform::UnsetEnv("GAVRIK_WORKER_DIR"); }
  std::string file() const { return dir_.File("history.json"); }
  TempDir dir_;
};

JobView job(std::int64_t id, JobStatus status) {
  JobView v;
  v.id = id;
  v.capability = "textures";
  v.status = status;
  v.pct = status == JobStatus::kDone ? 100 : 40;
  v.started = system_clock::time_point(seconds(1700000000 + id));
  if (status != JobStatus::kRunning) v.finished = v.started + seconds(5);
  return v;
}

TEST_F(HistoryFaults, RefusedStepKeepsThePreviousHistoryWhole) {
  const struct {
    const char* name;
    FaultOp op;
    std::string path;
  } cases[] = {
      {"write refused", FaultOp::Write, file() + ".tmp"},
      {"flush refused", FaultOp::Sync, file() + ".tmp"},
      // Also what a process killed between the write and the rename leaves.
      {"rename refused", FaultOp::Rename, file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<JobView> before = {job(2, JobStatus::kFailed), job(1, JobStatus::kDone)};
    ASSERT_THAT(saveHistory(before), IsOk());
    const std::string saved = platform::ReadFile(file(), 1 << 20).value();

    std::vector<JobView> after = before;
    pushHistory(after, job(3, JobStatus::kDone), 50);
    {
      platform::ScopedFaultHook hook([&](FaultOp op, const std::string& path) -> Result<void> {
        if (op == c.op && path == c.path) return Error("write " + path + ": no space left on device");
        return Ok();
      });
      EXPECT_THAT(saveHistory(after), ErrorHasMessage("write " + c.path + ": no space left on device"));
    }
    EXPECT_THAT(platform::ReadFile(file(), 1 << 20), IsOkAndHolds(saved));
    if (c.op == FaultOp::Rename) {
      EXPECT_THAT(platform::ReadFile(file() + ".tmp", 1 << 20), IsOkAndHolds(EncodeHistory(after)));
    }
    // The next start reads the old history, never a mix of the two.
    EXPECT_EQ(LoadHistory(), before);

    ASSERT_THAT(saveHistory(after), IsOk());
    EXPECT_EQ(LoadHistory(), after);
    ASSERT_THAT(saveHistory({}), IsOk());
  }
}

}  // namespace
}  // namespace gw::agent
