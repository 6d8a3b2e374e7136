// libFuzzer target for the messages of ComfyUI's progress socket.
//
// The input is one text message of the socket. Only a "progress" message
// for the running prompt (or for none) with a positive max gives a step.
#include <cstdint>
#include <string_view>

#include "comfy/internal/progress.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto step = gw::comfy::internal::ReadProgress(message, "p1");
  if (!step.has_value()) return 0;
  GW_FUZZ_CHECK(step->max >= 1);
  // A message that names no prompt counts for any; one that names a prompt
  // counts for that one alone, with the same figures.
  auto other = gw::comfy::internal::ReadProgress(message, "another-prompt");
  if (other.has_value()) GW_FUZZ_CHECK(other->value == step->value && other->max == step->max);
  return 0;
}
