// VpnOutboundQueue: the shared outbound queue of one attached VPN run, its flow queue behind one
// mutex with a wake-up per traffic class for the sender's selection loop. Selected batches keep a
// reference to it; it stops (discarding what is queued and logging its final statistics) when
// stopped, closed or released for the last time.
//
//   auto queue = VpnOutboundQueue::create(mtu, clock).value();
//   co_await queue->notified(0);              // a wake-up of class 0, stored if given early
//   auto closed = queue->close(*runtime);     // the selection ended: discard, wake every waiter
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/flow_queue.h"

namespace mesh_vpn::service::sender {

// The longest packet a VPN packet batch carries; a larger packet is refused at the queue, like one
// above the MTU, so that no selected batch is one its encoder refuses.
inline constexpr std::size_t kDefaultMaxPacket = 1500;

class VpnOutboundQueue {
 public:
  // "VPN queue MTU byte bound is invalid" for an MTU of 0. The byte bound is 512 x MTU; packets
  // above the MTU or `max_packet` (or under 20 bytes) are refused.
  static common::Result<std::shared_ptr<VpnOutboundQueue>, VpnError> create(
      std::uint16_t mtu, std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady(),
      std::size_t max_packet = kDefaultMaxPacket);
  ~VpnOutboundQueue();
  VpnOutboundQueue(const VpnOutboundQueue&) = delete;
  VpnOutboundQueue& operator=(const VpnOutboundQueue&) = delete;

  // A wake-up of the class (notify-one: one given while nobody waits is kept for the next wait).
  boost::asio::awaitable<void> notified(std::uint8_t cls);
  // The same wake-up as a registered waiter, for a race's callback arm (a stored wake-up is taken
  // at once; one taken by a waiter dropped unwaited passes on to the next).
  common::rt::Notify::Waiter waiter(std::uint8_t cls);
  // Stops the queue, discards everything queued (one unit of traffic activity each), then wakes
  // every waiter of both classes. "VPN outbound queue state is poisoned" when the lock is broken.
  common::Result<void, VpnError> close(status::VpnRuntimeState& runtime);
  // Stops the queue, discards everything queued, wakes every waiter and logs INFO "VPN outbound
  // queue stopped".
  void stop();
  common::Result<bool, VpnError> is_stopped() const;
  common::Result<QueueSnapshot, VpnError> snapshot() const;
  std::uint64_t byte_bound() const { return byte_bound_; }
  const std::shared_ptr<common::rt::Clock>& clock() const { return clock_; }

 private:
  friend common::Result<std::uint64_t, VpnError> flow_queue::insert(VpnOutboundQueue&, QueuedPacket);
  friend common::Result<std::unique_ptr<SelectedBatch>, VpnError> flow_queue::select_batch(
      const std::shared_ptr<VpnOutboundQueue>&, std::uint8_t, std::shared_ptr<status::VpnRuntimeState>);
  friend class SelectedBatch;

  VpnOutboundQueue(std::uint16_t mtu, std::shared_ptr<common::rt::Clock> clock, std::size_t max_packet);
  void retire(SelectedBatch& batch);
  void wake_all();

  const std::shared_ptr<common::rt::Clock> clock_;
  const std::uint64_t byte_bound_;
  std::array<common::rt::Notify, 2> notify_;
  mutable common::PoisonMutex mutex_;
  FlowQueue state_;
};

}  // namespace mesh_vpn::service::sender
