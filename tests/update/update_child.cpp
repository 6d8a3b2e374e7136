// A program for the relaunch tests, standing in for a newly installed
// release. Its behaviour is its first argument, or GW_TEST_CHILD_MODE when
// that argument is not a mode (a relaunch passes the old program's own
// arguments):
//   marker  writes "ok" to GAVRIK_UPDATE_MARKER like a new version that
//           started, after writing its arguments and GAVRIK_UPDATE_FROM,
//           one a line, to GW_TEST_CHILD_REPORT when that is set; exits 0
//   exit    writes one line to standard output and one to standard error,
//           then exits with status 3, like a program that cannot start
//   hang    never answers (gives up by itself after 60 s)
//   late    answers after 3 s
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/fileio.h"
#include "platform/platform.h"

namespace {

using gw::platform::GetEnv;

int answer(int argc, char** argv) {
  if (auto report = GetEnv("GW_TEST_CHILD_REPORT"); report && !report->empty()) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    text += "from=" + GetEnv("GAVRIK_UPDATE_FROM").value_or("") + "\n";
    (void)gw::platform::WriteFile(*report, text);
  }
  const auto marker = GetEnv("GAVRIK_UPDATE_MARKER");
  if (!marker || marker->empty()) return 4;
  return gw::platform::WriteNewFile(*marker, "ok").has_value() ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  gw::platform::SetupConsole();  // the same bytes out on every system
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "marker" && mode != "exit" && mode != "hang" && mode != "late") {
    mode = GetEnv("GW_TEST_CHILD_MODE").value_or("");
  }
  if (mode == "marker") return answer(argc, argv);
  if (mode == "exit") {
    std::fputs("out line\n", stdout);
    std::fflush(stdout);
    std::fputs("err line\n", stderr);
    return 3;
  }
  if (mode == "late") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return answer(argc, argv);
  }
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  return 2;
}
