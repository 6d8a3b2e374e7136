// Errors as values.
//
// An Error carries its text exactly as the owner or the site will see it, a
// kind that callers test instead of parsing text, and an optional cause: the
// error it wraps. Wrapping keeps the cause, so a cancellation wrapped three
// times still reads as a cancellation (see Is / Find).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace gw {

enum class ErrorKind : std::uint8_t {
  Other,
  Cancelled,         //!< the context was cancelled
  DeadlineExceeded,  //!< the context's deadline passed
  Http,              //!< an HTTP answer with a status of 400 or more; see Error::status
  Refused,           //!< the site refused with a code of its own; see Error::code
  Job,               //!< a job failure; see Error::retry
  NotFound,          //!< a file or entry does not exist
  TooLarge,          //!< input over its size limit
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg, ErrorKind kind = ErrorKind::Other) : msg_(std::move(msg)), kind_(kind) {}

  //! A new error with its own text that keeps `cause` as its cause (Go's %w).
  //! The kind is Other unless given; predicates still see the cause's kind.
  static Error Wrap(std::string msg, Error cause, ErrorKind kind = ErrorKind::Other);

  static Error Http(int status, std::string msg);
  static Error Job(std::string msg, bool retry);
  static Error Refused(std::string code, std::string msg);

  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  bool retry() const { return retry_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  Error& set_status(int status) { status_ = status; return *this; }
  Error& set_retry(bool retry) { retry_ = retry; return *this; }
  Error& set_code(std::string code) { code_ = std::move(code); return *this; }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
  bool retry_ = false;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

//! Whether the error or any of its causes is of the kind.
bool Is(const Error& err, ErrorKind kind);
//! The first error of the chain that is of the kind, or null.
const Error* Find(const Error& err, ErrorKind kind);
//! Cancelled or DeadlineExceeded anywhere in the chain.
inline bool IsContextError(const Error& err) {
  return Is(err, ErrorKind::Cancelled) || Is(err, ErrorKind::DeadlineExceeded);
}

//! The value or the error of an operation. Marked nodiscard because
//! libstdc++ does not mark std::expected. Test has_value() rather than the
//! bool conversion when T itself converts to bool.
template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpect, std::move(err)) {}  // NOLINT: implicit on purpose
};

template <>
struct [[nodiscard]] Result<void> : std::expected<void, Error> {
  using std::expected<void, Error>::expected;
  Result(Error err) : std::expected<void, Error>(std::unexpect, std::move(err)) {}  // NOLINT: implicit on purpose
};

inline Result<void> Ok() { return {}; }

}  // namespace gw

#define GW_CONCAT_INNER_(a, b) a##b
#define GW_CONCAT_(a, b) GW_CONCAT_INNER_(a, b)

//! Returns the error of `expr` (a Result) from the enclosing function.
#define GW_TRY(expr)                                          \
  do {                                                        \
    auto&& gw_try_result_ = (expr);                           \
    if (!gw_try_result_.has_value())                          \
      return ::gw::Error(std::move(gw_try_result_).error());  \
  } while (false)

//! Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define GW_ASSIGN_OR_RETURN(lhs, expr) GW_ASSIGN_OR_RETURN_IMPL_(GW_CONCAT_(gw_aor_, __LINE__), lhs, expr)
#define GW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                               \
  if (!tmp.has_value()) return ::gw::Error(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
