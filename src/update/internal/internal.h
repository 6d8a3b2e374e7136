// Pieces of the self-update shared by its files, and the seams its tests
// use to play faults that a test machine cannot produce for real.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"
#include "update/update.h"

namespace gw::update::internal {

//! The client of manifest and release requests (600 seconds each).
net::Client& httpClient();

//! Signature check against an explicit key (base64).
Result<void> verifyWith(std::string_view key_base64, std::string_view version, std::string_view kind,
                        const File& file);

struct RelaunchTiming {
  std::chrono::milliseconds period{200};
  std::chrono::milliseconds limit{20000};
};
Result<void> relaunch(const std::string& executable, const std::vector<std::string>& args,
                      const RelaunchTiming& timing);

//! The file operations of Download, Replace and Rollback.
enum class FileOp { Create, Write, Rename };
//! Consulted before each file operation with its path (for a rename, the
//! source); an error it returns is that operation's result.
using FaultHook = std::function<Result<void>(FileOp op, const std::string& path)>;

//! Installs a fault hook while it lives (one at a time), so a test can
//! play a full disk or a read-only folder.
class ScopedFaults {
 public:
  explicit ScopedFaults(FaultHook hook);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

//! The fault the installed hook (if any) gives for an operation.
Result<void> fault(FileOp op, const std::string& path);

}  // namespace gw::update::internal
