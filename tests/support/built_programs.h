// Programs built beside the tests, found from the running test binary (which
// lies in the build folder's tests/), so that their paths take the
// platform's own form: a cross-built test run under an emulator would not
// find them by the build machine's paths.
#pragma once

#include <string>

namespace gw::testing {

std::string FakeNvidiaSmiPath();  //!< tests/fake-bin/nvidia-smi
std::string TestHelperPath();     //!< tests/gw-test-helper
std::string CliPath();            //!< the console program, in the build folder
std::string CliCurrentPath();     //!< tests/current/gavrik-worker-cli-current: it, trusting the test release key
std::string CliNextPath();        //!< tests/next/gavrik-worker-cli-next: a later release of it, the same
std::string UpdateChildPath();    //!< tests/update_test_child: a stand-in new release
std::string ReleaseToolPath();    //!< the release signing tool, in the build folder

}  // namespace gw::testing
