#include "vantor_client_lib/network/receiver/live/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/select.h"
#include "vantor_client_lib/network/delivery_tables.h"

namespace vantor_client_lib::network::receiver::live {

namespace asio = boost::asio;
namespace rt = common::rt;

LiveFrameSender::LiveFrameSender(rt::BoundedSender<LiveFrameBatch> channel, std::shared_ptr<rt::Notify> actor_wake,
                                 std::shared_ptr<staging::ActorTurns> turns)
    : life_(std::make_shared<Life>(Life{std::move(actor_wake)})), channel_(std::move(channel)), turns_(std::move(turns)) {}

namespace staging {
namespace {

enum class Turn : std::uint8_t { Wait, End };

// Set while this thread takes a turn: a hand-over from within one (nothing in a turn makes one
// now) queues its batch and wakes the actor instead of taking the lock it holds.
thread_local bool in_turn = false;

struct TurnScope {
  TurnScope() { in_turn = true; }
  ~TurnScope() { in_turn = false; }
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
};

// One turn of the actor, under its lock: whatever is ready, in the actor's order, until nothing
// is; End when the actor is to end.
Turn take_turn(LiveStagingActor& actor) {
  const TurnScope scope;
  auto& state = *actor.state;
  for (;;) {
    if (actor.shutdown.fired() || actor.connection_closed.fired() || state.stopped()) return Turn::End;
    state.drain_events();
    state.expire_staged();
    state.pump_dispatch_queue();
    if (state.stopped()) return Turn::End;
    // What came meanwhile (a notice, a worker's end) goes before the next batch.
    if (auto notice = actor.readiness->try_receive()) {
      state.on_lane_ready(std::static_pointer_cast<LiveLaneState>(*notice));
      continue;
    }
    if (!state.events()->empty()) continue;
    if (auto batch = actor.frames.try_receive()) {
      state.accept_batch(std::move(*batch));
      continue;
    }
    if (actor.frames.drained()) return Turn::End;
    return Turn::Wait;
  }
}

// The idle actor's turn taken by a hand-over: true when it leaves the actor nothing to do, so
// that it need not be woken; false when the state is busy or not running, the turn ended the
// actor, or it moved the earliest deadline that the actor's wait is to end at.
bool take_idle_turn(ActorTurns& turns) {
  if (in_turn) return false;
  std::unique_lock lock(turns.mutex, std::try_to_lock);
  if (!lock.owns_lock() || turns.actor == nullptr) return false;
  if (take_turn(*turns.actor) == Turn::End) return false;
  return turns.actor->state->next_deadline() == turns.awaited;
}

}  // namespace
}  // namespace staging

common::Result<void, std::string> dispatch_frames(LiveFrameSender& sender, std::vector<LiveFrame> frames,
                                                  std::shared_ptr<const void> owner) {
  if (frames.empty()) {
    give_back_frame_room(frames);
    return {};
  }
  auto sent = sender.channel_.try_send(LiveFrameBatch{.frames = std::move(frames), .owner = std::move(owner)});
  if (!sent) {
    if (sent.error().closed()) return std::unexpected(std::string("live receive dispatcher stopped"));
    return std::unexpected(std::string("live frame ownership capacity invariant failed"));
  }
  if (sender.turns_ && staging::take_idle_turn(*sender.turns_)) return {};
  sender.life_->wake->notify_waiters();
  return {};
}

namespace staging {

std::pair<LiveFrameSender, std::unique_ptr<LiveStagingActor>> make_dispatcher(
    const std::shared_ptr<DeliveryTables>& manager, std::shared_ptr<rt::Watch<bool>> connection_closed,
    asio::any_io_executor executor) {
  auto [frames_tx, frames_rx] = rt::bounded_channel<LiveFrameBatch>(kFrameBatchCapacity);
  auto [ready_tx, ready_rx] = rt::bounded_channel<std::shared_ptr<LiveLane>>(kReadinessCapacity);
  auto waker = std::make_shared<StopWaker>(executor);
  auto actor = std::make_unique<LiveStagingActor>(LiveStagingActor{
      .frames = std::move(frames_rx),
      .readiness = std::make_unique<rt::Receiver<std::shared_ptr<LiveLane>>>(std::move(ready_rx)),
      .waker = waker,
      .shutdown = WatchSignal::subscribe(manager->stopping, true),
      .connection_closed = WatchSignal::subscribe(std::move(connection_closed)),
      .clock = manager->clock(),
      .state = nullptr});
  actor->state = std::make_unique<LiveStagingState>(StagingOptions{
      .manager = manager,
      .shutdown = actor->shutdown,
      .connection_closed = actor->connection_closed,
      .ready = ReadinessSender{.queue = std::move(ready_tx), .actor_wake = waker->wake},
      .readiness = actor->readiness.get(),
      .clock = manager->clock(),
      .executor = executor,
      .actor_wake = waker->wake});
  LiveFrameSender sender(std::move(frames_tx), waker->wake, actor->turns);
  return {std::move(sender), std::move(actor)};
}

LiveFrameSender spawn_dispatcher(const std::shared_ptr<DeliveryTables>& manager,
                                 std::shared_ptr<rt::Watch<bool>> connection_closed) {
  auto [sender, actor] = make_dispatcher(manager, std::move(connection_closed), manager->runtime);
  asio::co_spawn(manager->runtime, run(std::move(actor)), asio::detached);
  return sender;
}

asio::awaitable<void> run(std::unique_ptr<LiveStagingActor> actor) {
  auto& state = *actor->state;
  auto& turns = *actor->turns;
  actor->waker->follow(actor->shutdown);
  actor->waker->follow(actor->connection_closed);
  {
    std::lock_guard lock(turns.mutex);
    turns.actor = actor.get();
  }
  for (;;) {
    // Registered before the turn, so that a hand-over or a notice in between wakes the wait.
    auto waiter = actor->waker->wake->waiter();
    std::optional<common::Instant> deadline;
    {
      std::lock_guard lock(turns.mutex);
      if (take_turn(*actor) == Turn::End) break;
      deadline = state.next_deadline();
      turns.awaited = deadline;
    }
    if (deadline) {
      // Named before the co_await: g++ 12 mishandles temporaries inside it.
      auto woken_or_due = rt::select_biased(rt::arm::notified(waiter), rt::arm::timer(*actor->clock, deadline->time_point()));
      co_await std::move(woken_or_due);
    } else {
      co_await waiter.wait();
    }
  }
  // Queued batches go with the channel; the state's lanes are retired with it. No hand-over
  // reaches the state from here on.
  std::lock_guard lock(turns.mutex);
  turns.actor = nullptr;
  actor->frames.close();
  actor->state.reset();
}

}  // namespace staging

}  // namespace vantor_client_lib::network::receiver::live
