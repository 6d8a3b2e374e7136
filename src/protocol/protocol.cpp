#include "protocol/protocol.h"

#include <utility>

#include "core/json_lenient.h"

namespace gw::protocol {

using json::Json;
using json::OrderedJson;

namespace {

using Lenient = json::LenientReader;

// A list that is not omitted when empty: null, as an unset list encodes.
template <class T>
OrderedJson listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return OrderedJson(items);
}

OrderedJson toJson(const GPU& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.name;
  o["memory_total_mb"] = v.memory_total;
  json::PutNonEmpty(o, "memory_used_mb", v.memory_used);
  return o;
}

OrderedJson toJson(const Capability& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["available"] = v.available;
  o["lent"] = v.lent;
  json::PutNonEmpty(o, "models", v.models);
  json::PutNonEmpty(o, "loaded", v.loaded);
  json::PutNonEmpty(o, "sizes", v.sizes);
  return o;
}

OrderedJson toJson(const Visibility& v) {
  OrderedJson o = OrderedJson::object();
  o["owner"] = v.owner;
  o["gpu"] = v.gpu;
  o["models"] = v.models;
  o["state"] = v.state;
  return o;
}

OrderedJson toJson(const TextLimits& v) {
  OrderedJson o = OrderedJson::object();
  o["max_ctx"] = v.max_ctx;
  o["max_tokens"] = v.max_tokens;
  o["max_seconds"] = v.max_seconds;
  return o;
}

OrderedJson toJson(const Hello& v) {
  OrderedJson o = OrderedJson::object();
  o["protocol"] = v.protocol;
  o["version"] = v.version;
  o["os"] = v.os;
  o["name"] = v.name;
  o["ready"] = v.ready;
  o["reason"] = v.reason;
  if (!v.gpus.empty()) {
    OrderedJson gpus = OrderedJson::array();
    for (const auto& g : v.gpus) gpus.push_back(toJson(g));
    o["gpus"] = std::move(gpus);
  }
  if (v.capabilities.empty()) {
    o["capabilities"] = nullptr;
  } else {
    OrderedJson caps = OrderedJson::array();
    for (const auto& c : v.capabilities) caps.push_back(toJson(c));
    o["capabilities"] = std::move(caps);
  }
  o["visibility"] = toJson(v.visibility);
  o["policy"] = v.policy;
  o["max_jobs"] = v.max_jobs;
  json::PutNonEmpty(o, "runs", v.runs);
  if (v.text_limits) o["text_limits"] = toJson(*v.text_limits);
  return o;
}

OrderedJson toJson(const Welcome& v) {
  OrderedJson o = OrderedJson::object();
  o["worker_id"] = v.worker_id;
  o["owner"] = v.owner;
  o["latest_version"] = v.latest_version;
  o["min_version"] = v.min_version;
  return o;
}

OrderedJson toJson(const JobRef& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  return o;
}

OrderedJson toJson(const Progress& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["pct"] = v.pct;
  json::PutNonEmpty(o, "step", v.step);
  return o;
}

OrderedJson toJson(const Partial& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["text"] = v.text;
  return o;
}

OrderedJson toJson(const Done& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  json::PutNonEmpty(o, "text", v.text);
  return o;
}

OrderedJson toJson(const FilesResult& v) {
  OrderedJson o = OrderedJson::object();
  o["files"] = listOrNull(v.files);
  return o;
}

OrderedJson toJson(const Failed& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["error"] = v.error;
  o["retry"] = v.retry;
  return o;
}

OrderedJson toJson(const Bye& v) {
  OrderedJson o = OrderedJson::object();
  o["reason"] = v.reason;
  return o;
}

}  // namespace

std::string Marshal(const GPU& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Capability& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Visibility& v) { return json::Dump(toJson(v)); }
std::string Marshal(const TextLimits& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Hello& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Welcome& v) { return json::Dump(toJson(v)); }
std::string Marshal(const JobRef& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Progress& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Partial& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Done& v) { return json::Dump(toJson(v)); }
std::string Marshal(const FilesResult& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Failed& v) { return json::Dump(toJson(v)); }
std::string Marshal(const Bye& v) { return json::Dump(toJson(v)); }

std::string Marshal(const Job& v) {
  // The params go out exactly as held, so they are spliced in as text rather
  // than re-encoded through a JSON value.
  OrderedJson head = OrderedJson::object();
  head["id"] = v.id;
  head["capability"] = v.capability;
  std::string out = json::Dump(head);
  out.pop_back();  // the closing brace
  out += ",\"params\":";
  out += v.params.empty() ? std::string_view("null") : std::string_view(v.params);
  if (!v.by.empty()) {
    out += ",\"by\":";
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
    if (!t.is_string() && !t.is_null()) return Error("json: field \"type\": cannot unmarshal " + json::TypeName(t) + " into string");
    if (t.is_string()) env.type = t.get<std::string>();
  }
  if (const json::RawMember* data = json::FindRaw(members, "data")) env.data = std::string(data->value);
  return env;
}

Result<void> Decode(const Json& v, GPU& out) {
  return Lenient(v).Field("name", out.name).Field("memory_total_mb", out.memory_total)
      .Field("memory_used_mb", out.memory_used).Status();
}

Result<void> Decode(const Json& v, Capability& out) {
  return Lenient(v).Field("id", out.id).Field("available", out.available).Field("lent", out.lent)
      .Field("models", out.models).Field("loaded", out.loaded).Field("sizes", out.sizes).Status();
}

Result<void> Decode(const Json& v, Visibility& out) {
  return Lenient(v).Field("owner", out.owner).Field("gpu", out.gpu).Field("models", out.models)
      .Field("state", out.state).Status();
}

Result<void> Decode(const Json& v, TextLimits& out) {
  return Lenient(v).Field("max_ctx", out.max_ctx).Field("max_tokens", out.max_tokens)
      .Field("max_seconds", out.max_seconds).Status();
}

Result<void> Decode(const Json& v, Hello& out) {
  return Lenient(v).Field("protocol", out.protocol).Field("version", out.version).Field("os", out.os)
      .Field("name", out.name).Field("ready", out.ready).Field("reason", out.reason).Field("gpus", out.gpus)
      .Field("capabilities", out.capabilities).Field("visibility", out.visibility).Field("policy", out.policy)
      .Field("max_jobs", out.max_jobs).Field("runs", out.runs).Field("text_limits", out.text_limits).Status();
}

Result<void> Decode(const Json& v, Welcome& out) {
  return Lenient(v).Field("worker_id", out.worker_id).Field("owner", out.owner)
      .Field("latest_version", out.latest_version).Field("min_version", out.min_version).Status();
}

Result<void> Decode(const Json& v, JobRef& out) { return Lenient(v).Field("id", out.id).Status(); }

Result<void> Decode(const Json& v, Progress& out) {
  return Lenient(v).Field("id", out.id).Field("pct", out.pct).Field("step", out.step).Status();
}

Result<void> Decode(const Json& v, Partial& out) {
  return Lenient(v).Field("id", out.id).Field("text", out.text).Status();
}

Result<void> Decode(const Json& v, Done& out) {
  return Lenient(v).Field("id", out.id).Field("text", out.text).Status();
}

Result<void> Decode(const Json& v, FilesResult& out) { return Lenient(v).Field("files", out.files).Status(); }

Result<void> Decode(const Json& v, Failed& out) {
  return Lenient(v).Field("id", out.id).Field("error", out.error).Field("retry", out.retry).Status();
}

Result<void> Decode(const Json& v, Bye& out) { return Lenient(v).Field("reason", out.reason).Status(); }

Result<void> DecodeJob(std::string_view data, Job& out) {
  GW_ASSIGN_OR_RETURN(Json v, json::Parse(data));
  if (v.is_null()) return Ok();
  Result<void> status = Lenient(v).Field("id", out.id).Field("capability", out.capability).Field("by", out.by).Status();
  if (!v.is_object()) return status;
  // Parse accepted the text, so it is one object and RawMembers succeeds.
  GW_ASSIGN_OR_RETURN(auto members, json::RawMembers(data));
  if (const json::RawMember* params = json::FindRaw(members, "params")) out.params = std::string(params->value);
  return status;
}

}  // namespace gw::protocol
