/*
 * Converts between JSON text and values, and cuts an object's text into raw member slices. Parse
 * and the Decode overloads return failures as errors, and a null leaves a scalar target as it was.
 * Both Dump overloads pass the library's output through escapeForWire. RawMembers validates the
 * whole text before it calls the skip functions, which look only for boundaries and would misplace
 * them in malformed input; FindRaw then searches the list it returns.
 */
#include "core/json.h"

#include "core/text.h"

namespace gw::json {

Result<Json> Parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again to get the library's description of what went wrong; only
    // the failing path pays for the exception.
    try {
      const Json again = Json::parse(text);
      (void)again;
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, ..." reads
      // better without the bracketed id.
      if (const auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Error("json: " + what);
    }
    return Error("json: invalid document");
  }
  return value;
}

namespace {

std::string escapeForWire(std::string dumped) {
  // <, > and & only occur inside strings in encoded JSON, so a plain
  // replacement over the whole text is exact.
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character is three bytes long (E2 80 A8 or E2 80 A9): two are stepped over here and
      // the loop's own increment takes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Dump(const OrderedJson& value, int indent) {
  // The `false` keeps non-ASCII characters as UTF-8 bytes, the form in which escapeForWire looks
  // for U+2028 and U+2029.
  return escapeForWire(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string Dump(const Json& value, int indent) {
  return escapeForWire(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &it.value();
  // Keys are visited in sorted order, so among several spellings the first in byte order wins:
  // asked for "id", an object holding "Id" and "ID" yields "ID".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Result<void> Decode(const Json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Error("json: cannot unmarshal " + TypeName(v) + " into string");
  out = v.get<std::string>();
  return Ok();
}

Result<void> Decode(const Json& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Error("json: cannot unmarshal " + TypeName(v) + " into bool");
  out = v.get<bool>();
  return Ok();
}

Result<void> Decode(const Json& v, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Error("json: cannot unmarshal " + TypeName(v) + " into number");
  out = v.get<double>();
  return Ok();
}

Result<void> Decode(const Json& v, float& out) {
  double d = 0;
  // Null must return before the conversion: the double overload accepts it and leaves `d` at 0,
  // which would then overwrite `out`.
  if (v.is_null()) return Ok();
  GW_TRY(Decode(v, d));
  out = static_cast<float>(d);
  return Ok();
}

// Only a pointer to `obj` is kept, so the object must outlive the reader. Null counts as an object
// without members: Member finds nothing in it, and the fields keep their values.
ObjectReader::ObjectReader(const Json& obj) : obj_(&obj) {
  if (!obj.is_object() && !obj.is_null()) status_ = Error("json: cannot unmarshal " + TypeName(obj) + " into object");
}

namespace {

// Skips one JSON value starting at text[i] (after whitespace), returning the
// index after it. The text has already been validated, so this only has to
// find boundaries: strings with their escapes, and nesting depth.
std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

std::size_t skipString(std::string_view t, std::size_t i) {
  // t[i] == '"'
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets inside them do not change the depth: in {"a":"}"}
        // only the last brace closes the object.
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // One counter serves both kinds of bracket, because validated text always pairs them
      // correctly.
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

// The returned values are views into `text`, so its buffer must outlive them; the keys are decoded
// copies.
Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  if (!Json::accept(text)) return Error("json: invalid object");
  std::vector<RawMember> members;
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Error("json: cannot unmarshal non-object into object");
  i = skipSpace(text, i + 1);
  // In {"a": 1} the key starts at 1 and key_end is 4, the colon. The value starts at 6 and
  // value_end is 7, which leaves `i` on the closing brace and ends the loop.
  while (i < text.size() && text[i] != '}') {
    const std::size_t key_end = skipString(text, i);
    // The slice includes its quotes, so it parses as a JSON string of its own and escapes in the
    // key are decoded.
    auto key = Json::parse(text.substr(i, key_end - i), nullptr, false);
    i = skipSpace(text, key_end);
    i = skipSpace(text, i + 1);  // the colon
    const std::size_t value_end = skipValue(text, i);
    members.push_back({key.is_string() ? key.get<std::string>() : std::string(), text.substr(i, value_end - i)});
    i = skipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

const RawMember* FindRaw(const std::vector<RawMember>& members, std::string_view key) {
  // Like Member: with duplicate keys the last one wins, as when decoding.
  const RawMember* found = nullptr;
  // Neither pass stops at a match, so the last one stays. With ID, id, Id in that order, "id"
  // gives the second member, and "iD", having no exact match, gives the third. The pointer is
  // valid only while `members` is unchanged.
  for (const auto& m : members) {
    if (m.key == key) found = &m;
  }
  if (found) return found;
  for (const auto& m : members) {
    if (text::EqualFold(m.key, key)) found = &m;
  }
  return found;
}

}  // namespace gw::json
