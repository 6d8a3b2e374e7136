/*
 * Implements the platform layer on POSIX calls: environment, files, folders, process and clock
 * queries. File functions hold their descriptor in a scoped owner, so early error returns close
 * it, and they turn errno into an Error that names the operation and the path. Both file writers
 * share one write loop; the atomic one writes a sibling temporary file, flushes and closes it, and
 * only then renames it over the target. Writing, syncing and renaming first ask a fault hook
 * whether to fail.
 */
#ifndef _WIN32

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"

namespace gw::platform {

const char kPathSeparator = '/';

namespace {

// Only ENOENT becomes NotFound, so callers can tell a missing file from other failures. The errno
// value is passed in because building the strings here could change errno.
Error sysError(const std::string& op, const std::string& path, int err) {
  Error e(op + " " + path + ": " + strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
  return e;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, and the destructor then does nothing. The writers need
  // this to call close themselves and see its result without a second close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked: each pass drops the n bytes taken and
// goes on with the rest.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  // A refused write (a full disk) has put part of the bytes down first.
  const Result<void> refused = internal::Injected(FaultOp::Write, path);
  // With an injected refusal of 10 bytes, 5 are really written and the refusal is returned after
  // the loop, so the caller finds a partial file as well as an error.
  if (!refused.has_value()) data = data.substr(0, data.size() / 2);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return refused;
}

}  // namespace

Result<std::string> UserConfigDir() {
  // An empty variable counts as unset and falls through to HOME, while a relative path is an error
  // rather than a fallback.
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return *xdg;
  }
  auto home = GetEnv("HOME");
  if (!home || home->empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(*home, ".config");
}

std::string TempDir() {
  if (auto dir = GetEnv("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string HostName() {
  // The zeroed buffer and the size one byte short guarantee a terminator even if the name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  // Skips argv[0], the program's own name.
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only an early refusal and a reservation hint. Some files, such as those under
  // /proc, report size 0 yet have content, and a file can grow while it is read, so the loop
  // checks the limit again.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
      return Error("read " + path + ": file too large", ErrorKind::TooLarge);
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    // Tested before appending, so the result never passes max_bytes; a file of exactly max_bytes
    // is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return Error("read " + path + ": file too large", ErrorKind::TooLarge);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data, int mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sysError("open", path, errno);
  GW_TRY(writeAll(fd.get(), data, path));
  // Some file systems report a failed write only at close, so the result is checked here instead
  // of being lost in the destructor.
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sysError("open", tmp, errno);
  // A leftover .tmp from an older run may carry other permissions.
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
  GW_TRY(writeAll(fd.get(), data, tmp));
  // Without the flush a crash right after the rename could leave an empty file
  // in place of the old one.
  GW_TRY(internal::Injected(FaultOp::Sync, tmp));
  if (::fsync(fd.get()) != 0) return sysError("sync", tmp, errno);
  if (::close(fd.release()) != 0) return sysError("close", tmp, errno);
  return Rename(tmp, path);
}

Result<void> MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  // Creates missing parents first: for "a/b/c" with only "a" present, the recursion stops at "a",
  // then makes "a/b" and "a/b/c". The test against path ends it at "/", whose parent is itself.
  const std::string parent = DirName(path);
  if (!parent.empty() && parent != path) GW_TRY(MakeDirs(parent, mode));
  // EEXIST is accepted since another process may create the folder between the stat and this call.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return Ok();
}

Result<void> Rename(const std::string& from, const std::string& to) {
  GW_TRY(internal::Injected(FaultOp::Rename, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::int64_t ProcessId() { return static_cast<std::int64_t>(::getpid()); }

void WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout) {
  // kill gives zero and negative ids a meaning for process groups, so they must not reach it;
  // INT_MAX keeps the cast to pid_t from changing the number.
  if (pid <= 0 || pid > INT_MAX) return;
  // A process that is not our child cannot be waited for here, so poll for
  // its disappearance.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Signal 0 sends nothing and only tests that the process exists. EPERM also means it exists, but
  // belongs to another user.
  while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0. The offset is in seconds east of UTC, 3600
  // for UTC+1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                   static_cast<int>(tm.tm_gmtoff)};
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The result is one allocated block holding all the strings, so a single free releases it. If it
  // is null, each frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  ::free(names);
  return out;
}

void SetupConsole() {}

}  // namespace gw::platform

#endif  // !_WIN32
