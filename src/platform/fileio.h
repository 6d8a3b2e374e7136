// File operations beyond whole-file reads and writes: a file written piece
// by piece, a file that must not exist yet, and a path with its links
// resolved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace gw::platform {

//! A file being written. Closed (without error report) when destroyed.
class OutFile {
 public:
  //! Creates `path` with permissions `mode` (POSIX), replacing a file that is
  //! already there; the permissions are `mode` even then.
  static Result<std::unique_ptr<OutFile>> Create(const std::string& path, int mode);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  Result<void> Write(std::string_view data);
  //! Flushes the file to disk and closes it.
  Result<void> Close();

  struct Impl;

 private:
  explicit OutFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! Creates `path` with permissions `mode` and writes `data`; fails when
//! anything (a file, a link) is already at `path`, so nothing planted there
//! beforehand is followed or overwritten.
Result<void> WriteNewFile(const std::string& path, std::string_view data, int mode = 0600);

//! The absolute path of an existing file with every link resolved.
Result<std::string> RealPath(const std::string& path);

}  // namespace gw::platform
