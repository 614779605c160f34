// A child process of a test: its standard output through a pipe that the test reads line by
// line, its error stream into a file, every wait bounded, and the process killed and reaped when
// the value goes (whatever path the test took).
//
//   support::ChildProcess host("/path/ostrevane-host", {"--config", cfg, "run"}, support::child_environment({"A=1"}));
//   ASSERT_TRUE(host.wait_for_line("ready", 30s));
//   host.signal(SIGINT);
//   EXPECT_EQ(host.wait(30s), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace support {

// The test's environment without the variables that steer the host (`drop` names more), plus
// the NAME=VALUE settings of `extra`.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra,
                                                  const std::vector<std::string>& drop = {}) {
  std::vector<std::string> names = {"OSTREVANE_LOG", "NO_COLOR", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY",
                                    "NOTIFY_SOCKET", "ProgramData", "XDG_DATA_HOME"};
  names.insert(names.end(), drop.begin(), drop.end());
  for (const auto& e : extra) names.push_back(e.substr(0, e.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const auto& name : names) dropped = dropped || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    if (!dropped) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class ChildProcess {
 public:
  ChildProcess(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : errors_path_(streams_.path() / "err") {
    std::vector<std::string> argv_strings = {exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = env;
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int err = ::open(errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output until a line equal to `line` has come; false at its end or after
  // `timeout`.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (has_line(line)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return has_line(line);
    }
  }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status (128 + the signal for a killed process), or -1 when the process has not
  // ended within `timeout` (it is then killed). The rest of its output is read.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      read_some(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // What is left in the pipe; a process it started may hold the pipe open, so this is bounded.
    const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out_ >= 0 && std::chrono::steady_clock::now() < drain_deadline && read_some(std::chrono::milliseconds(100))) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  // Closes the reading end of the output pipe: the child's next writes meet a broken pipe.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  const std::string& output() const { return output_; }
  std::string errors() const { return read_text(errors_path_); }

 private:
  bool has_line(std::string_view line) const {
    std::string framed = "\n" + output_;
    return framed.find("\n" + std::string(line) + "\n") != std::string::npos;
  }
  // Reads what comes within `timeout`; false at the end of the output.
  bool read_some(std::chrono::milliseconds timeout) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return ready == 0;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    ::close(out_);
    out_ = -1;
    return false;
  }

  TempDir streams_;
  std::filesystem::path errors_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace support
