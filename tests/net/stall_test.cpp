// Servers that stall or never stop talking, and the network fault hook.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "net/faults.h"
#include "net/http.h"
#include "net/ws.h"
#include "support/loopback_server.h"
#include "support/matchers.h"

namespace gw::net {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::LoopbackServer;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Headers, then a body that never comes (until the server stops).
HttpResponse stalledBody() {
  HttpResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.chunks = {"never", "sent"};
  r.chunk_delay = 60s;
  return r;
}

TEST(Stall, BodyStalledAfterTheHeadersEndsAtTheRequestLimit) {
  LoopbackServer server;
  server.Handle("GET", "/stall", [](const HttpRequest&) { return stalledBody(); });
  Client client;
  Request req;
  req.url = server.Url("/stall");
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(client.Do(Context(), req), ErrorHasMessage(::testing::HasSubstr("(timeout)")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The client is still usable, on a fresh connection.
  server.Handle("GET", "/ok", [](const HttpRequest&) { return HttpResponse::Text("ok"); });
  auto ok = client.Get(Context(), server.Url("/ok"));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->body, "ok");
}

TEST(Stall, BodyStalledAfterTheHeadersEndsWithTheContext) {
  LoopbackServer server;
  std::promise<void> arrived;
  std::future<void> arrival = arrived.get_future();
  server.Handle("GET", "/stall", [&](const HttpRequest&) {
    arrived.set_value();
    return stalledBody();
  });
  Client client;
  Context ctx = Context().WithCancel();
  Request req;
  req.url = server.Url("/stall");
  std::size_t received = 0;
  req.sink = [&](const ResponseHead&, std::string_view chunk) -> Result<void> {
    received += chunk.size();
    return Ok();
  };
  // The job is cancelled while the body stalls: the transfer ends at once.
  std::thread canceller([&] {
    arrival.wait();
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(client.Do(ctx, req), ErrorIs(ErrorKind::Cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(received, 0u);
  canceller.join();
}

// Answers one connection with a status line and then header lines without
// end, up to kMaxBytes (so that a client without a limit of its own still
// sees an end), or until the client leaves. Built on Asio directly: the
// loopback server only writes well-formed answers.
class EndlessHeaderServer {
 public:
  static constexpr std::size_t kMaxBytes = 64u << 20;

  EndlessHeaderServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessHeaderServer() {
    // A test that failed before connecting leaves accept waiting: one
    // connection of our own ends it.
    if (!accepted_.load()) {
      boost::system::error_code ec;
      tcp::socket wake(io_);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/headers"; }
  std::size_t Sent() const { return sent_.load(); }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    accepted_.store(true);
    if (ec) return;
    std::array<char, 4096> request{};
    socket.read_some(asio::buffer(request), ec);
    const std::string status = "HTTP/1.1 200 OK\r\n";
    asio::write(socket, asio::buffer(status), ec);
    std::string filler;
    for (int i = 0; i < 256; ++i) filler += "X-Filler: " + std::string(52, 'a') + "\r\n";
    while (!ec && sent_.load() < kMaxBytes) {
      asio::write(socket, asio::buffer(filler), ec);
      sent_.fetch_add(filler.size());
    }
    socket.close(ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

TEST(Stall, EndlessHeaderIsRefusedBeforeTheRequestLimit) {
  EndlessHeaderServer server;
  Client client;
  Request req;
  req.url = server.Url();
  req.timeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(Context(), req);
  ASSERT_FALSE(resp.has_value()) << "status " << resp->status;
  // Refused for its size, not left to run into the limit or to the end of
  // what the server had to send.
  EXPECT_NE(resp.error().kind(), ErrorKind::DeadlineExceeded) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_LT(server.Sent(), EndlessHeaderServer::kMaxBytes);
}

TEST(FaultHook, FailsRequestsDialsAndWritesAsTheNetworkWould) {
  LoopbackServer server;
  server.Handle("GET", "/a", [](const HttpRequest&) { return HttpResponse::Text("a"); });
  server.HandleWebSocket("/ws", [](gw::testing::WsPeer& peer) { peer.WaitClosed(10s); });
  Client client;
  {
    ScopedFaultHook hook([&](FaultOp op, const std::string& subject) -> Result<void> {
      if (op == FaultOp::Request && subject == server.Url("/a")) return Error("connection reset by peer");
      if (op == FaultOp::Dial) return Error("network unreachable");
      return Ok();
    });
    EXPECT_THAT(client.Get(Context(), server.Url("/a")), ErrorHasMessage("connection reset by peer"));
    EXPECT_THAT(WebSocket::Dial(Context(), server.WsUrl("/ws")), ErrorHasMessage("network unreachable"));
  }
  EXPECT_EQ(server.RequestsServed(), 0u);
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  {
    ScopedFaultHook hook([](FaultOp op, const std::string& message) -> Result<void> {
      if (op == FaultOp::WsWrite && message == "lost") return Error("broken pipe");
      return Ok();
    });
    EXPECT_THAT((*ws)->Write(Context(), "lost"), ErrorHasMessage("broken pipe"));
    EXPECT_THAT((*ws)->Write(Context(), "kept"), IsOk());
  }
  (*ws)->Close();
  EXPECT_THAT(client.Get(Context(), server.Url("/a")), IsOk());
}

}  // namespace
}  // namespace gw::net
