// A reader of JSON objects that keeps going past a member of the wrong type.
//
// json::ObjectReader stops at the first bad member. Answers from outside
// servers are read more forgivingly: every member that decodes is filled,
// a member of the wrong type keeps its previous value, and the first such
// failure is reported, so the caller decides whether a partly read record is
// good enough (the standard library decoder of the site's own language
// behaves the same way, and the site relies on it).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace gw::json {

class LenientReader {
 public:
  explicit LenientReader(const Json& obj) : obj_(&obj) {
    if (!obj.is_object() && !obj.is_null()) status_ = Error("json: cannot unmarshal " + TypeName(obj) + " into object");
  }
  template <class T>
  LenientReader& Field(std::string_view key, T& out) {
    if (!obj_->is_object()) return *this;
    const Json* v = Member(*obj_, key);
    if (v == nullptr) return *this;
    if (auto r = Decode(*v, out); !r.has_value() && status_.has_value()) {
      status_ = Error::Wrap("json: field \"" + std::string(key) + "\": " + r.error().message(), r.error());
    }
    return *this;
  }
  Result<void> Status() const { return status_; }

 private:
  const Json* obj_;
  Result<void> status_;
};

}  // namespace gw::json
