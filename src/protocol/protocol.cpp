/*
 * Turns the message records into JSON text and back. Apart from Job and Envelope, each record has
 * one field list, and a macro builds both its Marshal and its Decode from that list, so a key
 * added there is both written and read. On the way out, a record's text becomes the data that
 * EncodeEnvelope wraps. On the way in, DecodeEnvelope separates the type from the raw data, which
 * is then decoded as the record the caller expects. Job is handled by hand so that its params stay
 * byte for byte.
 */
#include "protocol/protocol.h"

#include <utility>

#include "core/json_lenient.h"

namespace gw::protocol {

using json::Json;
using json::OrderedJson;

// Each record's members, in the order they go out on the wire. Answers from
// the hub are read leniently: a member of the wrong type keeps its value and
// the others are still read.
using json::Field;
using json::IfEmpty;
using json::Reading;

// The pointer is unnamed and never read: its type alone selects the field list for a record.
constexpr auto JsonFields(const GPU*) {
  return json::Record<GPU>(Reading::Lenient, Field("name", &GPU::name), Field("memory_total_mb", &GPU::memory_total),
                           Field("memory_used_mb", &GPU::memory_used, IfEmpty::Omit));
}

constexpr auto JsonFields(const Capability*) {
  return json::Record<Capability>(Reading::Lenient, Field("id", &Capability::id),
                                  Field("available", &Capability::available), Field("lent", &Capability::lent),
                                  Field("models", &Capability::models, IfEmpty::Omit),
                                  Field("loaded", &Capability::loaded, IfEmpty::Omit),
                                  Field("sizes", &Capability::sizes, IfEmpty::Omit));
}

constexpr auto JsonFields(const Visibility*) {
  return json::Record<Visibility>(Reading::Lenient, Field("owner", &Visibility::owner), Field("gpu", &Visibility::gpu),
                                  Field("models", &Visibility::models), Field("state", &Visibility::state));
}

constexpr auto JsonFields(const TextLimits*) {
  return json::Record<TextLimits>(Reading::Lenient, Field("max_ctx", &TextLimits::max_ctx),
                                  Field("max_tokens", &TextLimits::max_tokens),
                                  Field("max_seconds", &TextLimits::max_seconds));
}

constexpr auto JsonFields(const Hello*) {
  // Empty lists differ here: without capabilities the key still goes out as "capabilities":null,
  // while empty gpus or runs leave no key at all.
  return json::Record<Hello>(
      Reading::Lenient, Field("protocol", &Hello::protocol), Field("version", &Hello::version),
      Field("os", &Hello::os), Field("name", &Hello::name), Field("ready", &Hello::ready),
      Field("reason", &Hello::reason), Field("gpus", &Hello::gpus, IfEmpty::Omit),
      Field("capabilities", &Hello::capabilities, IfEmpty::Null), Field("visibility", &Hello::visibility),
      Field("policy", &Hello::policy), Field("max_jobs", &Hello::max_jobs), Field("runs", &Hello::runs, IfEmpty::Omit),
      Field("text_limits", &Hello::text_limits, IfEmpty::Omit));
}

constexpr auto JsonFields(const Welcome*) {
  return json::Record<Welcome>(Reading::Lenient, Field("worker_id", &Welcome::worker_id),
                               Field("owner", &Welcome::owner), Field("latest_version", &Welcome::latest_version),
                               Field("min_version", &Welcome::min_version));
}

constexpr auto JsonFields(const JobRef*) { return json::Record<JobRef>(Reading::Lenient, Field("id", &JobRef::id)); }

constexpr auto JsonFields(const Progress*) {
  return json::Record<Progress>(Reading::Lenient, Field("id", &Progress::id), Field("pct", &Progress::pct),
                                Field("step", &Progress::step, IfEmpty::Omit));
}

constexpr auto JsonFields(const Partial*) {
  return json::Record<Partial>(Reading::Lenient, Field("id", &Partial::id), Field("text", &Partial::text));
}

constexpr auto JsonFields(const Done*) {
  // With id 7 and no text this gives {"id":7}, whereas a Partial in the same state keeps its
  // "text":"".
  return json::Record<Done>(Reading::Lenient, Field("id", &Done::id), Field("text", &Done::text, IfEmpty::Omit));
}

constexpr auto JsonFields(const FilesResult*) {
  return json::Record<FilesResult>(Reading::Lenient, Field("files", &FilesResult::files, IfEmpty::Null));
}

constexpr auto JsonFields(const Failed*) {
  return json::Record<Failed>(Reading::Lenient, Field("id", &Failed::id), Field("error", &Failed::error),
                              Field("retry", &Failed::retry));
}

constexpr auto JsonFields(const Bye*) { return json::Record<Bye>(Reading::Lenient, Field("reason", &Bye::reason)); }

// The public writer and reader of each record, both made from its list.
#define GW_PROTOCOL_RECORD(T)                                            \
  std::string Marshal(const T& v) { return json::Dump(json::Write(v)); } \
  Result<void> Decode(const Json& v, T& out) { return json::Decode(v, out); }

// A record needs both a field list above and a line here. Job has neither, because a generated
// pair would pass its params through a JSON value.
GW_PROTOCOL_RECORD(GPU)
GW_PROTOCOL_RECORD(Capability)
GW_PROTOCOL_RECORD(Visibility)
GW_PROTOCOL_RECORD(TextLimits)
GW_PROTOCOL_RECORD(Hello)
GW_PROTOCOL_RECORD(Welcome)
GW_PROTOCOL_RECORD(JobRef)
GW_PROTOCOL_RECORD(Progress)
GW_PROTOCOL_RECORD(Partial)
GW_PROTOCOL_RECORD(Done)
GW_PROTOCOL_RECORD(FilesResult)
GW_PROTOCOL_RECORD(Failed)
GW_PROTOCOL_RECORD(Bye)
#undef GW_PROTOCOL_RECORD

std::string Marshal(const Job& v) {
  // The params go out exactly as held, so they are spliced in as text rather
  // than re-encoded through a JSON value.
  OrderedJson head = OrderedJson::object();
  // Insertion order is wire order, so id and capability come before the spliced params and by.
  head["id"] = v.id;
  head["capability"] = v.capability;
  // For id 7 and capability "x" this is {"id":7,"capability":"x"}. With the last brace removed,
  // more members can follow, each with a leading comma, since head is never empty.
  std::string out = json::Dump(head);
  out.pop_back();  // the closing brace
  out += ",\"params\":";
  // Nothing checks params here. Encode tests the finished text with Json::accept before wrapping
  // it.
  out += v.params.empty() ? std::string_view("null") : std::string_view(v.params);
  if (!v.by.empty()) {
    out += ",\"by\":";
    // Unlike params, by is plain text, so it goes through Dump to be quoted and escaped.
    out += json::Dump(OrderedJson(v.by));
  }
  out += '}';
  return out;
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out = "{\"type\":";
  out += json::Dump(OrderedJson(env.type));
  if (!env.data.empty()) {
    out += ",\"data\":";
    // Inserted unchecked, so the caller must supply exactly one JSON value.
    out += env.data;
  }
  out += '}';
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  GW_ASSIGN_OR_RETURN(auto members, json::RawMembers(text));
  Envelope env;
  if (const json::RawMember* type = json::FindRaw(members, "type")) {
    GW_ASSIGN_OR_RETURN(Json t, json::Parse(type->value));
    // A missing or null type is no error and leaves env.type empty; a number, for example, fails.
    if (!t.is_string() && !t.is_null()) return Error("json: field \"type\": cannot unmarshal " + json::TypeName(t) + " into string");
    if (t.is_string()) env.type = t.get<std::string>();
  }
  // A "data":null is kept as the four characters null, which is not the same as an absent key,
  // where data stays empty.
  if (const json::RawMember* data = json::FindRaw(members, "data")) env.data = std::string(data->value);
  return env;
}

Result<void> DecodeJob(std::string_view data, Job& out) {
  GW_ASSIGN_OR_RETURN(Json v, json::Parse(data));
  if (v.is_null()) return Ok();
  // The status is held back rather than returned at once, so that a wrongly typed id, for example,
  // does not stop params from being read.
  Result<void> status = json::LenientReader(v).Field("id", out.id).Field("capability", out.capability).Field("by", out.by).Status();
  if (!v.is_object()) return status;
  // Parse accepted the text, so it is one object and RawMembers succeeds.
  GW_ASSIGN_OR_RETURN(auto members, json::RawMembers(data));
  // Taken from the original text, not from v, to keep spacing and number spelling. Without a
  // params key, out.params keeps its previous value.
  if (const json::RawMember* params = json::FindRaw(members, "params")) out.params = std::string(params->value);
  return status;
}

}  // namespace gw::protocol
