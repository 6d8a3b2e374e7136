/*
 * Builds errors of particular kinds and searches their cause chains. Each factory sets the text
 * and kind, then the one further field that its kind of error carries.
 */
#include "core/error.h"

namespace gw {

Error Error::Wrap(std::string msg, Error cause, ErrorKind kind) {
  Error err(std::move(msg), kind);
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::Http(int status, std::string msg) {
  Error err(std::move(msg), ErrorKind::Http);
  err.status_ = status;
  return err;
}

Error Error::Job(std::string msg, bool retry) {
  Error err(std::move(msg), ErrorKind::Job);
  err.retry_ = retry;
  return err;
}

Error Error::Refused(std::string code, std::string msg) {
  Error err(std::move(msg), ErrorKind::Refused);
  err.code_ = std::move(code);
  return err;
}

// The search starts at `err` itself, so the outermost match wins. The result points into that
// chain and must not outlive `err`.
const Error* Find(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

bool Is(const Error& err, ErrorKind kind) { return Find(err, kind) != nullptr; }

}  // namespace gw
