/*
 * Runs the stale recovery script, either awaited on the caller's executor or driven to its end on
 * a private event loop, and tests whether the forwarding journal exists.
 */
#include "mesh_vpn/kernel_gateway/windows/stale_lease.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "mesh_vpn/kernel_gateway/windows/scripts.h"
#include "platform/key_store.h"

namespace mesh_vpn::kernel_gateway::windows {

boost::asio::awaitable<common::Result<std::string, VpnError>> recover_stale_lease() {
  auto script = scripts::stale_recovery();
  if (!script) co_return std::unexpected(script.error());
  // The temporary runner lives until the end of this full expression, so it outlasts the awaited
  // run that uses its options.
  co_return co_await process::NetworkScriptRunner().run(std::move(*script));
}

common::Result<std::string, VpnError> recover_stale_lease_to_end() {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, recover_stale_lease(), boost::asio::use_future);
  // Returns once the coroutine has finished, so get() has its result ready and does not block.
  io.run();
  return done.get();
}

bool forwarding_journal_present() {
  const auto journal = platform::key_store::state_root() / "registry/HKLM/SOFTWARE/Ostrevane/NativeForwarding";
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present. So does an error other than
  // ENOENT, such as a denied access: doubt leads to a run.
  return ::lstat(journal.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace mesh_vpn::kernel_gateway::windows
