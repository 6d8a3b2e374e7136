// The local-server fakes answer the calls the worker makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "net/http.h"
#include "net/ws.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/matchers.h"

namespace gw::net {
namespace {

using gw::testing::FakeComfy;
using gw::testing::FakeOllama;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

// Turns a transport or JSON failure into a test failure and hands back a default Json, so the
// caller carries on. The HTTP status isn't looked at, which lets the tests read the body of a
// refusal in the same way as that of a success.
json::Json parse(const Result<Response>& r) {
  EXPECT_THAT(r, IsOk());
  if (!r.has_value()) return {};
  auto j = json::Parse(r->body);
  EXPECT_THAT(j, IsOk());
  return j.has_value() ? *j : json::Json();
}

// Takes one graph through the whole exchange: upload, socket, queueing, progress, history,
// download and clean-up. The steps build on each other, since the id returned by the queueing step
// is used in the history, queue and progress checks.
TEST(FakeComfy, GraphRoundTrip) {
  FakeComfy comfy;
  comfy.SetUploadSubfolder("gavrik");
  comfy.AddFile("out_00001_.png", "", "output", "PNGDATA");
  FakeComfy::Outcome outcome;
  // One poll of the history finds the graph still running, and the next one finds it finished.
  outcome.running_polls = 1;
  outcome.outputs = R"({"9":{"images":[{"filename":"out_00001_.png","subfolder":"","type":"output"}]}})";
  // The first event has no prompt_id and arrives with the id of the queued graph filled in. The
  // second names "other" and must arrive unchanged, like an event about somebody else's graph.
  outcome.progress = {R"({"value":1,"max":20})", R"({"value":2,"max":20,"prompt_id":"other"})"};
  comfy.PushOutcome(outcome);
  Client client;

  Request upload;
  upload.method = "POST";
  upload.url = comfy.Url() + "/upload/image";
  // The fields are name, file name, content type and data. "overwrite" has no file name, so it
  // goes out as a plain form value and isn't counted among the uploads.
  upload.form = {{"image", "gavrik_in.png", "image/png", "IMG"}, {"overwrite", "", "", "true"}};
  auto up = parse(client.Do(Context(), upload));
  EXPECT_EQ(up["name"], "gavrik_in.png");
  EXPECT_EQ(up["subfolder"], "gavrik");
  EXPECT_THAT(comfy.Uploads(), ElementsAre(Pair("gavrik_in.png", "IMG")));

  auto ws = WebSocket::Dial(Context(), "ws" + comfy.Url().substr(4) + "/ws?clientId=gavrik-0123456789abcdef");
  ASSERT_THAT(ws, IsOk());
  // The greeting comes before any progress and has to be read first, because reads follow the
  // order of sending. The time limit makes a missing message fail the test instead of hanging it.
  auto status = (*ws)->Read(Context().WithTimeout(10s));
  ASSERT_THAT(status, IsOk());
  // Wrapping the frame in a Response lets parse() serve for socket messages too.
  EXPECT_EQ(parse(Response{200, {}, status->data})["type"], "status");

  auto queued = parse(client.PostJSON(Context(), comfy.Url() + "/prompt",
                                      R"({"prompt":{"1":{"class_type":"X","inputs":{}}},"client_id":"gavrik-0123456789abcdef"})"));
  const std::string id = queued["prompt_id"];
  // The id goes into URLs and serves as a key from here on, so an empty one ends the test.
  ASSERT_FALSE(id.empty());
  auto first = (*ws)->Read(Context().WithTimeout(10s));
  ASSERT_THAT(first, IsOk());
  auto progress = parse(Response{200, {}, first->data});
  EXPECT_EQ(progress["type"], "progress");
  EXPECT_EQ(progress["data"]["prompt_id"], id);
  EXPECT_EQ(progress["data"]["value"], 1);
  auto second = (*ws)->Read(Context().WithTimeout(10s));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(parse(Response{200, {}, second->data})["data"]["prompt_id"], "other");

  // This poll uses up the single running one set above. Another history request before it would
  // make this check see the finished graph.
  EXPECT_EQ(parse(client.Get(Context(), comfy.Url() + "/history/" + id)), json::Json::object());  // still running
  auto history = parse(client.Get(Context(), comfy.Url() + "/history/" + id));
  EXPECT_EQ(history[id]["status"]["status_str"], "success");
  EXPECT_EQ(history[id]["outputs"]["9"]["images"][0]["filename"], "out_00001_.png");

  auto view = client.Get(Context(), comfy.Url() + "/view?" +
                                        EncodeQuery({{"filename", "out_00001_.png"}, {"subfolder", ""}, {"type", "output"}}));
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->body, "PNGDATA");

  ASSERT_THAT(client.PostJSON(Context(), comfy.Url() + "/queue", R"({"delete":[")" + id + R"("]})"), IsOk());
  Request interrupt;
  interrupt.method = "POST";
  interrupt.url = comfy.Url() + "/interrupt";
  ASSERT_THAT(client.Do(Context(), interrupt), IsOk());
  EXPECT_THAT(comfy.DeletedPrompts(), ElementsAre(id));
  EXPECT_EQ(comfy.Interrupts(), 1);
  EXPECT_EQ(comfy.Prompts().size(), 1u);
  // The socket still counts as connected because ws lives until the end of the test.
  EXPECT_EQ(comfy.ConnectedSockets(), 1u);
}

// Outcomes are used in the order they were pushed: the first prompt is refused, the second is
// accepted and then fails while running.
TEST(FakeComfy, RefusalsAndFailures) {
  FakeComfy comfy;
  FakeComfy::Outcome refused;
  refused.refuse_error = "bad graph";
  comfy.PushOutcome(refused);
  FakeComfy::Outcome failed;
  failed.status_str = "error";
  failed.messages = R"([["execution_error",{"node_type":"KSampler","exception_message":"out of memory"}]])";
  comfy.PushOutcome(failed);
  Client client;
  auto first = parse(client.PostJSON(Context(), comfy.Url() + "/prompt", R"({"prompt":{},"client_id":"c"})"));
  EXPECT_FALSE(first.contains("prompt_id"));
  EXPECT_EQ(first["error"], "bad graph");
  auto second = parse(client.PostJSON(Context(), comfy.Url() + "/prompt", R"({"prompt":{},"client_id":"c"})"));
  const std::string id = second["prompt_id"];
  // running_polls was left at its default here, and the very first poll already shows the result.
  auto history = parse(client.Get(Context(), comfy.Url() + "/history/" + id));
  // Each message is a pair of event name and details, so [0][1] is the details object of the first
  // event.
  EXPECT_EQ(history[id]["status"]["messages"][0][1]["node_type"], "KSampler");

  // The injected fault replaces the normal answer of the route. The call itself still succeeds,
  // because a 500 is an answer and not a transport error.
  comfy.faults().Fail("POST", "/prompt", 500, "server exploded");
  auto refused_status = client.PostJSON(Context(), comfy.Url() + "/prompt", "{}");
  ASSERT_THAT(refused_status, IsOk());
  EXPECT_EQ(refused_status->status, 500);
  EXPECT_EQ(refused_status->body, "server exploded");
  auto missing = client.Get(Context(), comfy.Url() + "/view?filename=none&subfolder=&type=output");
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->status, 404);
}

TEST(FakeOllama, ChatIsScriptable) {
  FakeOllama ollama;
  Client client;
  // Until a handler is set, the chat route answers 404.
  auto none = client.PostJSON(Context(), ollama.Url() + "/api/chat", "{}");
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->status, 404);
  ollama.HandleChat([](const HttpRequest& req) {
    HttpResponse r;
    // Each chunk is one JSON object ended by a newline. No sink is set on the request, so the
    // client joins both into one body.
    r.chunks = {R"({"message":{"content":"bon"},"done":false})" "\n",
                R"({"message":{"content":"jour"},"done":true})" "\n"};
    // Sending the model back in a header shows that the handler was given the request body.
    r.headers.emplace_back("X-Model", json::Parse(req.body).value()["model"].get<std::string>());
    return r;
  });
  auto chat = client.PostJSON(Context(), ollama.Url() + "/api/chat", R"({"model":"qwen3:8b","stream":true})");
  ASSERT_THAT(chat, IsOk());
  EXPECT_EQ(chat->status, 200);
  EXPECT_EQ(*chat->Header("X-Model"), "qwen3:8b");
  EXPECT_EQ(chat->body, "{\"message\":{\"content\":\"bon\"},\"done\":false}\n{\"message\":{\"content\":\"jour\"},\"done\":true}\n");
}

}  // namespace
}  // namespace gw::net
