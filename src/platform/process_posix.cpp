/*
 * Finds a program, runs it with posix_spawn and collects its standard output through a pipe. The
 * parent polls that pipe together with an eventfd which the context's callback writes to, so
 * output and cancellation are watched at once. Nothing reads the eventfd back, so one wake stays
 * visible both to the output loop and to the later wait for exit. Once spawned, the child is
 * waited for on every path before a result is chosen.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/text.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace gw::platform {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Directories usually carry the execute bit too, so access alone is not enough and the
// regular-file test is needed.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// The child's environment: ours with `extra` laid over it.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  // The map holds the final values while order keeps first-seen positions. With A=1 and B=2
  // inherited and A=3 in extra, the child gets A=3 then B=2, with no duplicate name.
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!vars.contains(name)) order.push_back(name);
    // An entry without '=' is kept as a name with an empty value.
    vars[name] = eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : extra) {
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return text::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return text::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "unknown process state";
}

// Waits for the child's exit while watching for the context's end, so a
// program that closed its output but keeps running cannot hold us.
int waitChild(pid_t pid, int wake_fd, bool& woken) {
  // A pidfd becomes readable when the process exits, so poll can sleep on exit and wake together
  // without a timeout.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Fd pid_holder(pidfd);
  int status = 0;
  while (true) {
    // Checked without blocking before each poll, so a child that has already ended is reaped at
    // once.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (old kernels) fall back to checking every 20 ms.
    const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      woken = true;
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is for reaping the child; a signal to
      // ourselves just restarts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string wanted(name);
  // A name with a slash skips the PATH search and is checked as given, relative to the current
  // folder.
  if (wanted.find('/') != std::string::npos) {
    if (isExecutableFile(wanted)) return wanted;
    return Error(text::Sprintf("exec: %s: executable file not found", text::Quote(wanted).c_str()),
                 ErrorKind::NotFound);
  }
  if (!wanted.empty()) {
    const std::string path = GetEnv("PATH").value_or("");
    for (const auto& dir : text::Split(path, ":")) {
      // An empty PATH entry stands for the current folder: with ":/bin", "./name" is tried before
      // "/bin/name".
      const std::string candidate = JoinPath(dir.empty() ? "." : dir, wanted);
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return Error(text::Sprintf("exec: %s: executable file not found in $PATH", text::Quote(wanted).c_str()),
               ErrorKind::NotFound);
}

Result<std::string> RunOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
  GW_TRY(ctx.Check());
  GW_TRY(internal::Injected(FaultOp::Start, program));
  GW_ASSIGN_OR_RETURN(const std::string path, LookPath(program));

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of programs started elsewhere in this process, which
  // could otherwise hold the pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd out_read(pipe_fds[0]);
  Fd out_write(pipe_fds[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return sysError("eventfd", errno);

  // Everything the child needs is built before it exists.
  std::vector<std::string> argv_store;
  // The child sees the name as the caller wrote it in argv[0], while the resolved path is what
  // gets executed.
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_store, which must not grow or change until the
  // spawn is done. The same holds for env_store below.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = buildEnv(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry close-on-exec, so it survives into the program
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawn_err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_err != 0) return sysError(text::Sprintf("fork/exec %s", path.c_str()), spawn_err);
  // Our own copy of the write end must go, or the read below would never see end of file after the
  // child closes its side.
  out_write.reset();

  // The callback holds only the descriptor number, so it must be unregistered before wake closes.
  // The declaration order ensures this on early exits as well.
  auto registration = ctx.OnDone([fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  std::string output;
  bool too_large = false;
  bool woken = false;
  char buf[65536];
  while (true) {
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a child that writes without pause cannot delay a
    // cancellation.
    if ((fds[1].revents & POLLIN) != 0) {
      woken = true;
      break;
    }
    // A hang-up also leads to a read: remaining bytes are still delivered, then read returns 0 and
    // the loop ends.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(out_read.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output of exactly max_output bytes is accepted. With a limit of 10 and 8 bytes held, a read
    // of 3 stops the loop and none of those 3 are kept.
    if (output.size() + static_cast<std::size_t>(got) > options.max_output) {
      too_large = true;
      break;
    }
    output.append(buf, static_cast<std::size_t>(got));
  }
  if (woken || too_large) ::kill(pid, SIGKILL);
  // Closed before waiting so that a child still writing gets SIGPIPE or a write error instead of
  // blocking on a full pipe.
  out_read.reset();
  bool woken_in_wait = false;
  const int status = waitChild(pid, wake.fd, woken_in_wait);
  registration = DoneRegistration();

  // The context's error comes first, because a child killed for a cancellation would otherwise be
  // reported as ended by a signal. The size limit comes next for the same reason.
  if (woken || woken_in_wait || ctx.Done()) {
    if (auto state = ctx.Check(); !state.has_value()) return std::move(state).error();
  }
  if (too_large) {
    return Error(text::Sprintf("%s: sortie de plus de %zu octets", path.c_str(), options.max_output),
                 ErrorKind::TooLarge);
  }
  // Captured output is dropped when the child fails; only its exit status or signal is returned.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(exitText(status));
  return output;
}

}  // namespace gw::platform

#endif  // !_WIN32
