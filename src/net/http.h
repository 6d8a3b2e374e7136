// HTTP client driven by a Context.
//
// One Client serves many requests, from several threads at once, and keeps
// its connections open between them: sequential requests to one server go
// over one connection. Every request is bounded: by the context (its end
// aborts the transfer at once and its own Cancelled / DeadlineExceeded error
// comes back), by a time limit (the request's, else the client's), and by a
// body size limit checked while the body arrives.
//
// Any status is a Response; StatusError turns one of 400 or more into an
// Error of kind Http. Transport failures keep the transfer library's words
// ("Connection refused", "Timeout was reached", "Could not resolve host")
// so that callers can recognise them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace gw::net {

//! Header lines in order; names compare without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

//! The value of the first header named `name` (any letter case), or null.
const std::string* FindHeader(const Headers& headers, std::string_view name);

//! One part of a multipart/form-data body.
struct FormPart {
  std::string name;          //!< the form field's name
  std::string file_name;     //!< empty for a plain field
  std::string content_type;  //!< empty: none for a field, application/octet-stream for a file
  std::string data;
};

//! The head of a response, handed to a streaming body sink before the first
//! bytes of the body.
struct ResponseHead {
  int status = 0;
  Headers headers;
};

//! Receives the body piece by piece instead of collecting it. Returning an
//! error stops the transfer, and the request then fails with that error.
using BodySink = std::function<Result<void>(const ResponseHead& head, std::string_view chunk)>;

inline constexpr std::size_t kDefaultMaxBody = 8u << 20;  // 8 MiB

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  //! Sent as is. For a JSON body also set "Content-Type" yourself.
  std::string body;
  //! When not empty the body is this multipart form (and `body` is ignored);
  //! "Content-Type" becomes multipart/form-data with the form's boundary.
  std::vector<FormPart> form;
  //! Limit for this request; zero means the client's limit. The context's
  //! remaining time bounds it further.
  std::chrono::milliseconds timeout{0};
  //! A body over this many bytes fails the request with kind TooLarge.
  //! Ignored when `sink` is set: the sink bounds what it keeps.
  std::size_t max_body_bytes = kDefaultMaxBody;
  //! Optional streaming receiver; the response's `body` stays empty then.
  BodySink sink;
};

struct Response {
  int status = 0;
  Headers headers;  //!< of the final response (after redirects)
  std::string body;

  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct ClientOptions {
  //! Limit of every request that does not carry its own; zero: none.
  std::chrono::milliseconds timeout{0};
  //! Idle transfer handles (each with its connection cache) kept for reuse.
  std::size_t max_idle = 4;
  std::string user_agent = "gavrik-worker-cli";
};

//! Counters of a client's life, for tests and benchmarks.
struct ClientStats {
  std::uint64_t requests = 0;
  std::uint64_t connections_opened = 0;  //!< new connections the transfers needed
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  //! Sends the request and returns the response, whatever its status.
  //! Errors: the context's own (Cancelled / DeadlineExceeded) when it ended
  //! during the call; TooLarge when the body passed `max_body_bytes`; a sink's
  //! error; Other for transport failures, with the transfer library's text.
  Result<Response> Do(const Context& ctx, const Request& request);

  Result<Response> Get(const Context& ctx, std::string url, std::size_t max_body_bytes = kDefaultMaxBody);
  //! POST with "Content-Type: application/json".
  Result<Response> PostJSON(const Context& ctx, std::string url, std::string json_body,
                            std::size_t max_body_bytes = kDefaultMaxBody);

  ClientStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! An Http error ("HTTP %d", status attached) for a status of 400 or more;
//! Ok otherwise.
Result<void> StatusError(const Response& response);

//! Escapes a text for a URL query value: spaces become "+", and every byte
//! but letters, digits and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
//! Escapes a text for one URL path segment: like QueryEscape but spaces
//! become %20 and the sub-delimiters allowed in a segment stay.
std::string PathEscape(std::string_view s);
//! "k1=v1&k2=v2" with keys sorted and both sides query-escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

//! Builds a multipart/form-data body; returns the body and sets `boundary`.
std::string EncodeForm(const std::vector<FormPart>& parts, std::string& boundary);

}  // namespace gw::net
