/*
 * Checks three building blocks shared by the jobs: the decision whether an error is worth a retry,
 * the test of an image sent as base64, and the throttled sending of streamed text. They need no
 * server, as the sender of the stream is a callback that records its calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/context.h"
#include "jobs/jobs.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using namespace std::chrono_literals;

TEST(JobErrors, RetryDecisions) {
  // An error that says nothing about retries counts as retryable. Cancellation and a passed
  // deadline do not, and both that and the flag set by fail survive wrapping.
  EXPECT_TRUE(Retryable(Error("connection reset")));
  EXPECT_FALSE(Retryable(Error::Wrap("job: context deadline exceeded", Context::DeadlineError())));
  EXPECT_FALSE(Retryable(Context::CancelledError()));
  EXPECT_FALSE(Retryable(Error::Wrap("x", fail("paramètres illisibles", false))));
  EXPECT_TRUE(Retryable(fail("Ollama injoignable", true)));

  const Error refused = comfyFail(Error("ComfyUI : HTTP 500"));
  EXPECT_EQ(refused.message(), "ComfyUI : HTTP 500");
  EXPECT_TRUE(Retryable(refused));
  // Context errors must pass through comfyFail recognisable as such; marked as ordinary ComfyUI
  // failures, they would restart a job that was stopped.
  EXPECT_TRUE(ctxErr(comfyFail(Context::CancelledError())));
  EXPECT_FALSE(Retryable(comfyFail(Context::DeadlineError())));
}

TEST(CheckImage, SizeDecodingAndSignature) {
  const auto msg = [](std::string_view b64) {
    auto err = checkImage(b64);
    EXPECT_TRUE(!err || !Retryable(*err));
    return err ? err->message() : std::string("ok");
  };
  EXPECT_EQ(msg(base64::Encode("\xFF\xD8\xFF\xE0rest")), "ok");
  EXPECT_EQ(msg(base64::Encode(std::string_view("\x89PNG\r\n\x1A\n....", 12))), "ok");
  // Twelve bytes hold the whole RIFF and WEBP marks and are still refused; one byte more is
  // accepted. The lengths are explicit because the literals contain zero bytes.
  EXPECT_EQ(msg(base64::Encode(std::string("RIFF\x10\0\0\0WEBP", 12))), "format d'image non pris en charge");
  EXPECT_EQ(msg(base64::Encode(std::string("RIFF\x10\0\0\0WEBPV", 13))), "ok");
  EXPECT_EQ(msg(base64::Encode("GIF89a......")), "format d'image non pris en charge");
  EXPECT_EQ(msg("not base64!"), "image illisible");
  // 8,388,612 characters may decode to 6,291,459 bytes: past the size test.
  EXPECT_EQ(msg(std::string(8388612, 'A')), "format d'image non pris en charge");
  // Four characters more give 6,291,462 bytes and are refused for size. The row before passes that
  // test and fails on its signature, so size is judged first.
  EXPECT_EQ(msg(std::string(8388616, 'A')), "image trop lourde");
}

TEST(TextStream, FirstPieceAtOnceThenThrottledAndFlushed) {
  std::vector<std::string> sent;
  TextStream stream([&](const std::string& t) -> Result<void> {
    sent.push_back(t);
    return Ok();
  }, 250ms);
  stream.Add("a");
  stream.Add("");
  // These arrive well within 250 ms of the first piece, so they are held back. Flush sends them
  // joined, without repeating what was already sent.
  for (const char* p : {"b", "c", "d", "e"}) stream.Add(p);
  EXPECT_EQ(sent, std::vector<std::string>{"a"});
  stream.Flush();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "bcde"}));
  stream.Flush();
  EXPECT_EQ(sent.size(), 2u);
  // Waiting past the interval lets the next piece go out at once, without a Flush.
  std::this_thread::sleep_for(300ms);
  stream.Add("f");
  EXPECT_EQ(sent.back(), "f");

  // A stream without a sender has to accept both calls and do nothing.
  TextStream no_sender(nullptr, 250ms);
  no_sender.Add("x");
  no_sender.Flush();
}

}  // namespace
}  // namespace gw::jobs
