#include "ostrevane_host/service_control.h"

#include <sys/stat.h>

#include <deque>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/result.h"
#include "run_host.h"
#include "support/temp_dir.h"

namespace ostrevane_host::service_control {
namespace ostrevane_host_service_control_test {

namespace sm = platform::service_manager;
using platform::service_codes::ServiceState;
using command_line::ServiceControlAction;
using namespace std::chrono_literals;

// Answers queries from a script (the last answer repeats) and records every call.
class RecordingManager final : public sm::ServiceManager {
 public:
  std::deque<sm::ServiceStatus> answers;
  std::vector<std::string> calls;
  std::optional<sm::ManagerError> refuse_request;

  common::Result<sm::ServiceStatus, sm::ManagerError> query(std::string_view unit) override {
    calls.push_back("query " + std::string(unit));
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  common::Result<void, sm::ManagerError> start(std::string_view unit) override { return request("start", unit); }
  common::Result<void, sm::ManagerError> stop(std::string_view unit) override { return request("stop", unit); }

 private:
  common::Result<void, sm::ManagerError> request(const char* verb, std::string_view unit) {
    calls.push_back(std::string(verb) + " " + std::string(unit));
    if (refuse_request) return std::unexpected(*refuse_request);
    return {};
  }
};

constexpr sm::ServiceStatus kRunning{ServiceState::Running, {}};
constexpr sm::ServiceStatus kStopped{ServiceState::Stopped, {}};
constexpr sm::ServiceStatus kFailed{ServiceState::Stopped, {sm::ServiceStopCode::Form::ServiceSpecific, 1}};
constexpr sm::ServiceStatus kStopping{ServiceState::StopPending, {}};
constexpr sm::ServiceStatus kStarting{ServiceState::StartPending, {}};

struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  std::vector<long> sleeps;
  Waiting waiting() {
    return {[this] { return now; }, [this](std::chrono::milliseconds d) {
              sleeps.push_back(d.count());
              now += d;
            }};
  }
};

TEST(ServiceControl, AlreadyThere) {
  RecordingManager m;
  m.answers = {kStopped};
  EXPECT_TRUE(control_service(ServiceControlAction::Stop, m));
  m.answers = {kRunning};
  EXPECT_TRUE(control_service(ServiceControlAction::Start, m));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"query ostrevane-host.service", "query ostrevane-host.service"}));
  m.answers = {kFailed};
  EXPECT_EQ(control_service(ServiceControlAction::Stop, m).error().error.full_text(),
            "Ostrevane stopped with a service failure (ServiceSpecific(1)); review its log before quitting");
}

TEST(ServiceControl, StopThatEndsWithAServiceFailure) {
  RecordingManager m;
  FakeTime time;
  m.answers = {kRunning, kStopping, kStopping, kFailed};
  auto r = control_service(ServiceControlAction::Stop, m, time.waiting());
  EXPECT_EQ(r.error().error.full_text(),
            "Ostrevane stopped with a service failure (ServiceSpecific(1)); review its log before quitting");
  EXPECT_EQ(time.sleeps, (std::vector<long>{50, 100}));
  EXPECT_EQ(m.calls[1], "stop ostrevane-host.service");
}

TEST(ServiceControl, PendingUntilTheDeadlineWithGrowingSleeps) {
  for (auto [action, pending, text] : {std::tuple{ServiceControlAction::Stop, kStopping, "stop"},
                                       std::tuple{ServiceControlAction::Start, kStarting, "start"}}) {
    RecordingManager m;
    FakeTime time;
    m.answers = {action == ServiceControlAction::Stop ? kRunning : kStopped, pending};
    auto r = control_service(action, m, time.waiting());
    EXPECT_EQ(r.error().error.full_text(), fmt::format("the Ostrevane service did not finish {} within its deadline", text));
    std::vector<long> expected = {50, 100, 200, 400, 800, 1600};
    long total = 3150;
    while (total + 2000 <= 90000) {
      expected.push_back(2000);
      total += 2000;
    }
    if (total < 90000) expected.push_back(90000 - total);  // the last sleep is cut to the time left
    EXPECT_EQ(time.sleeps, expected);
  }
}

TEST(ServiceControl, StartThatStopsAndRefusedRequests) {
  RecordingManager m;
  FakeTime time;
  m.answers = {kStopped, kStarting, kStopped};
  EXPECT_EQ(control_service(ServiceControlAction::Start, m, time.waiting()).error().error.full_text(),
            "the Ostrevane service stopped before startup completed");

  RecordingManager refused;
  refused.answers = {kRunning};
  refused.refuse_request = sm::ManagerError{common::Error("systemctl failed").caused_by(common::Error("busy")), false};
  EXPECT_EQ(control_service(ServiceControlAction::Stop, refused, time.waiting()).error().error.full_text(),
            "systemctl failed: busy");
  EXPECT_EQ(refused.calls.size(), 2u);  // no polling after a refused request
}

TEST(ServiceControl, RelaunchAsksForApprovalOnlyWhenDenied) {
  RecordingManager m;
  m.answers = {kRunning};
  m.refuse_request = sm::ManagerError{common::Error("systemctl failed").caused_by(common::Error("Access is denied.")), true};
  std::vector<std::vector<std::string>> runs;
  int child_status = 0;
  auto runner = [&](const std::vector<std::string>& argv, std::chrono::seconds deadline) -> common::Result<int, common::Error> {
    EXPECT_EQ(deadline, 180s);
    runs.push_back(argv);
    return child_status;
  };
  EXPECT_TRUE(relaunch_elevated(ServiceControlAction::Stop, m, runner));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].front(), "pkexec");
  EXPECT_EQ((std::vector<std::string>(runs[0].end() - 2, runs[0].end())), (std::vector<std::string>{"service-control", "stop"}));

  child_status = 126;
  EXPECT_EQ(relaunch_elevated(ServiceControlAction::Stop, m, runner).error().full_text(),
            "administrator approval was canceled or the Ostrevane service control failed: pkexec ended with status 126");

  m.refuse_request->access_denied = false;
  EXPECT_EQ(relaunch_elevated(ServiceControlAction::Stop, m, runner).error().full_text(), "systemctl failed: Access is denied.");
  EXPECT_EQ(runs.size(), 2u);
}

TEST(SystemctlOutput, StatesAndExitCodes) {
  auto failed = sm::parse_show_output("LoadState=loaded\nActiveState=failed\nExecMainStatus=1\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, ServiceState::Stopped);
  EXPECT_EQ(failed->exit_code.text(), "ServiceSpecific(1)");
  auto clean = sm::parse_show_output("ExecMainStatus=0\nActiveState=inactive\nLoadState=loaded\n");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->state, ServiceState::Stopped);
  EXPECT_EQ(clean->exit_code.text(), "Win32(0)");
  const std::pair<const char*, ServiceState> states[] = {{"deactivating", ServiceState::StopPending},
                                                              {"activating", ServiceState::StartPending},
                                                              {"active", ServiceState::Running}};
  for (auto [word, state] : states) {
    auto parsed = sm::parse_show_output(std::string("LoadState=loaded\nActiveState=") + word + "\n");
    ASSERT_TRUE(parsed) << word;
    EXPECT_EQ(parsed->state, state) << word;
  }
}

TEST(SystemctlOutput, AUnitThatSystemdDoesNotKnowIsNoStoppedService) {
  // What systemd answers for a unit it has never heard of: inactive, with a clean exit.
  for (const char* text : {"LoadState=not-found\nActiveState=inactive\nExecMainStatus=0\n",
                           "ActiveState=inactive\nExecMainStatus=0\n"}) {
    auto parsed = sm::parse_show_output(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().error.full_text(),
              "systemctl failed: The specified service does not exist as an installed service.");
    EXPECT_FALSE(parsed.error().access_denied);
  }
}

TEST(ServicePresence, TheUnitFileOrALinkOfItsNameInAnyUnitDirectory) {
  support::TempDir dir;
  const std::filesystem::path first = dir.path() / "etc", second = dir.path() / "lib";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  const std::vector<std::filesystem::path> directories{first, second, dir.path() / "missing"};
  EXPECT_EQ(sm::inspect_host_service(directories).value(), false);
  std::filesystem::create_symlink(dir.path() / "nowhere", second / "ostrevane-host.service");
  EXPECT_EQ(sm::inspect_host_service(directories).value(), true) << "a dangling link of its name counts";
  std::filesystem::remove(second / "ostrevane-host.service");
  support::write_file(second / "ostrevane-host.service", "[Unit]\n");
  EXPECT_EQ(sm::inspect_host_service(directories).value(), true);
  // A file where a unit directory should be cannot be looked into.
  support::write_file(dir.path() / "plain", "");
  auto refused = sm::inspect_host_service(std::vector<std::filesystem::path>{dir.path() / "plain"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full_text().starts_with("cannot inspect the Ostrevane host service: ")) << refused.error().full_text();
}

TEST(ServiceControlMode, FailsOnAComputerWithoutTheUnit) {
  // A systemctl that answers as systemd does for a unit that is not installed.
  support::TempDir bin;
  support::write_file(bin.path() / "systemctl",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = show ]; then printf 'LoadState=not-found\\nActiveState=inactive\\nExecMainStatus=0\\n'; exit 0; fi\n"
                      "echo \"Unit ostrevane-host.service not found.\" >&2; exit 5\n");
  ASSERT_EQ(::chmod((bin.path() / "systemctl").c_str(), 0755), 0);
  for (const char* action : {"start", "stop"}) {
    SCOPED_TRACE(action);
    auto r = ostrevane_host_test::run_host({"service-control", action}, {"PATH=" + bin.path().string() + ":/usr/bin:/bin"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "Ostrevane could not complete this action: systemctl failed: The specified service does not exist as "
              "an installed service.\n");
  }
}

TEST(ServiceControlMode, OnAComputerWithoutSystemdSaysSo) {
  // The real systemctl of a computer (or container) whose init is not systemd.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "this computer runs systemd";
  for (const char* action : {"start", "stop"}) {
    SCOPED_TRACE(action);
    auto r = ostrevane_host_test::run_host({"service-control", action});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "Ostrevane could not complete this action: this computer does not run systemd, which starts and "
              "stops the Ostrevane host service; run the host with `ostrevane-host run` instead\n");
  }
}

}  // namespace ostrevane_host_service_control_test
}  // namespace ostrevane_host::service_control
