// The identity worker: the last stage of the live receive path for one recipient identity. It
// takes the frames its lane's staging engine queued, one at a time and in order, runs the
// download delivery of each, checks that the recipient's registration and peer session are still
// the ones the frame was authenticated under, and hands the payload to the identity's live sink
// (or, without a sink, the decoded data packet to the application). A frame that fails costs
// only itself: one WARN "Live receive refused" with `identity` and `error`.
//
//   staging.spawn(live::run_identity_worker(std::move(start)));   // the staging engine only
//
// The worker ends silently when a stop signal fires while it waits (shutdown, connection closed,
// identity changed, lane retired), when its frame channel ends or when the network manager is
// gone; what it holds (the frame channel, its worker slot, its tracker handle) goes with it.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/live/stop_signals.h"

namespace vantor_client_lib::network {
class DeliveryTables;
}

namespace vantor_client_lib::network::receiver::live {

struct WorkerStart {
  common::rt::Receiver<LiveWorkerMessage> frames;
  std::shared_ptr<LiveLaneState> lane;
  ReadinessSender ready;
  std::weak_ptr<DeliveryTables> manager;
  LaneSignals signals;
  // Made by the staging engine, which notifies its wake-up whenever it queues a frame.
  std::shared_ptr<StopWaker> waker;
  common::rt::Semaphore::Permit slot;
  std::shared_ptr<const void> tracker;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

boost::asio::awaitable<void> run_identity_worker(WorkerStart start);

namespace testing {
// Runs between a frame's delivery and the re-check of its registration (none: nothing).
void set_after_delivery(std::function<void()> hook);
}  // namespace testing

}  // namespace vantor_client_lib::network::receiver::live
