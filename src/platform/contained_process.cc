#include "platform/contained_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace platform::contained_process {
namespace {

// What runs between the fork and the program's start, and the whole reaper, runs in a copy of a
// process with many threads: only system calls there, no allocation, no locks.

// The first fields of the kernel's clone3 arguments (their first published size).
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
};

// Descriptors the reaper keeps: the control pipe, and what the program is given.
constexpr int kControlFd = 3, kInputFd = 4, kOutputFd = 5, kErrorFd = 6, kErrorsFd = 7;
// Sources are first copied up here, so that placing one cannot overwrite another.
constexpr int kScratchFd = 32;

void close_from(int first) { (void)::syscall(SYS_close_range, first, ~0U, 0); }

void reset_signals(bool ignore_pipe) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &action, nullptr);
  }
  if (ignore_pipe) {
    action.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void write_errno(int fd, int code) {
  while (::write(fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
}

// The program's side: its input and output, its error stream when one is given (else the
// caller's stays), and the start-error pipe (closed by the start) that tells the starter why a
// start failed. Nothing else of the caller stays open.
[[noreturn]] void exec_program(int input, int output, int error, int errors, char* const argv[], char* const envp[]) {
  (void)::setpgid(0, 0);
  reset_signals(false);
  const int in = ::fcntl(input, F_DUPFD_CLOEXEC, kScratchFd);
  const int out = ::fcntl(output, F_DUPFD_CLOEXEC, kScratchFd);
  const int err = ::fcntl(error, F_DUPFD_CLOEXEC, kScratchFd);
  const int errs = errors >= 0 ? ::fcntl(errors, F_DUPFD_CLOEXEC, kScratchFd) : STDERR_FILENO;
  if (in < 0 || out < 0 || err < 0 || errs < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(errs, STDERR_FILENO) < 0 || ::dup3(err, 3, O_CLOEXEC) < 0) {
    write_errno(err >= 0 ? err : error, errno);
    ::_exit(127);
  }
  close_from(4);
  ::execve(argv[0], argv, envp);
  write_errno(3, errno);
  ::_exit(127);
}

// Kills every child of the reaper (the program, and what it left behind that came to the
// reaper); true when there was one. A child's number stays its own until the reaper collects
// it, so the kill cannot reach another process.
bool kill_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = false;
  char buffer[512];
  pid_t pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        (void)::kill(pid, SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    (void)::kill(pid, SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

// Ends the reaper's whole tree and returns the program's status. Every round kills the children
// there are and collects one: a child's orphans are the reaper's before the child can be
// collected, so the next round finds them.
int end_tree(pid_t program) {
  int status = -1;
  for (;;) {
    const bool killed = kill_children();
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, killed ? 0 : WNOHANG);
    if (pid > 0) {
      if (pid == program) status = st;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return status;  // no child left
    // A child that came after the listing: list again.
  }
}

[[noreturn]] void run_reaper(int control, int input, int output, int error, int errors, char* const argv[],
                             char* const envp[]) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  reset_signals(true);
  // Only what the reaper needs stays open: a copy of the caller's descriptors would keep its
  // pipes and sockets open for as long as the program runs.
  if (errors < 0) errors = STDERR_FILENO;
  const int fds[] = {::fcntl(control, F_DUPFD_CLOEXEC, kScratchFd), ::fcntl(input, F_DUPFD_CLOEXEC, kScratchFd),
                     ::fcntl(output, F_DUPFD_CLOEXEC, kScratchFd), ::fcntl(error, F_DUPFD_CLOEXEC, kScratchFd),
                     ::fcntl(errors, F_DUPFD_CLOEXEC, kScratchFd)};
  const int targets[] = {kControlFd, kInputFd, kOutputFd, kErrorFd, kErrorsFd};
  for (int i = 0; i < 5; ++i) {
    if (fds[i] < 0 || ::dup3(fds[i], targets[i], O_CLOEXEC) < 0) {
      write_errno(error, errno);
      ::_exit(127);
    }
  }
  close_from(kErrorsFd + 1);

  const pid_t program = ::fork();
  if (program < 0) {
    write_errno(kErrorFd, errno);
    ::_exit(127);
  }
  if (program == 0) exec_program(kInputFd, kOutputFd, kErrorFd, kErrorsFd, argv, envp);
  ::close(kInputFd);
  ::close(kOutputFd);
  ::close(kErrorFd);
  ::close(kErrorsFd);

  const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  // Until the program exits, or the caller closes the control pipe (to end it, or because the
  // caller itself ended).
  pollfd waits[2] = {{.fd = kControlFd, .events = POLLIN, .revents = 0}, {.fd = program_fd, .events = POLLIN, .revents = 0}};
  while (program_fd >= 0 && ::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  const int status = end_tree(program);

  // The program's status as the reaper's own, a signal included.
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &action, nullptr);
    (void)::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

common::Result<common::UniqueFd, common::IoError> cloexec_pipe(common::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::IoError::last());
  write_end.reset(fds[1]);
  return common::UniqueFd(fds[0]);
}

// Zero after a start; the program's or the reaper's start error otherwise.
int start_error(int read_end) {
  int code = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&code);
  while (got < sizeof code) {
    ssize_t n = ::read(read_end, bytes + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof code ? code : 0;
}

}  // namespace

Containment for_this_process() { return ::geteuid() == 0 ? Containment::PidNamespace : Containment::Subreaper; }

ContainedProcess::ContainedProcess(ContainedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      control_(std::move(other.control_)),
      status_(other.status_),
      contained_(other.contained_) {}

ContainedProcess::~ContainedProcess() {
  if (contained_) (void)end();
}

int ContainedProcess::end() {
  if (pid_ <= 0) return status_;
  if (control_) {
    control_.reset();  // the reaper ends the tree and then exits
  } else {
    (void)::kill(pid_, SIGKILL);  // not yet collected: the number is still the program's
  }
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

common::Result<ContainedProcess, common::IoError> start(const Spawn& spawn) {
  // Everything the child needs is made before it exists.
  std::string program = spawn.program.string();
  std::vector<std::string> arguments = spawn.arguments;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = spawn.environment.value_or(std::vector<std::string>{});
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  char* const* envp = spawn.environment ? env.data() : environ;

  common::UniqueFd null_input;
  if (spawn.standard_input < 0) {
    null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return std::unexpected(common::IoError::last());
  }
  const int input = spawn.standard_input < 0 ? null_input.get() : spawn.standard_input;
  common::UniqueFd error_write;
  auto error_read = cloexec_pipe(error_write);
  if (!error_read) return std::unexpected(error_read.error());

  pid_t pid = -1;
  common::UniqueFd pidfd;
  common::UniqueFd control;
  if (spawn.containment == Containment::PidNamespace || spawn.containment == Containment::None) {
    const bool alone = spawn.containment == Containment::None;
    int raw_pidfd = -1;
    CloneArgs args;
    args.flags = alone ? CLONE_PIDFD : CLONE_NEWPID | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&raw_pidfd);
    args.exit_signal = SIGCHLD;
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    if (pid == 0) {
      // An uncontained program outlives its starter: in a session of its own, a terminal's
      // Ctrl-C or hang-up for the starter's session does not reach it.
      if (alone) (void)::setsid();
      exec_program(input, spawn.standard_output, error_write.get(), spawn.standard_error, argv.data(), envp);
    }
    if (pid > 0) pidfd.reset(raw_pidfd);
    if (pid < 0 && alone) return std::unexpected(common::IoError::last());
    // A kernel or container that grants no namespace: the reaper does the same work.
    if (pid < 0 && errno != EPERM && errno != EINVAL && errno != ENOSYS && errno != EUSERS) {
      return std::unexpected(common::IoError::last());
    }
  }
  if (pid < 0) {
    common::UniqueFd control_read;
    auto control_pipe = cloexec_pipe(control);
    if (!control_pipe) return std::unexpected(control_pipe.error());
    control_read = std::move(*control_pipe);
    pid = ::fork();
    if (pid < 0) return std::unexpected(common::IoError::last());
    if (pid == 0) {
      run_reaper(control_read.get(), input, spawn.standard_output, error_write.get(), spawn.standard_error, argv.data(),
                 envp);
    }
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  const int open_error = pidfd ? 0 : errno;
  ContainedProcess child(pid, std::move(pidfd), std::move(control), spawn.containment != Containment::None);
  error_write.reset();
  if (int code = start_error(error_read->get()); code != 0) {
    (void)child.end();
    return std::unexpected(common::IoError(code));
  }
  if (open_error != 0) {
    (void)child.end();
    return std::unexpected(common::IoError(open_error));
  }
  return child;
}

}  // namespace platform::contained_process
