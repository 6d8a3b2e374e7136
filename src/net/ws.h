// WebSocket client for ws:// and wss:// addresses, driven by a Context.
//
// A connection owns one I/O thread, joined when it is destroyed. One reader
// at a time may call Read; any number of threads may call Write, and each
// message goes out whole, in the order the writes were accepted. Close ends
// the connection at once, without a closing handshake, and wakes a pending
// Read or Write. The end of the context given to an operation closes the
// connection the same way and makes the operation return the context's error.
//
// The connection sends WebSocket ping frames when the peer has been silent
// for half the idle timeout, and gives up when nothing at all (no message, no
// pong) arrived for the whole idle timeout: a peer that vanished without
// closing its TCP connection is noticed.
//
// wss:// verifies the server's certificate and host name against the system
// trust store; the file named by SSL_CERT_FILE, when set, is trusted too.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"

namespace gw::net {

struct WsOptions {
  Headers headers;  //!< extra request headers of the upgrade (e.g. Authorization)
  //! Limit of the whole opening (resolve, connect, TLS, upgrade); the
  //! context's remaining time bounds it further.
  std::chrono::milliseconds open_timeout{15000};
  //! A message larger than this fails Read with kind TooLarge and ends the
  //! connection.
  std::size_t read_message_max = 32u << 20;
  //! Silence after which the peer counts as gone; pings go out at half of it.
  //! Zero turns both off.
  std::chrono::milliseconds idle_timeout{60000};
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  //! Opens a connection. A refused upgrade is an Http error carrying the
  //! answer's status; the end of `ctx` gives its own error; other failures
  //! keep the system's text ("Connection refused", a certificate error...).
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 const WsOptions& options = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  //! The next whole message. Errors: the context's own; TooLarge for a
  //! message over read_message_max; "websocket: close <code>: <reason>" when
  //! the peer closed; the transport's text otherwise. After an error the
  //! connection is closed.
  Result<WsMessage> Read(const Context& ctx);
  //! Sends one text message and waits until it has been handed to the
  //! system. Safe from several threads at once.
  Result<void> Write(const Context& ctx, std::string_view text);
  //! Closes at once, without a closing handshake. Safe from any thread and
  //! from a context's OnDone callback; closing twice does nothing.
  void Close();

  class Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::net
