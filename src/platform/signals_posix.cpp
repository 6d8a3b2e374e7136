#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/signals.h"

namespace gw::platform {

namespace {

// The handler may only do async-signal-safe work: it writes one byte to a
// pipe that a watcher thread reads.
int g_pipe[2] = {-1, -1};
struct sigaction g_old_int, g_old_term;
std::thread g_watcher;

void onSignal(int) {
  const char byte = 1;
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &byte, 1);
}

}  // namespace

InterruptWatch::InterruptWatch(Context ctx) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  g_watcher = std::thread([ctx, fd = g_pipe[0]] {
    char byte = 0;
    // 1 is a signal; 0 (the write end closed by the destructor) means stop.
    while (::read(fd, &byte, 1) == 1) {
      if (byte == 1) {
        ctx.Cancel();
      } else {
        break;
      }
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  if (g_pipe[1] >= 0) {
    const char stop = 0;
    (void)!::write(g_pipe[1], &stop, 1);
  }
  if (g_watcher.joinable()) g_watcher.join();
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace gw::platform

#endif  // !_WIN32
