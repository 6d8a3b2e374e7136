// Boost.Beast behind the WebSocket of ws.h.
//
// Every socket operation runs on the connection's own io_context, served by
// one thread, so the stream is only ever touched from that thread: callers
// post work to it and wait for a completion record. That single thread is
// what keeps concurrent writes whole and lets Close (posted too) interrupt a
// pending read safely.
#include "net/ws.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <wincrypt.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <future>
#include <thread>
#include <type_traits>

#include "core/mutex.h"
#include "core/text.h"
#include "net/faults.h"
#include "net/internal/url.h"
#include "platform/platform.h"

namespace gw::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The connection's interface; Session<Stream> implements it for plain and
// TLS streams.
class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<void> open(const Context& ctx, const internal::URLParts& url, const WsOptions& options) = 0;
  virtual Result<WsMessage> read(const Context& ctx) = 0;
  virtual Result<void> write(const Context& ctx, std::string_view text) = 0;
  virtual void close() = 0;
};

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The outcome of one posted operation, filled on the I/O thread.
// The other members are written on the I/O thread before `done` is set
// under the lock, and read by the waiter only after it saw `done`.
struct Completion {
  Mutex mu;
  std::condition_variable cv;
  bool done GW_GUARDED_BY(mu) = false;
  beast::error_code ec;
  int http_status = 0;
  std::string stage;
  WsMessage message;
  std::string close_text;

  void finish(beast::error_code code) {
    MutexLock lock(mu);
    ec = code;
    done = true;
    cv.notify_all();
  }
  void wait() {
    MutexLock lock(mu);
    lock.Wait(cv, [&]() GW_REQUIRES(mu) { return done; });
  }
  //! False when `until` passed first.
  bool waitUntil(std::chrono::steady_clock::time_point until) {
    MutexLock lock(mu);
    return lock.WaitUntil(cv, until, [&]() GW_REQUIRES(mu) { return done; });
  }
};

struct PendingWrite {
  std::string data;
  std::shared_ptr<Completion> completion;
};

bool isIpLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
class Session final : public WebSocket::Impl {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  explicit Session(ssl::context tls) : ssl_ctx_(std::move(tls)), ws_(makeStream()) {
    ran_ = ran_promise_.get_future();
    thread_ = std::thread([this] {
      ioc_.run();
      ran_promise_.set_value();
    });
  }

  ~Session() override {
    close();
    // The close is posted: it must run before the context stops. On Windows
    // an io_context being destroyed waits for every operation still pending
    // on an open socket, so stopping first could wait for ever. Once the
    // socket is closed nothing is left, and run() returns by itself.
    work_.reset();
    if (ran_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> open(const Context& ctx, const internal::URLParts& url, const WsOptions& options) override {
    url_text_ = url.scheme + "://" + url.host + ":" + url.port + url.target;
    if constexpr (kTls) GW_TRY(setUpTls(url.host));
    auto done = std::make_shared<Completion>();
    const std::string host_header =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
        (url.explicit_port ? ":" + url.port : std::string());
    asio::post(ioc_, [this, done, url, options, host_header] { startResolve(done, url, options, host_header); });

    auto registration = ctx.OnDone([this] { close(); });
    auto until = std::chrono::steady_clock::now() + options.open_timeout;
    bool timed_out = false;
    if (options.open_timeout.count() > 0) {
      if (!done->waitUntil(until)) {
        timed_out = true;
        close();
      }
    }
    done->wait();
    registration = DoneRegistration();
    if (ctx.Done()) {
      close();
      return ctx.Check().error();
    }
    if (timed_out) {
      close();
      return Error(text::Sprintf("websocket: dial %s: timeout (%lld ms)", url_text_.c_str(),
                                 static_cast<long long>(options.open_timeout.count())));
    }
    if (done->ec) {
      close();
      if (done->ec == websocket::error::upgrade_declined && done->http_status != 0) {
        return Error::Http(done->http_status,
                           text::Sprintf("websocket: bad handshake: HTTP %d", done->http_status));
      }
      std::string detail = done->ec.message();
      // Owners' messages are chosen by these words, so they follow the error
      // code, never the system's own text (which differs on Windows).
      if (done->stage == "resolve" && done->ec != asio::error::operation_aborted) {
        detail += " (no such host)";
      } else if (done->ec == asio::error::connection_refused) {
        detail += " (connection refused)";
      } else if (done->ec == asio::error::timed_out) {
        detail += " (connection timeout)";
      }
      return Error(text::Sprintf("websocket: dial %s: %s: %s", url_text_.c_str(), done->stage.c_str(),
                                 detail.c_str()));
    }
    return Ok();
  }

  Result<WsMessage> read(const Context& ctx) override {
    if (closed_.load()) return Error("websocket: connection closed");
    auto done = std::make_shared<Completion>();
    asio::post(ioc_, [this, done] {
      auto buffer = std::make_shared<beast::flat_buffer>();
      ws_.async_read(*buffer, [this, done, buffer](beast::error_code ec, std::size_t) {
        if (!ec) {
          done->message.binary = !ws_.got_text();
          done->message.data = beast::buffers_to_string(buffer->data());
        } else if (ec == websocket::error::closed) {
          const auto& reason = ws_.reason();
          done->close_text = text::Sprintf("websocket: close %d: %s", static_cast<int>(reason.code),
                                           std::string(reason.reason.data(), reason.reason.size()).c_str());
        }
        done->finish(ec);
      });
    });
    auto registration = ctx.OnDone([this] { close(); });
    done->wait();
    registration = DoneRegistration();
    if (ctx.Done()) {
      close();
      return ctx.Check().error();
    }
    if (!done->ec) return std::move(done->message);
    close();
    const auto& ec = done->ec;
    if (ec == websocket::error::closed) return Error(done->close_text);
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return Error(text::Sprintf("websocket: message trop grand (plus de %zu octets)", read_max_), ErrorKind::TooLarge);
    }
    if (ec == asio::error::operation_aborted && closed_.load()) return Error("websocket: connection closed");
    return Error("websocket: read: " + ec.message());
  }

  Result<void> write(const Context& ctx, std::string_view text) override {
    if (closed_.load()) return Error("websocket: connection closed");
    auto done = std::make_shared<Completion>();
    auto pending = std::make_shared<PendingWrite>(PendingWrite{std::string(text), done});
    asio::post(ioc_, [this, pending] {
      writes_.push_back(pending);
      if (writes_.size() == 1) writeNext();
    });
    auto registration = ctx.OnDone([this] { close(); });
    done->wait();
    registration = DoneRegistration();
    if (ctx.Done()) {
      close();
      return ctx.Check().error();
    }
    if (done->ec) {
      close();
      if (done->ec == asio::error::operation_aborted && closed_.load()) return Error("websocket: connection closed");
      return Error("websocket: write: " + done->ec.message());
    }
    return Ok();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      resolver_.cancel();
      auto& socket = beast::get_lowest_layer(ws_).socket();
      // Cancelled before closing: Wine leaves an overlapped operation
      // pending on a socket that is merely closed, and the I/O thread would
      // wait for it for ever.
      socket.cancel(ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
      // The keep-alive timer would otherwise hold run() until it fires.
      ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                     websocket::stream_base::none(), false});
      beast::get_lowest_layer(ws_).expires_never();
    });
  }

  void setReadMax(std::size_t n) { read_max_ = n; }

 private:
  Stream makeStream() {
    if constexpr (kTls) {
      return Stream(asio::make_strand(ioc_), ssl_ctx_);
    } else {
      return Stream(asio::make_strand(ioc_));
    }
  }

  Result<void> setUpTls(const std::string& host) {
    if constexpr (kTls) {
      SSL* handle = ws_.next_layer().native_handle();
      // The SSL object was made from the context already set up; set the
      // mode on it too so verification never depends on that order.
      SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);
      if (isIpLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
          return Error("websocket: cannot verify address " + host);
        }
      } else {
        if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
          return Error("websocket: cannot verify host " + host);
        }
      }
    }
    return Ok();
  }

  void startResolve(std::shared_ptr<Completion> done, internal::URLParts url, WsOptions options,
                    std::string host_header) {
    if (closed_.load()) return fail(done, asio::error::operation_aborted, "dial");
    resolver_.async_resolve(
        url.host, url.port,
        [this, done, url, options, host_header](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return fail(done, ec, "resolve");
          beast::get_lowest_layer(ws_).async_connect(
              results, [this, done, url, options, host_header](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return fail(done, ec, "connect");
                if constexpr (kTls) {
                  ws_.next_layer().async_handshake(
                      ssl::stream_base::client, [this, done, url, options, host_header](beast::error_code ec) {
                        if (ec) return fail(done, ec, "tls");
                        upgrade(done, url, options, host_header);
                      });
                } else {
                  upgrade(done, url, options, host_header);
                }
              });
        });
  }

  void upgrade(std::shared_ptr<Completion> done, const internal::URLParts& url, const WsOptions& options,
               const std::string& host_header) {
    Headers headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "gavrik-worker-cli");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(options.read_message_max);
    read_max_ = options.read_message_max;
    auto response = std::make_shared<websocket::response_type>();
    ws_.async_handshake(*response, host_header, url.target,
                        [this, done, response, options](beast::error_code ec) {
                          if (ec) {
                            done->http_status = static_cast<int>(response->result_int());
                            return fail(done, ec, "handshake");
                          }
                          // From here the WebSocket layer keeps time: the
                          // TCP stream's own timer must not overlap it.
                          beast::get_lowest_layer(ws_).expires_never();
                          websocket::stream_base::timeout timeout{};
                          timeout.handshake_timeout = std::chrono::seconds(10);
                          if (options.idle_timeout.count() > 0) {
                            timeout.idle_timeout = options.idle_timeout;
                            timeout.keep_alive_pings = true;
                          } else {
                            timeout.idle_timeout = websocket::stream_base::none();
                            timeout.keep_alive_pings = false;
                          }
                          ws_.set_option(timeout);
                          done->finish({});
                        });
  }

  void fail(const std::shared_ptr<Completion>& done, beast::error_code ec, const char* stage) {
    done->stage = stage;
    done->finish(ec);
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(writes_.front()->data), [this](beast::error_code ec, std::size_t) {
      auto finished = writes_.front();
      writes_.pop_front();
      finished->completion->finish(ec);
      if (ec) {
        // A failed write leaves the stream unusable: fail the rest too.
        for (auto& w : writes_) w->completion->finish(ec);
        writes_.clear();
        return;
      }
      if (!writes_.empty()) writeNext();
    });
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  ssl::context ssl_ctx_;
  tcp::resolver resolver_{ioc_};
  Stream ws_;
  std::deque<std::shared_ptr<PendingWrite>> writes_;  // touched on the I/O thread only
  std::atomic<bool> closed_{false};
  std::size_t read_max_ = 0;
  std::string url_text_;
  std::promise<void> ran_promise_;
  std::future<void> ran_;
  std::thread thread_;
};

#ifdef _WIN32
// OpenSSL's default paths are empty on Windows: the trusted roots live in
// the system's "ROOT" certificate store, copied here into the context.
void addWindowsRoots(ssl::context& tls) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509_store = SSL_CTX_get_cert_store(tls.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 != nullptr) {
      X509_STORE_add_cert(x509_store, x509);
      X509_free(x509);
    }
  }
  CertCloseStore(store, 0);
}
#endif

// Verification of the peer against the system's roots, plus SSL_CERT_FILE:
// the same trust as the HTTP client's.
Result<ssl::context> clientTlsContext() {
  ssl::context tls(ssl::context::tls_client);
  beast::error_code ec;
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("websocket: tls: " + ec.message());
  tls.set_default_verify_paths(ec);
#ifdef _WIN32
  addWindowsRoots(tls);
#endif
  if (auto file = platform::GetEnv("SSL_CERT_FILE"); file.has_value() && !file->empty()) {
    // Trust the named file as well: tests bring their own authority.
    tls.load_verify_file(*file, ec);
    if (ec) return Error("websocket: " + *file + ": " + ec.message());
  }
  return tls;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   const WsOptions& options) {
  GW_TRY(ctx.Check());
  GW_TRY(internal::Injected(FaultOp::Dial, url));
  GW_ASSIGN_OR_RETURN(auto parts, internal::ParseURL(url));
  std::unique_ptr<Impl> impl;
  try {
    if (parts.scheme == "ws") {
      impl = std::make_unique<Session<PlainStream>>(ssl::context(ssl::context::tls_client));
    } else if (parts.scheme == "wss") {
      GW_ASSIGN_OR_RETURN(auto tls, clientTlsContext());
      impl = std::make_unique<Session<TlsStream>>(std::move(tls));
    } else {
      return Error(text::Sprintf("websocket: unsupported scheme %s", text::Quote(parts.scheme).c_str()));
    }
  } catch (const std::exception& e) {
    // Thread or TLS context creation can throw; nothing else here does.
    return Error(std::string("websocket: ") + e.what());
  }
  GW_TRY(impl->open(ctx, parts, options));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<WsMessage> WebSocket::Read(const Context& ctx) { return impl_->read(ctx); }
Result<void> WebSocket::Write(const Context& ctx, std::string_view text) {
  GW_TRY(internal::Injected(FaultOp::WsWrite, text));
  return impl_->write(ctx, text);
}
void WebSocket::Close() { impl_->close(); }

}  // namespace gw::net
