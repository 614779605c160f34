#include "platform/contained_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_marks.h"
#include "support/temp_dir.h"

namespace platform_contained_process_test {

namespace fs = std::filesystem;
namespace contained = platform::contained_process;
using contained::Containment;
using namespace std::chrono_literals;

// Each test runs with both containers; the namespace needs root.
struct ContainedProcess : ::testing::TestWithParam<Containment> {
  support::TempDir dir;
  std::string mark = support::process_mark();
  common::UniqueFd output_read, output_write;

  void SetUp() override {
    if (GetParam() == Containment::PidNamespace && ::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    output_read.reset(fds[0]);
    output_write.reset(fds[1]);
  }
  // A shell program that marks itself and everything it starts.
  common::Result<contained::ContainedProcess, common::IoError> start(const std::string& body) {
    const auto program = dir.path() / "program";
    support::write_file(program, "#!/bin/sh\n" + support::mark_prologue(mark) + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto child = contained::start({.program = program, .arguments = {"--flag"}, .standard_output = output_write.get(),
                                   .containment = GetParam()});
    output_write.reset();
    return child;
  }
  // A line of the program's output, within 20 s.
  std::string line() {
    std::string text;
    char c = 0;
    while (true) {
      pollfd p{.fd = output_read.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20'000) != 1 || ::read(output_read.get(), &c, 1) != 1 || c == '\n') return text;
      text += c;
    }
  }
  static bool exits_within(const contained::ContainedProcess& child, std::chrono::milliseconds limit) {
    pollfd p{.fd = child.exit_fd(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

TEST_P(ContainedProcess, EndingItEndsWhatItStartedAlsoInAnotherSession) {
  auto child = start(
      "setsid sh -c 'sleep 600; :' &\n"
      "(trap '' TERM HUP; sleep 600) &\n"
      "sh -c 'sleep 600 & sleep 600' &\n"
      "echo \"$1\" started\n"
      "sleep 600");
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(line(), "--flag started");
  // The program, the session leader and its sleep, the subshell (or its sleep), the nested shell
  // and its two sleeps: all there before the end.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (support::marked_processes(mark).size() < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(support::marked_processes(mark).size(), 6u);
  EXPECT_FALSE(exits_within(*child, 0ms));
  const int status = child->end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(support::marked_processes(mark), std::vector<int>{}) << "left after the end";
  EXPECT_EQ(child->end(), status);
  // The caller adopted nothing: it is no subreaper.
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0);
  EXPECT_EQ(subreaper, 0);
}

TEST_P(ContainedProcess, WhatItLeavesBehindEndsWhenItExits) {
  auto child = start(
      "setsid sh -c 'exec >&-; sleep 600; :' &\n"
      "exit 3");
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(line(), "") << "the output ends with the program";
  ASSERT_TRUE(exits_within(*child, 20s));
  EXPECT_EQ(support::marked_processes(mark), std::vector<int>{}) << "left once the exit was readable";
  const int status = child->end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

TEST_P(ContainedProcess, KeepsNoDescriptorOfTheCaller) {
  // A pipe the caller opened without close-on-exec: neither the program nor a reaper holds it,
  // or its reader would wait for as long as the program runs.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto child = start("ls /proc/self/fd | tr '\\n' ' '; echo\nsleep 600");
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(line(), "0 1 2 3 ") << "input, output, error, and the listing's own descriptor";
  write_end.reset();
  pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 5'000), 1);
  char byte = 0;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0) << "the pipe's other end is closed everywhere";
  child->end();
}

TEST_P(ContainedProcess, AProgramThatCannotStartIsItsError) {
  const auto missing = contained::start(
      {.program = dir.path() / "missing", .arguments = {}, .standard_output = output_write.get(), .containment = GetParam()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  const auto program = dir.path() / "not-executable";
  support::write_file(program, "#!/bin/sh\nexit 0\n");
  const auto refused =
      contained::start({.program = program, .arguments = {}, .standard_output = output_write.get(), .containment = GetParam()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EACCES);
}

TEST_P(ContainedProcess, GivesTheProgramExactlyTheNamedStreamsAndEnvironment) {
  int in[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  common::UniqueFd in_read(in[0]), in_write(in[1]), err_read(err[0]), err_write(err[1]);
  const auto program = dir.path() / "program";
  support::write_file(program,
                      "#!/bin/sh\nread line\necho \"$line\" >&2\n/usr/bin/tr '\\0' ' ' < /proc/self/environ\n"
                      "/bin/ls /proc/self/fd | /usr/bin/tr '\\n' ' '\n");
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("OSTREVANE_CONTAINED_PROBE", "must not reach the program", 1);
  auto child = contained::start({.program = program, .arguments = {}, .standard_output = output_write.get(),
                                 .containment = GetParam(), .standard_input = in_read.get(),
                                 .standard_error = err_write.get(), .environment = std::vector<std::string>{"A=1", "B=two"}});
  ::unsetenv("OSTREVANE_CONTAINED_PROBE");
  ASSERT_TRUE(child) << child.error().text();
  output_write.reset();
  in_read.reset();
  err_write.reset();
  ASSERT_EQ(::write(in_write.get(), "hello\n", 6), 6);
  in_write.reset();
  EXPECT_EQ(line(), "A=1 B=two 0 1 2 3 ") << "the environment, then input, output, error and the listing's own descriptor";
  char buffer[16] = {};
  pollfd p{.fd = err_read.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(err_read.get(), buffer, sizeof buffer))), "hello\n");
  EXPECT_EQ(child->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainedProcess,
                         ::testing::Values(Containment::PidNamespace, Containment::Subreaper),
                         [](const auto& info) {
                           return info.param == Containment::PidNamespace ? std::string("PidNamespace")
                                                                          : std::string("Subreaper");
                         });

// The one program meant to outlive its handle: started alone, left running when the handle goes.
TEST(UncontainedProcess, OutlivesItsHandleAndEndsOnlyByEnd) {
  support::TempDir dir;
  const std::string mark = support::process_mark();
  const auto program = dir.path() / "program";
  // Two processes: the program (the shell becomes a sleep) and the sleep it started.
  support::write_file(program, "#!/bin/sh\n" + support::mark_prologue(mark) + "sleep 600 &\nexec sleep 600\n");
  fs::permissions(program, fs::perms::owner_all);
  common::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto start = [&] {
    return contained::start({.program = program, .arguments = {}, .standard_output = out.get(),
                             .containment = Containment::None, .standard_error = out.get()});
  };
  auto count_within = [&](std::size_t count, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         support::marked_processes(mark).size() != count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return support::marked_processes(mark).size();
  };
  auto kill_all = [&] {
    while (!support::marked_processes(mark).empty()) {
      for (int pid : support::marked_processes(mark)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(5ms);
    }
  };
  {
    auto child = start();
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_EQ(count_within(2, 20s), 2u);
  }
  EXPECT_EQ(support::marked_processes(mark).size(), 2u) << "dropping the handle ends nothing";
  kill_all();
  auto child = start();
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_EQ(count_within(2, 20s), 2u);
  const int status = child->end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(count_within(1, 20s), 1u) << "what it started is not contained";
  kill_all();
}

}  // namespace platform_contained_process_test
