#include "platform/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

extern char** environ;

namespace platform::service_manager {
namespace {

struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

ManagerError call_failure(const common::IoError& cause) {
  return {common::Error("systemctl failed").caused_by(common::Error(cause.text())),
          cause.code() == EACCES || cause.code() == EPERM};
}

// systemctl on a computer whose init is not systemd: said as that fact, with the way that works.
std::optional<ManagerError> without_systemd(std::string_view output) {
  if (output.find("has not been booted with systemd") == std::string_view::npos) return std::nullopt;
  return ManagerError{common::Error("this computer does not run systemd, which starts and stops the Ostrevane host "
                                    "service; run the host with `ostrevane-host run` instead"),
                      false};
}

common::Result<Output, ManagerError> run_systemctl(std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(call_failure(common::IoError::last()));
  common::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(call_failure(common::IoError(rc)));
  write_end.reset();
  Output out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// systemctl's own words in an error: line by line, each line escaped, as the program wrote them.
std::string shown_output(std::string_view text) { return common::utf8::escape_shown_lines(text); }

common::Result<void, ManagerError> request(std::string_view verb, std::string_view unit) {
  auto out = run_systemctl({std::string(verb), "--no-block", std::string(unit)});
  if (!out) return std::unexpected(out.error());
  if (out->status == 0) return {};
  if (auto absent = without_systemd(out->text)) return std::unexpected(std::move(*absent));
  bool denied = out->text.find("Access denied") != std::string::npos ||
                out->text.find("authentication required") != std::string::npos;
  return std::unexpected(
      call_failure(common::IoError(denied ? EACCES : EIO, denied ? "Access is denied." : shown_output(out->text))));
}

}  // namespace

std::string ServiceStopCode::text() const {
  return fmt::format("{}({})", form == Form::Win32 ? "Win32" : "ServiceSpecific", code);
}

common::Result<ServiceStatus, ManagerError> parse_show_output(std::string_view text) {
  ServiceStatus status;
  bool loaded = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") {
      loaded = value != "not-found";
    } else if (key == "ActiveState") {
      if (value == "active" || value == "reloading") {
        status.state = service_codes::ServiceState::Running;
      } else if (value == "activating") {
        status.state = service_codes::ServiceState::StartPending;
      } else if (value == "deactivating") {
        status.state = service_codes::ServiceState::StopPending;
      } else {
        status.state = service_codes::ServiceState::Stopped;  // inactive, failed
      }
    } else if (key == "ExecMainStatus") {
      std::uint32_t code = 0;
      std::from_chars(value.data(), value.data() + value.size(), code);
      status.exit_code = code == 0 ? ServiceStopCode{} : ServiceStopCode{ServiceStopCode::Form::ServiceSpecific, code};
    }
  }
  if (!loaded) {
    // The text the Windows host shows for a service that is not installed.
    return std::unexpected(
        call_failure(common::IoError(ENOENT, "The specified service does not exist as an installed service.")));
  }
  return status;
}

common::Result<ServiceStatus, ManagerError> Systemctl::query(std::string_view unit) {
  auto out = run_systemctl({"show", "--property=LoadState,ActiveState,ExecMainStatus", std::string(unit)});
  if (!out) return std::unexpected(out.error());
  if (out->status != 0) {
    if (auto absent = without_systemd(out->text)) return std::unexpected(std::move(*absent));
    return std::unexpected(call_failure(common::IoError(EIO, shown_output(out->text))));
  }
  return parse_show_output(out->text);
}

common::Result<void, ManagerError> Systemctl::start(std::string_view unit) { return request("start", unit); }
common::Result<void, ManagerError> Systemctl::stop(std::string_view unit) { return request("stop", unit); }

common::Result<bool, common::Error> inspect_host_service(std::span<const std::filesystem::path> unit_directories) {
  for (const auto& directory : unit_directories) {
    std::error_code ec;
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(directory / "ostrevane-host.service", ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(common::Error("cannot inspect the Ostrevane host service").caused_by(common::Error(ec.message())));
    }
    if (present) return true;
  }
  return false;
}

}  // namespace platform::service_manager
