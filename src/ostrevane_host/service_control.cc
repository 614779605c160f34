#include "ostrevane_host/service_control.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/result.h"
#include "common/utf8.h"

extern char** environ;

namespace ostrevane_host::service_control {
namespace {

namespace sm = platform::service_manager;
using platform::service_codes::ServiceState;
using command_line::ServiceControlAction;
using namespace std::chrono_literals;

std::string_view word(ServiceControlAction action) { return action == ServiceControlAction::Start ? "start" : "stop"; }

std::unexpected<sm::ManagerError> failure(std::string text) { return std::unexpected(sm::ManagerError{common::Error(std::move(text))}); }

// The outcome of a service that is stopped, for a stop request.
common::Result<void, sm::ManagerError> judge_stopped(const sm::ServiceStatus& status) {
  if (status.exit_code.clean()) return {};
  return failure(fmt::format("Ostrevane stopped with a service failure ({}); review its log before quitting",
                             status.exit_code));
}

common::Result<int, common::Error> run_with_deadline(const std::vector<std::string>& args, std::chrono::seconds deadline) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return std::unexpected(common::Error(fmt::format("cannot start {}", args[0])).caused_by(common::Error(common::IoError(rc).text())));
  }
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return std::unexpected(common::Error(common::IoError::last().text()));
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(common::Error("the elevated action did not finish within its deadline"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

common::Result<void, sm::ManagerError> control_service(ServiceControlAction action, sm::ServiceManager& manager,
                                                      const Waiting& waiting) {
  auto status = manager.query(kServiceUnit);
  if (!status) return std::unexpected(status.error());
  if (action == ServiceControlAction::Stop && status->state == ServiceState::Stopped) return judge_stopped(*status);
  if (action == ServiceControlAction::Start && status->state == ServiceState::Running) return {};

  auto sent = action == ServiceControlAction::Start ? manager.start(kServiceUnit) : manager.stop(kServiceUnit);
  if (!sent) return std::unexpected(sent.error());

  auto sleep = waiting.sleep ? waiting.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto deadline = waiting.now() + kDeadline;
  std::chrono::milliseconds backoff = 50ms;
  for (;;) {
    status = manager.query(kServiceUnit);
    if (!status) return std::unexpected(status.error());
    if (action == ServiceControlAction::Start) {
      if (status->state == ServiceState::Running) return {};
      if (status->state == ServiceState::Stopped) return failure("the Ostrevane service stopped before startup completed");
    } else if (status->state == ServiceState::Stopped) {
      return judge_stopped(*status);
    }
    auto now = waiting.now();
    if (now >= deadline) {
      return failure(fmt::format("the Ostrevane service did not finish {} within its deadline", word(action)));
    }
    sleep(std::min(backoff, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2000ms);
  }
}

common::Result<void, common::Error> relaunch_elevated(ServiceControlAction action, sm::ServiceManager& manager,
                                                     const ElevatedRunner& runner) {
  auto direct = control_service(action, manager);
  if (direct) return {};
  if (!direct.error().access_denied) return std::unexpected(direct.error().error);

  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::Error("cannot locate Ostrevane").caused_by(common::Error(ec.message())));
  if (!common::utf8::is_valid(exe.string())) return std::unexpected(common::Error("Ostrevane executable path is not valid Unicode"));

  std::vector<std::string> argv = {"pkexec", exe.string(), "service-control", std::string(word(action))};
  auto run = runner ? runner : ElevatedRunner(run_with_deadline);
  auto status = run(argv, kElevatedDeadline);
  const common::Error refused("administrator approval was canceled or the Ostrevane service control failed");
  if (!status) return std::unexpected(refused.caused_by(status.error()));
  if (*status != 0) {
    return std::unexpected(refused.caused_by(common::Error(fmt::format("pkexec ended with status {}", *status))));
  }
  return {};
}

}  // namespace ostrevane_host::service_control
