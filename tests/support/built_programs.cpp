/*
 * Builds the path of each program from the folder of the running test binary: some lie in or below
 * it, others one level up. Nothing here checks that a program exists, so one that was not built
 * shows up when a test starts it.
 */
#include "support/built_programs.h"

#include <stdexcept>

#include "platform/platform.h"

namespace gw::testing {
namespace {

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

// Throws when the folder is unknown, since an empty one could not lead to the programs.
std::string testsDir() {
  auto self = platform::ExecutablePath();
  if (!self.has_value()) throw std::runtime_error("cannot find the test program: " + self.error().message());
  return platform::DirName(*self);
}

}  // namespace

std::string FakeNvidiaSmiPath() {
  return platform::JoinPath(platform::JoinPath(testsDir(), "fake-bin"), std::string("nvidia-smi") + kExe);
}

std::string TestHelperPath() { return platform::JoinPath(testsDir(), std::string("gw-test-helper") + kExe); }

std::string CliPath() {
  // The second DirName steps from the tests folder up to the build folder.
  return platform::JoinPath(platform::DirName(testsDir()), std::string("gavrik-worker-cli") + kExe);
}

std::string CliCurrentPath() {
  return platform::JoinPath(platform::JoinPath(testsDir(), "current"), std::string("gavrik-worker-cli-current") + kExe);
}

std::string CliNextPath() {
  return platform::JoinPath(platform::JoinPath(testsDir(), "next"), std::string("gavrik-worker-cli-next") + kExe);
}

std::string UpdateChildPath() { return platform::JoinPath(testsDir(), std::string("update_test_child") + kExe); }

std::string ReleaseToolPath() {
  return platform::JoinPath(platform::DirName(testsDir()), std::string("gavrik-release") + kExe);
}

}  // namespace gw::testing
