// The readiness of a live receive lane: a lane with work is announced to the workers by putting
// a reference to it into the engine's ready queue, at most once at a time however many payloads
// arrive for it meanwhile, and the announcement never waits. A worker clears the flag when it
// takes the lane, before it drains it; work that comes after that announces the lane again.
//
//   auto [ready, queue] = common::rt::bounded_channel<std::shared_ptr<LiveLane>>(lane_count);
//   LiveLane::schedule(lane, ready);               // from any producer
//   auto lane = co_await queue.receive();          // the worker:
//   (*lane)->take_scheduled();                     // then drain it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/rt/channel.h"
#include "vantor_client_lib/client/session/download.h"

namespace vantor_client_lib::network::receiver::live {

inline constexpr std::string_view kTarget = "vantor_client_lib::network::receiver::live";

// The lane state the engine and its workers share; the engine's own fields join it.
class LiveLane {
 public:
  using ReadyQueue = common::rt::BoundedSender<std::shared_ptr<LiveLane>>;

  // Queues the lane unless it is queued already. A refused offer (the queue full or closed,
  // which the engine's sizing rules out) is logged at WARN "Live receive readiness invariant
  // failed" and leaves the lane unscheduled, so its next payload announces it again.
  static void schedule(const std::shared_ptr<LiveLane>& lane, ReadyQueue& ready);

  // The worker's side: clears the flag as it takes the lane from the queue.
  void take_scheduled() { scheduled_.store(0, std::memory_order_release); }
  bool scheduled() const { return scheduled_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<std::uint8_t> scheduled_{0};
};

// The download delivery's commit record (client/session/download.h).
using client::session::receive::DeliveryCommit;
using client::session::receive::trace_delivery_commit;

}  // namespace vantor_client_lib::network::receiver::live
