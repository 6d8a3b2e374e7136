/*
 * Checks that the job history survives a trip through its file, and what a reader gets when that
 * file is missing, damaged or holds an unknown word. The fixture points the worker directory at a
 * temporary one, so saveHistory and LoadHistory use the same file that the tests read and write
 * directly. Length limiting is tested on a plain vector, without the disk.
 */
#include "agent/history.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using gw::testing::IsOk;
using gw::testing::TempDir;
using namespace std::chrono;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path()); }
  // The environment belongs to the whole process, so the variable must go before the temporary
  // directory does, or later tests would inherit a dead path.
  void TearDown() override { platform::UnsetEnv("GAVRIK_WORKER_DIR"); }
  std::string file() const { return dir_.File("history.json"); }
  TempDir dir_;
};

JobView finishedJob(std::int64_t id) {
  JobView v;
  v.id = id;
  v.capability = "text";
  v.model = "llama3";
  v.status = JobStatus::kDone;
  v.pct = 100;
  // The quarter second is there to show that fractions survive. This start is written as
  // 2023-11-14T22:13:20.25Z.
  v.started = system_clock::time_point(seconds(1700000000)) + milliseconds(250);
  v.finished = v.started + seconds(3);
  return v;
}

TEST_F(HistoryFile, RoundTripsCompactNewestFirst) {
  JobView running = finishedJob(2);
  running.finished.reset();
  running.model.clear();
  running.status = JobStatus::kRunning;
  running.step = "generating";
  const std::vector<JobView> list = {running, finishedJob(1)};
  ASSERT_THAT(saveHistory(list), IsOk());
  const std::string text = platform::ReadFile(file(), 1 << 20).value();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Equal first and last positions mean that the key does not occur twice. That the remaining one
  // is kept follows from comparing the whole list below.
  EXPECT_EQ(text.find("\"model\""), text.rfind("\"model\""));  // only the second record has one
  EXPECT_EQ(text.find("\"finished\""), text.rfind("\"finished\""));
  EXPECT_NE(text.find("\"step\":\"generating\""), std::string::npos);
  EXPECT_NE(text.find(".25"), std::string::npos);  // fractional seconds kept
  EXPECT_EQ(LoadHistory(), list);
}

TEST_F(HistoryFile, EmptyRemovesAndBrokenReadsEmpty) {
  EXPECT_THAT(saveHistory({}), IsOk());  // no file: not an error
  ASSERT_THAT(saveHistory({finishedJob(1)}), IsOk());
  ASSERT_THAT(saveHistory({}), IsOk());
  EXPECT_FALSE(platform::Exists(file()));
  // The array is never closed, so this fails as JSON. The next text parses, but its start is not a
  // time.
  ASSERT_THAT(platform::WriteFile(file(), "[{\"id\": \"x\"}"), IsOk());
  EXPECT_TRUE(LoadHistory().empty());
  ASSERT_THAT(platform::WriteFile(file(), "[{\"id\": 1, \"started\": \"yesterday\"}]"), IsOk());
  EXPECT_TRUE(LoadHistory().empty());
}

TEST_F(HistoryFile, StatusesAreWrittenAsWordsAndReadBack) {
  const struct {
    JobStatus status;
    const char* word;
  } cases[] = {{JobStatus::kRunning, "running"},
               {JobStatus::kDone, "done"},
               {JobStatus::kFailed, "failed"},
               {JobStatus::kCanceled, "canceled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Only the status changes. A running job with an end time and 100 percent still reads back, so
    // the status is not derived from those fields.
    JobView v = finishedJob(1);
    v.status = c.status;
    ASSERT_THAT(saveHistory({v}), IsOk());
    const std::string text = platform::ReadFile(file(), 1 << 20).value();
    EXPECT_NE(text.find(std::string("\"status\":\"") + c.word + "\""), std::string::npos) << text;
    const auto back = LoadHistory();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].status, c.status);
    EXPECT_EQ(ParseJobStatus(c.word), c.status);
  }
  // Words are matched exactly, as the file holds them.
  EXPECT_EQ(ParseJobStatus("cancelled"), std::nullopt);
  EXPECT_EQ(ParseJobStatus("Done"), std::nullopt);
  EXPECT_EQ(ParseJobStatus(""), std::nullopt);
}

TEST_F(HistoryFile, UnknownStatusMakesTheFileUnreadable) {
  // As with a wrongly typed member: the file counts as empty and the next
  // save replaces it.
  const auto record = [](const std::string& status) {
    return R"([{"id": 1, "capability": "text", "status": ")" + status +
           R"(", "pct": 0, "started": "2023-11-14T22:13:20.25Z"}])";
  };
  // Loading the same record with a known word first proves that its other members are valid, so
  // the empty result below is due to the status alone.
  ASSERT_THAT(platform::WriteFile(file(), record("done")), IsOk());
  ASSERT_EQ(LoadHistory().size(), 1u);
  ASSERT_THAT(platform::WriteFile(file(), record("paused")), IsOk());
  EXPECT_TRUE(LoadHistory().empty());
}

TEST(History, PushCutsToTheMaximum) {
  std::vector<JobView> h;
  // New jobs go to the front and the cut is made at the back: the 201st push drops id 1 and leaves
  // 201 down to 2.
  for (int i = 1; i <= 201; ++i) pushHistory(h, finishedJob(i), 200);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().id, 201);
  EXPECT_EQ(h.back().id, 2);
  // With a maximum of 0 even the job just pushed is cut.
  pushHistory(h, finishedJob(500), 0);
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace gw::agent
