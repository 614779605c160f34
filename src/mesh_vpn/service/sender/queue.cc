/*
 * Puts one mutex around the flow queue and wakes the selection loops when its state changes. Each
 * locked operation first checks for a poisoned mutex and then returns an error, or, in stop and
 * retire, gives up without touching the state. Waking all waiters, logging the final statistics
 * and recording activity come after the lock is released. The destructor runs the same stop, so
 * that may follow an earlier close.
 */
#include "mesh_vpn/service/sender/queue.h"

#include "common/log.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service::sender {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::sender::queue";

VpnError poisoned() { return VpnError::message("VPN outbound queue state is poisoned"); }

}  // namespace

common::Result<std::shared_ptr<VpnOutboundQueue>, VpnError> VpnOutboundQueue::create(
    std::uint16_t mtu, std::shared_ptr<common::rt::Clock> clock, std::size_t max_packet) {
  // Zero would make the byte bound zero; an MTU of 1500 gives 512 * 1500 = 768,000 bytes.
  if (mtu == 0) return std::unexpected(VpnError::message("VPN queue MTU byte bound is invalid"));
  return std::shared_ptr<VpnOutboundQueue>(new VpnOutboundQueue(mtu, std::move(clock), max_packet));
}

VpnOutboundQueue::VpnOutboundQueue(std::uint16_t mtu, std::shared_ptr<common::rt::Clock> clock, std::size_t max_packet)
    : clock_(std::move(clock)), byte_bound_(512ull * mtu), state_(mtu, max_packet) {}

VpnOutboundQueue::~VpnOutboundQueue() { stop(); }

// The mask keeps the index within the two wake-ups: class 3 would share that of class 1.
boost::asio::awaitable<void> VpnOutboundQueue::notified(std::uint8_t cls) { return notify_[cls & 1].notified(); }
common::rt::Notify::Waiter VpnOutboundQueue::waiter(std::uint8_t cls) { return notify_[cls & 1].waiter(); }

common::Result<void, VpnError> VpnOutboundQueue::close(status::VpnRuntimeState& runtime) {
  std::uint64_t discarded;
  {
    common::PoisonGuard hold(mutex_);
    if (hold.poisoned()) return std::unexpected(poisoned());
    discarded = state_.stop();
  }
  for (std::uint64_t i = 0; i < discarded; ++i) runtime.record_activity();
  wake_all();
  return {};
}

void VpnOutboundQueue::stop() {
  QueueSnapshot final;
  {
    common::PoisonGuard hold(mutex_);
    if (hold.poisoned()) return;
    state_.stop();
    // Taken under the same lock as the stop, so no other change comes between the two.
    final = state_.snapshot();
  }
  wake_all();
  common::log::info(kTarget, "VPN outbound queue stopped", {{"queue", final.debug()}});
}

void VpnOutboundQueue::wake_all() {
  // The stored wake-up reaches a loop that looked before the stop and waits only afterwards.
  for (auto& notify : notify_) {
    notify.notify_waiters();
    notify.notify_one();
  }
}

common::Result<bool, VpnError> VpnOutboundQueue::is_stopped() const {
  common::PoisonGuard hold(mutex_);
  if (hold.poisoned()) return std::unexpected(poisoned());
  return state_.stopped();
}

common::Result<QueueSnapshot, VpnError> VpnOutboundQueue::snapshot() const {
  common::PoisonGuard hold(mutex_);
  if (hold.poisoned()) return std::unexpected(poisoned());
  return state_.snapshot();
}

void VpnOutboundQueue::retire(SelectedBatch& batch) {
  const std::size_t packets = batch.slots.size();  // counted first: the retirement takes the lists back
  {
    common::PoisonGuard hold(mutex_);
    if (hold.poisoned()) {
      common::log::error(kTarget, "VPN selected batch retirement failed", {{"error", poisoned().text()}});
      return;
    }
    if (state_.retire(batch, clock_->now())) notify_[batch.traffic_class & 1].notify_one();
  }
  // An undelivered batch records one activity per packet, as close does for discarded ones: 5
  // slots add 5. A delivered batch adds none here.
  if (!batch.delivered && batch.runtime) {
    for (std::size_t i = 0; i < packets; ++i) batch.runtime->record_activity();
  }
}

}  // namespace mesh_vpn::service::sender
