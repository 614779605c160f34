/*
 * Joins the relay client's connection count to those who wait for it: a publisher stores the count
 * and raises the notice, and a waiter reads the manager's count again at each notice. The handle's
 * mutex guards just the weak pointer and is released before the manager is asked for its count.
 */
#include "mesh_vpn/mesh/relay_readiness.h"

#include "common/rt/race.h"
#include "common/rt/select.h"
#include "mesh_vpn/status.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::mesh {

void RelayClientHandle::attach(const std::shared_ptr<vantor_client_lib::network::NetworkManager>& manager) {
  std::lock_guard lock(mutex_);
  manager_ = manager;
}

std::shared_ptr<vantor_client_lib::network::NetworkManager> RelayClientHandle::manager() const {
  std::lock_guard lock(mutex_);
  return manager_.lock();
}

std::uint64_t RelayClientHandle::connected_relays() const {
  if (stopped()) return 0;
  auto manager = this->manager();
  return manager ? manager->connected_relay_count() : 0;
}

void publish_relay_count(status::VpnRuntimeState& runtime, RelayClientHandle& handle) {
  // The count is stored before the notice, so whoever wakes finds the new value in the status
  // record.
  runtime.set_relays(handle.connected_relays());
  handle.changed().notify_waiters();
}

boost::asio::awaitable<common::Result<void, VpnError>> wait_for_relay(
    std::shared_ptr<vantor_client_lib::network::NetworkManager> manager, std::shared_ptr<RelayClientHandle> handle,
    common::rt::CancellationToken run_token, RelayWait waiter) {
  for (;;) {
    // A relay that connects between the read and the sleep still wakes this wait; a ticket taken
    // after the read would miss that notice.
    auto ticket = handle->changed().waiter();
    if (manager->connected_relay_count() > 0) co_return common::Result<void, VpnError>{};
    auto raced = common::rt::select_random(common::rt::arm::cancelled(run_token), common::rt::arm::notified(ticket));
    const auto first = co_await std::move(raced);
    if (first.index() == 0) {
      co_return std::unexpected(VpnError::state(waiter == RelayWait::Startup ? "startup cancelled" : "relay refresh cancelled"));
    }
  }
}

}  // namespace mesh_vpn::mesh
