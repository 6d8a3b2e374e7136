// The self-update's file steps with the disk refusing at the system's level
// (the platform's fault hook, under the update's own file code).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "update/release_fixture.h"
#include "update/update.h"

namespace gw::update {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;
using platform::FaultOp;
using ::testing::HasSubstr;

constexpr const char* kOld = "old program";
constexpr const char* kNew = "the new program, version 0.16.0, long enough to be cut in two";

std::string contents(const std::string& path) { return platform::ReadFile(path, 1 << 20).value_or("<missing>"); }

class DownloadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_TEST_RELEASE_KEY();
    exe_ = dir_.File("gavrik-worker-cli");
    ASSERT_THAT(platform::WriteFile(exe_, kOld, 0755), IsOk());
    release_ = gw::testing::SignRelease(dir_, "0.16.0", std::string(Kind()), "gavrik-worker-cli", kNew,
                                        gw::testing::ReleaseUrl(site_, "gavrik-worker-cli"));
    gw::testing::PublishFile(site_, "gavrik-worker-cli", kNew);
  }
  Result<std::string> download() { return Download(Context(), "0.16.0", Kind(), exe_, release_); }

  TempDir dir_;
  gw::testing::FakeSite site_;
  std::string exe_;
  File release_;
};

TEST_F(DownloadFaults, DiskRefusingTheBodyOrItsFlushLeavesTheProgramAndNoNewFile) {
  const struct {
    const char* what;
    FaultOp op;
  } cases[] = {
      {"write refused half-way", FaultOp::Write},
      {"flush at close refused", FaultOp::Sync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      platform::ScopedFaultHook hook([&](FaultOp op, const std::string& path) -> Result<void> {
        if (op == c.op && path == exe_ + ".new") return Error("write " + path + ": no space left on device");
        return Ok();
      });
      // The copy or close failure comes back as the system worded it.
      EXPECT_THAT(download(), ErrorHasMessage(HasSubstr("write " + exe_ + ".new: no space left on device")));
    }
    EXPECT_FALSE(platform::Exists(exe_ + ".new"));
    EXPECT_EQ(contents(exe_), kOld);
  }
  // With the disk back the same release installs.
  EXPECT_THAT(download(), IsOkAndHolds(exe_ + ".new"));
  EXPECT_EQ(contents(exe_ + ".new"), kNew);
}

TEST_F(DownloadFaults, RefusedSwapKeepsTheRunningProgramInPlace) {
  ASSERT_THAT(download(), IsOk());
  {
    // The new file cannot take the program's name (the rename onto it fails):
    // the program that was moved aside comes back.
    // Only that once: moving the old program back is allowed.
    bool refused = false;
    platform::ScopedFaultHook hook([&](FaultOp op, const std::string& path) -> Result<void> {
      if (op != FaultOp::Rename || path != exe_ || refused) return Ok();
      refused = true;
      return Error("rename " + path + ": permission denied");
    });
    EXPECT_THAT(Replace(exe_, exe_ + ".new"), ErrorHasMessage(HasSubstr("permission denied")));
  }
  EXPECT_EQ(contents(exe_), kOld);
  EXPECT_EQ(contents(exe_ + ".new"), kNew);
}

}  // namespace
}  // namespace gw::update
