// Runs a fuzz target's entry point on every input of its corpus, so that the
// ordinary test suite (GCC here, mingw-w64 under Wine) replays what the
// fuzzer found. A failing input aborts inside the target, as under libFuzzer;
// the name printed before each run says which one it was.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
  int count = 0;
  for (const gw::fuzz::ReplayInput* input = kReplayInputs; input->name != nullptr; ++input) {
    std::printf("replay %s (%lu bytes)\n", input->name, static_cast<unsigned long>(input->size));
    std::fflush(stdout);
    // A copy of exactly the input's length, so that a read past its end is
    // caught by the sanitizers as it would be under the fuzzer.
    std::vector<std::uint8_t> copy(input->bytes, input->bytes + input->size);
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
    ++count;
  }
  std::printf("%d inputs replayed\n", count);
  return 0;
}
