/*
 * Checks how ReadProgress turns one socket message into a step, a value and a max, for a given
 * prompt, or into nothing. A message without prompt_id is accepted; one with another id, another
 * type, a max of 0, data that is not an object, or broken JSON gives no step.
 */
#include "comfy/internal/progress.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace gw::comfy::internal {
namespace {

TEST(ReadProgress, MessagesOfTheProgressSocket) {
  constexpr std::int64_t kMax = INT64_MAX;
  constexpr std::int64_t kMin = INT64_MIN;
  // Reals are cut to whole numbers, so a max of 2.9 gives 2 and 1.5e3 gives 1500.
  const struct {
    const char* message;
    std::optional<std::int64_t> value;  // none: the message gives no step
    std::int64_t max = 0;
  } cases[] = {
      {R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":"p1"}})", 3, 20},
      {R"({"type":"progress","data":{"value":3,"max":20}})", 3, 20},
      {R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":"other"}})", std::nullopt},
      {R"({"type":"progress","data":{"value":3,"max":0}})", std::nullopt},
      {R"({"type":"executing","data":{"value":3,"max":20}})", std::nullopt},
      {R"({"type":"progress","data":[1,2]})", std::nullopt},
      {R"({"type":"progress")", std::nullopt},
      // Reals beyond the 64-bit range saturate instead of converting.
      {R"({"type":"progress","data":{"value":1.5e3,"max":18446744073709551616}})", 1500, kMax},
      {R"({"type":"progress","data":{"value":-1e300,"max":1e300}})", kMin, kMax},
      {R"({"type":"progress","data":{"value":18446744073709551615,"max":2.9}})", kMax, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto step = ReadProgress(c.message, "p1");
    ASSERT_EQ(step.has_value(), c.value.has_value());
    // The assertion above has shown that both sides are empty, so there is nothing to compare.
    if (!step) continue;
    EXPECT_EQ(step->value, *c.value);
    EXPECT_EQ(step->max, c.max);
  }
}

}  // namespace
}  // namespace gw::comfy::internal
