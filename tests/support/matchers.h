// GoogleTest matchers for Result: IsOk(), IsOkAndHolds(m), ErrorIs(kind) and
// ErrorHasMessage(m). There is deliberately no "is an error" matcher: a test
// names the error it expects.
#pragma once

#include <gmock/gmock.h>

#include "core/error.h"

namespace gw::testing {

MATCHER(IsOk, "is ok") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

MATCHER_P(IsOkAndHolds, m, "is ok and holds a value that " + ::testing::PrintToString(m)) {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.value(), result_listener);
}

MATCHER_P(ErrorIs, kind, "is an error of kind " + std::to_string(static_cast<int>(kind))) {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return ::gw::Is(arg.error(), kind);
}

MATCHER_P(ErrorHasMessage, m, "is an error whose message " + ::testing::PrintToString(m)) {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.error().message(), result_listener);
}

}  // namespace gw::testing
