// A program started to run beside this one (a relaunched executable, a test's
// program under observation): started without waiting, then watched, waited
// for with a context, and killed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace gw::platform {

struct ChildOptions {
  //! Added to the inherited environment; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  //! Removed from the inherited environment (before `env` is added).
  std::vector<std::string> unset_env;
  //! Windows: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, so the child
  //! outlives this process and its console. Nothing elsewhere: the child
  //! stays in this process group, so an interrupt from the terminal still
  //! reaches it once this process has left.
  bool detach = false;
  //! When not empty, standard output and error go to this file (created or
  //! truncated) and standard input is empty. Otherwise all three are shared
  //! with this process.
  std::string output_file;
  //! The child and every program it starts (that does not leave on its own)
  //! form a group that KillTree ends at once: a process group here, a job
  //! object on Windows. For tests that must not leave programs behind.
  bool own_group = false;
};

class Child {
 public:
  //! Starts `program` (a path) with `args`. Errors: the start's failure.
  static Result<std::unique_ptr<Child>> Start(const std::string& program, const std::vector<std::string>& args,
                                              const ChildOptions& options = {});
  //! Neither waits nor kills: a child that should end must be killed first.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::int64_t Pid() const;
  //! Waits until the child ends and returns its exit code (128 + the signal
  //! number when a signal ended it), or the context's error when `ctx` ends
  //! first. May be called from one task while another calls Kill.
  Result<int> Wait(const Context& ctx);
  //! Ends the child at once; nothing happens once it has ended.
  void Kill();
  //! Ends the child's group (see own_group), the child included.
  void KillTree();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::platform
