/*
 * Exercises the ComfyUI client mostly by running it against a FakeComfy server object that each
 * test scripts first. AddFile stores downloadable bytes, PushOutcome queues what the next
 * submitted graph yields, and faults().Fail makes one route answer with a chosen status and body.
 * The client call comes after that scripting, and the test then checks its result or what the fake
 * recorded, such as uploads, prompts, deletions and interrupts. The file-finding functions are
 * tested apart, on parsed JSON alone.
 */
#include "comfy/comfy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/fake_comfy.h"
#include "support/matchers.h"

namespace gw::comfy {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::IsOk;
using testing::IsOkAndHolds;
using testing::ErrorHasMessage;
using testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds the outputs object for node "9", the id that oneNode() uses and that the runs ask for.
// {"a.png"} gives {"9":{"images":[{"filename":"a.png","subfolder":"gavrik","type":"output"}]}}.
// Tests that expect bytes back add the file to the fake under the same subfolder and type.
std::string imagesOutput(const std::vector<std::string>& names) {
  json::OrderedJson images = json::OrderedJson::array();
  for (const auto& n : names) images.push_back({{"filename", n}, {"subfolder", "gavrik"}, {"type", "output"}});
  return json::Dump(json::OrderedJson{{"9", {{"images", images}}}});
}

// The link points to a node "8" that this graph does not hold. The serialisation test adds one;
// the runs need none, because their outcome is scripted rather than computed from the graph.
Graph oneNode() {
  Graph g;
  g["9"] = Node{"SaveImage", {{"filename_prefix", "gavrik/test"}, {"images", Link("8", 0)}}};
  return g;
}

TEST(ComfyGraph, SerialisesNodesAndLinks) {
  Graph g = oneNode();
  g["8"] = Node{"VAEDecode", {{"samples", Link("3", 0)}, {"vae", Link("4", 2)}}};
  const json::OrderedJson j = ToJson(g);
  // A link is written as [node id as text, output index as number]. Comparing the dumped text also
  // fixes the member order: class_type before inputs, filename_prefix before images.
  EXPECT_EQ(json::Dump(j["9"]), R"({"class_type":"SaveImage","inputs":{"filename_prefix":"gavrik/test","images":["8",0]}})");
  EXPECT_EQ(json::Dump(j["8"]["inputs"]["vae"]), R"(["4",2])");
}

TEST(ComfyClient, IdComesFromRandomBytes) {
  auto a = Client::New("http://127.0.0.1:8188/");
  auto b = Client::New("http://127.0.0.1:8188");
  EXPECT_TRUE(std::regex_match(a->id(), std::regex("gavrik-[0-9a-f]{16}"))) << a->id();
  EXPECT_NE(a->id(), b->id());
  // New drops the trailing slash, so both spellings of the address give the same base for request
  // paths.
  EXPECT_EQ(a->url(), "http://127.0.0.1:8188");
  EXPECT_EQ(a->url(), b->url());
}

TEST(ComfyFiles, FirstFileSearchesDepthFirst) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<FileRef> want;
  };
  // The rows also fix the fallbacks: a missing or empty type reads as "output", a missing or
  // non-text subfolder reads as "", and an entry whose filename is empty or not text is passed
  // over. In "array order" the first image has an empty name, so the second one is returned.
  const Case cases[] = {
      {"3d model", R"({"3d":[{"filename":"m.glb","subfolder":"s","type":"output"}]})", FileRef{"m.glb", "s", "output"}},
      {"empty type means output", R"({"images":[{"filename":"a.png","subfolder":"","type":""}]})",
       FileRef{"a.png", "", "output"}},
      {"audio", R"({"audio":[{"filename":"a.mp3","type":"temp"}]})", FileRef{"a.mp3", "", "temp"}},
      {"images before other members", R"({"aaa":[{"filename":"x.png"}],"images":[{"filename":"y.png"}]})",
       FileRef{"y.png", "", "output"}},
      {"preferred order", R"({"files":[{"filename":"f"}],"result":[{"filename":"r"}],"audio":[{"filename":"a"}]})",
       FileRef{"a", "", "output"}},
      {"nested in unknown member", R"({"other":{"deep":[[{"filename":"d.bin","subfolder":5}]]}})",
       FileRef{"d.bin", "", "output"}},
      {"array order", R"({"images":[{"filename":""},{"filename":"2nd"},{"filename":"3rd"}]})",
       FileRef{"2nd", "", "output"}},
      {"no file", R"({"images":[],"text":["hello"]})", std::nullopt},
      {"name not text", R"({"images":[{"filename":7}]})", std::nullopt},
      {"not an object", R"("x.png")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = json::Parse(c.output);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(firstFile(*j), c.want);
  }
}

// The search gives up below some depth between 20 and 500 levels; the exact limit is not fixed
// here. A file lying too deep is reported as no file at all.
TEST(ComfyFiles, FirstFileSearchBoundsItsDepth) {
  const auto nested = [](int depth) {
    // nested(2) gives [[{"filename":"deep.png"}]].
    return std::string(depth, '[') + R"({"filename":"deep.png"})" + std::string(depth, ']');
  };
  auto shallow = json::Parse(nested(20));
  auto deep = json::Parse(nested(500));
  ASSERT_TRUE(shallow.has_value());
  // The parser has to accept all 500 levels, otherwise the empty result below would not come from
  // the search's own limit.
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(firstFile(*shallow), (FileRef{"deep.png", "", "output"}));
  EXPECT_EQ(firstFile(*deep), std::nullopt);
}

TEST(ComfyFiles, AllFilesKeepsImagesInOrder) {
  auto j = json::Parse(
      R"({"images":[{"filename":"a","subfolder":"s","type":""},{"filename":""},"junk",{"filename":"b","type":"temp"}],
          "3d":[{"filename":"c"}]})");
  ASSERT_TRUE(j.has_value());
  // Only entries of "images" that carry a usable name count: the empty name, the "junk" text and
  // the "3d" member are left out, and the order of the array is kept.
  EXPECT_THAT(allFiles(*j), ElementsAre(FileRef{"a", "s", "output"}, FileRef{"b", "", "temp"}));
  auto other = json::Parse(R"({"3d":[{"filename":"c"}]})");
  // Unlike firstFile, allFiles does not fall back to other members when "images" is absent.
  EXPECT_TRUE(allFiles(*other).empty());
}

TEST(ComfyClient, UploadGivesNameForLoadImage) {
  FakeComfy fake;
  auto client = Client::New(fake.Url() + "/");  // trailing slash: same requests
  Context ctx;
  EXPECT_THAT(client->Upload(ctx, "gavrik_bg_1.png", "PNGDATA"), IsOkAndHolds(std::string("gavrik_bg_1.png")));
  fake.SetUploadSubfolder("gavrik");
  // When the server's answer names a subfolder, the result becomes "subfolder/name"; without one
  // it is the bare name.
  EXPECT_THAT(client->Upload(ctx, "gavrik_bg_2.png", "MORE"), IsOkAndHolds(std::string("gavrik/gavrik_bg_2.png")));
  auto uploads = fake.Uploads();
  EXPECT_EQ(uploads["gavrik_bg_1.png"], "PNGDATA");
  // The fake still lists the second upload under its bare name, which shows that the prefix comes
  // from the server's answer and not from what was sent.
  EXPECT_EQ(uploads["gavrik_bg_2.png"], "MORE");
}

TEST(ComfyClient, UploadRefusedShowsMethodPathAndBody) {
  FakeComfy fake;
  fake.faults().Fail("POST", "/upload/image", 500, "  disk full \n");
  auto client = Client::New(fake.Url());
  auto r = client->Upload(Context(), "x.png", "x");
  // The body is trimmed before it goes into the message: "  disk full \n" ends up as "disk full".
  ASSERT_THAT(r, ErrorHasMessage("ComfyUI : POST /upload/image : 500 disk full"));
  // The error keeps its class as well as its text, so callers can tell a server's 500 from a
  // transport failure.
  EXPECT_TRUE(IsServerError(r.error()));
}

TEST(ComfyClient, RunAllReturnsEveryFileInOrder) {
  FakeComfy fake;
  // Each file's bytes contain its own name, so a swapped or repeated download shows up in the
  // comparison.
  for (const char* n : {"t_1.png", "t_2.png", "t_3.png"}) fake.AddFile(n, "gavrik", "output", std::string("data-") + n);
  fake.PushOutcome({.outputs = imagesOutput({"t_1.png", "t_2.png", "t_3.png"}), .running_polls = 1});
  auto client = Client::New(fake.Url());
  auto files = client->RunAll(Context(), oneNode(), "9", nullptr);
  ASSERT_THAT(files, IsOk());
  EXPECT_THAT(*files, ElementsAre("data-t_1.png", "data-t_2.png", "data-t_3.png"));

  fake.PushOutcome({.outputs = imagesOutput({"t_1.png", "t_2.png", "t_3.png"})});
  // The star asks for every file of node "9" instead of one. Results are keyed by node id, "#" and
  // a zero-based index, so the third file, t_3.png, is found under "9#2".
  auto keyed = client->RunOutputs(Context(), oneNode(), {"*9"}, nullptr);
  ASSERT_THAT(keyed, IsOk());
  EXPECT_EQ(keyed->size(), 3u);
  EXPECT_EQ((*keyed)["9#2"], "data-t_3.png");

  // The submission carried the graph and this client's id.
  auto body = json::Parse(fake.Prompts().back());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["client_id"], client->id());
  EXPECT_EQ((*body)["prompt"]["9"]["class_type"], "SaveImage");
}

TEST(ComfyClient, HistoryOutcomes) {
  struct Case {
    const char* name;
    FakeComfy::Outcome outcome;
    const char* want;  // error text, or the file's bytes
  };
  // Several rows fix a choice. With two execution_error messages the last one is reported, here
  // KSampler, with its text trimmed. Messages of an unexpected shape fall back to the general
  // failure text, and outputs that are not an object count as no file. A submission refused inside
  // a 200 answer still fails the run.
  const Case cases[] = {
      {"success without files", {.outputs = R"({"9":{"images":[]}})"}, "ComfyUI : aucun fichier produit"},
      {"success without the node", {.outputs = R"({"3":{"images":[{"filename":"t_1.png","subfolder":"gavrik"}]}})"},
       "ComfyUI : aucun fichier produit"},
      {"odd outputs", {.outputs = R"(["not", "an", "object"])"}, "ComfyUI : aucun fichier produit"},
      {"error names node and exception",
       {.status_str = "error",
        .messages = R"([["execution_start",{}],["execution_error",{"node_type":"VAEDecode","exception_message":"first"}],
                        ["execution_error",{"node_type":"KSampler","exception_message":"  CUDA out of memory\n"}]])"},
       "ComfyUI : KSampler : CUDA out of memory"},
      {"error without details", {.status_str = "error", .messages = R"([["execution_error"], "odd", 3])"},
       "ComfyUI : échec du graphe"},
      {"error with odd messages", {.status_str = "error", .messages = R"({"not":"a list"})"},
       "ComfyUI : échec du graphe"},
      {"running, then done", {.outputs = imagesOutput({"t_1.png"}), .running_polls = 2}, "data"},
      {"refused with 200", {.refuse_error = "bad graph"}, R"(ComfyUI : graphe refusé "bad graph"{})"},
      {"file missing on the server", {.outputs = imagesOutput({"gone.png"})}, "ComfyUI : /view : 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and client, so no queued outcome or recorded request carries
    // over to the next row.
    FakeComfy fake;
    fake.AddFile("t_1.png", "gavrik", "output", "data");
    fake.PushOutcome(c.outcome);
    auto client = Client::New(fake.Url());
    auto r = client->Run(Context(), oneNode(), "9", nullptr);
    // One column serves both results: the file's bytes on success, the error's message on failure.
    EXPECT_EQ(r.has_value() ? *r : r.error().message(), c.want);
  }
}

TEST(ComfyClient, StillRunningEntryKeepsPolling) {
  FakeComfy fake;
  // The history entry exists and has an outputs member, yet its status says it is still running.
  // Neither of the first two may be taken as the end of the graph.
  fake.PushOutcome({.status_str = "running", .outputs = "{}"});
  auto client = Client::New(fake.Url());
  // The graph never ends: the call returns only with the job's deadline.
  auto r = client->Run(Context().WithTimeout(1200ms), oneNode(), "9", nullptr);
  ASSERT_FALSE(r.has_value());
  // The deadline comes back as a context error, so a caller can tell "ran out of time" from
  // "ComfyUI failed".
  EXPECT_TRUE(IsContextError(r.error()));
}

TEST(ComfyClient, RefusedSubmissionWithStatus) {
  FakeComfy fake;
  // The fault replaces the answer to the submission itself, so no outcome is queued: the run ends
  // before there is anything to poll.
  fake.faults().Fail("POST", "/prompt", 400, R"({"error":"invalid prompt"})");
  auto client = Client::New(fake.Url());
  auto r = client->Run(Context(), oneNode(), "9", nullptr);
  ASSERT_THAT(r, ErrorHasMessage(R"(ComfyUI : POST /prompt : 400 {"error":"invalid prompt"})"));
}

TEST(ComfyClient, UnreachableServerGivesTransportError) {
  std::string url;
  {
    // Leaving this block destroys the fake, so the address stays well formed but nobody answers
    // there any more.
    FakeComfy gone;
    url = gone.Url();
  }
  auto client = Client::New(url);
  // The timeout only keeps a broken client from hanging. The refused connection has to end the
  // call earlier, which is why a context error is ruled out below.
  auto r = client->Run(Context().WithTimeout(30s), oneNode(), "9", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsServerError(r.error()));
  EXPECT_FALSE(IsContextError(r.error()));
}

// result() makes a single check of the history and is called directly here, without Run's loop. A
// 502 gives a successful result with done unset, which lets a polling caller simply ask again
// instead of losing the job over a brief failure.
TEST(ComfyClient, TransientHistoryFailureIsNotDone) {
  FakeComfy fake;
  fake.faults().Fail("GET", "/history/", 502, "bad gateway");
  auto client = Client::New(fake.Url());
  auto r = client->result(Context(), "prompt-0001", {"9"});
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->done);

  Context ended;
  ended.Cancel();
  // An ended context is the exception: it must come back as an error, or a loop that treats
  // failures as "not done yet" would go on after the cancellation.
  EXPECT_THAT(client->result(ended, "prompt-0001", {"9"}), ErrorIs(ErrorKind::Cancelled));
}

TEST(ComfyClient, ViewOverTheLimitFails) {
  FakeComfy fake;
  // The limit is inclusive: one byte more than kMaxFileBytes is refused, and exactly kMaxFileBytes
  // is returned whole.
  fake.AddFile("big.png", "", "output", std::string(kMaxFileBytes + 1, 'x'));
  fake.AddFile("edge.png", "", "output", std::string(kMaxFileBytes, 'y'));
  auto client = Client::New(fake.Url());
  auto big = client->view(Context(), FileRef{"big.png", "", "output"});
  ASSERT_THAT(big, ErrorHasMessage(HasSubstr("ComfyUI : /view : fichier produit trop lourd")));
  auto edge = client->view(Context(), FileRef{"edge.png", "", "output"});
  ASSERT_THAT(edge, IsOk());
  EXPECT_EQ(edge->size(), kMaxFileBytes);
}

TEST(ComfyClient, OversizedJsonAnswerIsUnreadable) {
  FakeComfy fake;
  // Fail also scripts a 200 here. The body is well-formed JSON but 11 bytes longer than
  // kMaxAnswerBytes, because of the {"name":""} around the text, so only its size can make it
  // unreadable.
  fake.faults().Fail("POST", "/upload/image", 200, "{\"name\":\"" + std::string(kMaxAnswerBytes, 'n') + "\"}");
  auto client = Client::New(fake.Url());
  auto r = client->Upload(Context(), "x.png", "x");
  ASSERT_THAT(r, ErrorHasMessage("réponse illisible de ComfyUI"));
}

TEST(ComfyClient, ProgressIsFilteredByPrompt) {
  FakeComfy fake;
  fake.AddFile("t_1.png", "gavrik", "output", "data");
  // progress_prompt_id is off, so messages do not carry the run's own id, and the second one names
  // another prompt. The running polls keep the job going while the messages arrive.
  fake.PushOutcome({.outputs = imagesOutput({"t_1.png"}),
                    .running_polls = 3,
                    .progress = {R"({"value":1,"max":4})", R"({"value":2,"max":4,"prompt_id":"someone-else"})",
                                 R"({"value":3,"max":0})", R"({"value":4,"max":4})"},
                    .progress_prompt_id = false});
  auto client = Client::New(fake.Url());
  // The mutex lets the progress callback run on a different thread from the test's; the final read
  // takes it too.
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  auto r = client->Run(Context(), oneNode(), "9", [&](std::int64_t v, std::int64_t m) {
    std::lock_guard lock(mu);
    seen.emplace_back(v, m);
  });
  ASSERT_THAT(r, IsOk());
  std::lock_guard lock(mu);
  // Of the four messages, {1,4} and {4,4} get through. The second belongs to another prompt, and
  // the third has a max of 0, from which no share could be computed.
  EXPECT_THAT(seen, ElementsAre(std::pair<std::int64_t, std::int64_t>{1, 4}, std::pair<std::int64_t, std::int64_t>{4, 4}));
}

TEST(ComfyClient, CancellationDeletesAndInterrupts) {
  FakeComfy fake;
  fake.PushOutcome({.status_str = "running"});
  auto client = Client::New(fake.Url());
  Context ctx = Context().WithCancel();
  // Declared after fake and ctx, so the thread is joined before the objects it uses by reference
  // are destroyed.
  std::jthread canceller([&] {
    // Once the client asked for its prompt's history it knows the id it
    // must withdraw.
    fake.WaitHistoryPolls(1, 10s);
    ctx.Cancel();
  });
  auto r = client->Run(ctx, oneNode(), "9", nullptr);
  // The cancellation comes back plain, without the "ComfyUI" prefix, since the server did nothing
  // wrong.
  ASSERT_THAT(r, ErrorIs(ErrorKind::Cancelled, ::testing::Not(HasSubstr("ComfyUI"))));
  // The client still knows its prompt after Run has returned, and that is the id it withdrew from
  // the queue.
  EXPECT_THAT(fake.DeletedPrompts(), ElementsAre(client->prompt()));
  EXPECT_EQ(fake.Interrupts(), 1);
}

// An interrupt stops whatever the server is running, so it is only right for the client's current
// prompt. Here that is "prompt-0002", so cancelling "prompt-0001" deletes the entry and leaves the
// running work alone.
TEST(ComfyClient, CancelOfAnOldPromptDoesNotInterrupt) {
  FakeComfy fake;
  auto client = Client::New(fake.Url());
  client->setPrompt("prompt-0002");
  client->cancel("prompt-0001");
  EXPECT_THAT(fake.DeletedPrompts(), ElementsAre("prompt-0001"));
  EXPECT_EQ(fake.Interrupts(), 0);
}

}  // namespace
}  // namespace gw::comfy
