/*
 * Checks that an error's kind can be found through layers of wrapping, and that
 * GW_ASSIGN_OR_RETURN and GW_TRY leave a function at the first failure. half is the source of
 * failures, which quarter and check pass on.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace gw {
namespace {

using testing::ErrorIs;

Result<int> half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  GW_ASSIGN_OR_RETURN(int h, half(v));
  // Assigns to the existing h, so the macro must accept a plain variable as well as a declaration.
  GW_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Result<void> check(int v) {
  GW_TRY(half(v));
  return Ok();
}

TEST(Error, WrappedKindsAreFoundThroughTheChain) {
  Error inner = Error::Http(404, "HTTP 404");
  Error outer = Error::Wrap("upload: " + inner.message(), Error::Wrap("x", inner));
  EXPECT_EQ(outer.message(), "upload: HTTP 404");
  EXPECT_EQ(outer.kind(), ErrorKind::Other);
  ASSERT_NE(Find(outer, ErrorKind::Http), nullptr);
  EXPECT_EQ(Find(outer, ErrorKind::Http)->status(), 404);
  EXPECT_FALSE(Is(outer, ErrorKind::Cancelled));
  EXPECT_TRUE(IsContextError(Error::Wrap("job", Error("c", ErrorKind::DeadlineExceeded))));
}

TEST(Error, MacrosPropagateTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, and the second half then fails on the odd 3.
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check(4).has_value());
  EXPECT_THAT(check(3), ErrorIs(ErrorKind::Other));
}

}  // namespace
}  // namespace gw
