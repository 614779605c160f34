#include "ostrevane_host/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace ostrevane_host::console {

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fflush(stdout);  // keeps the order with output written through stdio

  // SIGPIPE of a write to a broken pipe goes to the writing thread: blocked here, it stays
  // pending and is taken back below unless it was pending before.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

  bool broken = false;
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  if (broken && !pending_before) {
    timespec no_wait{};
    (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace ostrevane_host::console
