#include "mesh_vpn/kernel_gateway/windows/boot_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/io_error.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"

namespace mesh_vpn::kernel_gateway::windows {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "mesh_vpn::kernel_gateway::windows";
constexpr std::string_view kTaskPrefix = "Ostrevane-";
constexpr std::size_t kTaskFileLimit = 65'536;

// The hyphenated 36-character form only.
bool is_lease_id(std::string_view s) { return s.size() == 36 && common::uuid::parse(s).has_value(); }

// The encoded command of a task file of ours, or the reason it is not one.
common::Result<std::string, std::string> task_command(const fs::path& file, const fs::path& powershell) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected("cannot open: " + common::IoError::last().text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot inspect: " + common::IoError::last().text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) return std::unexpected(std::string("not root's alone"));
  if (static_cast<std::size_t>(st.st_size) > kTaskFileLimit) return std::unexpected(std::string("too large"));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(std::string("cannot read"));
  }
  std::string execute, arguments;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("Execute=")) execute = line.substr(8);
    if (line.starts_with("Arguments=")) arguments = line.substr(10);
    at = end + 1;
  }
  if (execute != powershell.string()) return std::unexpected(std::string("its program is not the protected PowerShell"));
  if (!arguments.starts_with(network::kTaskArgumentsHead) || arguments.size() > network::kTaskArgumentsLimit) {
    return std::unexpected(std::string("its arguments are not an encoded command"));
  }
  std::string encoded = arguments.substr(network::kTaskArgumentsHead.size());
  const bool base64 = !encoded.empty() && std::all_of(encoded.begin(), encoded.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
  if (!base64) return std::unexpected(std::string("its arguments are not an encoded command"));
  return encoded;
}

boost::asio::awaitable<common::Result<BootTasks, VpnError>> run_boot_tasks() {
  auto system = native_system_directory();
  if (!system) co_return std::unexpected(system.error());
  auto powershell_path = protected_system_tool("WindowsPowerShell/v1.0/powershell.exe");
  if (!powershell_path) co_return std::unexpected(powershell_path.error());
  const fs::path folder = *system / "Tasks";
  std::vector<fs::path> files;
  std::error_code listed;
  for (fs::directory_iterator it(folder, listed), end; !listed && it != end; it.increment(listed)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kTaskPrefix) && is_lease_id(std::string_view(name).substr(kTaskPrefix.size()))) files.push_back(it->path());
  }
  if (listed && listed != std::errc::no_such_file_or_directory) {
    co_return std::unexpected(VpnError::io(common::IoError(listed.value(), "cannot list native cleanup tasks: " + folder.string())));
  }
  std::sort(files.begin(), files.end());
  BootTasks tasks;
  for (const auto& file : files) {
    auto command = task_command(file, *powershell_path);
    if (!command) {
      common::log::warn(kLog, "Native cleanup task skipped", {{"task", file.filename().string()}, {"reason", command.error()}});
      ++tasks.failed;
      continue;
    }
    auto child = powershell::encoded(*command);
    if (!child) {
      common::log::error(kLog, "Native cleanup task failed", {{"task", file.filename().string()}, {"error", child.error().text()}});
      ++tasks.failed;
      continue;
    }
    auto answer = co_await process::collect_output(*child);
    if (!answer) {
      common::log::error(kLog, "Native cleanup task failed", {{"task", file.filename().string()}, {"error", answer.error().text()}});
      ++tasks.failed;
      continue;
    }
    ++tasks.ran;
  }
  co_return tasks;
}

}  // namespace

common::Result<BootTasks, VpnError> run_boot_tasks_to_end() {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_boot_tasks(), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace mesh_vpn::kernel_gateway::windows
