/*
 * Writes files through Win32 handles, converting paths and system error texts between UTF-8 and
 * UTF-16. OutFile::Create deletes what is at the path and then, like WriteNewFile, asks for
 * CREATE_NEW, which fails if the path is taken. Close sets the handle to INVALID_HANDLE_VALUE,
 * which makes later Writes and Closes return an error. RealPath opens the file and asks the system
 * for the final path behind that handle.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/faults.h"
#include "platform/fileio.h"
#include "platform/internal/utf16_windows.h"

namespace gw::platform {

namespace {

using internal::narrow;
using internal::widen;

Error winError(const std::string& op, const std::string& path, DWORD code = GetLastError()) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = buf ? narrow(buf) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(op + " " + path + ": " + text, missing ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<void> writeAll(HANDLE h, std::string_view data, const std::string& path) {
  // A refused write (a full disk) has put part of the bytes down first.
  const Result<void> refused = internal::Injected(FaultOp::Write, path);
  if (!refused.has_value()) data = data.substr(0, data.size() / 2);
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so a size of 4 GiB cast directly would become 0. In pieces
    // of at most 1 GiB, 2.5 GiB takes two full writes and a half one.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return winError("write", path);
    data.remove_prefix(n);
  }
  return refused;
}

// The mode bits have no Windows counterpart: files under the user's folders
// are the user's already.
HANDLE createFile(const std::string& path, DWORD disposition) {
  // Share mode 0 keeps others from opening the file until this handle is closed; the reparse flag
  // opens a link itself instead of its target.
  return CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

struct OutFile::Impl {
  std::string path;
  HANDLE h = INVALID_HANDLE_VALUE;
};

OutFile::OutFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutFile::~OutFile() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

Result<std::unique_ptr<OutFile>> OutFile::Create(const std::string& path, int /*mode*/) {
  // Whatever was there (a file, or a link that would otherwise be followed)
  // goes first, and the creation is exclusive.
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD code = GetLastError();
    // Having nothing to delete is fine. A missing folder also passes here and is then reported by
    // the open.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return winError("remove", path, code);
  }
  HANDLE h = createFile(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->h = h;
  return std::unique_ptr<OutFile>(new OutFile(std::move(impl)));
}

Result<void> OutFile::Write(std::string_view data) {
  if (impl_->h == INVALID_HANDLE_VALUE) return Error("write " + impl_->path + ": file already closed");
  return writeAll(impl_->h, data, impl_->path);
}

Result<void> OutFile::Close() {
  if (impl_->h == INVALID_HANDLE_VALUE) return Error("close " + impl_->path + ": file already closed");
  HANDLE h = impl_->h;
  // Cleared first, so the destructor cannot close the handle again after any return below.
  impl_->h = INVALID_HANDLE_VALUE;
  if (auto refused = internal::Injected(FaultOp::Sync, impl_->path); !refused.has_value()) {
    CloseHandle(h);
    return refused;
  }
  if (!FlushFileBuffers(h)) {
    // Built before CloseHandle can replace the last error.
    Error err = winError("sync", impl_->path);
    CloseHandle(h);
    return err;
  }
  if (!CloseHandle(h)) return winError("close", impl_->path);
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data, int /*mode*/) {
  HANDLE h = createFile(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  auto written = writeAll(h, data, path);
  if (!CloseHandle(h) && written.has_value()) return winError("close", path);
  return written;
}

Result<std::string> RealPath(const std::string& path) {
  // Asking for a path needs no access right, hence the 0. FILE_FLAG_BACKUP_SEMANTICS lets folders
  // be opened too, and without the reparse flag links are followed.
  HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = 0;
  for (;;) {
    // On success n leaves out the NUL and is below the buffer size; when the buffer is too small
    // it is the size needed. A 300-character result gives 301 against 260, the buffer grows to 302
    // and the next call returns 300.
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      Error err = winError("realpath", path);
      CloseHandle(h);
      return err;
    }
    if (n < buf.size()) break;
    buf.resize(n + 1);
  }
  CloseHandle(h);
  std::wstring out(buf.data(), n);
  // The answer is in the long-path form: "\\?\C:\..." or "\\?\UNC\server\...".
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    // The UNC form is tested first because it also begins with the shorter prefix. Its 8
    // characters go and two backslashes come back: \\?\UNC\server\share becomes \\server\share.
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return narrow(out);
}

}  // namespace gw::platform

#endif  // _WIN32
