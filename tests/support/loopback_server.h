// A loopback HTTP and WebSocket server for tests.
//
// Listens on 127.0.0.1 with a port chosen by the system, serves from threads
// it owns and stops in its destructor. HTTP routes and WebSocket routes share
// the port. Everything is bounded: requests served, body sizes, idle
// keep-alive connections, and every wait a handler can make.
//
//   LoopbackServer server;
//   server.Handle("GET", "/system_stats", [](const HttpRequest&) {
//     return HttpResponse::Json(R"({"system":{}})");
//   });
//   server.HandleWebSocket("/ws", [](WsPeer& peer) { peer.Send("hi"); peer.WaitClosed(5s); });
//   client.Get(ctx, server.Url("/system_stats"));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace gw::testing {

struct HttpRequest {
  std::string method;
  std::string target;  //!< as received: path and query
  std::string path;    //!< without the query, not decoded
  std::map<std::string, std::string> query;  //!< decoded; the first value of each key
  net::Headers headers;
  std::string body;

  const std::string* Header(std::string_view name) const { return net::FindHeader(headers, name); }
};

struct HttpResponse {
  int status = 200;
  net::Headers headers;
  std::string body;
  //! Wait before the answer goes out (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  //! When not empty: the body is sent with chunked encoding, piece by piece,
  //! waiting `chunk_delay` before each piece; `body` is then ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  //! Send `body` without a length: it ends when the connection closes.
  bool close_delimited = false;

  static HttpResponse Json(std::string body, int status = 200);
  static HttpResponse Text(std::string body, int status = 200);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

//! The server's side of one accepted WebSocket. Thread-safe.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  //! False when the connection is gone.
  virtual bool Send(std::string text) = 0;
  virtual bool SendBinary(std::string data) = 0;
  //! The next text message from the client; none on timeout or close.
  virtual std::optional<std::string> Receive(std::chrono::milliseconds timeout) = 0;
  //! Ends the TCP connection at once, without a closing handshake.
  virtual void CloseAbruptly() = 0;
  //! Sends a close frame with the code and reason, then ends the connection.
  virtual void Close(int code, std::string reason) = 0;
  //! Waits until the connection ends (client or server); true when it did.
  virtual bool WaitClosed(std::chrono::milliseconds timeout) = 0;
  virtual const HttpRequest& request() const = 0;
};

//! Runs on a thread of its own for each accepted WebSocket. When it returns
//! the connection is ended at once (call WaitClosed first to keep it open).
using WsHandler = std::function<void(WsPeer& peer)>;
//! Decides an upgrade: 0 accepts, any other value refuses with that status.
using WsGate = std::function<int(const HttpRequest& request)>;

struct LoopbackOptions {
  bool tls = false;  //!< serve https / wss with the test authority's certificate
  std::size_t max_requests = 100000;
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{30000};  //!< keep-alive HTTP connections
};

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  //! Routes "METHOD path" (exact path, query ignored). A later route for the
  //! same pair replaces the earlier one. Unrouted requests get 404.
  void Handle(std::string method, std::string path, HttpHandler handler);
  //! Routes every path that begins with `prefix`, after exact routes.
  void HandlePrefix(std::string method, std::string prefix, HttpHandler handler);
  void HandleWebSocket(std::string path, WsHandler handler, WsGate gate = nullptr);
  //! Completes the upgrade, then never reads, writes or answers a ping: a
  //! peer that vanished without closing its TCP connection.
  void HandleVanishingWebSocket(std::string path);
  //! While on, accepted connections are held open and never read or answered.
  void SetSilent(bool silent);

  int port() const;
  //! "http://127.0.0.1:port" (or https) + path.
  std::string Url(std::string_view path = "") const;
  //! "ws://127.0.0.1:port" (or wss) + path.
  std::string WsUrl(std::string_view path = "") const;

  std::size_t ConnectionsAccepted() const;
  std::size_t RequestsServed() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

//! The parts of a multipart/form-data request body.
Result<std::vector<net::FormPart>> ParseMultipart(const HttpRequest& request);

//! A certificate authority made for this test process, and a server
//! certificate for 127.0.0.1 and localhost signed by it.
struct TestAuthority {
  std::string ca_file;   //!< PEM file of the authority, for SSL_CERT_FILE
  std::string cert_pem;  //!< server certificate chain
  std::string key_pem;   //!< server private key
};
const TestAuthority& GetTestAuthority();

//! Points SSL_CERT_FILE at the test authority for the life of the object.
class TrustTestAuthority {
 public:
  TrustTestAuthority();
  ~TrustTestAuthority();

 private:
  std::optional<std::string> previous_;
};

}  // namespace gw::testing
