// Job runners, one per capability, and the conventions they share: how a
// job fails (with words for the site and a retry decision), how it reports
// progress, and how partial text is streamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace gw::jobs {

//! A failure worded by a runner: `msg` goes to the site as is; `retry` says
//! whether another worker might succeed. Carried as a gw::Error of kind Job.
Error fail(std::string msg, bool retry);

//! A job's parameters: one JSON object (null reads as nothing) whose members
//! `read` takes. Text that is not such an object, or a member of the wrong
//! type, is the job's failure `unreadable`, not retried. Returns the object
//! for members read in other ways.
Result<json::Json> readParams(std::string_view raw, const std::string& unreadable,
                              const std::function<void(json::ObjectReader&)>& read);

//! The "retry" flag of the hub's "failed" message: a runner's own decision
//! anywhere in the chain wins; a cancelled or timed-out job is never retried;
//! anything else is.
bool Retryable(const Error& err);
//! The error is (or wraps) a cancellation or an expired time limit.
bool ctxErr(const Error& err);
//! Applied to every failure of the ComfyUI client: context errors pass
//! unchanged, everything else becomes a retryable job failure with its text.
Error comfyFail(const Error& err);
//! Checks one base64 image of a job's parameters: size before decoding,
//! then decoding, then a JPEG, PNG or WebP signature.
std::optional<Error> checkImage(std::string_view b64);

//! Progress of a job: percent 0-100 and a step word ("loading", "generating",
//! "image", "upload"...). Safe to call from several tasks.
using Progress = std::function<void(int percent, const std::string& step)>;

//! Sends partial text at most once per period; the first piece at once.
class TextStream {
 public:
  using Send = std::function<Result<void>(const std::string& text)>;
  TextStream(Send send, std::chrono::milliseconds every) : send_(std::move(send)), every_(every) {}

  //! Appends a piece and sends what is waiting when the period has passed.
  void Add(std::string_view piece);
  //! Sends what is waiting now.
  void Flush();

 private:
  void flushLocked();
  std::mutex mu_;
  Send send_;
  std::chrono::milliseconds every_;
  std::string buf_;
  std::chrono::steady_clock::time_point last_{};
};

// ---- text and vision jobs ----

struct ChatMsg {
  std::string role;
  std::string content;
};

struct TextParams {
  std::string model;
  std::string system;
  std::string prompt;
  double temperature = 0;
  int max_tokens = 0;
  std::vector<std::string> images;
  std::string purpose;
  int num_ctx = 0;
  std::optional<std::string> schema;  //!< the raw JSON of "schema"
  std::vector<ChatMsg> messages;
  bool no_think = false;
};

//! Decodes and checks a text job's parameters (see the failure texts in
//! text.cpp); `vision` is set for jobs of the "vision" capability.
Result<TextParams> ParseText(std::string_view raw, const std::vector<std::string>& lent, bool vision,
                             int text_ctx_max, int text_tokens_max, int text_seconds_max);

//! Asks Ollama for the chat answer, streaming pieces to `partial`.
Result<std::string> RunText(const Context& ctx, const std::string& ollama_url, const Progress& progress,
                            const std::function<void(std::string_view)>& partial, const TextParams& params);

//! Longest answer returned, in code points.
inline constexpr std::size_t kMaxAnswerRunes = 200000;
//! Bytes of answer held in memory; pieces beyond are dropped.
inline constexpr std::size_t kMaxAnswerBytes = 800000;

}  // namespace gw::jobs
