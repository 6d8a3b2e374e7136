/*
 * Plays the site a worker talks to, over both HTTP and a WebSocket hub. An HTTP request is
 * recorded, then answered by the next scripted response for its method and path or else by
 * builtIn(), which keeps pairing, allow list and files in State. A hub connection passes gate(),
 * then serveHub() records its messages while the Send methods write to the same peer from the
 * test's thread. One mutex guards State, and its condition variable is notified on new requests,
 * messages and session changes, which is what the Wait methods sleep on.
 */
#include "support/fake_site.h"

#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/json_lenient.h"
#include "core/text.h"

namespace gw::testing {

using json::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHubPath = "/hub/worker";
constexpr std::string_view kFilesPrefix = "/api/worker/files/";
constexpr std::string_view kJobsPrefix = "/api/worker/jobs/";

HttpResponse jsonAnswer(const OrderedJson& body, int status = 200) {
  return HttpResponse::Json(json::Dump(body), status);
}

HttpResponse errorAnswer(int status, std::string code) {
  OrderedJson body = OrderedJson::object();
  body["error"] = std::move(code);
  return jsonAnswer(body, status);
}

// An unparsable body becomes a null value instead of an error, so the routes answer it through
// their own checks on the fields.
Json parseBody(const HttpRequest& req) {
  auto parsed = json::Parse(req.body);
  return parsed.has_value() ? std::move(*parsed) : Json();
}

bool validEmail(std::string_view s) {
  const auto at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const auto dot = s.find('.', at + 2);
  return dot != std::string_view::npos && dot + 1 < s.size() && s.find(' ') == std::string_view::npos;
}

}  // namespace

struct FakeSite::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  std::vector<HttpRequest> requests;
  // A queue stays in the map once emptied, so having an entry here does not mean an answer is
  // left.
  std::map<std::string, std::deque<HttpResponse>> scripts;  // "METHOD path"
  std::set<std::string> tokens;

  // Pairing.
  std::string device_code = "device-1";
  std::string user_code = "ABCD-EFGH";
  std::int64_t interval = 5;
  std::int64_t expires_in = 600;
  bool approved = false;
  bool expired = false;
  std::string pair_token;
  std::int64_t pair_worker_id = 0;
  std::string pair_owner;
  std::string pair_hub_url;
  // When set, it supplies the device code and user code, in that order, for each built-in pairing
  // start.
  std::function<std::pair<std::string, std::string>()> next_codes;

  // Allowed accounts.
  std::set<std::string> accounts;
  std::string owner = "proprio";
  int allow_max = 20;
  std::int64_t next_allow_id = 1;
  std::vector<std::pair<std::int64_t, std::string>> allow;  // id, label

  // Files.
  std::map<std::string, std::string> files;
  std::map<std::string, std::pair<std::string, std::string>> public_files;  // path → bytes, type
  std::vector<RecordedUpload> uploads;
  // Advances only when the built-in answer accepts an upload; refused and scripted uploads take no
  // number from it.
  std::int64_t next_file_id = 1001;

  // Hub.
  int refuse_status = 0;
  std::optional<protocol::Welcome> auto_welcome;
  // Counts sessions ever opened and does not go down when one ends; session_open tells whether the
  // latest is still running.
  int sessions = 0;
  WsPeer* current = nullptr;  // valid while its handler runs
  int sending = 0;            // SendRaw calls writing to `current`
  bool session_open = false;
  std::vector<HubMessage> messages;

  // Must be called with mu held. The kind is derived from the label alone: one containing "@" is
  // listed as "email", anything else as "pseudo".
  OrderedJson allowList() const {
    OrderedJson entries = OrderedJson::array();
    for (const auto& [id, label] : allow) {
      OrderedJson e = OrderedJson::object();
      e["id"] = id;
      e["kind"] = label.find('@') != std::string::npos ? "email" : "pseudo";
      e["label"] = label;
      entries.push_back(std::move(e));
    }
    OrderedJson body = OrderedJson::object();
    body["entries"] = std::move(entries);
    body["max"] = allow_max;
    return body;
  }
};

FakeSite::FakeSite(FakeSiteOptions options) : state_(std::make_unique<State>()) {
  LoopbackOptions lo;
  lo.tls = options.tls;
  server_ = std::make_unique<LoopbackServer>(lo);
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // The "/" prefix sends these four methods to route() whatever the path, so unknown paths are
    // recorded too before they get their 404.
    server_->HandlePrefix(method, "/", [this](const HttpRequest& req) { return route(req); });
  }
  server_->HandleWebSocket(
      std::string(kHubPath), [this](WsPeer& peer) { serveHub(peer); },
      [this](const HttpRequest& req) { return gate(req); });
}

FakeSite::~FakeSite() {
  // The server goes first: it ends the hub sessions, whose handlers use the
  // state.
  server_.reset();
}

std::string FakeSite::Url() const { return server_->Url(); }
std::string FakeSite::HubUrl() const { return server_->WsUrl(kHubPath); }

std::vector<HttpRequest> FakeSite::Requests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  if (path.empty()) return state_->requests;
  std::vector<HttpRequest> out;
  for (const auto& r : state_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts from the first request ever recorded, not from the call: with two already received,
// waiting for n = 3 needs one more. An empty path counts requests to any path, hub handshakes
// included.
bool FakeSite::WaitRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : state_->requests) seen += path.empty() || r.path == path ? 1 : 0;
    return seen >= n;
  });
}

// Answers are appended to those still queued and used up one per request. After two scripted
// answers, the third request to that path gets the built-in behaviour again.
void FakeSite::Script(std::string method, std::string path, std::vector<HttpResponse> answers) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->scripts[method + " " + path];
  for (auto& a : answers) queue.push_back(std::move(a));
}

// Adds to the accepted tokens without replacing earlier ones, so several can be valid at once.
void FakeSite::SetToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(std::move(token));
}

std::set<std::string> FakeSite::Tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens;
}

// Also clears approval and expiry, so Approve() or Expire() has to come after this call to affect
// the new codes.
void FakeSite::SetPairStart(std::string device_code, std::string user_code, std::int64_t interval,
                            std::int64_t expires_in) {
  std::lock_guard lock(state_->mu);
  state_->device_code = std::move(device_code);
  state_->user_code = std::move(user_code);
  state_->interval = interval;
  state_->expires_in = expires_in;
  state_->approved = false;
  state_->expired = false;
}

void FakeSite::Approve(std::string token, std::int64_t worker_id, std::string owner, std::string hub_url) {
  std::lock_guard lock(state_->mu);
  state_->approved = true;
  // The token is copied into the accepted set before being moved into pair_token; the reverse
  // order would insert a moved-from string.
  state_->tokens.insert(token);
  state_->pair_token = std::move(token);
  state_->pair_worker_id = worker_id;
  state_->pair_owner = std::move(owner);
  state_->pair_hub_url = std::move(hub_url);
}

void FakeSite::Expire() {
  std::lock_guard lock(state_->mu);
  state_->expired = true;
}

// The function runs inside builtIn() with the state's mutex held, so it must not call back into
// this FakeSite: the mutex is not recursive and the call would deadlock.
void FakeSite::SetPairCodes(std::function<std::pair<std::string, std::string>()> next) {
  std::lock_guard lock(state_->mu);
  state_->next_codes = std::move(next);
}

void FakeSite::AddAccount(std::string username) {
  std::lock_guard lock(state_->mu);
  state_->accounts.insert(std::move(username));
}

void FakeSite::SetAllowMax(int max) {
  std::lock_guard lock(state_->mu);
  state_->allow_max = max;
}

void FakeSite::SetOwner(std::string username) {
  std::lock_guard lock(state_->mu);
  state_->owner = std::move(username);
}

std::vector<std::pair<std::int64_t, std::string>> FakeSite::AllowEntries() const {
  std::lock_guard lock(state_->mu);
  return state_->allow;
}

// The path is the full request path, including "/api/worker/files/", since downloads look it up
// unchanged. Storing the same path again replaces the bytes.
void FakeSite::PutFile(std::string path, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[std::move(path)] = std::move(bytes);
}

void FakeSite::PutPublic(std::string path, std::string bytes, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->public_files[std::move(path)] = {std::move(bytes), std::move(content_type)};
}

std::vector<RecordedUpload> FakeSite::Uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

bool FakeSite::authorized(const HttpRequest& req) const {
  // Called with state_->mu held.
  const std::string* auth = req.Header("Authorization");
  if (auth == nullptr || !auth->starts_with("Bearer ")) return false;
  // The first 7 characters are "Bearer " with its space; the rest must match an accepted token
  // exactly.
  return state_->tokens.contains(auth->substr(7));
}

HttpResponse FakeSite::route(const HttpRequest& req) {
  std::lock_guard lock(state_->mu);
  state_->requests.push_back(req);
  state_->cv.notify_all();
  auto it = state_->scripts.find(req.method + " " + req.path);
  std::optional<HttpResponse> scripted;
  // The scripted answer is taken before the request is interpreted, and it replaces the built-in
  // action as well as the reply: a scripted unlink, for example, leaves the token accepted.
  if (it != state_->scripts.end() && !it->second.empty()) {
    scripted = std::move(it->second.front());
    it->second.pop_front();
  }
  // Uploads are recorded whoever answers them.
  if (req.method == "POST" && req.path.starts_with(kJobsPrefix) && req.path.ends_with("/files")) {
    RecordedUpload up;
    // The 6 is the length of "/files". For "/api/worker/jobs/42/files", 25 characters with a
    // 17-character prefix, 25 - 17 - 6 leaves the two characters "42".
    const std::string_view id_text =
        std::string_view(req.path).substr(kJobsPrefix.size(), req.path.size() - kJobsPrefix.size() - 6);
    if (auto id = text::ParseInt(id_text); id.has_value()) up.job_id = *id;
    up.request = req;
    if (auto parts = ParseMultipart(req); parts.has_value()) up.parts = std::move(*parts);
    HttpResponse answer;
    // A scripted answer skips the token and file checks, and file_id is then not assigned here
    // even if the script reports success.
    if (scripted) {
      answer = std::move(*scripted);
    } else if (!authorized(req)) {
      answer = errorAnswer(401, "token");
    } else {
      bool has_file = false;
      for (const auto& p : up.parts) has_file = has_file || p.name == "file";
      if (!has_file) {
        answer = errorAnswer(400, "fichier manquant");
      } else {
        up.file_id = state_->next_file_id++;
        OrderedJson body = OrderedJson::object();
        body["id"] = up.file_id;
        answer = jsonAnswer(body);
      }
    }
    state_->uploads.push_back(std::move(up));
    return answer;
  }
  if (scripted) return std::move(*scripted);
  return builtIn(req);
}

HttpResponse FakeSite::builtIn(const HttpRequest& req) {
  // Called with state_->mu held.
  State& s = *state_;
  const std::string key = req.method + " " + req.path;
  if (key == "POST /api/worker/pair/start") {
    // Fresh codes start a fresh pairing, so an approval given before this request is lost. Without
    // a code source the fixed codes and flags are kept, and an earlier Approve() still counts.
    if (s.next_codes) {
      std::tie(s.device_code, s.user_code) = s.next_codes();
      s.approved = false;
      s.expired = false;
    }
    OrderedJson body = OrderedJson::object();
    body["device_code"] = s.device_code;
    body["user_code"] = s.user_code;
    body["verification_uri"] = server_->Url("/lier");
    body["verification_uri_complete"] = server_->Url("/lier?code=" + s.user_code);
    body["expires_in"] = s.expires_in;
    body["interval"] = s.interval;
    return jsonAnswer(body);
  }
  if (key == "POST /api/worker/pair/poll") {
    std::string code;
    (void)json::LenientReader(parseBody(req)).Field("device_code", code).Status();
    // Only the latest device code is known: once a new start has replaced it, polling with the
    // previous one gives 404.
    if (code.empty() || code != s.device_code) return errorAnswer(404, "code inconnu");
    OrderedJson body = OrderedJson::object();
    // Expiry is tested first, so a pairing that is both approved and expired reports "expired".
    if (s.expired) {
      body["status"] = "expired";
    } else if (s.approved) {
      body["status"] = "approved";
      body["token"] = s.pair_token;
      body["worker_id"] = s.pair_worker_id;
      body["owner"] = s.pair_owner;
      body["hub_url"] = s.pair_hub_url;
    } else {
      body["status"] = "pending";
    }
    return jsonAnswer(body);
  }
  if (key == "POST /api/worker/unlink") {
    if (!authorized(req)) return errorAnswer(401, "token");
    // Dereferencing the header relies on authorized() having just found it with its "Bearer "
    // prefix. Later requests with this token get 401 unless it is added again.
    s.tokens.erase(req.Header("Authorization")->substr(7));
    return jsonAnswer(OrderedJson::object());
  }
  if (req.path == "/api/worker/allow") {
    if (!authorized(req)) return errorAnswer(401, "token");
    if (req.method == "GET") return jsonAnswer(s.allowList());
    if (req.method != "POST") return errorAnswer(405, "method");
    std::string action, entry;
    std::int64_t id = 0;
    (void)json::LenientReader(parseBody(req)).Field("action", action).Field("entry", entry).Field("id", id).Status();
    // A refusal carries the current list and limit beside the error code, and leaves the list
    // unchanged.
    auto refuse = [&](const char* code) {
      OrderedJson body = s.allowList();
      body["error"] = code;
      return jsonAnswer(body, 422);
    };
    if (action == "add") {
      const std::string label(text::TrimSpace(entry));
      if (label.empty()) return refuse("empty");
      if (label.find('@') != std::string::npos) {
        if (!validEmail(label)) return refuse("email");
      } else if (text::EqualFold(label, s.owner)) {
        return refuse("self");
      } else {
        bool known = false;
        // Names must match a registered account, ignoring case; labels with "@" skip this check
        // and need only the e-mail shape.
        for (const auto& account : s.accounts) known = known || text::EqualFold(account, label);
        if (!known) return refuse("pseudo");
      }
      for (const auto& [existing_id, existing] : s.allow) {
        // Duplicates are tested before the limit, so repeating an entry in a full list answers
        // "dup", not "full".
        if (text::EqualFold(existing, label)) return refuse("dup");
      }
      // With the default limit of 20, the twentieth entry is accepted and the twenty-first
      // refused. Ids keep rising after removals, so a removed id is not given to another entry.
      if (static_cast<int>(s.allow.size()) >= s.allow_max) return refuse("full");
      s.allow.emplace_back(s.next_allow_id++, label);
      return jsonAnswer(s.allowList());
    }
    if (action == "remove") {
      for (auto it = s.allow.begin(); it != s.allow.end(); ++it) {
        if (it->first == id) {
          s.allow.erase(it);
          return jsonAnswer(s.allowList());
        }
      }
    }
    // Reached for an unknown action and also for a removal whose id is not in the list.
    return refuse("action");
  }
  if (req.method == "GET" && req.path.starts_with(kFilesPrefix)) {
    if (!authorized(req)) return errorAnswer(401, "token");
    auto it = s.files.find(req.path);
    if (it == s.files.end()) return errorAnswer(404, "introuvable");
    HttpResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = it->second;
    return r;
  }
  // Public files need no token. Paths under the worker files prefix never get here, because the
  // branch above has already answered them.
  if (req.method == "GET") {
    auto it = s.public_files.find(req.path);
    if (it != s.public_files.end()) {
      HttpResponse r;
      r.headers = {{"Content-Type", it->second.second}};
      r.body = it->second.first;
      return r;
    }
  }
  return errorAnswer(404, "introuvable");
}

// ---- hub ----

void FakeSite::RefuseHub(int status) {
  std::lock_guard lock(state_->mu);
  state_->refuse_status = status;
}

void FakeSite::SetAutoWelcome(std::optional<protocol::Welcome> welcome) {
  std::lock_guard lock(state_->mu);
  state_->auto_welcome = std::move(welcome);
}

int FakeSite::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

bool FakeSite::WaitSessions(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->sessions >= n; });
}

std::vector<HubMessage> FakeSite::Messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

std::optional<HubMessage> FakeSite::WaitMessage(std::string_view type, std::chrono::milliseconds timeout,
                                                int nth) const {
  std::unique_lock lock(state_->mu);
  std::optional<HubMessage> found;
  state_->cv.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& m : state_->messages) {
      // nth counts from 1 among messages of this type, over the whole history and across sessions,
      // so a message received before the call can satisfy the wait at once.
      if (m.envelope.type == type && ++seen == nth) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<HubMessage> FakeSite::WaitMessageWith(std::string_view type, std::string_view needle,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  std::optional<HubMessage> found;
  state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& m : state_->messages) {
      if (m.envelope.type == type && m.text.find(needle) != std::string::npos) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The predicate runs with the state's mutex held, and again over all messages at each wake-up, so
// it must not call this object's locking methods or depend on how often it is called.
std::optional<HubMessage> FakeSite::WaitMessageWhere(const std::function<bool(const HubMessage&)>& pred,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  std::optional<HubMessage> found;
  state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& m : state_->messages) {
      if (pred(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns true at once if no session has been opened yet; wait for the session first when its end
// is what matters.
bool FakeSite::WaitSessionEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return !state_->session_open; });
}

int FakeSite::gate(const HttpRequest& req) {
  std::lock_guard lock(state_->mu);
  state_->requests.push_back(req);
  state_->cv.notify_all();
  // Zero lets the handshake proceed, another value is the refusal status. A status set by
  // RefuseHub() takes precedence over the token check, so even a valid token is refused.
  if (state_->refuse_status != 0) return state_->refuse_status;
  return authorized(req) ? 0 : 401;
}

void FakeSite::serveHub(WsPeer& peer) {
  int session = 0;
  {
    std::lock_guard lock(state_->mu);
    session = ++state_->sessions;
    state_->current = &peer;
    state_->session_open = true;
    state_->cv.notify_all();
  }
  for (;;) {
    std::optional<std::string> text = peer.Receive(50ms);
    if (!text) {
      // An empty receive can mean a mere 50 ms timeout or a closed connection; only the second
      // ends the session.
      if (peer.WaitClosed(0ms)) break;
      continue;
    }
    HubMessage msg{session, *text, {}};
    // Text that does not decode as an envelope is still recorded, with an empty envelope, so tests
    // can inspect it through the raw text.
    if (auto env = protocol::DecodeEnvelope(*text); env.has_value()) msg.envelope = std::move(*env);
    std::optional<protocol::Welcome> welcome;
    {
      std::lock_guard lock(state_->mu);
      // The type is read before msg is moved into the list. The welcome is copied here and sent
      // after the lock is released, so a slow write does not hold up requests.
      if (msg.envelope.type == protocol::kHello) welcome = state_->auto_welcome;
      state_->messages.push_back(std::move(msg));
      state_->cv.notify_all();
    }
    if (welcome) {
      if (auto enc = protocol::Encode(protocol::kWelcome, *welcome); enc.has_value()) peer.Send(*enc);
    }
  }
  std::unique_lock lock(state_->mu);
  // A newer connection may have replaced this one as current; its pointer and open flag must then
  // survive the older handler's exit. Clearing the pointer before the wait below also stops new
  // writers from picking this peer.
  if (state_->current == &peer) {
    state_->current = nullptr;
    state_->session_open = false;
  }
  state_->cv.notify_all();
  // A write may still be in flight on this peer (writes are bounded in time).
  state_->cv.wait(lock, [&] { return state_->sending == 0; });
}

bool FakeSite::SendRaw(std::string text) {
  // The write happens outside the lock (the server's I/O thread may need the
  // lock meanwhile, to answer a request); the count of writers in flight keeps
  // the session's handler, and so the peer, alive until they are done.
  WsPeer* peer = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->current == nullptr) return false;
    peer = state_->current;
    // Raised under the same lock that read the pointer; otherwise the handler could see zero
    // writers and let the peer go before the write starts.
    ++state_->sending;
  }
  const bool ok = peer->Send(std::move(text));
  std::lock_guard lock(state_->mu);
  --state_->sending;
  state_->cv.notify_all();
  return ok;
}

bool FakeSite::SendWelcome(const protocol::Welcome& welcome) {
  auto enc = protocol::Encode(protocol::kWelcome, welcome);
  return enc.has_value() && SendRaw(std::move(*enc));
}

bool FakeSite::SendJob(const protocol::Job& job) {
  // A job that cannot be encoded gives false with nothing sent, the same result as having no open
  // session.
  auto enc = protocol::Encode(protocol::kJob, job);
  return enc.has_value() && SendRaw(std::move(*enc));
}

bool FakeSite::SendCancel(std::int64_t id) {
  auto enc = protocol::Encode(protocol::kCancel, protocol::JobRef{id});
  return enc.has_value() && SendRaw(std::move(*enc));
}

bool FakeSite::SendAllow() { return SendRaw(protocol::EncodeEnvelope({std::string(protocol::kAllow), ""})); }

bool FakeSite::SendBye(std::string reason) {
  auto enc = protocol::Encode(protocol::kBye, protocol::Bye{std::move(reason)});
  return enc.has_value() && SendRaw(std::move(*enc));
}

// The lock is held across the close so that the peer stays valid: its handler needs this mutex to
// clear the pointer before it can return.
void FakeSite::DropSession() {
  std::lock_guard lock(state_->mu);
  if (state_->current != nullptr) state_->current->CloseAbruptly();
}

void FakeSite::CloseSession(int code, std::string reason) {
  std::lock_guard lock(state_->mu);
  if (state_->current != nullptr) state_->current->Close(code, std::move(reason));
}

}  // namespace gw::testing
