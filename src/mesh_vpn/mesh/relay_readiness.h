// The relay readiness record of one mesh engine (its RelayClientHandle): a change notice that the
// engine's event handler raises whenever the relay client reports something, a weak handle to the
// relay client's network manager (set once the manager exists; it never keeps the manager alive)
// and a stopped flag. The start-up waits on it for the first connected relay; the status record
// shows the count it publishes.
//
//   auto handle = std::make_shared<mesh::RelayClientHandle>();
//   handle->attach(manager);                                  // once, right after the manager exists
//   mesh::publish_relay_count(*runtime, *handle);             // from the event handler
//   auto ready = co_await mesh::wait_for_relay(manager, handle, run_token);   // "startup cancelled"
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/notify.h"
#include "mesh_vpn/error.h"

namespace vantor_client_lib::network {
class NetworkManager;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::mesh {

class RelayClientHandle {
 public:
  // Wakes every waiter (the readiness wait re-reads the count).
  common::rt::Notify& changed() { return changed_; }
  void attach(const std::shared_ptr<vantor_client_lib::network::NetworkManager>& manager);
  std::shared_ptr<vantor_client_lib::network::NetworkManager> manager() const;
  // From the engine's stop on the published count is 0.
  void mark_stopped() { stopped_.store(1, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire) != 0; }
  // The connected relays: 0 once stopped or when the manager is gone.
  std::uint64_t connected_relays() const;

 private:
  common::rt::Notify changed_;
  mutable std::mutex mutex_;
  std::weak_ptr<vantor_client_lib::network::NetworkManager> manager_;
  std::atomic<std::uint32_t> stopped_{0};
};

// Swaps the count into the status record (its observer told when it changed), then wakes every
// waiter of the handle whether or not it changed.
void publish_relay_count(status::VpnRuntimeState& runtime, RelayClientHandle& handle);

// Who waits: the engine's start-up, or the relay refresh of an admission renewal.
enum class RelayWait : std::uint8_t { Startup, Refresh };

// Succeeds once the manager counts a connected relay (at once when one is, even with the token
// already cancelled: the count is read first); `State` "startup cancelled" (or "relay refresh
// cancelled") when the token is cancelled first. Never polls: it sleeps on the handle's notice,
// registered before each read. Holds the manager for the whole wait; the caller bounds it.
boost::asio::awaitable<common::Result<void, VpnError>> wait_for_relay(
    std::shared_ptr<vantor_client_lib::network::NetworkManager> manager, std::shared_ptr<RelayClientHandle> handle,
    common::rt::CancellationToken run_token, RelayWait waiter = RelayWait::Startup);

}  // namespace mesh_vpn::mesh
