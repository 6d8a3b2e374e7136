// Beast server behind LoopbackServer.
//
// One io_context served by two threads runs every socket; each connection
// works on its own strand. Handlers of HTTP routes are called on those
// threads (they should be quick: delays are timers, not sleeps); each
// WebSocket handler gets a thread of its own because it may block.
#include "loopback_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "core/text.h"

namespace gw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

HttpResponse HttpResponse::Json(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Text(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

namespace {

// Gives -1 for a character that is no hex digit, which unescape uses to tell a real escape from a
// plain percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query key or value. "a%20b" becomes "a b" (2 * 16 + 0 = 32, a space), while a
// malformed or cut-off escape such as "%zz" or a final "%4" stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits the target at the first "?": "/a?x=1&flag" gives path "/a", x = "1" and flag = "". The
// path is not unescaped, so routes are matched against its raw form.
HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) {
    for (const auto& pair : text::Split(std::string_view(out.target).substr(q + 1), "&")) {
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      std::string key = unescape(std::string_view(pair).substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : unescape(std::string_view(pair).substr(eq + 1));
      out.query.emplace(std::move(key), std::move(value));
    }
  }
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

}  // namespace

// ---- shared server state ----

class LoopbackServer::Impl {
 public:
  explicit Impl(LoopbackOptions opts);
  ~Impl();

  struct PrefixRoute {
    std::string method;
    std::string prefix;
    HttpHandler handler;
  };
  struct WsRoute {
    WsHandler handler;
    WsGate gate;
    bool vanish = false;
  };

  // Looks for an exact "METHOD path" first, then for the earliest registered prefix that fits. The
  // handler is copied out and called without the lock, so it may register routes itself and does
  // not hold up other connections. No match gives nullopt, which onRequest turns into a 404.
  std::optional<HttpResponse> route(const HttpRequest& req) {
    HttpHandler handler;
    {
      std::lock_guard lock(mu);
      if (auto it = routes.find(req.method + " " + req.path); it != routes.end()) {
        handler = it->second;
      } else {
        for (const auto& r : prefix_routes) {
          if (r.method == req.method && req.path.starts_with(r.prefix)) {
            handler = r.handler;
            break;
          }
        }
      }
    }
    if (!handler) return std::nullopt;
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return HttpResponse::Text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  // Returns a copy, so the caller can use the gate and handler without the lock even if the route
  // is replaced meanwhile.
  std::optional<WsRoute> wsRoute(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = ws_routes.find(path);
    if (it == ws_routes.end()) return std::nullopt;
    return it->second;
  }

  // Registers something to close at shutdown; false when already stopping.
  bool track(std::function<void()> closer, std::uint64_t& id) {
    std::lock_guard lock(mu);
    // The destructor collects the closers once, right after setting stopping. A connection
    // registered later would never be closed, so it is turned away here and its caller drops it.
    if (stopping) return false;
    id = next_id++;
    closers.emplace(id, std::move(closer));
    return true;
  }
  void untrack(std::uint64_t id) {
    std::lock_guard lock(mu);
    closers.erase(id);
  }
  void keep(std::shared_ptr<void> peer) {
    std::lock_guard lock(mu);
    if (!stopping) vanished.push_back(std::move(peer));
  }
  void startThread(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // Tested under the same lock that guards handler_threads, so no thread can be added after the
    // destructor has taken the list to join.
    if (stopping) return;
    handler_threads.emplace_back(std::move(fn));
  }

  void accept();
  template <class Stream>
  void startConnection(Stream stream);

  LoopbackOptions options;
  int port = 0;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> served{0};
  // Counts HttpConn objects: accept adds one and the HttpConn destructor takes it off. A
  // connection upgraded to a WebSocket leaves the count when its HttpConn goes.
  std::atomic<std::size_t> live{0};
  std::atomic<bool> silent{false};

  std::mutex mu;
  bool stopping = false;                                  // guarded by mu
  std::map<std::string, HttpHandler> routes;              // guarded by mu
  std::vector<PrefixRoute> prefix_routes;                 // guarded by mu
  std::map<std::string, WsRoute> ws_routes;               // guarded by mu
  std::map<std::uint64_t, std::function<void()>> closers;  // guarded by mu
  std::uint64_t next_id = 1;                              // guarded by mu
  std::vector<std::thread> handler_threads;               // guarded by mu
  std::vector<std::shared_ptr<tcp::socket>> held;         // guarded by mu; silent connections
  std::vector<std::shared_ptr<void>> vanished;            // guarded by mu; peers kept without I/O
  std::vector<std::thread> io_threads;
  // Declared last so they go first: handlers still queued when the
  // io_context dies release connections that reach back into the state above.
  ssl::context ssl_ctx{ssl::context::tls_server};
  asio::io_context ioc{2};
  // Keeps run() from returning while no socket operation is pending; the destructor resets it to
  // let the threads finish.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
};

// ---- WebSocket peer ----

template <class Stream>
class WsPeerImpl final : public WsPeer, public std::enable_shared_from_this<WsPeerImpl<Stream>> {
 public:
  WsPeerImpl(LoopbackServer::Impl* server, Stream stream, HttpRequest request)
      : server_(server), ws_(std::move(stream)), request_(std::move(request)) {}

  // Takes the server's mu through untrack, so the last reference to a peer must not be dropped
  // while that lock is held.
  ~WsPeerImpl() override {
    if (tracked_) server_->untrack(track_id_);
  }

  void start(http::request<http::string_body> req, WsHandler handler, bool vanish) {
    auto self = this->shared_from_this();
    std::weak_ptr<WsPeerImpl> weak = self;
    // The closer holds a weak pointer, as a strong one in the server's map would keep the peer
    // alive for as long as the server. When the server is already stopping, returning here
    // releases the peer and its socket.
    if (!server_->track([weak] { if (auto p = weak.lock()) p->CloseAbruptly(); }, track_id_)) return;
    tracked_ = true;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(server_->options.max_body_bytes);
    // Shared with the completion handler so that the request outlives the asynchronous accept.
    auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*request, [self, request, handler, vanish](beast::error_code ec) {
      if (ec) return self->markClosed();
      if (vanish) {
        // No pending read means no pong either: the client sees silence.
        self->server_->keep(self);
        return;
      }
      // Reading starts before the handler's thread does, so messages that arrive early wait in the
      // inbox until Receive asks for them.
      self->readLoop();
      server_thread(self, handler);
    });
  }

  bool Send(std::string text) override { return write(std::move(text), false); }
  bool SendBinary(std::string data) override { return write(std::move(data), true); }

  // Messages that arrived before the connection ended are still handed out, since the inbox is
  // checked rather than closed_. nullopt means either a timeout or a closed connection with
  // nothing left; WaitClosed with a zero timeout tells them apart.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    std::string msg = std::move(inbox_.front());
    inbox_.pop_front();
    return msg;
  }

  // Ends the TCP connection with no close frame. The socket is touched only on the strand, but the
  // peer is also marked closed at once on the calling thread, so blocked Receive calls wake and
  // new sends are refused without waiting for an I/O thread. Calling it again does no harm.
  void CloseAbruptly() override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().cancel(ec);
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
      self->markClosed();
    });
    markClosed();
  }

  // Returns before the closing handshake is done; the socket is closed and the peer marked closed
  // when it completes, with or without an error. A handler that wants the handshake to finish has
  // to call WaitClosed before it returns, because its return ends in CloseAbruptly.
  void Close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, code, reason] {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
      self->ws_.async_close(cr, [self](beast::error_code) {
        beast::get_lowest_layer(self->ws_).close();
        self->markClosed();
      });
    });
  }

  bool WaitClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  const HttpRequest& request() const override { return request_; }

 private:
  // Runs the handler on its own thread, with self keeping the peer alive until the handler has
  // returned. The server joins these threads only in its destructor, so a handler must not wait
  // without a bound for something other than its peer.
  static void server_thread(std::shared_ptr<WsPeerImpl> self, WsHandler handler) {
    self->server_->startThread([self, handler] {
      try {
        if (handler) handler(*self);
      } catch (...) {
        // A failing test handler ends its connection like a returning one.
      }
      self->CloseAbruptly();
    });
  }

  void markClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Keeps one read pending at a time and starts the next from its completion, which also keeps the
  // peer alive through self. Only text messages reach the inbox; binary ones are read and dropped.
  // The first error, a normal close included, ends the loop and marks the peer closed.
  void readLoop() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->markClosed();
      if (self->ws_.got_text()) {
        std::lock_guard lock(self->mu_);
        self->inbox_.push_back(beast::buffers_to_string(self->buffer_.data()));
        self->cv_.notify_all();
      }
      // The read appends to buffer_, so without this the next message would begin with the text of
      // this one.
      self->buffer_.consume(self->buffer_.size());
      self->readLoop();
    });
  }

  // Blocks the caller until the message is written, has failed or the wait runs out. It must not
  // be called on the connection's own strand: the wait would hold up the very write it waits for.
  bool write(std::string data, bool binary) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
    }
    struct Pending {
      std::string data;
      bool binary;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };
    // Shared between the waiting caller and the write, because the write may complete after the
    // caller has given up. It also owns the bytes that async_write reads from.
    auto pending = std::make_shared<Pending>();
    pending->data = std::move(data);
    pending->binary = binary;
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, pending] {
      // A WebSocket stream allows one write at a time, so sends from several threads are queued as
      // steps, each of which calls next once its write is over.
      self->queue_.push_back([self, pending](std::function<void()> next) {
        self->ws_.binary(pending->binary);
        self->ws_.async_write(asio::buffer(pending->data), [pending, next](beast::error_code ec, std::size_t) {
          {
            std::lock_guard lock(pending->mu);
            pending->done = true;
            pending->ok = !ec;
            pending->cv.notify_all();
          }
          next();
        });
      });
      // The step being written stays at the front, so a size of 1 means nothing was in flight. If
      // B is sent while A is being written, the size is 2 and B waits for A's completion to start
      // it.
      if (self->queue_.size() == 1) self->runQueue();
    });
    std::unique_lock lock(pending->mu);
    // Bounded: a stuck client cannot hold a test forever.
    pending->cv.wait_for(lock, std::chrono::seconds(10), [&] { return pending->done; });
    return pending->ok;
  }

  // Starts the front step and removes it only when its write has ended. A failed write moves on as
  // well, so the steps behind it also run and wake their callers instead of leaving them to time
  // out.
  void runQueue() {
    auto self = this->shared_from_this();
    queue_.front()([self] {
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->runQueue();
    });
  }

  LoopbackServer::Impl* server_;
  websocket::stream<Stream> ws_;
  HttpRequest request_;
  beast::flat_buffer buffer_;
  std::deque<std::function<void(std::function<void()>)>> queue_;  // on the strand only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
};

// ---- HTTP connection ----

template <class Stream>
class HttpConn : public std::enable_shared_from_this<HttpConn<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  // The timer takes its executor from stream_, which is therefore declared before it; its
  // completions then share the connection's strand with those of the reads and writes.
  HttpConn(LoopbackServer::Impl* server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  // Balances the increment made in accept, so one HttpConn has to be built for each increment
  // there.
  ~HttpConn() {
    if (tracked_) server_->untrack(track_id_);
    server_->live.fetch_sub(1);
  }

  // Registers the connection for shutdown, then handshakes if it uses TLS. The handshake gets 10
  // seconds, so a client that connects and says nothing does not hold the connection open. After a
  // failed handshake no handler holds self any more and the connection is destroyed.
  void start() {
    auto self = this->shared_from_this();
    std::weak_ptr<HttpConn> weak = self;
    if (!server_->track([weak] { if (auto p = weak.lock()) p->shutdown(); }, track_id_)) return;
    tracked_ = true;
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  // Called from the thread that destroys the server, so the work is posted to the strand. stopped_
  // is set first, so that a delayed answer or a chunk sequence does not carry on afterwards.
  void shutdown() {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      self->stopped_ = true;
      self->timer_.cancel();
      beast::error_code ec;
      // Cancelled first: Wine leaves an overlapped write to a peer that went
      // away pending when its socket is merely closed.
      beast::get_lowest_layer(self->stream_).socket().cancel(ec);
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  void readRequest() {
    if (stopped_) return;
    // A parser serves one message only, so each request gets a new one. buffer_ is kept across
    // requests because it may already hold the start of the next one.
    parser_.emplace();
    parser_->body_limit(server_->options.max_body_bytes);
    parser_->header_limit(64 * 1024);
    // Covers both the wait for a request on a kept-alive connection and the reading of it.
    beast::get_lowest_layer(stream_).expires_after(server_->options.idle_timeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->onRequest();
    });
  }

  void onRequest() {
    // The deadline set for reading would otherwise apply to the response too, and a scripted delay
    // could outlast it.
    beast::get_lowest_layer(stream_).expires_never();
    auto req = parser_->release();
    // fetch_add returns the count before this request. With max_requests = 3, requests 1 to 3 see
    // 0 to 2 and are answered; the fourth sees 3 and its connection is closed without an answer,
    // though it is still counted. The limit spans all connections.
    if (server_->served.fetch_add(1) >= server_->options.max_requests) return closeNow();
    HttpRequest request = toRequest(req);
    keep_alive_ = req.keep_alive();
    if (websocket::is_upgrade(req)) return upgrade(std::move(req), std::move(request));
    auto response = server_->route(request);
    if (!response.has_value()) response = HttpResponse::Text("404 page not found", 404);
    auto shared = std::make_shared<HttpResponse>(std::move(*response));
    if (shared->delay.count() > 0) {
      // Waiting on a timer leaves the I/O thread free for other connections, and shutdown can
      // cancel it.
      timer_.expires_after(shared->delay);
      auto self = this->shared_from_this();
      timer_.async_wait([self, shared](beast::error_code ec) {
        if (ec || self->stopped_) return self->closeNow();
        self->respond(shared);
      });
    } else {
      respond(shared);
    }
  }

  // Writes a whole response, then reads the next request or closes. Headers are inserted rather
  // than set, so a name given twice is sent twice. The message is captured by the completion
  // handler because the write refers to it until it ends.
  void respond(const std::shared_ptr<HttpResponse>& r) {
    auto self = this->shared_from_this();
    if (!r->chunks.empty()) return respondChunked(r);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(r->status));
    res->version(11);
    for (const auto& [name, value] : r->headers) res->insert(name, value);
    res->body() = r->body;
    // Without prepare_payload no Content-Length is sent, so the client can find the end of the
    // body only by the connection closing.
    if (r->close_delimited) {
      keep_alive_ = false;
      res->keep_alive(false);
    } else {
      res->keep_alive(keep_alive_);
      res->prepare_payload();
    }
    http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return self->closeNow();
      self->readRequest();
    });
  }

  // Sends the header alone and leaves the body to writeChunk. The serializer refers to res, so
  // both are kept until the header is out; r goes along because the chunks are sent straight from
  // it.
  void respondChunked(const std::shared_ptr<HttpResponse>& r) {
    auto self = this->shared_from_this();
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->result(static_cast<unsigned>(r->status));
    res->version(11);
    for (const auto& [name, value] : r->headers) res->insert(name, value);
    res->chunked(true);
    res->keep_alive(keep_alive_);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    http::async_write_header(stream_, *sr, [self, res, sr, r](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->writeChunk(r, 0);
    });
  }

  // Sends chunk index and calls itself for the next from the completion. With chunks {"a", "b"},
  // index 0 sends "a", 1 sends "b" and 2 sends the final chunk that ends the body. chunk_delay is
  // waited before each chunk, the first included, but not before the final one.
  void writeChunk(const std::shared_ptr<HttpResponse>& r, std::size_t index) {
    auto self = this->shared_from_this();
    if (stopped_) return closeNow();
    if (index == r->chunks.size()) {
      auto last = std::make_shared<http::chunk_last<http::chunk_crlf>>();
      asio::async_write(stream_, *last, [self, last](beast::error_code ec, std::size_t) {
        if (ec || !self->keep_alive_) return self->closeNow();
        self->readRequest();
      });
      return;
    }
    auto send = [self, r, index] {
      auto body = std::make_shared<http::chunk_body<asio::const_buffer>>(asio::buffer(r->chunks[index]));
      asio::async_write(self->stream_, *body, [self, r, index, body](beast::error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->writeChunk(r, index + 1);
      });
    };
    if (r->chunk_delay.count() > 0) {
      timer_.expires_after(r->chunk_delay);
      timer_.async_wait([self, send](beast::error_code ec) {
        if (ec || self->stopped_) return self->closeNow();
        send();
      });
    } else {
      send();
    }
  }

  // Decides between refusing and switching to a WebSocket. An unknown path gives 404; otherwise
  // the gate's result is used, where 0 accepts and another value is the status to answer with. A
  // route without a gate accepts.
  void upgrade(http::request<http::string_body> req, HttpRequest request) {
    auto route = server_->wsRoute(request.path);
    int refuse = route.has_value() ? 0 : 404;
    if (route.has_value() && route->gate) refuse = route->gate(request);
    if (refuse != 0) {
      auto r = std::make_shared<HttpResponse>(HttpResponse::Text("refused", refuse));
      // Makes respond close the connection after the refusal instead of reading another request.
      keep_alive_ = false;
      return respond(r);
    }
    // The stream moves to the peer, which tracks itself from now on.
    server_->untrack(track_id_);
    tracked_ = false;
    auto peer = std::make_shared<WsPeerImpl<Stream>>(server_, std::move(stream_), std::move(request));
    // stream_ has been moved from, so nothing more may be read or written through this object.
    stopped_ = true;
    peer->start(std::move(req), route->handler, route->vanish);
  }

  // Closes at the TCP level, under TLS too, so the client gets no TLS closing message. The object
  // itself lives until the last pending handler lets go of it.
  void closeNow() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().cancel(ec);
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

  LoopbackServer::Impl* server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool stopped_ = false;
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
};

LoopbackServer::Impl::Impl(LoopbackOptions opts) : options(opts) {
  if (options.tls) {
    const auto& authority = GetTestAuthority();
    ssl_ctx.use_certificate_chain(asio::buffer(authority.cert_pem));
    ssl_ctx.use_private_key(asio::buffer(authority.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after binding. The socket is
  // already listening when the constructor returns, so clients may connect right away.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  accept();
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([this] { ioc.run(); });
}

// Accepts one connection and queues itself again from the handler. Each socket is given its own
// strand, so the handlers of one connection do not overlap although two threads run the context.
void LoopbackServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    accepted.fetch_add(1);
    // A silent connection succeeds at the TCP level but is never read or answered; its socket is
    // held so the client does not see it close before the server goes.
    if (silent.load()) {
      std::lock_guard lock(mu);
      held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    } else if (live.load() >= options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      live.fetch_add(1);
      if (options.tls) {
        startConnection(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), ssl_ctx));
      } else {
        startConnection(beast::tcp_stream(std::move(socket)));
      }
    }
    accept();
  });
}

template <class Stream>
void LoopbackServer::Impl::startConnection(Stream stream) {
  // Nothing stores the connection: the handlers of its pending operations hold the only lasting
  // references, so it goes away when it has nothing left to wait for.
  std::make_shared<HttpConn<Stream>>(this, std::move(stream))->start();
}

// Shuts down in a fixed order: refuse new work, close the connections so that handler threads
// wake, join those threads, let the I/O threads run dry, and only then release the sockets and
// peers that were merely held.
LoopbackServer::Impl::~Impl() {
  std::vector<std::function<void()>> to_close;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [id, closer] : closers) to_close.push_back(closer);
    for (auto& s : held) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  asio::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  // Run without mu: a closer may end up with the last reference to a connection, whose destructor
  // takes mu in untrack.
  for (auto& closer : to_close) closer();
  // Handler threads wake: their peers are closed and every wait is bounded.
  {
    std::lock_guard lock(mu);
    threads.swap(handler_threads);
  }
  // Joined without mu, since a handler still finishing may need it, for example when its peer is
  // destroyed.
  for (auto& t : threads) t.join();
  // The closes above are posted to the connections' strands: let them run
  // before stopping. On Windows an io_context waits, when destroyed, for
  // every overlapped operation still pending on an open socket (a write to
  // a client that went away may never end by itself); closed sockets end
  // theirs at once. Without outside work, run() returns when all is done.
  work.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The context counts as stopped once run() has returned for lack of work. After 10 seconds the
  // stop below ends it regardless.
  while (!ioc.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ioc.stop();
  for (auto& t : io_threads) t.join();
  std::vector<std::shared_ptr<void>> gone;
  {
    std::lock_guard lock(mu);
    held.clear();
    gone.swap(vanished);
  }
  gone.clear();  // outside the lock: a peer's destructor takes it
}

LoopbackServer::LoopbackServer(LoopbackOptions options) : impl_(std::make_unique<Impl>(options)) {}
LoopbackServer::~LoopbackServer() = default;

// Keys the route as "GET /x", so registering the same method and path again replaces the earlier
// handler.
void LoopbackServer::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[method + " " + path] = std::move(handler);
}

// Appends without replacing: among prefixes that match, the one registered first is used, so
// longer prefixes have to be registered before shorter ones that cover them.
void LoopbackServer::HandlePrefix(std::string method, std::string prefix, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefix_routes.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

void LoopbackServer::HandleWebSocket(std::string path, WsHandler handler, WsGate gate) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes[path] = Impl::WsRoute{std::move(handler), std::move(gate)};
}

// Accepts the upgrade and then leaves the peer without a read or a handler, so no messages, pongs
// or close replies come back.
void LoopbackServer::HandleVanishingWebSocket(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes[path] = Impl::WsRoute{nullptr, nullptr, true};
}

// Looked at when a connection is accepted, so connections already open carry on as before.
void LoopbackServer::SetSilent(bool silent) { impl_->silent.store(silent); }
int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::Url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::string LoopbackServer::WsUrl(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::size_t LoopbackServer::ConnectionsAccepted() const { return impl_->accepted.load(); }
std::size_t LoopbackServer::RequestsServed() const { return impl_->served.load(); }

// ---- multipart ----

Result<std::vector<net::FormPart>> ParseMultipart(const HttpRequest& request) {
  const std::string* type = request.Header("Content-Type");
  if (type == nullptr) return Error("multipart: no Content-Type");
  const auto at = type->find("boundary=");
  if (at == std::string::npos) return Error("multipart: no boundary");
  // 9 is the length of "boundary=". From 'boundary="abc"; x=1' the next two lines cut the text at
  // the semicolon and then take off the quotes, leaving abc.
  std::string boundary = type->substr(at + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string_view body = request.body;
  std::vector<net::FormPart> parts;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Error("multipart: no first boundary");
  // At the top of each round pos is at the start of a delimiter. What follows it decides: "--"
  // ends the body, a line break starts a part, and anything else is an error.
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return Error("multipart: bad boundary line");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Error("multipart: unterminated part headers");
    net::FormPart part;
    for (const auto& line : text::Split(body.substr(pos, head_end - pos), "\r\n")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = text::ToLower(text::TrimSpace(std::string_view(line).substr(0, colon)));
      const std::string value(text::TrimSpace(std::string_view(line).substr(colon + 1)));
      if (name == "content-type") part.content_type = value;
      if (name == "content-disposition") {
        // name="..." and filename="..." with backslash escapes.
        auto param = [&](std::string_view key) -> std::string {
          const std::string needle = std::string(key) + "=\"";
          std::size_t p = 0;
          // The text name=" also occurs inside filename=", so a hit counts only at the start or
          // after a space or semicolon. In 'form-data; filename="a"; name="f"' the first hit
          // follows an "e" and is skipped; the second follows a space and gives f.
          while ((p = value.find(needle, p)) != std::string::npos) {
            if (p == 0 || value[p - 1] == ' ' || value[p - 1] == ';') break;
            ++p;
          }
          if (p == std::string::npos) return {};
          std::string out;
          for (std::size_t i = p + needle.size(); i < value.size(); ++i) {
            // A backslash makes the next character literal, so a quote written as \" belongs to
            // the value instead of ending it.
            if (value[i] == '\\' && i + 1 < value.size()) {
              out.push_back(value[++i]);
            } else if (value[i] == '"') {
              break;
            } else {
              out.push_back(value[i]);
            }
          }
          return out;
        };
        part.name = param("name");
        part.file_name = param("filename");
      }
    }
    const std::size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Data that ends
    // in its own line break keeps it, and an empty part is found right at data_start.
    const auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return Error("multipart: unterminated part");
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Skips that line break so that pos is at the delimiter again for the next round.
    pos = next + 2;
  }
}

}  // namespace gw::testing
