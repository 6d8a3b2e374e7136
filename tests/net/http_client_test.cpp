/*
 * Runs the HTTP client against a loopback server in the same process, so requests pass through
 * real sockets. A typical test registers a handler, sends a request and compares what the handler
 * saw, or what came back, with what was meant. The checks keep two results apart: an answer from
 * the server is a value whatever its status, while limits, cancellation, timeouts and connection
 * failures are errors whose kind or wording callers can rely on. Other tests cover escaping,
 * connection reuse, use from several threads, streaming into a sink and TLS.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"
#include "net/http.h"
#include "support/loopback_server.h"
#include "support/matchers.h"

namespace gw::net {
namespace {

using gw::testing::ErrorIs;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::LoopbackServer;
using ::testing::HasSubstr;

TEST(HttpClient, SendsHeadersAndJsonBody) {
  LoopbackServer server;
  // The handler echoes what it received, so the checks below compare what crossed the wire and not
  // the request object the test filled in.
  server.Handle("POST", "/echo", [](const HttpRequest& req) {
    json::OrderedJson out;
    out["method"] = req.method;
    // Header() gives null for an absent header. Mapping that to an empty string turns a lost
    // header into a failed comparison instead of a null dereference inside the handler.
    out["type"] = req.Header("Content-Type") ? *req.Header("Content-Type") : "";
    out["auth"] = req.Header("Authorization") ? *req.Header("Authorization") : "";
    out["body"] = req.body;
    HttpResponse r = HttpResponse::Json(json::Dump(out), 201);
    r.headers.emplace_back("X-Answer", "42");
    return r;
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  req.body = R"({"device_code":"abc"})";
  auto resp = client.Do(Context(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 201);
  // The server sent "X-Answer", so finding it in lower case shows that the lookup ignores case.
  // The assertion also guards the dereference that follows.
  ASSERT_NE(resp->Header("x-answer"), nullptr);
  EXPECT_EQ(*resp->Header("x-answer"), "42");
  auto echoed = json::Parse(resp->body);
  ASSERT_THAT(echoed, IsOk());
  EXPECT_EQ((*echoed)["method"], "POST");
  EXPECT_EQ((*echoed)["type"], "application/json");
  EXPECT_EQ((*echoed)["auth"], "Bearer tok");
  EXPECT_EQ((*echoed)["body"], R"({"device_code":"abc"})");
}

TEST(HttpClient, BodyWithoutTypeGetsNoInventedType) {
  LoopbackServer server;
  // The request has neither a body nor a Content-Type. The handler reports only whether the header
  // is present, so any default type added on the way out would show up as "typed".
  server.Handle("POST", "/interrupt", [](const HttpRequest& req) {
    return HttpResponse::Text(req.Header("Content-Type") ? "typed" : "untyped");
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.Url("/interrupt");
  auto resp = client.Do(Context(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "untyped");
}

TEST(HttpClient, SendsMultipartForm) {
  LoopbackServer server;
  std::vector<FormPart> received;
  server.Handle("POST", "/upload/image", [&](const HttpRequest& req) {
    auto parts = gw::testing::ParseMultipart(req);
    // A parse failure travels back as the text of a 400, which the status check below prints. The
    // test then tells why the form was unreadable.
    if (!parts.has_value()) return HttpResponse::Text(parts.error().message(), 400);
    received = *parts;
    return HttpResponse::Json(R"({"name":"x.png","subfolder":""})");
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.Url("/upload/image");
  // The data holds NUL bytes, line breaks and a trailing "--", which resembles the end of a
  // multipart boundary. The length is passed explicitly: sizeof less the terminator gives 12
  // bytes, while building the string from the pointer alone would stop at the first NUL, after 8.
  static constexpr char kBytes[] = "\x89PNG\r\n\x1a\n\0\0--";
  const std::string binary(kBytes, sizeof kBytes - 1);
  req.form = {
      {"image", "gavrik_\"bg\"_1.png", "image/png", binary},
      {"overwrite", "", "", "true"},
      {"file", "mesh.glb", "", "glTF"},
  };
  auto resp = client.Do(Context(), req);
  ASSERT_THAT(resp, IsOk());
  ASSERT_EQ(resp->status, 200) << resp->body;
  // Must stop the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].name, "image");
  // The quotes have to be escaped inside the part's header and come back unchanged.
  EXPECT_EQ(received[0].file_name, "gavrik_\"bg\"_1.png");
  EXPECT_EQ(received[0].content_type, "image/png");
  EXPECT_EQ(received[0].data, binary);
  EXPECT_EQ(received[1].name, "overwrite");
  EXPECT_EQ(received[1].file_name, "");
  EXPECT_EQ(received[1].content_type, "");
  EXPECT_EQ(received[1].data, "true");
  // This part had a file name but no type, so it gets the generic binary one. The plain
  // "overwrite" field above gets none.
  EXPECT_EQ(received[2].content_type, "application/octet-stream");
}

TEST(HttpClient, Escaping) {
  // The two escapers differ on purpose. In a query a space becomes "+", so a real "+" must become
  // "%2B", and "&" and "=" are escaped because they separate pairs. In a path segment a space
  // becomes "%20" and those three characters stay, while "/" and "?" are escaped since they would
  // end the segment. Text outside ASCII is escaped byte by byte: "é" is C3 A9 in UTF-8, hence
  // "%C3%A9".
  const struct {
    std::string in;
    std::string query;
    std::string path;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c&d=e", "a%2Fb%3Fc%26d%3De", "a%2Fb%3Fc&d=e"},
      {"été", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"50%+", "50%25%2B", "50%25+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
  }
  // Pairs come out sorted by key, not in the order given, and an empty value keeps its
  // "subfolder=".
  EXPECT_EQ(EncodeQuery({{"type", "output"}, {"filename", "a b.png"}, {"subfolder", ""}}),
            "filename=a+b.png&subfolder=&type=output");
}

TEST(HttpClient, QueryReachesServerDecoded) {
  LoopbackServer server;
  server.Handle("GET", "/view", [](const HttpRequest& req) {
    auto it = req.query.find("filename");
    return HttpResponse::Text(it == req.query.end() ? "?" : it->second + "|" + req.query.at("subfolder"));
  });
  Client client;
  // An unescaped "&" would cut the file name off at "a b", so getting the whole name back shows
  // that escaping and decoding match.
  auto resp = client.Get(Context(), server.Url("/view?") +
                                        EncodeQuery({{"filename", "a b&c.png"}, {"subfolder", "x/y"}, {"type", ""}}));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "a b&c.png|x/y");
}

TEST(HttpClient, AnyStatusIsAResponse) {
  LoopbackServer server;
  server.Handle("GET", "/gone", [](const HttpRequest&) { return HttpResponse::Text("gone", 410); });
  Client client;
  const struct {
    std::string path;
    // Nothing is registered for /missing, so its 404 comes from the server itself.
    int status;
  } cases[] = {{"/gone", 410}, {"/missing", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.Get(Context(), server.Url(c.path));
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, c.status);
    // Turning a status into an error is a separate step, left to the caller. The error keeps the
    // number as well as the text, e.g. 410 with "HTTP 410".
    auto err = StatusError(*resp);
    ASSERT_THAT(err, ErrorIs(ErrorKind::Http));
    EXPECT_EQ(err.error().status(), c.status);
    EXPECT_EQ(err.error().message(), "HTTP " + std::to_string(c.status));
  }
  EXPECT_THAT(StatusError(Response{200, {}, ""}), IsOk());
  // A redirect status is not treated as an error either.
  EXPECT_THAT(StatusError(Response{302, {}, ""}), IsOk());
}

TEST(HttpClient, BodyLimitWithAndWithoutLength) {
  LoopbackServer server;
  const std::string body(1000, 'x');
  server.Handle("GET", "/sized", [&](const HttpRequest&) { return HttpResponse::Text(body); });
  server.Handle("GET", "/unsized", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(body);
    // The end of this body is marked only by closing the connection, so the client can't know its
    // size beforehand and has to count what arrives.
    r.close_delimited = true;
    return r;
  });
  server.Handle("GET", "/chunked", [&](const HttpRequest&) {
    HttpResponse r;
    // The pieces add up to 1000. With a limit of 999 the first two fit, at 800 bytes, and only the
    // third goes over, so the refusal comes in the middle of the transfer.
    r.chunks = {std::string(400, 'x'), std::string(400, 'x'), std::string(200, 'x')};
    return r;
  });
  Client client;
  // The limit is inclusive: a body of exactly 1000 bytes passes at 1000 and is refused at 999,
  // however its length is signalled.
  const struct {
    std::string path;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"/sized", 1000, true},   {"/sized", 999, false},   {"/unsized", 1000, true},
      {"/unsized", 999, false}, {"/chunked", 1000, true}, {"/chunked", 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto resp = client.Get(Context(), server.Url(c.path), c.limit);
    if (c.fits) {
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->body, body);
    } else {
      EXPECT_THAT(resp, ErrorIs(ErrorKind::TooLarge));
    }
  }
  // A refused body does not spoil the next request on the same client.
  EXPECT_THAT(client.Get(Context(), server.Url("/sized")), IsOk());
}

TEST(HttpClient, CancellationAbortsTransfer) {
  LoopbackServer server;
  std::promise<void> first_chunk;
  server.Handle("GET", "/slow", [](const HttpRequest&) {
    HttpResponse r;
    r.chunks.assign(1000, std::string(10, 'x'));
    r.chunk_delay = std::chrono::milliseconds(50);  // 50 s in all
    return r;
  });
  Client client;
  Context ctx = Context().WithCancel();
  Request req;
  req.url = server.Url("/slow");
  // The sink runs again for later chunks, and setting a promise twice throws, so only the first
  // call may signal.
  bool signalled = false;
  req.sink = [&](const ResponseHead& head, std::string_view) -> Result<void> {
    EXPECT_EQ(head.status, 200);
    if (!signalled) {
      signalled = true;
      first_chunk.set_value();
    }
    return Ok();
  };
  // Waiting for the first chunk makes sure the cancel hits a transfer already under way, not one
  // that has yet to start.
  std::thread canceller([&] {
    first_chunk.get_future().wait();
    ctx.Cancel();
  });
  auto resp = client.Do(ctx, req);
  canceller.join();
  EXPECT_THAT(resp, ErrorIs(ErrorKind::Cancelled));
}

TEST(HttpClient, CancellationWhileWaitingForAnswer) {
  LoopbackServer server;
  std::promise<void> arrived;
  server.Handle("GET", "/never", [&](const HttpRequest&) {
    // Signals from inside the handler, so the cancel comes after the request has arrived but
    // before any byte of the answer. No sink could be used here, as there is nothing to deliver.
    arrived.set_value();
    HttpResponse r = HttpResponse::Text("late");
    // Far longer than the test should take: only an interrupted wait lets Get return early.
    r.delay = std::chrono::seconds(120);
    return r;
  });
  Client client;
  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    arrived.get_future().wait();
    ctx.Cancel();
  });
  auto resp = client.Get(ctx, server.Url("/never"));
  canceller.join();
  EXPECT_THAT(resp, ErrorIs(ErrorKind::Cancelled));
}

TEST(HttpClient, RequestLimitAndContextDeadline) {
  LoopbackServer server;
  server.Handle("GET", "/late", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text("late");
    r.delay = std::chrono::seconds(60);
    return r;
  });
  Client client;
  Request req;
  req.url = server.Url("/late");
  req.timeout = std::chrono::milliseconds(200);
  auto by_request = client.Do(Context(), req);
  // A limit set on the request is reported as an ordinary error and not as a context error, so
  // callers can tell a slow server from their own deadline.
  ASSERT_THAT(by_request, ErrorIs(ErrorKind::Other, HasSubstr("Timeout was reached")));
  EXPECT_FALSE(IsContextError(by_request.error()));

  // Raised well above the context's 200 ms, so that the context is the one that runs out first.
  req.timeout = std::chrono::seconds(30);
  auto by_context = client.Do(Context().WithTimeout(std::chrono::milliseconds(200)), req);
  EXPECT_THAT(by_context, ErrorIs(ErrorKind::DeadlineExceeded));

  // Get has no request on which to set a timeout, so the limit comes from the client's options.
  Client limited(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto by_client = limited.Get(Context(), server.Url("/late"));
  ASSERT_THAT(by_client, ErrorIs(ErrorKind::Other, HasSubstr("Timeout was reached")));
}

TEST(HttpClient, EndedContextSendsNothing) {
  LoopbackServer server;
  Client client;
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  EXPECT_THAT(client.Get(ctx, server.Url("/x")), ErrorIs(ErrorKind::Cancelled));
  // A count of zero shows that the ended context was noticed before anything was sent, not that an
  // answer was thrown away.
  EXPECT_EQ(server.RequestsServed(), 0u);
}

TEST(HttpClient, ReusesOneConnection) {
  LoopbackServer server;
  server.HandlePrefix("GET", "/object_info/", [](const HttpRequest&) { return HttpResponse::Json("{}"); });
  Client client;
  for (int i = 0; i < 51; ++i) {
    auto resp = client.Get(Context(), server.Url("/object_info/Node" + std::to_string(i)));
    ASSERT_THAT(resp, IsOk());
    ASSERT_EQ(resp->status, 200);
  }
  // Requests run one after another, so each can take over the connection the last one left. Both
  // sides are counted: the server's accepted connections and the client's own figures must agree
  // on one.
  EXPECT_EQ(server.ConnectionsAccepted(), 1u);
  EXPECT_EQ(client.Stats().requests, 51u);
  EXPECT_EQ(client.Stats().connections_opened, 1u);
}

TEST(HttpClient, SafeFromSeveralThreads) {
  LoopbackServer server;
  // Returns what follows "/n/", which is the id the caller asked for.
  server.HandlePrefix("GET", "/n/", [](const HttpRequest& req) { return HttpResponse::Text(req.path.substr(3)); });
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Ids never repeat, since i stays below 100: thread 3 at step 5 asks for 305. An answer
        // handed to the wrong thread would therefore fail the comparison.
        const std::string id = std::to_string(t * 100 + i);
        auto resp = client.Get(Context(), server.Url("/n/" + id));
        if (resp.has_value() && resp->body == id) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  // One connection per thread makes four, and the bound leaves room for one more. Opening a new
  // connection for each of the 80 requests would fail.
  EXPECT_LE(server.ConnectionsAccepted(), 5u);
}

// Owners' messages are chosen by these words, so they must not depend on
// the system's or the library's own wording (which differs on Windows).
TEST(HttpClient, RefusedConnectionIsNamedTheSameEverywhere) {
  std::string url;
  {
    // The server lives only in this block. Its address outlives it, giving a port where nothing
    // listens any more.
    LoopbackServer server;
    url = server.Url("/system_stats");
  }
  Client client;
  auto resp = client.Get(Context(), url);
  ASSERT_THAT(resp, ErrorIs(ErrorKind::Other));
  EXPECT_THAT(text::ToLower(resp.error().message()), HasSubstr("connection refused"));
  // The message must also name the address that was tried.
  EXPECT_THAT(resp.error().message(), HasSubstr(url));
}

TEST(HttpClient, UnknownHostKeepsItsWords) {
  Client client;
  // The .invalid domain is reserved and never resolves. The time limit is there for a slow
  // resolver.
  auto resp = client.Get(Context().WithTimeout(std::chrono::seconds(20)), "http://gw-test-host.invalid/api/version");
  ASSERT_THAT(resp, ErrorIs(ErrorKind::Other, HasSubstr("no such host")));
}

TEST(HttpClient, SinkReceivesStreamAndCanStopIt) {
  LoopbackServer server;
  server.Handle("POST", "/api/chat", [](const HttpRequest&) {
    HttpResponse r;
    r.chunks = {"{\"a\":1}\n", "{\"a\":2}\n", "{\"done\":true}\n"};
    r.chunk_delay = std::chrono::milliseconds(5);
    return r;
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.Url("/api/chat");
  std::string got;
  req.sink = [&](const ResponseHead&, std::string_view chunk) -> Result<void> {
    // Appending makes the check independent of how the stream is cut up on its way to the sink.
    got.append(chunk);
    return Ok();
  };
  auto resp = client.Do(Context(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  // With a sink set, the data goes there and the response's own body stays empty.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(got, "{\"a\":1}\n{\"a\":2}\n{\"done\":true}\n");

  // An error returned by the sink ends the request and comes out of Do with its kind kept, so a
  // caller can recognise its own reason for stopping.
  req.sink = [](const ResponseHead&, std::string_view) -> Result<void> { return Error("enough", ErrorKind::Job); };
  EXPECT_THAT(client.Do(Context(), req), ErrorIs(ErrorKind::Job));
}

TEST(HttpClient, HttpsWithTestAuthority) {
  // Created before the client and kept in a local until the end of the test, so the trust covers
  // the whole exchange with the server's test certificate.
  gw::testing::TrustTestAuthority trust;
  LoopbackServer server(gw::testing::LoopbackOptions{.tls = true});
  server.Handle("GET", "/telechargements/versions.json", [](const HttpRequest&) {
    return HttpResponse::Json(R"({"version":"0.15.2"})");
  });
  Client client;
  auto resp = client.Get(Context(), server.Url("/telechargements/versions.json"));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, R"({"version":"0.15.2"})");
}

}  // namespace
}  // namespace gw::net
