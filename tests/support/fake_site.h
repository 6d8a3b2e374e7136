// A fake of the Gavrik site for tests and the local site simulator: its HTTP
// API (pairing, unlinking, allowed accounts, job files, result uploads,
// release files) and its hub WebSocket at "/hub/worker", all on one loopback
// port, over http/ws or https/wss.
//
// The fake behaves like a small real site by default (a pairing waits for
// Approve, the allowed-account list validates entries, uploads get ids), and
// every HTTP route can be overridden with scripted answers for the unusual
// cases. It records every request and every hub message it receives, and
// sends hub messages on command.
//
//   FakeSite site;
//   site.SetToken("tok");
//   site.SetAutoWelcome(protocol::Welcome{7, "ana", "0.16.0", "0.14.0"});
//   conn.URL = site.HubUrl(); ...
//   auto hello = site.WaitMessage("hello", 5s);
//   site.SendJob({12, "text", R"({"prompt":"hi"})", "bob"});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"
#include "protocol/protocol.h"
#include "support/loopback_server.h"

namespace gw::testing {

struct FakeSiteOptions {
  bool tls = false;  //!< https / wss with the test authority's certificate
};

//! One received upload of a job result.
struct RecordedUpload {
  std::int64_t job_id = 0;
  std::int64_t file_id = 0;  //!< 0 when the upload was refused
  HttpRequest request;       //!< headers and the raw multipart body
  std::vector<net::FormPart> parts;
};

//! One message the hub received, with the session (numbered from 1) it came on.
struct HubMessage {
  int session = 0;
  std::string text;
  protocol::Envelope envelope;  //!< empty type when the text did not decode
};

class FakeSite {
 public:
  explicit FakeSite(FakeSiteOptions options = {});
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  //! The site's base address ("http://127.0.0.1:port").
  std::string Url() const;
  //! The hub's address ("ws://127.0.0.1:port/hub/worker").
  std::string HubUrl() const;
  LoopbackServer& server() { return *server_; }

  // ---- HTTP requests ----

  //! Every HTTP request received on `path` (exact path, query ignored); all
  //! when `path` is empty.
  std::vector<HttpRequest> Requests(std::string_view path = "") const;
  //! Waits until at least `n` requests arrived on `path` (as Requests counts
  //! them); false when `timeout` passed first.
  bool WaitRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  //! Answers the next requests of METHOD path from this queue, before (and
  //! instead of) the built-in behaviour; once empty the built-in one resumes.
  void Script(std::string method, std::string path, std::vector<HttpResponse> answers);

  // ---- accounts and tokens ----

  //! Accepts this bearer token (on the hub and every authenticated route).
  void SetToken(std::string token);
  std::set<std::string> Tokens() const;

  // ---- pairing ----

  //! What the next pairing start answers (codes, interval, expiry).
  void SetPairStart(std::string device_code, std::string user_code, std::int64_t interval, std::int64_t expires_in = 600);
  //! The pending pairing is approved on the next poll: the token becomes
  //! valid and the poll answers "approved".
  void Approve(std::string token, std::int64_t worker_id, std::string owner, std::string hub_url = "");
  //! The pending pairing answers "expired" from now on.
  void Expire();
  //! Gives every pairing start fresh codes from `next` ({device code, user
  //! code}), the previous pairing's approval withdrawn, as a real site does.
  //! Called under the fake's lock: it must not call back into the fake.
  void SetPairCodes(std::function<std::pair<std::string, std::string>()> next);

  // ---- allowed accounts ----

  //! A user name the site knows (entries naming an unknown user are refused
  //! with "pseudo").
  void AddAccount(std::string username);
  void SetAllowMax(int max);
  //! The owner's own user name (refused with "self").
  void SetOwner(std::string username);
  std::vector<std::pair<std::int64_t, std::string>> AllowEntries() const;

  // ---- files and releases ----

  //! Serves `bytes` at GET path (under "/api/worker/files/") to a valid token.
  void PutFile(std::string path, std::string bytes);
  //! Serves `bytes` at GET path to anyone (release manifest and files).
  void PutPublic(std::string path, std::string bytes, std::string content_type = "application/octet-stream");
  std::vector<RecordedUpload> Uploads() const;

  // ---- hub ----

  //! Refuses the next upgrades with this status (0 accepts again).
  void RefuseHub(int status);
  //! Sends this "welcome" as soon as a session's "hello" arrives; none sends
  //! nothing on its own.
  void SetAutoWelcome(std::optional<protocol::Welcome> welcome);
  //! Number of sessions accepted so far.
  int Sessions() const;
  //! Waits until at least `n` sessions were accepted.
  bool WaitSessions(int n, std::chrono::milliseconds timeout) const;
  //! Every message received, in order.
  std::vector<HubMessage> Messages() const;
  //! Waits for the `nth` (1-based) message of type `type`, counted over all
  //! sessions.
  std::optional<HubMessage> WaitMessage(std::string_view type, std::chrono::milliseconds timeout, int nth = 1) const;
  //! Waits for the first message of type `type` whose text contains `needle`.
  std::optional<HubMessage> WaitMessageWith(std::string_view type, std::string_view needle,
                                            std::chrono::milliseconds timeout) const;
  //! Waits for the first message that `pred` accepts (called under the
  //! fake's lock: it must not call the fake).
  std::optional<HubMessage> WaitMessageWhere(const std::function<bool(const HubMessage&)>& pred,
                                             std::chrono::milliseconds timeout) const;
  //! Waits until the current session has ended (client closed or dropped).
  bool WaitSessionEnded(std::chrono::milliseconds timeout) const;

  //! Messages to the current session; false when none is open.
  bool SendWelcome(const protocol::Welcome& welcome);
  bool SendJob(const protocol::Job& job);
  bool SendCancel(std::int64_t id);
  bool SendAllow();
  bool SendBye(std::string reason);
  bool SendRaw(std::string text);
  //! Ends the current session without a closing handshake.
  void DropSession();
  //! Ends the current session with a close frame.
  void CloseSession(int code, std::string reason);

 private:
  struct State;
  HttpResponse route(const HttpRequest& req);
  HttpResponse builtIn(const HttpRequest& req);
  int gate(const HttpRequest& req);
  void serveHub(WsPeer& peer);
  bool authorized(const HttpRequest& req) const;

  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace gw::testing
