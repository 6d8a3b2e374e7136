/*
 * Writes files through raw descriptors, creating them exclusively so that an existing file or link
 * is not written through. OutFile::Create and WriteNewFile share createFresh, differing in whether
 * it first removes what is there, and both kinds of file are written by writeAll. An OutFile goes
 * from Create through its Writes to one Close; fd becomes -1 there, and later calls return an
 * error.
 */
#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/fileio.h"

namespace gw::platform {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

// Creates `path` afresh: whatever was there (a file, or a link that would
// otherwise be followed) is removed first, and the creation is exclusive.
Result<int> createFresh(const std::string& path, int mode, bool replace) {
  if (replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  // If something appears at the path after the unlink, O_EXCL makes this fail instead of opening
  // it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  // The umask must not take the execute bits off a program being written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved because close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sysError("chmod", path, err);
  }
  return fd;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  // A refused write (a full disk) has put part of the bytes down first.
  const Result<void> refused = internal::Injected(FaultOp::Write, path);
  // Seven bytes give 7 / 2 = 3 written before the refusal is returned below.
  if (!refused.has_value()) data = data.substr(0, data.size() / 2);
  while (!data.empty()) {
    // A write may take only part of the data, so the loop drops what was taken and goes on with
    // the rest.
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

struct OutFile::Impl {
  std::string path;
  int fd = -1;
};

OutFile::OutFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutFile::~OutFile() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::unique_ptr<OutFile>> OutFile::Create(const std::string& path, int mode) {
  GW_ASSIGN_OR_RETURN(const int fd, createFresh(path, mode, true));
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = fd;
  return std::unique_ptr<OutFile>(new OutFile(std::move(impl)));
}

Result<void> OutFile::Write(std::string_view data) {
  if (impl_->fd < 0) return Error("write " + impl_->path + ": file already closed");
  return writeAll(impl_->fd, data, impl_->path);
}

Result<void> OutFile::Close() {
  if (impl_->fd < 0) return Error("close " + impl_->path + ": file already closed");
  const int fd = impl_->fd;
  // Cleared before anything can fail, so whichever way this returns, the destructor does not close
  // the descriptor a second time.
  impl_->fd = -1;
  if (auto refused = internal::Injected(FaultOp::Sync, impl_->path); !refused.has_value()) {
    ::close(fd);
    return refused;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("sync", impl_->path, err);
  }
  if (::close(fd) != 0) return sysError("close", impl_->path, errno);
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data, int mode) {
  GW_ASSIGN_OR_RETURN(const int fd, createFresh(path, mode, false));
  auto written = writeAll(fd, data, path);
  // The close runs in either case; its error is reported only when the write succeeded, so the
  // first failure is the one returned.
  if (::close(fd) != 0 && written.has_value()) return sysError("close", path, errno);
  return written;
}

Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return sysError("realpath", path, errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace gw::platform

#endif  // !_WIN32
