/*
 * Runs a program through posix_spawn and tracks its end by pid. Start builds the arguments,
 * environment, standard descriptors and signal state, then hands the pid to an Impl that Wait,
 * Kill and KillTree share. Wait reaps the child, after which the system may give the pid to
 * another process, so the reaped flag and Kill's signal sit under one mutex. While waiting it
 * sleeps on two descriptors, one for the child's exit and one for the end of the context.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text.h"
#include "platform/faults.h"
#include "platform/child.h"

extern char** environ;

namespace gw::platform {

namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// The child's environment: ours without `unset`, with `extra` laid over it.
std::vector<std::string> buildEnv(const ChildOptions& options) {
  // The map holds the values and order holds first appearance, so a replaced variable keeps its
  // place: PATH=/a, HOME=/h with an added PATH=/b gives PATH=/b, HOME=/h. Since env is laid on
  // after the filter, a name in both unset_env and env ends up set.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  const auto put = [&](const std::string& name, std::string value) {
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = std::move(value);
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end()) continue;
    put(name, eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : options.env) put(name, value);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  bool own_group = false;
  std::mutex mu;
  bool reaped = false;  // guarded by mu; the pid may belong to someone else after this
  int status = 0;       // guarded by mu

  // Reaps the child if it has ended; true once it has.
  bool tryReap() {
    // Kill takes the same lock, so it cannot send a signal between waitpid releasing the pid and
    // reaped being set.
    std::lock_guard lock(mu);
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = st;
    }
    return reaped;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

Result<std::unique_ptr<Child>> Child::Start(const std::string& program, const std::vector<std::string>& args,
                                            const ChildOptions& options) {
  GW_TRY(internal::Injected(FaultOp::Start, program));
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_store, which must be complete first: growing it later could
  // move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = buildEnv(options);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.output_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the lines of a child and of the programs it starts
    // whole when they share the file.
    posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Signals this process blocks or ignores (an interrupt watch, a broken
  // pipe) must not stay blocked or ignored in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what lets KillTree
    // address it as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return sysError(text::Sprintf("fork/exec %s", program.c_str()), err);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->own_group = options.own_group;
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

std::int64_t Child::Pid() const { return impl_->pid; }

Result<int> Child::Wait(const Context& ctx) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return sysError("eventfd", errno);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
  // The eventfd is never read, so once written it stays readable: a context that ends just before
  // the poll still wakes it.
  auto registration = ctx.OnDone([wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  bool ended = false;
  // The child is tested before the context, so an exit that is already there wins over an ended
  // context. What poll returns does not matter, since both are tested again on the next round.
  while (!(ended = impl_->tryReap()) && !ctx.Done()) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (old kernels) the exit is checked every 20 ms.
    ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
  }
  // Dropped before wake is closed: the callback holds the bare descriptor number, which could by
  // then name another file.
  registration = DoneRegistration();
  if (pidfd >= 0) ::close(pidfd);
  ::close(wake);
  if (!ended) return ctx.Check().error();
  std::lock_guard lock(impl_->mu);
  return exitCode(impl_->status);
}

void Child::Kill() {
  std::lock_guard lock(impl_->mu);
  // Until it is reaped, an ended child keeps its pid, so this signal cannot reach another process.
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

void Child::KillTree() {
  if (impl_->own_group) ::kill(-impl_->pid, SIGKILL);
  Kill();
}

}  // namespace gw::platform

#endif  // !_WIN32
