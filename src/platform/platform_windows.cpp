/*
 * Implements the same platform layer on the Win32 wide-character API, converting strings at each
 * call with widen and narrow. Failures are turned into an Error from GetLastError, and file
 * handles are closed by a scoped owner. When a mode grants nothing to group or others, file and
 * folder creation uses a security descriptor naming the current user alone, built from the SID in
 * the process token. The atomic writer goes through the plain writer to a sibling temporary file,
 * which is flushed and closed before the rename replaces the target.
 */
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>

#include <ctime>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/internal/utf16_windows.h"
#include "platform/platform.h"

namespace gw::platform {

const char kPathSeparator = '\\';

namespace {

using internal::narrow;
using internal::widen;

Error winError(const std::string& op, const std::string& path) {
  // Read first, because later calls in this function may overwrite the thread's last error.
  const DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // FormatMessageW allocates the buffer itself and leaves it null when it has no text for the
  // code; the number is then shown instead.
  std::string text = buf ? narrow(buf) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  // A missing folder on the way counts as NotFound just like a missing file.
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(op + " " + path + ": " + text, missing ? ErrorKind::NotFound : ErrorKind::Other);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  // Win32 functions signal failure in two ways: CreateFileW returns INVALID_HANDLE_VALUE, while
  // others return null. Neither may be passed to CloseHandle.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A protected DACL (nothing inherited from the folder) with one entry giving
// the current user full access: the Windows form of modes 0600 and 0700.
class OwnerOnly {
 public:
  // Any failed step leaves dacl_ null, which ok() reports; callers must test it before using
  // attrs() or apply().
  OwnerOnly() {
    const std::wstring sddl = widen(internal::OwnerOnlySddl());
    if (sddl.empty()) return;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
      return;
    }
    BOOL present = FALSE, defaulted = FALSE;
    // dacl_ points into the memory of sd_ and is not freed by itself. That shared ownership, and
    // the pointer to sd_ kept in attrs_, is why copying is disabled.
    if (!GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted) || !present) dacl_ = nullptr;
    attrs_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  bool ok() const { return dacl_ != nullptr; }
  SECURITY_ATTRIBUTES* attrs() { return &attrs_; }
  //! Also for a file that existed already: creation ignores the attributes then.
  bool apply(HANDLE h) const {
    // The PROTECTED flag stops entries inherited from the folder from being merged back in. The
    // handle must have been opened with WRITE_DAC.
    return SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl_, nullptr) == ERROR_SUCCESS;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PACL dacl_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// Tests the group and other bits: 0600 & 077 is 0, so the file is restricted; 0644 & 077 is 044,
// so it keeps the default permissions.
bool ownerOnlyMode(int mode) { return (mode & 077) == 0; }

}  // namespace

namespace internal {

// Returns an empty string when a step fails, which the constructor of OwnerOnly takes as not ok.
std::string OwnerOnlySddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  Handle owned(token);
  DWORD size = 0;
  // This first call is expected to fail and only fills in the size needed, since a SID has a
  // variable length.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return "";
  // D:P is a protected DACL; its one entry allows (A) full access (FA) to the SID, and OICI passes
  // it on to files and subfolders created inside a folder.
  const std::string out = "D:P(A;OICI;FA;;;" + narrow(sid) + ")";
  LocalFree(sid);
  return out;
}

}  // namespace internal

Result<std::string> UserConfigDir() {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) {
    // The shell requires this release even when the lookup failed; freeing null does nothing.
    CoTaskMemFree(path);
    if (auto appdata = GetEnv("AppData"); appdata && !appdata->empty()) return *appdata;
    return Error("%AppData% is not defined");
  }
  std::string out = narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string TempDir() {
  // GetTempPathW can return up to MAX_PATH + 1 characters without counting the terminator, hence
  // the extra room.
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string out = narrow(std::wstring_view(buf, n));
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return winError("GetModuleFileName", "");
    // A length equal to the buffer size means the path was cut, so the buffer doubles, 260 to 520
    // and so on, until the name fits with its terminator.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string HostName() {
  // The DNS name keeps the owner's spelling and length; the NetBIOS name of
  // GetComputerNameW is upper-case and cut to 15 characters.
  DWORD n = 0;
  // The sizing call counts the terminating NUL, but the second call sets n to the length without
  // it, so the resize below drops the NUL.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return narrow(buf);
}

// The parameters are ignored because a narrow argv is in the ANSI code page and may have lost
// characters. The wide command line is split again and converted instead.
std::vector<std::string> CommandLineArgs(int /*argc*/, char** /*argv*/) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wargv == nullptr) return out;
  // Starts at 1 to leave out the program name, as the POSIX version does.
  for (int i = 1; i < n; ++i) out.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = widen(name);
  // With no buffer the call returns the size including the NUL. Zero is ambiguous, so the last
  // error tells a variable that is not set from one treated as empty.
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  // The second call returns the length without the NUL, which removes the extra character from
  // buf.
  buf.resize(got);
  return narrow(buf);
}

void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

// A null value deletes the variable; an empty string would not be the same request.
void UnsetEnv(const char* name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Sharing read, write and delete lets other processes keep writing the file, or rename it or
  // replace it, while it is being read.
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return winError("open", path);
  LARGE_INTEGER size{};
  // Refuses an oversized file before reading any of it; the check in the loop covers a file that
  // grows meanwhile.
  if (GetFileSizeEx(h.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > max_bytes)
    return Error("read " + path + ": file too large", ErrorKind::TooLarge);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return winError("read", path);
    if (n == 0) break;
    if (out.size() + n > max_bytes) return Error("read " + path + ": file too large", ErrorKind::TooLarge);
    out.append(buf, n);
  }
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data, int mode) {
  // A file under the profile would take its folder's permissions, which an
  // administrator or a roaming profile may have widened: files holding the
  // account token must say themselves who may read them.
  std::optional<OwnerOnly> owner;
  if (ownerOnlyMode(mode)) {
    owner.emplace();
    if (!owner->ok()) return Error("write " + path + ": cannot restrict the file to its owner");
  }
  // WRITE_DAC is requested only when apply() will need it. The share mode of 0 keeps other
  // processes from opening the file until this handle closes.
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE | (owner ? WRITE_DAC : 0), 0,
                       owner ? owner->attrs() : nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return winError("open", path);
  // Done before the first byte is written, so the data never sits in a file that still has its
  // earlier permissions.
  if (owner && !owner->apply(h.get())) return Error("write " + path + ": cannot restrict the file to its owner");
  // A refused write (a full disk) has put part of the bytes down first.
  const Result<void> refused = internal::Injected(FaultOp::Write, path);
  if (!refused.has_value()) data = data.substr(0, data.size() / 2);
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three passes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h.get(), data.data(), chunk, &n, nullptr)) return winError("write", path);
    data.remove_prefix(n);
  }
  // Reported only now, after half of the data has reached the file.
  GW_TRY(refused);
  GW_TRY(internal::Injected(FaultOp::Sync, path));
  if (!FlushFileBuffers(h.get())) return winError("sync", path);
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  const std::string tmp = path + ".tmp";
  // The handle inside WriteFile is closed when it returns. The rename depends on that, since a
  // file opened with no sharing cannot be moved.
  GW_TRY(WriteFile(tmp, data, mode));
  return Rename(tmp, path);
}

Result<void> MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return Ok();
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  const std::string parent = DirName(path);
  // The length test stops at a drive: the parent of "C:\a" is "C:", two characters, which is not a
  // folder to create.
  if (!parent.empty() && parent != path && parent.size() > 2) GW_TRY(MakeDirs(parent, mode));
  std::optional<OwnerOnly> owner;
  if (ownerOnlyMode(mode)) owner.emplace();
  SECURITY_ATTRIBUTES* sa = owner && owner->ok() ? owner->attrs() : nullptr;
  // The folder may have appeared since the attribute check, so an existing one is not an error.
  if (!CreateDirectoryW(widen(path).c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    return winError("mkdir", path);
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return winError("remove", path);
  return Ok();
}

Result<void> Rename(const std::string& from, const std::string& to) {
  GW_TRY(internal::Injected(FaultOp::Rename, to));
  // Without REPLACE_EXISTING the move would fail whenever the target exists; WRITE_THROUGH makes
  // the call return only once the move is on disk.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return winError("rename", from + " " + to);
  return Ok();
}

bool Exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::int64_t ProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout) {
  // Process ids are 32-bit here; a larger number would be cut by the cast and could name another
  // process.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // A process that cannot be opened ends the wait at once instead of using up the timeout.
  if (h == nullptr) return;
  WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const __time64_t secs = static_cast<__time64_t>(std::chrono::system_clock::to_time_t(t));
  std::tm tm{};
  _localtime64_s(&tm, &secs);
  // The offset is what the local fields read as UTC minus the real instant.
  std::tm copy = tm;
  // Uses a copy because _mkgmtime64 may rewrite the fields it is given. At UTC+2, local 14:00 read
  // as UTC lies 7200 seconds after the real instant, so the offset is 7200.
  const __time64_t as_utc = _mkgmtime64(&copy);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                   static_cast<int>(as_utc - secs)};
}

std::string StackTrace() {
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  char line[32];
  for (USHORT i = 0; i < n; ++i) {
    // Prints raw addresses, one per line, without looking up symbol names.
    std::snprintf(line, sizeof line, "%p\n", frames[i]);
    out += line;
  }
  return out;
}

void SetupConsole() {
  // Both results are ignored: a console that refuses UTF-8 still works,
  // accents merely print wrongly.
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  // Lines end with a bare line feed, as everywhere else: consoles show them
  // the same, and a program or file reading the output gets the same bytes
  // whatever the system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace gw::platform

#endif  // _WIN32
