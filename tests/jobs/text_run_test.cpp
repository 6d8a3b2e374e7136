// Text jobs against the Ollama fake's streaming chat.
#include <gtest/gtest.h>

#include <mutex>

#include "core/context.h"
#include "core/json.h"
#include "jobs/jobs.h"
#include "support/fake_ollama.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using ::gw::testing::ErrorIs;
using gw::testing::FakeOllama;
using gw::testing::HttpRequest;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// Ollama streams one JSON object per line, so the newline is part of the piece; without it two
// pieces would run together and neither would parse.
std::string piece(const std::string& content, bool done = false) {
  return json::Json({{"message", {{"role", "assistant"}, {"content", content}}}, {"done", done}}).dump() + "\n";
}

// Fixture that points RunText at the fake server and records both sides: the last request body,
// and the progress and pieces passed to the callbacks. Calls to run within one test add to the
// same lists.
class RunTextTest : public ::testing::Test {
 protected:
  TextParams params(std::string prompt = "salut") {
    TextParams p;
    p.model = "qwen";
    p.prompt = std::move(prompt);
    // With a limit of 10 tokens each piece counts for 10 percent, which keeps the expected
    // progress easy to work out.
    p.max_tokens = 10;
    return p;
  }
  Result<std::string> run(const TextParams& p, const Context& ctx = Context()) {
    return RunText(
        ctx, ollama_.Url() + "/", [this](int pct, const std::string& step) { progress_.emplace_back(pct, step); },
        [this](std::string_view s) { pieces_.emplace_back(s); }, p);
  }
  void answer(std::vector<std::string> chunks, std::chrono::milliseconds delay = 0ms) {
    ollama_.HandleChat([this, chunks, delay](const HttpRequest& req) {
      {
        // The handler runs on the server's side while the test reads the body through request, so
        // both take the lock. It is released before the answer is built.
        std::lock_guard lock(mu_);
        request_ = req.body;
      }
      HttpResponse r;
      r.chunks = chunks;
      r.chunk_delay = delay;
      return r;
    });
  }
  json::Json request() {
    std::lock_guard lock(mu_);
    return json::Parse(request_).value();
  }

  FakeOllama ollama_;
  std::mutex mu_;
  std::string request_;
  std::vector<std::pair<int, std::string>> progress_;
  std::vector<std::string> pieces_;
};

TEST_F(RunTextTest, StreamsPiecesAndTrimsTheAnswer) {
  // The line that is not JSON is skipped, the empty piece is not passed on, and what follows the
  // done mark is ignored. Pieces are streamed with their blanks; only the joined answer is
  // trimmed, from "  Bonjour !  " to "Bonjour !".
  answer({piece("  Bon"), piece("jour"), "not json\n", piece(""), piece(" !  ", true), piece("after")});
  TextParams p = params();
  p.system = "Sois bref.";
  p.temperature = 0.5;
  p.num_ctx = 8192;
  p.no_think = true;
  p.schema = R"({"type":"object"})";
  EXPECT_THAT(run(p), IsOkAndHolds(std::string("Bonjour !")));
  EXPECT_EQ(pieces_, (std::vector<std::string>{"  Bon", "jour", " !  "}));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_[0], std::make_pair(0, std::string("loading")));
  EXPECT_EQ(progress_[1], std::make_pair(10, std::string("generating")));  // (0 + 1) * 100 / 10

  const json::Json req = request();
  EXPECT_EQ(req["model"], "qwen");
  EXPECT_EQ(req["stream"], true);
  EXPECT_EQ(req["messages"][0], json::Json({{"role", "system"}, {"content", "Sois bref."}}));
  EXPECT_EQ(req["messages"][1], json::Json({{"role", "user"}, {"content", "salut"}}));
  EXPECT_EQ(req["options"], json::Json({{"num_predict", 10}, {"temperature", 0.5}, {"num_ctx", 8192}}));
  // The schema is held as text but has to be sent as a JSON object, not as a quoted string.
  EXPECT_EQ(req["format"], json::Json({{"type", "object"}}));
  EXPECT_EQ(req["think"], false);
}

TEST_F(RunTextTest, ConversationsAndImages) {
  answer({piece("ok", true)});
  TextParams p = params();
  // A conversation replaces the prompt: three messages are sent, and salut is not among them.
  // Options that were not set are left out of the request, so the model's own defaults apply.
  p.messages = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};
  ASSERT_THAT(run(p), IsOk());
  json::Json req = request();
  ASSERT_EQ(req["messages"].size(), 3u);
  EXPECT_EQ(req["messages"][2]["content"], "c");
  EXPECT_FALSE(req.contains("format"));
  EXPECT_FALSE(req["options"].contains("temperature"));

  // With images, only the prompt and its images are sent.
  p.images = {"/9j/AAAA"};
  ASSERT_THAT(run(p), IsOk());
  req = request();
  ASSERT_EQ(req["messages"].size(), 1u);
  EXPECT_EQ(req["messages"][0]["content"], "salut");
  EXPECT_EQ(req["messages"][0]["images"], json::Json::array({"/9j/AAAA"}));
}

TEST_F(RunTextTest, Failures) {
  // Gives the message together with the retry decision, so that a case fails if either is wrong.
  // An unexpected success shows up as ok.
  const auto failure = [&](const HttpResponse& response) {
    ollama_.HandleChat([response](const HttpRequest&) { return response; });
    auto r = run(params());
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? std::make_pair(std::string("ok"), false)
                         : std::make_pair(r.error().message(), Retryable(r.error()));
  };
  // A missing model and a server error may be gone on the next attempt, while a 400 blames the
  // request and is final. A body that is not JSON adds nothing after the status code.
  EXPECT_EQ(failure(HttpResponse::Json(R"({"error":"model \"qwen\" not found"})", 404)),
            std::make_pair(std::string("Ollama : 404 model \"qwen\" not found"), true));
  EXPECT_EQ(failure(HttpResponse::Json(R"({"error":"bad"})", 400)),
            std::make_pair(std::string("Ollama : 400 bad"), false));
  EXPECT_EQ(failure(HttpResponse::Text("oops", 503)), std::make_pair(std::string("Ollama : 503 "), true));
  // The stream closes without a piece marked done. The text received so far must not be taken for
  // a complete answer.
  HttpResponse cut;
  cut.chunks = {piece("a"), piece("b")};
  EXPECT_EQ(failure(cut), std::make_pair(std::string("réponse d'Ollama interrompue"), true));
  HttpResponse err;
  err.chunks = {piece("a"), R"({"error":"out of memory"})" "\n"};
  EXPECT_EQ(failure(err), std::make_pair(std::string("Ollama : out of memory"), true));
  HttpResponse long_line;
  // The line is one byte longer than 1 MiB. A proper done piece follows, so the failure comes from
  // the length of the line and not from a missing end.
  long_line.chunks = {std::string(1 << 20, 'x') + "x\n", piece("", true)};
  EXPECT_EQ(failure(long_line), std::make_pair(std::string("réponse d'Ollama interrompue"), true));

  // Nothing is expected to listen on this port, so the connection fails. Null callbacks are
  // allowed.
  auto unreachable = RunText(Context(), "http://127.0.0.1:1", nullptr, nullptr, params());
  ASSERT_THAT(unreachable, ErrorIs(ErrorKind::Job, "Ollama injoignable"));
  EXPECT_TRUE(Retryable(unreachable.error()));
}

TEST_F(RunTextTest, CancellationAndTimeLimitAreNotRetried) {
  // The pieces are spaced 2 s apart and the limit is 300 ms, so time runs out in the middle of the
  // answer. The error must stay recognisable as the context's, or the job would be started again.
  answer({piece("a"), piece("b"), piece("c", true)}, 2000ms);
  auto r = run(params(), Context().WithTimeout(300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ctxErr(r.error()));
  EXPECT_FALSE(Retryable(r.error()));
}

TEST_F(RunTextTest, AnswerIsCappedInMemoryAndInLength) {
  // 900,000 bytes arrive; pieces past 800,000 bytes are neither kept nor
  // streamed, and the answer is cut to 200,000 code points.
  std::vector<std::string> chunks;
  // Each piece repeats its own letter, from a to i. Eight of them make exactly 800,000 bytes, and
  // the ninth would go past the cap.
  for (int i = 0; i < 9; ++i) chunks.push_back(piece(std::string(100000, 'a' + i)));
  chunks.push_back(piece("", true));
  answer(chunks);
  auto r = run(params());
  ASSERT_THAT(r, IsOk());
  // The text is plain ASCII, so bytes and code points are the same number here.
  EXPECT_EQ(r->size(), kMaxAnswerRunes);
  EXPECT_EQ(pieces_.size(), 8u);
}

}  // namespace
}  // namespace gw::jobs
