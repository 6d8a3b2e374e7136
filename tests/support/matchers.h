// GoogleTest matchers for Result: IsOk(), IsOkAndHolds(m), ErrorIs(kind),
// ErrorIs(kind, message) and ErrorHasMessage(message), where a message is a
// text or a matcher of one. There is deliberately no "is an error" matcher:
// a test names the error it expects.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <regex>
#include <string>
#include <type_traits>

#include "core/error.h"

namespace gw {

//! How GoogleTest shows an Error or a Result in a failure: the message, the
//! kind and the causes, instead of the object's bytes.
inline const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::DeadlineExceeded: return "DeadlineExceeded";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::Job: return "Job";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::TooLarge: return "TooLarge";
  }
  return "?";
}

inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << KindName(kind); }

inline void PrintTo(const Error& err, std::ostream* os) {
  *os << "Error(" << KindName(err.kind());
  if (err.kind() == ErrorKind::Http) *os << " " << err.status();
  if (err.kind() == ErrorKind::Job) *os << (err.retry() ? " retry" : " no retry");
  if (err.kind() == ErrorKind::Refused) *os << " " << err.code();
  *os << ": " << ::testing::PrintToString(err.message()) << ")";
  if (const Error* cause = err.cause()) {
    *os << " caused by ";
    PrintTo(*cause, os);
  }
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result.has_value()) {
    PrintTo(result.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "Ok()";
  } else {
    *os << "Ok(" << ::testing::PrintToString(result.value()) << ")";
  }
}

}  // namespace gw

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

MATCHER_P(ErrorIs, kind, std::string("is an error of kind ") + ::gw::KindName(kind)) {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return ::gw::Is(arg.error(), kind);
}

//! An error of `kind` (itself or a cause, as gw::Is sees it) whose own
//! message matches `message` (a text, or a matcher such as HasSubstr).
MATCHER_P2(ErrorIs, kind, message,
           std::string("is an error of kind ") + ::gw::KindName(kind) + " whose message " +
               ::testing::DescribeMatcher<std::string>(message)) {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "is " << ::testing::PrintToString(arg.error());
  if (!::gw::Is(arg.error(), kind)) return false;
  ::testing::StringMatchResultListener why;
  const bool matched =
      ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(message), arg.error().message(), &why);
  if (!why.str().empty()) *result_listener << ", " << why.str();
  return matched;
}

MATCHER_P(ErrorHasMessage, m, "is an error whose message " + ::testing::PrintToString(m)) {
  if (arg.has_value()) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.error().message(), result_listener);
}

//! The whole text matches an ECMAScript regular expression. GoogleTest's
//! own regex matchers use a reduced syntax on Windows (no classes, groups or
//! alternatives), so tests that run on both use these.
MATCHER_P(MatchesPattern, pattern, "matches " + ::testing::PrintToString(std::string(pattern))) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

//! Part of the text matches an ECMAScript regular expression.
MATCHER_P(ContainsPattern, pattern, "contains a match of " + ::testing::PrintToString(std::string(pattern))) {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace gw::testing
