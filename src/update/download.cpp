/*
 * Brings a signed release file onto the disk and swaps it with the installed program, with a way
 * back. Download checks the signature and the announced size before any request; fetchTo then
 * streams the body through a Receiver into the ".new" file and accepts it only when status, length
 * and digest all fit. Replace and Rollback work by pairs of renames and try to undo the first when
 * the second fails. Creating, writing and these renames first ask fault(), whose hook is shared by
 * the whole process under one mutex.
 */
#include <algorithm>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "net/http.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "update/internal/internal.h"
#include "update/sha256.h"
#include "update/update.h"

namespace gw::update {

namespace internal {

namespace {

std::mutex g_faults_mu;
FaultHook g_faults;  // guarded by g_faults_mu

}  // namespace

ScopedFaults::ScopedFaults(FaultHook hook) {
  std::lock_guard lock(g_faults_mu);
  g_faults = std::move(hook);
}

ScopedFaults::~ScopedFaults() {
  std::lock_guard lock(g_faults_mu);
  g_faults = nullptr;
}

Result<void> fault(FileOp op, const std::string& path) {
  FaultHook hook;
  {
    std::lock_guard lock(g_faults_mu);
    // Only the copy is made under the lock. The hook runs after its release, so one that blocks or
    // calls fault() again does not deadlock.
    hook = g_faults;
  }
  if (!hook) return Ok();
  return hook(op, path);
}

}  // namespace internal

namespace {

using internal::FileOp;

// Receives the body into the ".new" file, computing the digest on the way
// and stopping one byte past the announced size.
class Receiver {
 public:
  Receiver(std::string path, std::int64_t size) : path_(std::move(path)), size_(size) {}

  Result<void> Add(const net::ResponseHead& head, std::string_view chunk) {
    // An error page creates no file: its status is kept for fetchTo, which turns it into the Http
    // error, and the transfer is cut short.
    if (head.status != 200) {
      status_ = head.status;
      return stop();
    }
    // Created with the first chunk, so a 200 answer without a body leaves file_ null; Close then
    // succeeds and the length check in fetchTo refuses the 0 bytes.
    if (!file_) {
      GW_TRY(internal::fault(FileOp::Create, path_));
      GW_ASSIGN_OR_RETURN(file_, platform::OutFile::Create(path_, 0755));
      created_ = true;
    }
    // With size 10 and 8 bytes received, room is 3: a chunk of 5 is cut to 3, received_ becomes 11
    // and the stop follows. The one extra byte tells a body that is too long from one that fits
    // exactly.
    const std::int64_t room = size_ + 1 - received_;
    chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(chunk.size()))));
    GW_TRY(internal::fault(FileOp::Write, path_));
    GW_TRY(file_->Write(chunk));
    digest_.Add(chunk);
    received_ += static_cast<std::int64_t>(chunk.size());
    if (received_ > size_) return stop();
    return Ok();
  }

  // The transfer ended by the receiver itself, not by a failure.
  static bool IsStop(const Error& e) { return e.message() == kStop; }

  std::optional<int> status() const { return status_; }
  bool created() const { return created_; }
  std::int64_t received() const { return received_; }
  Result<void> Close() { return file_ ? file_->Close() : Ok(); }
  std::string HexDigest() { return digest_.HexDigest(); }

 private:
  static constexpr const char* kStop = "update: download stopped by its receiver";
  static Error stop() { return Error(kStop); }

  std::string path_;
  std::int64_t size_;
  std::unique_ptr<platform::OutFile> file_;
  bool created_ = false;
  std::int64_t received_ = 0;
  std::optional<int> status_;
  Sha256 digest_;
};

Result<std::string> fetchTo(const Context& ctx, const std::string& path, const File& file) {
  Receiver rx(path, file.size);
  net::Request req;
  req.url = file.url;
  req.sink = [&rx](const net::ResponseHead& head, std::string_view chunk) { return rx.Add(head, chunk); };
  auto resp = internal::httpClient().Do(ctx, req);
  // A stop falls through: the status or length check below names the real reason.
  if (!resp.has_value() && !Receiver::IsStop(resp.error())) return resp.error();
  // An error answer without a body never reaches the receiver.
  const int status = rx.status().value_or(resp.has_value() ? resp->status : 200);
  if (status != 200) return Error::Http(status, text::Sprintf("téléchargement : HTTP %d", status));
  GW_TRY(rx.Close());
  if (rx.received() != file.size) {
    return Error(text::Sprintf("taille reçue %lld, attendue %lld", static_cast<long long>(rx.received()),
                               static_cast<long long>(file.size)));
  }
  if (!text::EqualFold(rx.HexDigest(), file.sha256)) return Error("empreinte différente : fichier refusé");
  return path;
}

}  // namespace

Result<std::string> Download(const Context& ctx, std::string_view version, std::string_view kind,
                             const std::string& executable, const File& file) {
  // Nothing is fetched for a file the release signer did not sign for this
  // version, platform and name.
  GW_TRY(VerifySignature(version, kind, file));
  // The signature does not cover the size, so it needs its own bounds; they also keep size + 1 in
  // Receiver from overflowing and an empty body from matching.
  if (file.size < 1 || file.size > kMaxFileSize) return Error("taille annoncée invalide");
  const std::string path = executable + ".new";
  auto result = fetchTo(ctx, path, file);
  if (!result.has_value()) {
    // Also clears a ".new" that an interrupted earlier attempt left behind.
    (void)platform::RemoveFile(path);
  }
  return result;
}

std::string MarkerPath(std::int64_t pid) {
  return platform::JoinPath(platform::TempDir(), "gavrik-update-" + std::to_string(pid) + ".ok");
}

Result<std::string> Replace(const std::string& executable, const std::string& new_path) {
  const std::string old_path = executable + ".old";
  (void)platform::RemoveFile(old_path);
  GW_TRY(internal::fault(FileOp::Rename, executable));
  GW_TRY(platform::Rename(executable, old_path));
  // Until the next rename succeeds nothing stands at executable. A fault from the hook lands in
  // moved like a real rename error, so both take the path that moves the old program back.
  auto moved = internal::fault(FileOp::Rename, new_path);
  if (moved.has_value()) moved = platform::Rename(new_path, executable);
  if (!moved.has_value()) {
    (void)platform::Rename(old_path, executable);
    return moved.error();
  }
  return old_path;
}

Result<void> Rollback(const std::string& executable, const std::string& old_path) {
  const std::string failed = executable + ".failed";
  (void)platform::RemoveFile(failed);
  GW_TRY(internal::fault(FileOp::Rename, executable));
  GW_TRY(platform::Rename(executable, failed));
  auto restored = internal::fault(FileOp::Rename, old_path);
  if (restored.has_value()) restored = platform::Rename(old_path, executable);
  if (!restored.has_value()) {
    // Some program must stay in place: the one that failed to start beats
    // none at all.
    (void)platform::Rename(failed, executable);
    return restored.error();
  }
  return Ok();
}

Result<std::string> Executable() {
  GW_ASSIGN_OR_RETURN(const std::string path, platform::ExecutablePath());
  return platform::RealPath(path);
}

}  // namespace gw::update
