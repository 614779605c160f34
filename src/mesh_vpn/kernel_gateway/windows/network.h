// Failures of the Windows network-management commands that the kernel forwarding runs, and the
// release of a native forwarding lease through its crash-cleanup watcher.
//
//   return std::unexpected(windows::network::start_error(std::error_code(errno, std::system_category())));
//   auto lease = co_await windows::network::ForwardingLease::acquire("home");   // watcher ready, entry Prepared
//   auto released = co_await windows::network::watch_lease_cleanup(*lease);
//
// The watcher is a PowerShell child that outlives the host: it releases the lease when its input
// pipe from the host ends, which happens however the host ends, so a killed host leaves nothing
// behind. The boot task registered with the lease does the same after a machine crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"

namespace mesh_vpn::kernel_gateway::windows::network {

// The management process could not be started: `KernelForwarding`, Windows native host
// forwarding unavailable, "cannot start Windows network management: <the system's text>".
VpnError start_error(const std::error_code& error);

// The crash-cleanup watcher of a native forwarding lease: the process that releases the lease's
// network changes when asked, or after a crash of the host.
class CleanupWatcher {
 public:
  virtual ~CleanupWatcher() = default;
  // Asks the watcher to release and waits for it to finish.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> wait() = 0;
  virtual common::Result<void, VpnError> terminate() = 0;
};

// The readiness line the watcher writes before it waits for the end of its input.
inline constexpr std::string_view kWatcherReady = "Ostrevane watcher ready\r\n";
inline constexpr std::chrono::seconds kWatcherReadiness{30};
// The boot task's argument string: this head and the encoded command, at most 32,000 characters.
inline constexpr std::string_view kTaskArgumentsHead = "-NoLogo -NoProfile -NonInteractive -EncodedCommand ";
inline constexpr std::size_t kTaskArgumentsLimit = 32'000;

// The watcher of a started watcher child: `wait` closes its input and collects it as the runner
// collects a script (its failure line is the error); `terminate` kills it and collects it.
class ProcessWatcher final : public CleanupWatcher {
 public:
  explicit ProcessWatcher(process::Child child, process::Limits limits = {})
      : child_(std::move(child)), limits_(limits) {}
  boost::asio::awaitable<common::Result<void, VpnError>> wait() override;
  common::Result<void, VpnError> terminate() override;

 private:
  process::Child child_;
  process::Limits limits_;
};

// True once exactly kWatcherReady has been read from the child's output within `timeout`; false
// when the read fails, ends early, times out or the bytes differ.
boost::asio::awaitable<bool> await_watcher_ready(process::Child& child, std::chrono::steady_clock::duration timeout);

struct LeaseOptions {
  std::chrono::steady_clock::duration readiness = kWatcherReadiness;
  process::NetworkScriptRunner::Options runner = {};
};

// The host's hold on the native forwarding changes; its watcher can be taken once. Dropped
// while it still holds its watcher, it starts the release on the executor it was acquired on
// (ERROR "Dropped Windows native lease cleanup failed" when that fails).
class ForwardingLease {
 public:
  explicit ForwardingLease(std::unique_ptr<CleanupWatcher> watcher = nullptr, std::string id = {},
                           std::string adapter_name = {},
                           std::optional<boost::asio::any_io_executor> executor = std::nullopt)
      : id(std::move(id)), adapter_name(std::move(adapter_name)), watcher(std::move(watcher)),
        executor(std::move(executor)) {}
  ForwardingLease(ForwardingLease&&) noexcept = default;
  ForwardingLease& operator=(ForwardingLease&&) = delete;
  ~ForwardingLease();

  // Starts the watcher, waits for its readiness, then runs Acquire with the boot task's command
  // (the lease's owner-checked Release, encoded) on its input. Failures are Windows failures:
  // "Windows crash cleanup watcher did not become ready" (no entry was made), "native cleanup
  // task exceeded its argument limit", the runner's; after the watcher is ready a failure
  // releases through it, and a failed release is the cleanup failure joining both texts.
  static boost::asio::awaitable<common::Result<ForwardingLease, VpnError>> acquire(std::string_view tunnel_name,
                                                                                  LeaseOptions options = {});

  std::string id;            // the lease identifier, 36 lower-case hyphenated characters
  std::string adapter_name;  // the tunnel name, "-", the identifier
  std::unique_ptr<CleanupWatcher> watcher;
  std::optional<boost::asio::any_io_executor> executor;
};

// Releases the lease through its watcher: the Windows cleanup failure "native forwarding lease
// lost its cleanup watcher" when it was already taken; a failed wait terminates the watcher and
// is returned (a failed termination is not: the wait's failure is what the caller must see).
boost::asio::awaitable<common::Result<void, VpnError>> watch_lease_cleanup(ForwardingLease& lease);

// The start's check that the machine can take the owned tunnel `tunnel_name`: recovers a stale
// lease of an exited owner, then asserts the name, the reserved networks and the firewall
// policy are free for it. The runner's error with the script's failure line.
boost::asio::awaitable<common::Result<void, VpnError>> preflight(std::string_view tunnel_name,
                                                                 process::NetworkScriptRunner::Options runner = {});

// The scripts of the native start-up's worker thread, each run on `runtime` while the calling
// thread waits for it (never call them from a thread of `runtime` itself). The runner's errors.
// The staged library at `path` is no link, has a trusted owner and no untrusted writer.
common::Result<void, VpnError> verify_runtime_file(const boost::asio::any_io_executor& runtime,
                                                   const std::filesystem::path& path);
// Records the adapter at `interface_index` in the lease's journal entry, so that a crash from
// here on removes the device too.
common::Result<void, VpnError> capture_adapter(const boost::asio::any_io_executor& runtime, const std::string& lease_id,
                                               std::uint32_t interface_index);

// Gives the captured adapter its addresses (10.77.0.1/24, fd77:a7c1:5e3b::1/64), isolation and
// the three host-access firewall rules, and marks the entry Active.
boost::asio::awaitable<common::Result<void, VpnError>> activate(const std::string& lease_id, std::uint32_t interface_index);

}  // namespace mesh_vpn::kernel_gateway::windows::network
