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
//
// A frame for a worker that is waiting with nothing queued may be run by the staging engine in
// place of the worker (run_in_idle_worker): the same steps, in the caller, under the lock the
// worker takes to stop waiting, so that the worker's state still has one user at a time and the
// worker's task is neither woken nor resumed for it. A frame whose steps would wait (its download
// pacing, an identity without a live sink) is left to the worker's task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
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

// The lock a worker holds to stop waiting, and the waiting worker it reaches (none while the
// worker runs a frame, before it first waits and after it ends); shared by the worker and its
// staging engine.
struct WorkerTurns {
  explicit WorkerTurns(boost::asio::any_io_executor worker_executor) : executor(std::move(worker_executor)) {}
  struct Idle;
  std::mutex mutex;
  Idle* idle = nullptr;
  const boost::asio::any_io_executor executor;  // the worker's
};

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
  std::shared_ptr<WorkerTurns> turns = nullptr;  // none: every frame goes through the channel
};

boost::asio::awaitable<void> run_identity_worker(WorkerStart start);

// The frame run as the idle worker of `turns` would run it, in the caller, on the worker's own
// thread: true when it ran to its end (its outcome logged as the worker logs it); false, with the
// frame untouched, when the worker is busy, not waiting, on another thread, about to end, or the
// frame's steps would wait. The caller sees to the lane's bookkeeping as for a finished frame.
bool run_in_idle_worker(WorkerTurns& turns, LiveFrame& frame, const std::optional<common::Instant>& live_deadline);

namespace testing {
// Runs between a frame's delivery and the re-check of its registration (none: nothing).
void set_after_delivery(std::function<void()> hook);
}  // namespace testing

}  // namespace vantor_client_lib::network::receiver::live
