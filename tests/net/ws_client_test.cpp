/*
 * Exercises the WebSocket client against a loopback server in the same process: opening, reading,
 * writing, closing and the limits on each wait. A test registers a handler that plays the far end,
 * dials its path, then judges the client by the messages or the error it gets. The handler has to
 * be in place before the dial, since an unknown path is answered with 404. The error kind tells
 * who ended things: Http for a refused upgrade, Cancelled or DeadlineExceeded for the context,
 * TooLarge for an oversized message, Other for the rest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/context.h"
#include "net/ws.h"
#include "platform/platform.h"
#include "support/loopback_server.h"
#include "support/matchers.h"

namespace gw::net {
namespace {

using gw::testing::ErrorIs;
using gw::testing::HttpRequest;
using gw::testing::IsOk;
using gw::testing::LoopbackOptions;
using gw::testing::LoopbackServer;
using gw::testing::WsPeer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Echoes every text message back, prefixed, until the client leaves.
void echo(WsPeer& peer) {
  while (auto msg = peer.Receive(10s)) {
    if (!peer.Send("echo:" + *msg)) return;
  }
}

// The ASSERT lines return from this helper only, so a caller carries on after a failure here; its
// own checks still run and may report a second failure with the same cause.
void expectEcho(LoopbackServer& server) {
  WsOptions options;
  options.headers = {{"Authorization", "Bearer secret"}};
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/hub/worker"), options);
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write(Context(), R"({"type":"hello"})"), IsOk());
  auto msg = (*ws)->Read(Context());
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(msg->data, R"(echo:{"type":"hello"})");
  EXPECT_FALSE(msg->binary);
}

TEST(WebSocket, PlainExchangeCarriesHeaders) {
  LoopbackServer server;
  std::string auth;
  // The third argument sees the upgrade request before the exchange starts. Returning 0 lets the
  // upgrade go ahead; RefusedUpgradeShowsStatus returns an HTTP status from the same place to
  // refuse it.
  server.HandleWebSocket("/hub/worker", echo, [&](const HttpRequest& req) {
    // A missing header becomes an empty string, so the test fails on the comparison below instead
    // of dereferencing nothing.
    auth = req.Header("Authorization") ? *req.Header("Authorization") : "";
    return 0;
  });
  expectEcho(server);
  EXPECT_EQ(auth, "Bearer secret");
}

TEST(WebSocket, TlsWithTestAuthority) {
  gw::testing::TrustTestAuthority trust;
  LoopbackServer server(LoopbackOptions{.tls = true});
  server.HandleWebSocket("/hub/worker", echo);
  expectEcho(server);
}

TEST(WebSocket, TlsRefusesUnknownAuthority) {
  LoopbackServer server(LoopbackOptions{.tls = true});
  server.HandleWebSocket("/hub/worker", echo);
  // The variable belongs to the whole process, so a value set elsewhere could make the test
  // authority known here. It is put back right after the dial and before the assertion, because a
  // failing ASSERT returns at once and would leave it unset for later tests.
  const auto previous = platform::GetEnv("SSL_CERT_FILE");
  platform::UnsetEnv("SSL_CERT_FILE");
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/hub/worker"));
  if (previous.has_value()) platform::SetEnv("SSL_CERT_FILE", *previous);
  ASSERT_THAT(ws, ErrorIs(ErrorKind::Other, HasSubstr("certificate verify failed")));
}

TEST(WebSocket, RefusedUpgradeShowsStatus) {
  LoopbackServer server;
  int answer = 0;
  // The answer is captured by reference, so one registered handler gives 401, 403 and 500 in turn
  // as the loop changes it.
  server.HandleWebSocket("/hub/worker", echo, [&](const HttpRequest&) { return answer; });
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    answer = status;
    auto ws = WebSocket::Dial(Context(), server.WsUrl("/hub/worker"));
    ASSERT_THAT(ws, ErrorIs(ErrorKind::Http));
    EXPECT_EQ(ws.error().status(), status);
  }
  auto unknown = WebSocket::Dial(Context(), server.WsUrl("/elsewhere"));
  ASSERT_THAT(unknown, ErrorIs(ErrorKind::Http));
  EXPECT_EQ(unknown.error().status(), 404);
}

TEST(WebSocket, MessageLimit) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) {
    // The two sizes sit on either side of the limit of 1024: a message of exactly 1024 bytes must
    // be delivered, and one of 1025 must fail the read.
    peer.Send(std::string(1024, 'a'));
    peer.Send(std::string(1025, 'b'));
    peer.WaitClosed(10s);
  });
  WsOptions options;
  options.read_message_max = 1024;
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"), options);
  ASSERT_THAT(ws, IsOk());
  auto fits = (*ws)->Read(Context());
  ASSERT_THAT(fits, IsOk());
  EXPECT_EQ(fits->data.size(), 1024u);
  EXPECT_THAT((*ws)->Read(Context()), ErrorIs(ErrorKind::TooLarge));
}

TEST(WebSocket, BinaryMessagesAreMarked) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) {
    // The explicit length is needed because the first byte is NUL: built from the literal alone,
    // the string would be empty.
    peer.SendBinary(std::string("\x00\x01", 2));
    peer.Send("{}");
    peer.WaitClosed(10s);
  });
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  auto first = (*ws)->Read(Context());
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->binary);
  auto second = (*ws)->Read(Context());
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->binary);
  EXPECT_EQ(second->data, "{}");
}

TEST(WebSocket, ConcurrentWritersKeepMessagesWhole) {
  LoopbackServer server;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::promise<std::vector<std::string>> all;
  server.HandleWebSocket("/ws", [&](WsPeer& peer) {
    std::vector<std::string> got;
    // Stops at 200 messages, or earlier when Receive comes back with nothing. The promise is set
    // either way, so a lost message shows up as a wrong count below and not as a test that waits
    // forever on the future.
    while (got.size() < kThreads * kEach) {
      auto msg = peer.Receive(10s);
      if (!msg) break;
      got.push_back(*msg);
    }
    all.set_value(got);
    peer.WaitClosed(10s);
  });
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The writer's number is captured by value, since the loop goes on changing it while the
    // threads already started are running.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Large enough to need several socket writes each.
        const std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(20000, 'a' + t);
        EXPECT_THAT((*ws)->Write(Context(), msg), IsOk());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto got = all.get_future().get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next index expected from each writer, starting at 0 on first use. Writers may
  // interleave freely, but each one's own messages must arrive in order. For "2:17:ccc..." the
  // writer is 2, the second colon is at position 4, the two characters from position 2 give 17,
  // and the rest must be 20000 times 'c'. Reading the writer from one character works only while
  // there are at most ten of them.
  std::map<int, int> next;
  for (const auto& msg : got) {
    const int t = msg[0] - '0';
    const auto second = msg.find(':', 2);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(std::stoi(msg.substr(2, second - 2)), next[t]++) << "writer " << t << " out of order";
    EXPECT_EQ(msg.substr(second + 1), std::string(20000, 'a' + t));
  }
}

TEST(WebSocket, CloseUnblocksRead) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) { peer.WaitClosed(30s); });
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  // The read needs a thread of its own, as it blocks until this one calls Close.
  auto reading = std::async(std::launch::async, [&] { return (*ws)->Read(Context()); });
  // Nothing comes: the read waits (and has time to begin) until the close.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (*ws)->Close();
  auto result = reading.get();
  ASSERT_THAT(result, ErrorIs(ErrorKind::Other));
  EXPECT_THAT((*ws)->Write(Context(), "x"), ErrorIs(ErrorKind::Other));
  (*ws)->Close();  // closing twice does nothing
}

TEST(WebSocket, ContextEndsRead) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) { peer.WaitClosed(30s); });
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  Context ctx = Context().WithCancel();
  auto reading = std::async(std::launch::async, [&] { return (*ws)->Read(ctx); });
  // The cancel may land before the read has begun or while it waits; both orders must give
  // Cancelled.
  ctx.Cancel();
  EXPECT_THAT(reading.get(), ErrorIs(ErrorKind::Cancelled));

  // The deadline case gets a new connection, so the cancelled read cannot influence its result.
  auto ws2 = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws2, IsOk());
  EXPECT_THAT((*ws2)->Read(Context().WithTimeout(100ms)), ErrorIs(ErrorKind::DeadlineExceeded));
}

TEST(WebSocket, PeerCloseReasonIsInTheError) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) {
    peer.Close(4000, "outdated");
    peer.WaitClosed(10s);
  });
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"));
  ASSERT_THAT(ws, IsOk());
  auto read = (*ws)->Read(Context());
  ASSERT_THAT(read, ErrorIs(ErrorKind::Other, ::testing::AllOf(HasSubstr("outdated"), HasSubstr("4000"))));
}

TEST(WebSocket, IdleTimeoutNoticesVanishedPeer) {
  LoopbackServer server;
  server.HandleVanishingWebSocket("/ws");
  WsOptions options;
  options.idle_timeout = 400ms;
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"), options);
  ASSERT_THAT(ws, IsOk());
  // Bounded by the context too, so a missing idle timeout fails instead of hanging.
  auto read = (*ws)->Read(Context().WithTimeout(30s));
  // The kind shows which limit fired: the idle timeout gives Other, while the context's 30s would
  // have given DeadlineExceeded.
  ASSERT_THAT(read, ErrorIs(ErrorKind::Other, HasSubstr("timeout")));
}

TEST(WebSocket, PingsKeepQuietPeerAlive) {
  LoopbackServer server;
  server.HandleWebSocket("/ws", [](WsPeer& peer) {
    // Quiet for several idle periods; the client's pings get answers.
    std::this_thread::sleep_for(1200ms);
    peer.Send("still here");
    peer.WaitClosed(10s);
  });
  WsOptions options;
  // The peer's sleep of 1200ms spans three idle periods of 400ms, so the read can succeed only if
  // the answers to pings count as activity.
  options.idle_timeout = 400ms;
  auto ws = WebSocket::Dial(Context(), server.WsUrl("/ws"), options);
  ASSERT_THAT(ws, IsOk());
  auto read = (*ws)->Read(Context().WithTimeout(30s));
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->data, "still here");
}

TEST(WebSocket, OpeningLimitOnSilentServer) {
  LoopbackServer server;
  server.SetSilent(true);
  WsOptions options;
  options.open_timeout = 300ms;
  auto by_limit = WebSocket::Dial(Context(), server.WsUrl("/hub/worker"), options);
  ASSERT_THAT(by_limit, ErrorIs(ErrorKind::Other, HasSubstr("timeout")));

  // The limits now swap roles. Above, the context had no deadline and the opening limit of 300ms
  // ended the dial; here the context's 300ms comes long before the 30s, and the error kind must
  // change with it.
  options.open_timeout = 30s;
  EXPECT_THAT(WebSocket::Dial(Context().WithTimeout(300ms), server.WsUrl("/hub/worker"), options),
              ErrorIs(ErrorKind::DeadlineExceeded));
}

TEST(WebSocket, RefusedConnectionAndBadAddress) {
  std::string url;
  {
    // The server lives only for this block. Its address outlives it, which leaves a port where
    // nothing listens any more.
    LoopbackServer server;
    url = server.WsUrl("/ws");
  }
  auto refused = WebSocket::Dial(Context(), url);
  ASSERT_THAT(refused, ErrorIs(ErrorKind::Other, HasSubstr("(connection refused)")));
  EXPECT_THAT(WebSocket::Dial(Context(), "http://127.0.0.1:1/ws"), ErrorIs(ErrorKind::Other));
  // The ".invalid" domain is reserved and never resolves, so the lookup has to fail; the context
  // bounds a slow resolver.
  auto unknown = WebSocket::Dial(Context().WithTimeout(20s), "ws://gw-test-host.invalid/ws");
  ASSERT_THAT(unknown, ErrorIs(ErrorKind::Other, HasSubstr("no such host")));
  EXPECT_THAT(WebSocket::Dial(Context(), "ws:///nohost"), ErrorIs(ErrorKind::Other));
}

}  // namespace
}  // namespace gw::net
