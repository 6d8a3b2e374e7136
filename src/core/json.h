// JSON helpers over nlohmann/json, following the wire rules of the program:
// reading matches keys without regard to letter case and ignores unknown
// keys; writing keeps keys in the order they are added (OrderedJson) and
// leaves out empty members where a record says so; raw members can be kept
// byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace gw::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

//! Parses a whole JSON text; trailing garbage is an error.
Result<Json> Parse(std::string_view text);

//! Encodes like the site's and the settings file's encoder: compact (indent
//! < 0) or indented by `indent` spaces, with <, >, & and U+2028/U+2029
//! escaped as \u003c, \u003e, \u0026, \u2028, \u2029, and invalid UTF-8
//! replaced by U+FFFD instead of failing.
std::string Dump(const OrderedJson& value, int indent = -1);
std::string Dump(const Json& value, int indent = -1);

//! The member named `key`: an exact match first, then one that matches
//! without regard to letter case. Null when absent or when `obj` is no object.
const Json* Member(const Json& obj, std::string_view key);

//! The name of a JSON value's type, for error texts ("string", "number"...).
std::string TypeName(const Json& v);

// Readers. Each returns an error naming the key when the member has the wrong
// type; a missing member leaves the target unchanged, and a null one leaves
// scalars unchanged and empties lists and mappings.
Result<void> Decode(const Json& v, std::string& out);
Result<void> Decode(const Json& v, bool& out);
Result<void> Decode(const Json& v, double& out);
Result<void> Decode(const Json& v, float& out);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<void> Decode(const Json& v, T& out);
template <class T>
Result<void> Decode(const Json& v, std::vector<T>& out);
template <class T>
Result<void> Decode(const Json& v, std::map<std::string, T>& out);
template <class T>
Result<void> Decode(const Json& v, std::optional<T>& out);

//! Reads members of one JSON object into fields, keeping the first error.
//!   ObjectReader r(json);
//!   r.Field("lang", cfg.lang).Field("max_jobs", cfg.max_jobs);
//!   GW_TRY(r.Status());
//! A record type R takes part by offering `Result<void> Decode(const Json&, R&)`
//! in its own namespace.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& obj);
  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!status_.has_value()) return *this;
    if (const Json* v = Member(*obj_, key)) {
      if (auto r = Decode(*v, out); !r.has_value()) {
        status_ = Error::Wrap("json: field \"" + std::string(key) + "\": " + r.error().message(), r.error());
      }
    }
    return *this;
  }
  Result<void> Status() const { return status_; }

 private:
  const Json* obj_;
  Result<void> status_;
};

//! One member of an object with its value as it stands in the text.
struct RawMember {
  std::string key;        //!< decoded key
  std::string_view value;  //!< the value's bytes, exactly as received
};

//! The members of the JSON object `text`, each value kept byte for byte.
//! Fails when `text` is not one valid JSON object.
Result<std::vector<RawMember>> RawMembers(std::string_view text);
//! The raw value of `key` (exact match first, then any letter case).
const RawMember* FindRaw(const std::vector<RawMember>& members, std::string_view key);

// Writers that leave a member out when it is empty (false, 0, "", an empty
// list or mapping).
template <class T>
void PutNonEmpty(OrderedJson& obj, const char* key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) obj[key] = value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value != 0) obj[key] = value;
  } else {
    if (!value.empty()) obj[key] = value;
  }
}

// ---- template definitions ----

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<void> Decode(const Json& v, T& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer()) {
    if constexpr (std::is_signed_v<T>) {
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Error("json: number out of range");
        out = static_cast<T>(u);
        return Ok();
      }
      const auto s = v.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return Error("json: number out of range");
      out = static_cast<T>(s);
    } else {
      if (!v.is_number_unsigned()) return Error("json: cannot unmarshal negative number into unsigned integer");
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Error("json: number out of range");
      out = static_cast<T>(u);
    }
    return Ok();
  }
  return Error("json: cannot unmarshal " + TypeName(v) + " into integer");
}

template <class T>
Result<void> Decode(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Error("json: cannot unmarshal " + TypeName(v) + " into list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& item : v) {
    T value{};
    GW_TRY(Decode(item, value));
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Result<void> Decode(const Json& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Error("json: cannot unmarshal " + TypeName(v) + " into mapping");
  std::map<std::string, T> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    GW_TRY(Decode(it.value(), value));
    items[it.key()] = std::move(value);
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Result<void> Decode(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  T value{};
  GW_TRY(Decode(v, value));
  out = std::move(value);
  return Ok();
}

}  // namespace gw::json
