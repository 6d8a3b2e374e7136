// JSON helpers over nlohmann/json, following the wire rules of the program:
// reading matches keys without regard to letter case and ignores unknown
// keys; writing keeps keys in the order they are added (OrderedJson) and
// leaves out empty members where a record says so; raw members can be kept
// byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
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

// ---- records declared once ----
//
// A record's JSON members declared once, in the order they are written:
//
//   constexpr auto JsonFields(const Progress*) {
//     return json::Record<Progress>(json::Reading::Lenient,
//                                   json::Field("id", &Progress::id),
//                                   json::Field("pct", &Progress::pct),
//                                   json::Field("step", &Progress::step, json::IfEmpty::Omit));
//   }
//
// declared in the record's own namespace (found by argument-dependent lookup),
// gives both the writer (`json::Write`, keys in list order) and the reader
// (`json::Decode`, keys in any letter case), so the two can never disagree on
// a key. Nested records, lists, mappings and optional members convert through
// their own lists. A member whose text form is not its C++ value (an enum, a
// time) names a codec: a type with
//   static OrderedJson Write(const M&);
//   static Result<void> Read(const Json&, M&);   // null leaves M unchanged

//! What the writer does with a member that is empty (false, 0, "", an empty
//! list or mapping, an absent optional).
enum class IfEmpty {
  Write,  //!< written as it is
  Omit,   //!< left out
  Null,   //!< written as null
};

//! How the reader treats a member of the wrong type.
enum class Reading {
  Strict,   //!< the first such member ends the reading with its error
  Lenient,  //!< it keeps its previous value, the others are still read, and the first error is reported
};

//! The default: a member converts as its own C++ type does.
struct AsValue {};

template <class R, class M, class Codec = AsValue>
struct FieldDef {
  std::string_view key;
  M R::*member;
  IfEmpty if_empty = IfEmpty::Write;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view key, M R::*member, IfEmpty if_empty = IfEmpty::Write) {
  return {key, member, if_empty};
}

//! A member converted by `Codec` (see above).
template <class Codec, class R, class M>
constexpr FieldDef<R, M, Codec> FieldWith(std::string_view key, M R::*member, IfEmpty if_empty = IfEmpty::Write) {
  return {key, member, if_empty};
}

template <class R, class... F>
struct RecordDef {
  Reading reading;
  std::tuple<F...> fields;
};

template <class R, class... F>
constexpr RecordDef<R, F...> Record(Reading reading, F... fields) {
  return {reading, std::tuple<F...>(fields...)};
}

//! A type that declares its members with JsonFields.
template <class R>
concept HasFields = requires(const R* r) { JsonFields(r); };

template <HasFields R>
OrderedJson Write(const R& record);

template <HasFields R>
Result<void> Decode(const Json& v, R& out);

namespace fields_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
OrderedJson toJson(const T& v) {
  if constexpr (HasFields<T>) {
    return Write(v);
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? toJson(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(toJson(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, item] : v) out[key] = toJson(item);
    return out;
  } else {
    return OrderedJson(v);
  }
}

template <class R, class M, class Codec>
void writeField(OrderedJson& out, const R& record, const FieldDef<R, M, Codec>& f) {
  const M& value = record.*(f.member);
  if (f.if_empty != IfEmpty::Write && isEmpty(value)) {
    if (f.if_empty == IfEmpty::Null) out[std::string(f.key)] = nullptr;
    return;
  }
  if constexpr (std::is_same_v<Codec, AsValue>) {
    out[std::string(f.key)] = toJson(value);
  } else {
    out[std::string(f.key)] = Codec::Write(value);
  }
}

// Reads one member; false once the reading must stop.
template <class R, class M, class Codec>
bool readField(const Json& obj, R& record, const FieldDef<R, M, Codec>& f, Reading reading, Result<void>& status) {
  const Json* v = Member(obj, f.key);
  if (v == nullptr) return true;
  Result<void> r;
  if constexpr (std::is_same_v<Codec, AsValue>) {
    r = Decode(*v, record.*(f.member));
  } else {
    r = Codec::Read(*v, record.*(f.member));
  }
  if (r.has_value()) return true;
  if (status.has_value()) {
    status = Error::Wrap("json: field \"" + std::string(f.key) + "\": " + r.error().message(), r.error());
  }
  return reading == Reading::Lenient;
}

}  // namespace fields_detail

//! The record as a JSON object, members in the order of its list.
template <HasFields R>
OrderedJson Write(const R& record) {
  OrderedJson out = OrderedJson::object();
  const auto def = JsonFields(static_cast<const R*>(nullptr));
  std::apply([&](const auto&... f) { (fields_detail::writeField(out, record, f), ...); }, def.fields);
  return out;
}

//! Reads the members the record lists; unknown members are ignored, a
//! missing one leaves its field unchanged, null reads as nothing.
template <HasFields R>
Result<void> Decode(const Json& v, R& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Error("json: cannot unmarshal " + TypeName(v) + " into object");
  const auto def = JsonFields(static_cast<const R*>(nullptr));
  Result<void> status;
  std::apply([&](const auto&... f) { (fields_detail::readField(v, out, f, def.reading, status) && ...); },
             def.fields);
  return status;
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
