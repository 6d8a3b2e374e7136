// Reading the messages of ComfyUI's progress socket, apart from the socket,
// so that its tests and fuzzing reach it without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gw::comfy::internal {

struct StepCount {
  std::int64_t value = 0;
  std::int64_t max = 0;
};

//! The step count of one text message of the progress socket: a "progress"
//! message whose data has a max of at least 1 and names `prompt` or no
//! prompt. None for anything else (other messages, broken JSON).
std::optional<StepCount> ReadProgress(std::string_view message, std::string_view prompt);

}  // namespace gw::comfy::internal
