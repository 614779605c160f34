// The live staging dispatcher of one relay connection: the actor task that owns the connection's
// staging state and serialises every change to it, and the hand-over of a stream's live frames
// to it, which never waits.
//
//   auto frames = live::staging::spawn_dispatcher(manager, connection_closed);   // per connection
//   if (auto sent = live::dispatch_frames(frames, std::move(batch), handle); !sent)
//     log::warn(target, "Authenticated live receive dispatcher refused frame", {{"reason", sent.error()}});
//
// The actor takes its events in a fixed order: the manager's shutdown and the connection's end
// (either ends it), readiness notices, ended workers, completed release and endpoint waits, a
// batch of frames, the next staging deadline. After every event it drains whatever else is
// ready, expires what is due and pumps staged frames to workers. A full frames channel (16
// batches) is a broken invariant, not back-pressure: the batch is refused.
//
// A hand-over that finds the running actor idle takes the actor's turn itself, in the caller,
// instead of waking the actor's task for it: the same steps in the same order under the lock that
// the actor holds for each of its own turns, so the state still has one holder at a time. The
// actor is woken only when that turn leaves it something to do (an end, a new earliest deadline),
// or when the state is busy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/instant.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/watch.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/live/staging.h"

namespace vantor_client_lib::network::receiver::live {

class LiveFrameSender;
namespace staging {
struct LiveStagingActor;
// The lock of the actor's turns and the running actor it reaches (none before `run` starts and
// after it ends), shared by the actor and every sender.
struct ActorTurns {
  std::mutex mutex;
  LiveStagingActor* actor = nullptr;
  // The staging deadline the idle actor's wait ends at (none: it waits for a wake alone).
  std::optional<common::Instant> awaited;
};
}  // namespace staging

// The sending end of a staging actor's frames channel; copies share it. When the last copy is
// gone the actor ends.
class LiveFrameSender {
 public:
  // `turns`: the actor's, for hand-overs that take an idle actor's turn (none: every hand-over
  // wakes the actor).
  LiveFrameSender(common::rt::BoundedSender<LiveFrameBatch> channel, std::shared_ptr<common::rt::Notify> actor_wake,
                  std::shared_ptr<staging::ActorTurns> turns = nullptr);

 private:
  friend common::Result<void, std::string> dispatch_frames(LiveFrameSender& sender, std::vector<LiveFrame> frames,
                                                          std::shared_ptr<const void> owner);
  // Wakes the actor when the last copy goes; declared first, so that it is destroyed after the
  // channel's sending end and the actor then sees every sender gone.
  struct Life {
    std::shared_ptr<common::rt::Notify> wake;
    ~Life() {
      if (wake) wake->notify_waiters();
    }
  };
  std::shared_ptr<Life> life_;
  common::rt::BoundedSender<LiveFrameBatch> channel_;
  std::shared_ptr<staging::ActorTurns> turns_;
};

// "live receive dispatcher stopped" (the actor has ended), "live frame ownership capacity
// invariant failed" (16 batches wait already); an empty batch is dropped and succeeds.
common::Result<void, std::string> dispatch_frames(LiveFrameSender& sender, std::vector<LiveFrame> frames,
                                                  std::shared_ptr<const void> owner);

namespace staging {

// The actor's state, owned by its task alone.
struct LiveStagingActor {
  common::rt::Receiver<LiveFrameBatch> frames;
  std::unique_ptr<common::rt::Receiver<std::shared_ptr<LiveLane>>> readiness;
  std::shared_ptr<StopWaker> waker;  // follows the shutdown and connection-closed watches
  WatchSignal shutdown;
  WatchSignal connection_closed;
  std::shared_ptr<common::rt::Clock> clock;
  std::unique_ptr<LiveStagingState> state;
  std::shared_ptr<ActorTurns> turns = std::make_shared<ActorTurns>();
};

// The channels, the worker slots and the actor, not yet running (tests drive `run` themselves);
// until it runs, batches wait on the channel.
std::pair<LiveFrameSender, std::unique_ptr<LiveStagingActor>> make_dispatcher(
    const std::shared_ptr<DeliveryTables>& manager, std::shared_ptr<common::rt::Watch<bool>> connection_closed,
    boost::asio::any_io_executor executor);

// make_dispatcher with the actor started on the manager's runtime.
LiveFrameSender spawn_dispatcher(const std::shared_ptr<DeliveryTables>& manager,
                                 std::shared_ptr<common::rt::Watch<bool>> connection_closed);

boost::asio::awaitable<void> run(std::unique_ptr<LiveStagingActor> actor);

}  // namespace staging

}  // namespace vantor_client_lib::network::receiver::live
