// The site's JSON-over-HTTP API: device pairing, unlinking, job file
// transfer and the owner's allowed accounts.
//
// Pairing, unlinking and the allowed-account calls share one HTTP client with
// a 15-second limit per request; job file transfers share another with a
// 120-second limit. Every call also takes a Context, whose end aborts it.
// Every request with a token carries "Authorization: Bearer <token>".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace gw::link {

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kFileTimeout{120};
//! Largest answer of the JSON calls that is read.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;
//! Largest upload answer that is decoded.
inline constexpr std::size_t kMaxUploadAnswerBytes = 64u << 10;
//! Download limits the job runners use.
inline constexpr std::size_t kMaxImageBytes = 12u << 20;
inline constexpr std::size_t kMaxMeshBytes = 16u << 20;

// ---- common request form ----

//! The error of an answer whose status is 300 or more: "HTTP %d", of kind
//! Http with the status attached (Error::status()).
Error statusErr(int code);

//! POSTs `request` as JSON to `url` with "Content-Type" and "Accept"
//! "application/json", and the bearer token when `token` is not empty. When
//! `dest` is given, the answer's body is parsed into it whatever the status;
//! a body that does not parse leaves it unchanged. A status of 300 or more
//! gives statusErr; transport failures are returned as they are.
Result<void> post(const Context& ctx, const std::string& url, const std::string& token,
                  const json::OrderedJson& request, json::Json* dest);

// ---- pairing ----

//! The answer to a pairing start.
struct Start {
  std::string device_code;       //!< "device_code": what the worker polls with
  std::string user_code;         //!< "user_code": what the owner confirms
  std::string verification_uri;  //!< "verification_uri"
  std::string complete_uri;      //!< "verification_uri_complete"
  std::int64_t expires_in = 0;   //!< "expires_in", seconds
  std::int64_t interval = 0;     //!< "interval", seconds between polls (never below 2)
  bool operator==(const Start&) const = default;
};

//! What an approved pairing yields.
struct PairResult {
  std::string token;          //!< "token"
  std::int64_t worker_id = 0; //!< "worker_id"
  std::string owner;          //!< "owner"
  std::string hub_url;        //!< "hub_url", may be empty
  bool operator==(const PairResult&) const = default;
};

//! Starts a pairing for this computer. Fails with the transport error or
//! statusErr, or with "réponse incomplète du site" when the answer lacks a
//! device or user code. An interval below 2 seconds becomes 5.
Result<Start> Begin(const Context& ctx, std::string_view site, std::string_view name, std::string_view os,
                    std::string_view version);

//! Polls until the owner approves the pairing: one poll every `interval`
//! seconds of `start`, the first one interval after the call. Ends with
//! "code expiré" when the site answers 410 or status "expired", with the
//! context's error when it ends first; every other answer or failure just
//! waits for the next poll. `tick`, when not zero, replaces the interval
//! (tests use it to run the cadence fast).
Result<PairResult> Wait(const Context& ctx, std::string_view site, const Start& start,
                        std::chrono::milliseconds tick = std::chrono::milliseconds{0});

//! The hub's WebSocket address derived from the site's: trailing "/"
//! removed, https:// → wss:// (else http:// → ws://), then "/hub/worker".
std::string HubURL(std::string_view site);

//! Tells the site to forget this worker's token.
Result<void> Unlink(const Context& ctx, std::string_view site, const std::string& token);

// ---- job files ----

//! GETs a job's input file. A status other than 200 gives statusErr; a body
//! over `limit` bytes fails with "fichier d'entrée trop lourd" (kind TooLarge)
//! as soon as it passes the limit.
Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& token, std::size_t limit);

//! Uploads one result of job `job_id` as a multipart form: "file" (file name
//! "resultat"), "thumb" ("vignette") when `thumb` is not empty, and "meta"
//! holding the JSON text of `meta`. Returns the id the site gave the file.
//! Fails with "envoi au site refusé : HTTP %d %s" (status and the site's
//! reason, possibly empty) unless the site answers 200 with an id not 0, or
//! with the transport error.
Result<std::int64_t> Upload(const Context& ctx, std::string_view site, const std::string& token,
                            std::int64_t job_id, const std::string& result_type, std::string result,
                            std::string thumb, const std::string& thumb_type, const json::OrderedJson& meta);

// ---- allowed accounts ----

struct AllowEntry {
  std::int64_t id = 0;  //!< "id", used to remove the entry
  std::string kind;     //!< "kind": "pseudo" or "email"
  std::string label;    //!< "label"
  bool operator==(const AllowEntry&) const = default;
};

struct AllowList {
  std::vector<AllowEntry> entries;  //!< "entries"
  int max = 0;                      //!< "max": the most entries the site accepts
  bool operator==(const AllowList&) const = default;
};

//! A list call's answer: the list as the site sent it, and the call's error
//! if any. A refused change still carries the list the site sent with it.
struct AllowReply {
  AllowList list;
  std::optional<Error> error;
};

//! The site's refusal of a change: "liste refusée : " + code, of kind Refused
//! with the code attached (Error::code()).
Error AllowError(std::string code);

AllowReply Allowed(const Context& ctx, std::string_view site, const std::string& token);
AllowReply AllowAdd(const Context& ctx, std::string_view site, const std::string& token, const std::string& entry);
AllowReply AllowRemove(const Context& ctx, std::string_view site, const std::string& token, std::int64_t id);
//! Shared by AllowAdd and AllowRemove: a 422 answer with an "error" code
//! gives AllowError of that code; any other failure is returned as it is.
AllowReply allowChange(const Context& ctx, std::string_view site, const std::string& token,
                       const json::OrderedJson& request);

}  // namespace gw::link
