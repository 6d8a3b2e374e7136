// Saving the settings while the disk refuses a step, or while the process
// dies between writing the new file and renaming it over the old one.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::config {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;
using platform::FaultOp;

class SaveFaults : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path()); }
  void TearDown() override { platform::UnsetEnv("GAVRIK_WORKER_DIR"); }
  std::string file() const { return dir_.File("worker.json"); }
  TempDir dir_;
};

TEST_F(SaveFaults, RefusedStepKeepsThePreviousFileWholeAndReportsTheFailure) {
  const struct {
    const char* name;
    FaultOp op;
    std::string path;
  } cases[] = {
      {"write refused", FaultOp::Write, file() + ".tmp"},
      {"flush refused", FaultOp::Sync, file() + ".tmp"},
      // Also what a process killed between the write and the rename leaves:
      // the new settings whole in the ".tmp" file, the old ones in place.
      {"rename refused", FaultOp::Rename, file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config before = Default();
    before.max_jobs = 1;
    before.comfy_url = "http://127.0.0.1:8188";
    ASSERT_THAT(Save(before), IsOk());
    auto saved = platform::ReadFile(file(), 1 << 20);
    ASSERT_THAT(saved, IsOk());

    Config after = before;
    after.max_jobs = 2;
    after.comfy_url = "http://127.0.0.1:9999";
    {
      platform::ScopedFaultHook hook([&](FaultOp op, const std::string& path) -> Result<void> {
        if (op == c.op && path == c.path) return Error("write " + path + ": no space left on device");
        return Ok();
      });
      // The failure comes back unchanged, as the system worded it.
      EXPECT_THAT(Save(after), ErrorHasMessage("write " + c.path + ": no space left on device"));
    }
    EXPECT_THAT(platform::ReadFile(file(), 1 << 20), IsOkAndHolds(*saved));
    if (c.op == FaultOp::Rename) {
      EXPECT_THAT(platform::ReadFile(file() + ".tmp", 1 << 20), IsOkAndHolds(Encode(after)));
    }
    Loaded next = Load();
    EXPECT_FALSE(next.error.has_value()) << next.error->message();
    EXPECT_EQ(next.config, before);

    // The disk is back: saving works over what the failure left.
    ASSERT_THAT(Save(after), IsOk());
    Loaded later = Load();
    EXPECT_FALSE(later.error.has_value());
    EXPECT_EQ(later.config, after);
  }
}

TEST_F(SaveFaults, InvalidRecordNeverReachesTheDisk) {
  Config cfg = Default();
  ASSERT_THAT(Save(cfg), IsOk());
  int writes = 0;
  platform::ScopedFaultHook hook([&](FaultOp, const std::string&) -> Result<void> {
    ++writes;
    return Ok();
  });
  cfg.comfy_url = "127.0.0.1:8188";
  EXPECT_THAT(Save(cfg), ErrorHasMessage("adresse invalide : \"127.0.0.1:8188\""));
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace gw::config
