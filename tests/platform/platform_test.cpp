#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/context.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "support/file_access.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#endif

namespace gw::platform {
namespace {

using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using namespace std::chrono_literals;

TEST(Files, OwnerOnlyModesKeepOthersOut) {
  gw::testing::TempDir dir;
  const std::string folder = dir.File("private");
  ASSERT_THAT(MakeDirs(folder, 0700), IsOk());
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(folder));
  const std::string file = JoinPath(folder, "worker.json");
  ASSERT_THAT(WriteFileAtomic(file, "{\"token\":\"secret\"}"), IsOk());
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(file));
  // Replacing keeps the file the owner's, and so does a stale ".tmp" left
  // behind by an earlier attempt with wider rights.
  ASSERT_THAT(WriteFile(file + ".tmp", "stale", 0644), IsOk());
  ASSERT_THAT(WriteFileAtomic(file, "{}"), IsOk());
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(file));
  EXPECT_THAT(ReadFile(file, 100), IsOkAndHolds(std::string("{}")));
}

TEST(HostName, IsTheNameOnTheNetwork) {
  const std::string name = HostName();
  ASSERT_FALSE(name.empty());
#ifdef _WIN32
  // Winsock gives the DNS host name; the NetBIOS name (upper case, at most
  // 15 characters) must not be what the owner sees.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  WSACleanup();
  EXPECT_EQ(name, std::string(buf));
#endif
}

#ifdef _WIN32
TEST(InterruptWatch, CtrlCCancelsAtOnce) {
  Context ctx = Context().WithCancel();
  InterruptWatch watch(ctx);
  EXPECT_TRUE(internal::HandleConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(ctx.Done());
}

TEST(InterruptWatch, ConsoleCloseWaitsForTheOrderlyStop) {
  // Windows ends the process as soon as the handler returns: it must hold on
  // until the program has stopped (the watch released), within the budget.
  Context ctx = Context().WithCancel();
  auto watch = std::make_unique<InterruptWatch>(ctx);
  auto handled = std::async(std::launch::async, [] { return internal::HandleConsoleEvent(CTRL_CLOSE_EVENT); });
  ASSERT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(handled.wait_for(300ms), std::future_status::timeout) << "returned before the program stopped";
  watch.reset();
  ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handled.get());
}

TEST(InterruptWatch, ConsoleCloseGivesUpWithinTheSystemsLimit) {
  Context ctx = Context().WithCancel();
  InterruptWatch watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(internal::HandleConsoleEvent(CTRL_SHUTDOWN_EVENT));
  EXPECT_TRUE(ctx.Done());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
#endif

}  // namespace
}  // namespace gw::platform
