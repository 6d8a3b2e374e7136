/*
 * Supplies what the job runners share: job errors, the retry decision, parameter reading, image
 * checks and batching of streamed text. Errors built by fail carry a retry flag, which Retryable
 * reads back later. TextStream collects pieces under its mutex and sends them from Add once the
 * interval has passed. It has no timer, so a caller must end with Flush or the last pieces stay in
 * the buffer.
 */
#include "core/base64.h"
#include "jobs/jobs.h"

namespace gw::jobs {

Error fail(std::string msg, bool retry) { return Error::Job(std::move(msg), retry); }

Result<json::Json> readParams(std::string_view raw, const std::string& unreadable,
                              const std::function<void(json::ObjectReader&)>& read) {
  auto v = json::Parse(raw);
  if (!v.has_value() || !(v->is_object() || v->is_null())) return fail(unreadable, false);
  json::ObjectReader r(*v);
  read(r);
  if (!r.Status().has_value()) return fail(unreadable, false);
  return std::move(*v);
}

bool Retryable(const Error& err) {
  // Tested before the context check, so a Job error's own flag wins.
  if (const Error* job = Find(err, ErrorKind::Job)) return job->retry();
  if (IsContextError(err)) return false;
  return true;
}

bool ctxErr(const Error& err) { return IsContextError(err); }

// Context errors stay unwrapped: as a Job with retry on, a cancelled job would look retryable.
Error comfyFail(const Error& err) {
  if (ctxErr(err)) return err;
  return Error::Wrap(err.message(), err, ErrorKind::Job).set_retry(true);
}

std::optional<Error> checkImage(std::string_view b64) {
  constexpr std::size_t kMaxImageBytes = (6u << 20) + 3;
  if (base64::MaxDecodedSize(b64.size()) > kMaxImageBytes) return fail("image trop lourde", false);
  auto bytes = base64::Decode(b64);
  if (!bytes.has_value()) return fail("image illisible", false);
  const std::string& b = *bytes;
  if (b.starts_with("\xFF\xD8\xFF")) return std::nullopt;
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return std::nullopt;
  // RIFF puts a four-byte size before WEBP, hence offset 8.
  if (b.size() > 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return std::nullopt;
  return fail("format d'image non pris en charge", false);
}

void TextStream::Add(std::string_view piece) {
  if (!send_ || piece.empty()) return;
  std::lock_guard lock(mu_);
  buf_.append(piece);
  if (std::chrono::steady_clock::now() - last_ >= every_) flushLocked();
}

void TextStream::Flush() {
  if (!send_) return;
  std::lock_guard lock(mu_);
  flushLocked();
}

// The caller must hold mu_.
void TextStream::flushLocked() {
  if (buf_.empty()) return;
  // Sent under the lock so the hub receives the pieces in order; a send
  // that fails (no session) loses that piece, as the final text carries all.
  (void)send_(buf_);
  buf_.clear();
  last_ = std::chrono::steady_clock::now();
}

}  // namespace gw::jobs
