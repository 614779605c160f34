#include "ostrevane_host/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace ostrevane_host::console {
namespace {

// Writes all of `text`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A handler that does nothing, rather than SIG_IGN, which programs started by exec would inherit.
void ignore_signal(int) {}

}  // namespace

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: the ones below it are open by now.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fflush(stdout);  // keeps the order with output written through stdio

  // SIGPIPE of a write to a broken pipe goes to the writing thread: blocked here, it stays
  // pending and is taken back below unless it was pending before. (The host's own handler
  // makes this moot; callers without it, such as tests, rely on it.)
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

  const bool broken = write_all(STDOUT_FILENO, line) == EPIPE;
  if (broken && !pending_before) {
    timespec no_wait{};
    (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

common::Result<void, common::Error> print(std::string_view text) {
  std::fflush(stdout);  // after the log lines written through stdio
  if (int failed = write_all(STDOUT_FILENO, text); failed != 0) {
    return std::unexpected(
        common::Error("cannot write to standard output").caused_by(common::Error(common::IoError(failed).text())));
  }
  return {};
}

void print_error(std::string_view text) {
  std::fflush(stderr);
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace ostrevane_host::console
