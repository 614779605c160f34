#include "mesh_vpn/windows_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "support/notify_receiver.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mesh_vpn_windows_service_test {
namespace ws = mesh_vpn::windows_service;
namespace codes = platform::service_codes;
using codes::ServiceState;
using namespace std::chrono_literals;
using common::UniqueFd;

constexpr const char* kScenario = "OSTREVANE_SERVICE_SCENARIO";
constexpr auto kHeartbeat = 30ms;
const std::string kStartPending = "EXTEND_TIMEOUT_USEC=30000000";
const std::string kStopPending = "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000";

using support::NotifyReceiver;

struct Child {
  pid_t pid = -1;
  UniqueFd output;
  int wait_status() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string read_output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(output.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Runs this test binary again as the service process of one scenario.
Child spawn_service(const std::string& scenario, const std::optional<std::filesystem::path>& notify) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("NOTIFY_SOCKET=") && !v.starts_with(kScenario)) env.emplace_back(v);
  }
  env.push_back(std::string(kScenario) + "=" + scenario);
  if (notify) env.push_back("NOTIFY_SOCKET=" + notify->string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ServiceChild.DISABLED_Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  child.output.reset(pipe_fds[0]);
  return child;
}

// The service process: one dispatcher run of the scenario named in the environment.
TEST(ServiceChild, DISABLED_Run) {
  const char* scenario = std::getenv(kScenario);
  if (scenario == nullptr) GTEST_SKIP();
  common::log::install(*common::log::Filter::parse("info"), {std::make_shared<common::log::ConsoleSink>(false)});
  std::string which = scenario;
  auto outcome = ws::start_dispatcher(
      "OstrevaneHost",
      [which](common::rt::CancellationToken stop, std::function<void()> report_running) -> common::Result<void, common::Error> {
        if (which == "fail") return std::unexpected(common::Error("cannot prepare the host"));
        std::this_thread::sleep_for(kHeartbeat * 5);  // long enough for heartbeats
        report_running();
        for (int i = 0; i < 2000 && !stop.is_cancelled(); ++i) std::this_thread::sleep_for(5ms);
        return {};
      },
      {.heartbeat_period = kHeartbeat});
  std::fflush(stdout);
  if (!outcome) std::_Exit(4);
  std::_Exit(outcome->not_started_by_service_manager ? 3 : outcome->exit_status);
}

TEST(ServiceShell, StartPendingHeartbeatsThenReadyAndStopOnSigterm) {
  NotifyReceiver notify;
  auto child = spawn_service("stop", notify.path());
  std::vector<std::string> before_ready;
  std::string message;
  while (!(message = notify.next()).empty() && message != "READY=1") before_ready.push_back(message);
  ASSERT_EQ(message, "READY=1");
  ASSERT_GE(before_ready.size(), 2u) << "the first report and at least one heartbeat";
  for (auto& m : before_ready) EXPECT_EQ(m, kStartPending);
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(notify.next(), kStopPending);
  EXPECT_EQ(child.wait_status(), 0);
}

TEST(ServiceShell, FailingBodyExitsWithStatusOneAndItsLogLine) {
  NotifyReceiver notify;
  auto child = spawn_service("fail", notify.path());
  EXPECT_EQ(notify.next(), kStartPending);
  // Read to its end first: a child whose output filled the pipe would otherwise wait on us for ever.
  auto out = child.read_output();
  EXPECT_EQ(child.wait_status(), 1);
  EXPECT_NE(out.find("ERROR mesh_vpn::windows_service: Windows service stopped after a failure error=cannot prepare the host"),
            std::string::npos)
      << out;
}

TEST(ServiceShell, WithoutANotifySocketTheProcessWasNotStartedByTheManager) {
  auto child = spawn_service("stop", std::nullopt);
  EXPECT_EQ(child.wait_status(), 3);
}

TEST(ServiceControlHandler, StopCodesReportAndCancelOthersAnswer) {
  for (std::uint32_t code : {codes::kControlStop, codes::kControlShutdown, codes::kControlPreshutdown}) {
    SCOPED_TRACE(code);
    NotifyReceiver notify;
    common::rt::CancellationToken stop;
    ws::ServiceControlContext context(stop, notify.socket());
    EXPECT_EQ(ws::control_handler(code, context), 0u);
    EXPECT_EQ(notify.next(), kStopPending);
    EXPECT_TRUE(stop.is_cancelled());
    EXPECT_EQ(context.check_point(), 1u);
  }
  NotifyReceiver notify;
  common::rt::CancellationToken stop;
  ws::ServiceControlContext context(stop, notify.socket());
  EXPECT_EQ(ws::control_handler(codes::kControlInterrogate, context), 0u);
  EXPECT_EQ(ws::control_handler(2, context), 120u);
  EXPECT_EQ(notify.next(50ms), "");
  EXPECT_FALSE(stop.is_cancelled());

  // Before the status channel is known a stop only cancels.
  common::rt::CancellationToken early;
  ws::ServiceControlContext unregistered(early, std::nullopt);
  EXPECT_EQ(ws::control_handler(codes::kControlStop, unregistered), 0u);
  EXPECT_TRUE(early.is_cancelled());
  EXPECT_EQ(unregistered.state(), ServiceState::Stopped);
}

TEST(ServiceControlContext, HeartbeatAdvancesTheCheckPointOnlyWhilePending) {
  NotifyReceiver notify;
  ws::ServiceControlContext context(common::rt::CancellationToken(), notify.socket());
  context.set_status(ServiceState::StartPending, 0, 0);
  EXPECT_EQ(context.check_point(), 1u);
  std::thread heartbeat([&] { context.pending_heartbeat(20ms); });
  EXPECT_EQ(notify.next(), kStartPending);
  EXPECT_EQ(notify.next(), kStartPending);
  EXPECT_EQ(notify.next(), kStartPending);
  EXPECT_GE(context.check_point(), 3u);
  context.set_status(ServiceState::Running, codes::kAcceptStopAndPreshutdown, 0);
  EXPECT_EQ(context.check_point(), 0u);
  while (notify.next(1ms) == kStartPending) {
  }
  EXPECT_EQ(notify.next(60ms), "") << "no heartbeat while running";
  context.set_status(ServiceState::StopPending, 0, 0);
  EXPECT_EQ(context.check_point(), 1u);
  context.set_status(ServiceState::Stopped, 0, codes::kServiceSpecificError);
  heartbeat.join();
}

}  // namespace mesh_vpn_windows_service_test
