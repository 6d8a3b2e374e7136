/*
 * Talks to the site over HTTP on behalf of the worker. Pairing runs in two steps: Begin obtains
 * the codes, then Wait polls with the device code until the site hands out a token. That token
 * then authorises the remaining calls: unlinking, file transfers and changes to the allow list.
 * Small JSON requests mostly go through post, which reports HTTP failures as errors carrying their
 * status, so that callers can react to particular codes.
 */
#include "link/link.h"

#include <algorithm>
#include <utility>

#include "core/json_lenient.h"
#include "core/no_destructor.h"
#include "core/text.h"
#include "net/http.h"

namespace gw::link {

using json::Json;
using json::OrderedJson;

namespace {

// Both clients live for the whole process and are never destroyed, so that a
// call still running in a detached task at exit never meets a dead client.
net::Client& siteClient() {
  static NoDestructor<net::Client> client(net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)});
  return *client;
}

// Differs from siteClient in its timeout, as a file transfer may need a different limit from a
// small JSON call.
net::Client& fileClient() {
  static NoDestructor<net::Client> client(net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFileTimeout)});
  return *client;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

Result<void> decodeStart(const Json& v, Start& out) {
  return json::LenientReader(v)
      .Field("device_code", out.device_code)
      .Field("user_code", out.user_code)
      .Field("verification_uri", out.verification_uri)
      .Field("verification_uri_complete", out.complete_uri)
      .Field("expires_in", out.expires_in)
      .Field("interval", out.interval)
      .Status();
}

// The poll answer: a status word plus the members of PairResult.
struct PollAnswer {
  std::string status;
  PairResult result;
};

void decodePoll(const Json& v, PollAnswer& out) {
  (void)json::LenientReader(v)
      .Field("status", out.status)
      .Field("token", out.result.token)
      .Field("worker_id", out.result.worker_id)
      .Field("owner", out.result.owner)
      .Field("hub_url", out.result.hub_url)
      .Status();
}

}  // namespace

// The record readers are found by argument-dependent lookup from the JSON
// decoders, so they live in this namespace.
Result<void> Decode(const Json& v, AllowEntry& out) {
  return json::LenientReader(v).Field("id", out.id).Field("kind", out.kind).Field("label", out.label).Status();
}

Result<void> Decode(const Json& v, AllowList& out) {
  return json::LenientReader(v).Field("entries", out.entries).Field("max", out.max).Status();
}

// Keeps the code in the error, not just in the text: Wait looks for 410 and allowChange for 422.
Error statusErr(int code) { return Error::Http(code, text::Sprintf("HTTP %d", code)); }

// Sends request as JSON and, if dest is given, stores the parsed answer there. An empty token
// leaves out the Authorization header, as pairing needs. An answer that is not JSON leaves dest
// unchanged and is not an error by itself.
Result<void> post(const Context& ctx, const std::string& url, const std::string& token, const OrderedJson& request,
                  Json* dest) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", bearer(token));
  req.body = json::Dump(request);
  req.max_body_bytes = kMaxAnswerBytes;
  GW_ASSIGN_OR_RETURN(net::Response resp, siteClient().Do(ctx, req));
  if (dest != nullptr) {
    // Done before the status check, because a refusal also has a body: allowChange reads its error
    // code from there.
    if (auto parsed = json::Parse(resp.body); parsed.has_value()) *dest = std::move(*parsed);
  }
  if (resp.status >= 300) return statusErr(resp.status);
  return Ok();
}

Result<Start> Begin(const Context& ctx, std::string_view site, std::string_view name, std::string_view os,
                    std::string_view version) {
  OrderedJson body = OrderedJson::object();
  body["name"] = name;
  body["os"] = os;
  body["version"] = version;
  Json answer;
  Start start;
  Result<void> sent = post(ctx, std::string(site) + "/api/worker/pair/start", "", body, &answer);
  (void)decodeStart(answer, start);
  // A missing or too short interval becomes 5 seconds: 1 turns into 5, while 2 is kept.
  if (start.interval < 2) start.interval = 5;
  if (!sent.has_value()) return sent.error();
  // Wait cannot poll without the device code, and the user has nothing to enter without the user
  // code.
  if (start.device_code.empty() || start.user_code.empty()) return Error("réponse incomplète du site");
  return start;
}

// Polls until the site approves, the code expires or the context ends. Other failures, such as a
// lost connection or a 500, are not returned: the loop just tries again at the next tick. A
// positive tick replaces the site's interval, which is otherwise held to at least 2 seconds.
Result<PairResult> Wait(const Context& ctx, std::string_view site, const Start& start, std::chrono::milliseconds tick) {
  using Clock = Context::Clock;
  const Clock::duration period =
      tick.count() > 0 ? Clock::duration(tick) : Clock::duration(std::chrono::seconds(std::max<std::int64_t>(start.interval, 2)));
  const std::string url = std::string(site) + "/api/worker/pair/poll";
  OrderedJson body = OrderedJson::object();
  body["device_code"] = start.device_code;

  // A ticker: polls stay on the cadence of the call's start, and a poll that
  // ran long skips the ticks it missed rather than firing them back to back.
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    // A true result means the context ended before the tick.
    if (ctx.WaitUntil(next)) return ctx.Check().error();
    Json answer;
    Result<void> sent = post(ctx, url, "", body, &answer);
    if (ctx.Done()) return ctx.Check().error();
    PollAnswer poll;
    decodePoll(answer, poll);
    // HTTP 410 means the same as the status word "expired".
    const bool gone = !sent.has_value() && sent.error().kind() == ErrorKind::Http && sent.error().status() == 410;
    if (gone || (sent.has_value() && poll.status == "expired")) return Error("code expiré");
    // An approval without a token is not accepted yet, and polling goes on.
    if (sent.has_value() && poll.status == "approved" && !poll.result.token.empty()) return poll.result;
    const Clock::time_point now = Clock::now();
    next += period;
    // With a period of 5 s, a poll due at 10 that ends at 22 first moves next to 15. Then (7 / 5 +
    // 1) * 5 adds 10, so the next poll is at 25, still on the cadence.
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

// Turns the site's address into the hub's WebSocket address: https becomes wss and http becomes
// ws. Trailing slashes go first so that the path is not joined with a double one. An address with
// neither scheme keeps its start as it is.
std::string HubURL(std::string_view site) {
  std::string url(site);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto at = url.find("https://"); at != std::string::npos) {
    url.replace(at, 8, "wss://");
  } else if (at = url.find("http://"); at != std::string::npos) {
    url.replace(at, 7, "ws://");
  }
  return url + "/hub/worker";
}

Result<void> Unlink(const Context& ctx, std::string_view site, const std::string& token) {
  return post(ctx, std::string(site) + "/api/worker/unlink", token, OrderedJson::object(), nullptr);
}

Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& token, std::size_t limit) {
  net::Request req;
  req.url = url;
  req.headers = {{"Authorization", bearer(token)}};
  std::string body;
  // The status is known before the first byte, so a refusal stops the
  // transfer at once, and an oversized file stops at limit + 1 bytes.
  req.sink = [&body, limit](const net::ResponseHead& head, std::string_view chunk) -> Result<void> {
    if (head.status != 200) return statusErr(head.status);
    // Written as a subtraction, which cannot wrap because body never grows past limit. With a
    // limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11 is refused.
    if (chunk.size() > limit - body.size()) return Error("fichier d'entrée trop lourd", ErrorKind::TooLarge);
    body.append(chunk);
    return Ok();
  };
  GW_ASSIGN_OR_RETURN(net::Response resp, fileClient().Do(ctx, req));
  // Catches an answer without a body, for which the sink has no chunk to check.
  if (resp.status != 200) return statusErr(resp.status);
  return body;
}

// Sends the result, an optional thumbnail and the metadata as one form, and returns the id the
// site gives the file. The file data is moved into the request, so a caller that wants to try
// again needs its own copy.
Result<std::int64_t> Upload(const Context& ctx, std::string_view site, const std::string& token, std::int64_t job_id,
                            const std::string& result_type, std::string result, std::string thumb,
                            const std::string& thumb_type, const OrderedJson& meta) {
  net::Request req;
  req.method = "POST";
  req.url = text::Sprintf("%s/api/worker/jobs/%lld/files", std::string(site).c_str(), static_cast<long long>(job_id));
  req.headers = {{"Accept", "application/json"}, {"Authorization", bearer(token)}};
  req.form.push_back({"file", "resultat", result_type, std::move(result)});
  if (!thumb.empty()) req.form.push_back({"thumb", "vignette", thumb_type, std::move(thumb)});
  req.form.push_back({"meta", "", "", json::Dump(meta)});
  // Only the head of the answer is decoded; the rest is drained unread so a
  // chatty site cannot make the worker hold a large body.
  std::string answer;
  req.sink = [&answer](const net::ResponseHead&, std::string_view chunk) -> Result<void> {
    // The append below takes no more than room, so answer stays within the limit and this cannot
    // wrap. Returning Ok for the excess lets the transfer end normally.
    const std::size_t room = kMaxUploadAnswerBytes - answer.size();
    answer.append(chunk.substr(0, std::min(room, chunk.size())));
    return Ok();
  };
  GW_ASSIGN_OR_RETURN(net::Response resp, fileClient().Do(ctx, req));
  std::int64_t id = 0;
  std::string reason;
  if (auto parsed = json::Parse(answer); parsed.has_value()) {
    (void)json::LenientReader(*parsed).Field("id", id).Field("error", reason).Status();
  }
  // Both are required: a 200 without an id is reported as a refusal too.
  if (resp.status == 200 && id != 0) return id;
  return Error(text::Sprintf("envoi au site refusé : HTTP %d %s", resp.status, reason.c_str()));
}

Error AllowError(std::string code) {
  // Built before code is moved on the next line; the other way round, the message could lose the
  // code.
  std::string msg = "liste refusée : " + code;
  return Error::Refused(std::move(code), std::move(msg));
}

// Failures are put in reply.error and not returned as a Result, so callers must look there before
// relying on the list.
AllowReply Allowed(const Context& ctx, std::string_view site, const std::string& token) {
  AllowReply reply;
  net::Request req;
  req.url = std::string(site) + "/api/worker/allow";
  req.headers = {{"Accept", "application/json"}, {"Authorization", bearer(token)}};
  req.max_body_bytes = kMaxAnswerBytes;
  auto resp = siteClient().Do(ctx, req);
  if (!resp.has_value()) {
    reply.error = resp.error();
    return reply;
  }
  if (resp->status != 200) {
    reply.error = statusErr(resp->status);
    return reply;
  }
  auto parsed = json::Parse(resp->body);
  if (!parsed.has_value()) {
    reply.error = parsed.error();
    return reply;
  }
  if (auto decoded = Decode(*parsed, reply.list); !decoded.has_value()) reply.error = decoded.error();
  return reply;
}

// Shared by AllowAdd and AllowRemove. The list is read from the answer even when the change was
// refused, so the reply can carry both the error and the list the site sent with it.
AllowReply allowChange(const Context& ctx, std::string_view site, const std::string& token,
                       const OrderedJson& request) {
  AllowReply reply;
  Json answer;
  Result<void> sent = post(ctx, std::string(site) + "/api/worker/allow", token, request, &answer);
  std::string code;
  (void)Decode(answer, reply.list);
  (void)json::LenientReader(answer).Field("error", code).Status();
  if (!sent.has_value()) {
    const Error& err = sent.error();
    // A 422 with a code is the site refusing the entry, and becomes an error carrying that code. A
    // 422 without one stays a plain HTTP error.
    if (err.kind() == ErrorKind::Http && err.status() == 422 && !code.empty()) {
      reply.error = AllowError(code);
    } else {
      reply.error = err;
    }
  }
  return reply;
}

AllowReply AllowAdd(const Context& ctx, std::string_view site, const std::string& token, const std::string& entry) {
  OrderedJson body = OrderedJson::object();
  body["action"] = "add";
  body["entry"] = entry;
  return allowChange(ctx, site, token, body);
}

// Removal goes by the numeric id of an entry, where AllowAdd sends its text.
AllowReply AllowRemove(const Context& ctx, std::string_view site, const std::string& token, std::int64_t id) {
  OrderedJson body = OrderedJson::object();
  body["action"] = "remove";
  body["id"] = id;
  return allowChange(ctx, site, token, body);
}

}  // namespace gw::link
