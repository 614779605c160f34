#include "mesh_vpn/kernel_gateway/windows/network.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "common/uuid.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/scripts.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"

namespace mesh_vpn::kernel_gateway::windows::network {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "mesh_vpn::kernel_gateway::windows";
constexpr std::uint32_t kTaskTimeLimitSeconds = 120;

VpnError cleanup_failure(std::string message) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::WindowsCleanup, std::move(message)});
}

// Registers the lease in the journal with its boot task: Acquire with the encoded owner-checked
// Release on its input.
asio::awaitable<common::Result<void, VpnError>> prepare(std::string_view tunnel_name, const std::string& id,
                                                       const std::string& adapter_name,
                                                       const process::NetworkScriptRunner::Options& runner) {
  auto boot = scripts::release(id, /*owner_check=*/true);
  if (!boot) co_return std::unexpected(boot.error());
  auto encoded = powershell::encoded_command(*boot);
  if (!encoded) co_return std::unexpected(encoded.error());
  if (kTaskArgumentsHead.size() + encoded->size() > kTaskArgumentsLimit) {
    co_return std::unexpected(windows_unavailable("native cleanup task exceeded its argument limit"));
  }
  auto script = scripts::acquire(tunnel_name, id, static_cast<std::uint32_t>(::getpid()), adapter_name,
                                 kTaskTimeLimitSeconds);
  if (!script) co_return std::unexpected(script.error());
  auto answer = co_await process::NetworkScriptRunner(runner).run_with_input(std::move(*script), std::move(*encoded));
  if (!answer) co_return std::unexpected(answer.error());
  co_return common::Result<void, VpnError>();
}

asio::awaitable<void> release_dropped(std::unique_ptr<CleanupWatcher> watcher) {
  auto waited = co_await watcher->wait();
  if (!waited) {
    common::log::error(kLog, "Dropped Windows native lease cleanup failed", {{"error", waited.error().text()}});
    (void)watcher->terminate();
  }
}

}  // namespace

VpnError start_error(const std::error_code& error) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::Windows,
                                      "cannot start Windows network management: " + error.message()});
}

boost::asio::awaitable<common::Result<void, VpnError>> watch_lease_cleanup(ForwardingLease& lease) {
  std::unique_ptr<CleanupWatcher> watcher = std::move(lease.watcher);
  lease.watcher.reset();
  if (!watcher) {
    co_return std::unexpected(VpnError::kernel_forwarding(
        {KernelForwardingError::Kind::WindowsCleanup, "native forwarding lease lost its cleanup watcher"}));
  }
  auto waited = co_await watcher->wait();
  if (waited) co_return waited;
  (void)watcher->terminate();
  co_return waited;
}

boost::asio::awaitable<common::Result<void, VpnError>> ProcessWatcher::wait() {
  child_.close_input();
  auto collected = co_await process::collect_output(child_, limits_);
  if (!collected) co_return std::unexpected(collected.error());
  co_return common::Result<void, VpnError>();
}

common::Result<void, VpnError> ProcessWatcher::terminate() {
  // Kills the child unless it has already exited, and collects it either way.
  (void)child_.end();
  return {};
}

boost::asio::awaitable<bool> await_watcher_ready(process::Child& child, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (child.output_fd() < 0) co_return false;
  const int copy = ::fcntl(child.output_fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor output(executor, copy);
  asio::steady_timer timer(executor, timeout);
  std::string line;
  boost::system::error_code read_error, timer_error;
  auto read = asio::async_read_until(output, asio::dynamic_buffer(line, kWatcherReady.size()), '\n',
                                     asio::redirect_error(asio::use_awaitable, read_error));
  auto first = co_await (std::move(read) || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  if (first.index() != 0 || read_error) co_return false;
  const std::size_t length = std::get<0>(first);
  const std::string_view got(line.data(), length);
  // The line as it is written, or with a bare line feed.
  co_return got == kWatcherReady || got == std::string(kWatcherReady.substr(0, kWatcherReady.size() - 2)) + "\n";
}

ForwardingLease::~ForwardingLease() {
  // Without an executor the dropped handle closes the watcher's input, and it releases alone.
  if (!watcher || !executor) return;
  asio::co_spawn(*executor, release_dropped(std::move(watcher)), asio::detached);
}

boost::asio::awaitable<common::Result<ForwardingLease, VpnError>> ForwardingLease::acquire(std::string_view tunnel_name,
                                                                                         LeaseOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  std::string id = common::uuid::to_string(common::uuid::random_v4());
  std::string adapter_name = std::string(tunnel_name) + "-" + id;

  auto release = scripts::release(id, /*owner_check=*/false);
  if (!release) co_return std::unexpected(release.error());
  auto child = powershell::command(scripts::watcher(*release), /*kill_on_drop=*/false, /*pipe_stdin=*/true);
  if (!child) co_return std::unexpected(child.error());
  if (child->output_fd() < 0) {
    (void)child->end();
    co_return std::unexpected(windows_unavailable("crash cleanup watcher has no readiness channel"));
  }
  const bool ready = co_await await_watcher_ready(*child, options.readiness);
  auto watcher = std::make_unique<ProcessWatcher>(std::move(*child), options.runner.collection);
  if (!ready) {
    (void)watcher->terminate();
    co_return std::unexpected(windows_unavailable("Windows crash cleanup watcher did not become ready"));
  }

  ForwardingLease lease(std::move(watcher), id, adapter_name, executor);
  auto prepared = co_await prepare(tunnel_name, id, adapter_name, options.runner);
  if (prepared) co_return lease;
  auto released = co_await watch_lease_cleanup(lease);
  if (released) co_return std::unexpected(prepared.error());
  common::log::error(kLog, "Windows forwarding journal startup cleanup failed", {{"cleanup", released.error().text()}});
  co_return std::unexpected(cleanup_failure("ownership preparation failed: " + prepared.error().text() +
                                            "; owned resource cleanup also failed: " + released.error().text()));
}

namespace {

asio::awaitable<common::Result<void, VpnError>> run_script(common::Result<std::string, VpnError> script,
                                                          process::NetworkScriptRunner::Options runner = {}) {
  if (!script) co_return std::unexpected(script.error());
  auto answer = co_await process::NetworkScriptRunner(runner).run(std::move(*script));
  if (!answer) co_return std::unexpected(answer.error());
  co_return common::Result<void, VpnError>();
}

// Runs the script on `runtime` and waits for its answer on this thread.
common::Result<void, VpnError> run_script_waiting(const asio::any_io_executor& runtime,
                                                  common::Result<std::string, VpnError> script) {
  return asio::co_spawn(runtime, run_script(std::move(script)), asio::use_future).get();
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> preflight(std::string_view tunnel_name,
                                                          process::NetworkScriptRunner::Options runner) {
  co_return co_await run_script(scripts::preflight(tunnel_name), runner);
}

common::Result<void, VpnError> verify_runtime_file(const asio::any_io_executor& runtime, const std::filesystem::path& path) {
  return run_script_waiting(runtime, scripts::runtime_file_check(path.string()));
}

common::Result<void, VpnError> capture_adapter(const asio::any_io_executor& runtime, const std::string& lease_id,
                                               std::uint32_t interface_index) {
  return run_script_waiting(runtime, scripts::capture(lease_id, interface_index));
}

asio::awaitable<common::Result<void, VpnError>> activate(const std::string& lease_id, std::uint32_t interface_index) {
  co_return co_await run_script(scripts::activate(lease_id, interface_index, 24, 64));
}

}  // namespace mesh_vpn::kernel_gateway::windows::network
