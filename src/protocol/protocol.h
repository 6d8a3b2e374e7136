// The messages exchanged with the site's hub over the worker's WebSocket
// session.
//
// Every message is one text message holding one JSON object, the Envelope:
// {"type": ..., "data": ...}. Records are written with their keys in field
// order; members marked "omitted when empty" are left out for false, 0, "",
// an empty list or mapping, or an absent record. Lists that are not marked
// that way are written as null when empty, as the hub has always received
// them. Reading ignores unknown keys, matches keys without regard to letter
// case, and keeps going past a member of the wrong type (the member keeps
// its previous value and the first such error is returned), so a caller
// decides whether a partly read record is good enough.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace gw::protocol {

// Message types, client → hub.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
// Message types, hub → client.
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kBye = "bye";

//! The version of this message set, announced in every Hello.
inline constexpr int kProtocolVersion = 1;

//! One message. `data` holds the JSON text of the payload exactly as it
//! stands in the message; empty when the message has none (written without a
//! "data" key).
struct Envelope {
  std::string type;
  std::string data;
  bool operator==(const Envelope&) const = default;
};

//! A card as announced. Memory in MiB.
struct GPU {
  std::string name;
  std::int64_t memory_total = 0;  //!< "memory_total_mb"
  std::int64_t memory_used = 0;   //!< "memory_used_mb", omitted when 0
  bool operator==(const GPU&) const = default;
};

//! One lendable capability as announced.
struct Capability {
  std::string id;
  bool available = false;
  bool lent = false;
  std::vector<std::string> models;             //!< omitted when empty
  std::vector<std::string> loaded;             //!< omitted when empty
  std::map<std::string, std::int64_t> sizes;   //!< model → MiB, omitted when empty
  bool operator==(const Capability&) const = default;
};

//! What other accounts see of this client (the settings' record, same keys).
struct Visibility {
  bool owner = false;
  bool gpu = false;
  bool models = false;
  bool state = false;
  bool operator==(const Visibility&) const = default;
};

//! Limits of text jobs (the settings' record, same keys).
struct TextLimits {
  int max_ctx = 0;
  int max_tokens = 0;
  int max_seconds = 0;
  bool operator==(const TextLimits&) const = default;
};

//! The client's announcement, sent as "hello" and "status".
struct Hello {
  int protocol = 0;
  std::string version;
  std::string os;
  std::string name;
  bool ready = false;
  std::string reason;
  std::vector<GPU> gpus;                  //!< omitted when empty
  std::vector<Capability> capabilities;   //!< null when empty
  Visibility visibility;
  std::string policy;
  int max_jobs = 0;
  std::vector<std::string> runs;          //!< omitted when empty
  std::optional<TextLimits> text_limits;  //!< omitted when absent
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::int64_t worker_id = 0;
  std::string owner;
  std::string latest_version;
  std::string min_version;
  bool operator==(const Welcome&) const = default;
};

//! A job for this client. `params` is the raw JSON text of the parameters,
//! byte for byte as the hub sent it, for the capability's runner to decode.
struct Job {
  std::int64_t id = 0;
  std::string capability;
  std::string params;  //!< written as null when empty
  std::string by;      //!< omitted when empty
  bool operator==(const Job&) const = default;
};

struct JobRef {
  std::int64_t id = 0;
  bool operator==(const JobRef&) const = default;
};

struct Progress {
  std::int64_t id = 0;
  int pct = 0;
  std::string step;  //!< omitted when empty
  bool operator==(const Progress&) const = default;
};

struct Partial {
  std::int64_t id = 0;
  std::string text;  //!< always written
  bool operator==(const Partial&) const = default;
};

struct Done {
  std::int64_t id = 0;
  std::string text;  //!< omitted when empty
  bool operator==(const Done&) const = default;
};

//! What a file-producing job reports: the ids the site gave its uploads, in
//! upload order. Its JSON text becomes the Done's text.
struct FilesResult {
  std::vector<std::int64_t> files;  //!< null when empty
  bool operator==(const FilesResult&) const = default;
};

struct Failed {
  std::int64_t id = 0;
  std::string error;
  bool retry = false;
  bool operator==(const Failed&) const = default;
};

struct Bye {
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// ---- writing ----

//! The JSON text of a record alone (what goes into "data").
std::string Marshal(const GPU& v);
std::string Marshal(const Capability& v);
std::string Marshal(const Visibility& v);
std::string Marshal(const TextLimits& v);
std::string Marshal(const Hello& v);
std::string Marshal(const Welcome& v);
std::string Marshal(const Job& v);
std::string Marshal(const JobRef& v);
std::string Marshal(const Progress& v);
std::string Marshal(const Partial& v);
std::string Marshal(const Done& v);
std::string Marshal(const FilesResult& v);
std::string Marshal(const Failed& v);
std::string Marshal(const Bye& v);

//! The text of a whole envelope. `data` must be one JSON value or empty.
std::string EncodeEnvelope(const Envelope& env);

//! Encodes `value` as the data of an envelope of type `type`. Fails when
//! `data` of the resulting envelope would not be one JSON value (a Job whose
//! params are not JSON).
template <class T>
Result<std::string> Encode(std::string_view type, const T& value) {
  std::string data = Marshal(value);
  if (!json::Json::accept(data)) return Error("protocol: " + std::string(type) + ": invalid JSON data");
  return EncodeEnvelope(Envelope{std::string(type), std::move(data)});
}

// ---- reading ----

//! Reads one envelope. Fails when the text is not one JSON object or its
//! "type" is not a text.
Result<Envelope> DecodeEnvelope(std::string_view text);

//! Record readers for the JSON decoders of core/json.h (found by argument
//! dependent lookup, so records nest in lists, mappings and optionals).
//! A null value leaves the record unchanged; anything but an object fails.
Result<void> Decode(const json::Json& v, GPU& out);
Result<void> Decode(const json::Json& v, Capability& out);
Result<void> Decode(const json::Json& v, Visibility& out);
Result<void> Decode(const json::Json& v, TextLimits& out);
Result<void> Decode(const json::Json& v, Hello& out);
Result<void> Decode(const json::Json& v, Welcome& out);
Result<void> Decode(const json::Json& v, JobRef& out);
Result<void> Decode(const json::Json& v, Progress& out);
Result<void> Decode(const json::Json& v, Partial& out);
Result<void> Decode(const json::Json& v, Done& out);
Result<void> Decode(const json::Json& v, FilesResult& out);
Result<void> Decode(const json::Json& v, Failed& out);
Result<void> Decode(const json::Json& v, Bye& out);

//! Reads a Job from the JSON text of its data, keeping "params" byte for byte.
Result<void> DecodeJob(std::string_view data, Job& out);

//! Reads the record of type T from the data of an envelope. Members that
//! decode are filled even when another member fails; the first failure is
//! returned. Empty data reads as an empty record.
template <class T>
Result<void> DecodeData(std::string_view data, T& out) {
  if (data.empty()) return Ok();
  GW_ASSIGN_OR_RETURN(json::Json v, json::Parse(data));
  return Decode(v, out);
}
template <>
inline Result<void> DecodeData<Job>(std::string_view data, Job& out) {
  if (data.empty()) return Ok();
  return DecodeJob(data, out);
}

}  // namespace gw::protocol
