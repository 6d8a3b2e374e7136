/*
 * Makes chosen file and process operations fail through a scoped hook and checks what is left
 * behind. The platform code asks the hook before a step, passing the operation and its subject,
 * and an error returned by the hook becomes the result of the call under test. Each hook sits in a
 * scope of its own where later steps must run unhindered, since it stays in force until it is
 * destroyed.
 */
#include "platform/faults.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/built_programs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::platform {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;

const std::string kOld = "the previous content, whole";
const std::string kNew = "the replacement, which is longer than the previous content";

// Refuses the one operation `op` on `path` with the text a full disk gives.
FaultHook refuse(FaultOp op, std::string path) {
  // Both values are copied into the hook, which is used after this function has returned.
  return [op, path](FaultOp asked, const std::string& at) -> Result<void> {
    if (asked == op && at == path) return Error("no space left on device");
    return Ok();
  };
}

TEST(FaultInjection, RefusedStepOfAnAtomicReplacementKeepsTheOldFile) {
  TempDir dir;
  const std::string file = dir.File("data.json");
  const std::string tmp = file + ".tmp";
  // A refused write leaves the first half of the new content: 29 of its 58 bytes, "the
  // replacement, which is lon". After a refused sync the content is left open, so nothing is
  // checked. The rename is matched by its destination, hence the plain file name in that row.
  const struct {
    const char* name;
    FaultOp op;
    std::string path;
    std::optional<std::string> tmp_after;  // what the ".tmp" holds afterwards, when it must be known
  } cases[] = {
      {"write", FaultOp::Write, tmp, kNew.substr(0, kNew.size() / 2)},
      {"sync", FaultOp::Sync, tmp, std::nullopt},
      // The process "dies" between the write and the rename: the new bytes
      // are whole in the ".tmp" file and the old file is untouched.
      {"rename", FaultOp::Rename, file, kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old content back, because the previous round ended with a successful replacement.
    ASSERT_THAT(WriteFile(file, kOld), IsOk());
    {
      ScopedFaultHook hook(refuse(c.op, c.path));
      EXPECT_THAT(WriteFileAtomic(file, kNew), ErrorHasMessage("no space left on device"));
    }
    EXPECT_THAT(ReadFile(file, 1 << 20), IsOkAndHolds(kOld));
    if (c.tmp_after) {
      EXPECT_THAT(ReadFile(tmp, 1 << 20), IsOkAndHolds(*c.tmp_after));
    }
    // Once the disk takes writes again the next replacement goes through,
    // over whatever the failed one left behind.
    ASSERT_THAT(WriteFileAtomic(file, kNew), IsOk());
    EXPECT_THAT(ReadFile(file, 1 << 20), IsOkAndHolds(kNew));
  }
}

TEST(FaultInjection, RefusedWritesOfAFileWrittenPieceByPiece) {
  TempDir dir;
  const std::string file = dir.File("piece.bin");
  {
    ScopedFaultHook hook(refuse(FaultOp::Write, file));
    // Creating the file must succeed even under this hook; the refusal belongs to the first Write.
    auto out = OutFile::Create(file, 0600);
    ASSERT_THAT(out, IsOk());
    EXPECT_THAT((*out)->Write("abcd"), ErrorHasMessage("no space left on device"));
  }
  {
    ScopedFaultHook hook(refuse(FaultOp::Sync, file));
    auto out = OutFile::Create(file, 0600);
    ASSERT_THAT(out, IsOk());
    EXPECT_THAT((*out)->Write("abcd"), IsOk());
    // The sync is asked for on closing, so a caller that ignores the result of Close would miss
    // this failure.
    EXPECT_THAT((*out)->Close(), ErrorHasMessage("no space left on device"));
  }
  EXPECT_THAT(WriteFile(file, "x"), IsOk());
}

TEST(FaultInjection, RefusedRenameLeavesBothFiles) {
  TempDir dir;
  const std::string from = dir.File("a");
  const std::string to = dir.File("b");
  ASSERT_THAT(WriteFile(from, "A"), IsOk());
  ASSERT_THAT(WriteFile(to, "B"), IsOk());
  {
    ScopedFaultHook hook(refuse(FaultOp::Rename, to));
    EXPECT_THAT(Rename(from, to), ErrorHasMessage("no space left on device"));
  }
  EXPECT_THAT(ReadFile(from, 16), IsOkAndHolds(std::string("A")));
  EXPECT_THAT(ReadFile(to, 16), IsOkAndHolds(std::string("B")));
}

TEST(FaultInjection, RefusedProgramStart) {
  const std::string helper = gw::testing::TestHelperPath();
  // Running a program for its output and starting a child both ask about Start with the program's
  // path, so one hook covers the two calls.
  ScopedFaultHook hook([&](FaultOp op, const std::string& program) -> Result<void> {
    if (op == FaultOp::Start && program == helper) return Error("too many processes");
    return Ok();
  });
  EXPECT_THAT(RunOutput(Context(), helper, {"print", "x"}), ErrorHasMessage("too many processes"));
  EXPECT_THAT(Child::Start(helper, {"exit", "0"}), ErrorHasMessage("too many processes"));
}

TEST(FaultInjection, HookAsksEveryStepAndLeavesWithItsScope) {
  TempDir dir;
  const std::string file = dir.File("seen.json");
  std::vector<std::pair<FaultOp, std::string>> seen;
  {
    ScopedFaultHook hook([&](FaultOp op, const std::string& path) -> Result<void> {
      seen.emplace_back(op, path);
      return Ok();
    });
    ASSERT_THAT(WriteFileAtomic(file, kNew), IsOk());
  }
  // ElementsAre fixes the order and the number of steps. The sync has to come before the rename,
  // so that the new bytes are on disk before the name points to them.
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair{FaultOp::Write, file + ".tmp"},
                                           std::pair{FaultOp::Sync, file + ".tmp"},
                                           std::pair{FaultOp::Rename, file}));
  // Emptied first, so that any entry found after the next replacement could only come from a hook
  // still in force.
  seen.clear();
  ASSERT_THAT(WriteFileAtomic(file, kOld), IsOk());
  EXPECT_TRUE(seen.empty());
  EXPECT_THAT(ReadFile(file, 1 << 20), IsOkAndHolds(kOld));
}

}  // namespace
}  // namespace gw::platform
