// The events of the staging state: a worker's end, a readiness notice, a lane's release, a peer
// session's retirement, expiry, and the waits whose completions report the last two.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"
#include "relay_lib/short_id.h"
#include "vantor_client_lib/network/receiver/live/staging.h"
#include "vantor_client_lib/network/receiver/watch_arm.h"

namespace vantor_client_lib::network::receiver::live::staging {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;

// Completes with the lane once its registration reads false, or either watch changed.
asio::awaitable<void> wait_for_release(WatchSignal gate, WatchSignal second, LaneRef lane,
                                       std::shared_ptr<StagingEvents> events, std::shared_ptr<rt::Notify> wake,
                                       rt::CancellationToken end) {
  // A registration that already reads false skips the wait and reports the lane at once. Otherwise
  // both races start from versions seen at subscription, so a change made before this coroutine
  // first runs still counts.
  if (gate.watch->snapshot().first) {
    // Either change releases the lane; the end counts only when it came first.
    auto first = rt::first_of(rt::Race::Fixed, receiver::changed_since(*gate.watch, gate.seen),
                              receiver::changed_since(*second.watch, second.seen), rt::arm::cancelled(std::move(end)));
    auto changed = co_await std::move(first);
    // The state itself has ended: nothing is reported and no actor is woken.
    if (changed.index() == 2) co_return;
  }
  {
    std::lock_guard lock(events->mutex);
    events->releases.push_back(std::move(lane));
  }
  wake->notify_waiters();
}

// Completes once the endpoint record is dropped or its session retired.
asio::awaitable<void> wait_for_change(rt::CancellationToken dropped, std::optional<rt::CancellationToken> retired,
                                      StagingEvents::Endpoint value, std::shared_ptr<StagingEvents> events,
                                      std::shared_ptr<rt::Notify> wake, rt::CancellationToken end) {
  // A session may give no retirement token. Then only the drop of the record can complete this
  // wait, apart from the end of the state.
  if (retired) {
    auto first = rt::first_of(rt::Race::Fixed, rt::arm::cancelled(std::move(dropped)),
                              rt::arm::cancelled(std::move(*retired)), rt::arm::cancelled(std::move(end)));
    auto changed = co_await std::move(first);
    if (changed.index() == 2) co_return;
  } else {
    auto waiting = rt::until_cancelled(rt::arm::cancelled(std::move(dropped)), std::move(end));
    auto changed = co_await std::move(waiting);
    if (!changed) co_return;
  }
  {
    std::lock_guard lock(events->mutex);
    events->endpoints.push_back(std::move(value));
  }
  wake->notify_waiters();
}

}  // namespace

// The lane's retirement is one of the two releases, so this wait also finishes when the lane is
// retired for another reason. Its event then names a lane that is gone, and on_release ignores it.
void LiveStagingState::start_release_wait(const LaneRef& ref, const Lane& lane) {
  asio::co_spawn(options_.executor,
                 wait_for_release(lane.identity_watch, WatchSignal::subscribe(lane.retire.watch), ref, events_,
                                  options_.actor_wake, end_),
                 asio::detached);
}

// The number travels with the event because the session key alone does not tell a record from a
// later one for the same session in the same lane.
void LiveStagingState::start_endpoint_wait(const LaneRef& ref, const Bytes32& key, std::uint64_t number,
                                           const rt::CancellationToken& dropped,
                                           const std::shared_ptr<const sa::LiveSession>& session) {
  asio::co_spawn(options_.executor,
                 wait_for_change(dropped, sa::retirement_token(*session),
                                 StagingEvents::Endpoint{.lane = ref, .session_key = key, .number = number}, events_,
                                 options_.actor_wake, end_),
                 asio::detached);
}

void LiveStagingState::drain_events() {
  std::vector<std::pair<std::uint64_t, WorkerEnd>> workers;
  std::vector<LaneRef> releases;
  std::vector<StagingEvents::Endpoint> endpoints;
  {
    // The lists are swapped out under the lock and handled without it, so waits can go on
    // reporting meanwhile. What they add stays for the next drain.
    std::lock_guard lock(events_->mutex);
    workers.swap(events_->workers);
    releases.swap(events_->releases);
    endpoints.swap(events_->endpoints);
  }
  for (const auto& [task, how] : workers) {
    // Once a missing owner has stopped the state, the rest of this batch is discarded with the
    // local lists.
    if (stopped_) return;
    on_worker_finished(task, how);
  }
  if (options_.readiness) {
    while (auto notice = options_.readiness->try_receive())
      on_lane_ready(std::static_pointer_cast<LiveLaneState>(*notice));
  }
  for (const auto& lane : releases) on_release(lane);
  for (const auto& endpoint : endpoints) on_endpoint_retired(endpoint);
}

// Each task id is extracted from worker_owners_, so it can be accounted for once. An unknown id
// means the ownership records no longer match the workers, and the state stops instead of guessing
// which lane to retire.
void LiveStagingState::on_worker_finished(std::uint64_t task, WorkerEnd how) {
  if (how == WorkerEnd::Panicked) common::log::error(kTarget, "Live receive identity worker panicked");
  if (how == WorkerEnd::Cancelled) common::log::warn(kTarget, "Live receive identity worker cancelled");
  auto owner = worker_owners_.extract(task);
  if (!owner) {
    common::log::error(kTarget, "Live receive worker ownership missing");
    stopped_ = true;
    return;
  }
  // A worker's end ends the lane it served.
  if (find(owner.mapped())) retire_lane(owner.mapped().identity);
  // One waiting lane is woken per ended worker.
  if (!slot_queue_.empty()) {
    // The lowest ticket goes first. Its queue entry is already gone here, so the lane's own ticket
    // is reset as well to keep the two in step.
    auto waiting = slot_queue_.extract(slot_queue_.begin());
    if (Lane* lane = find(waiting.mapped())) {
      lane->slot_ticket.reset();
      schedule_dispatch(waiting.mapped().identity);
    }
  }
}

void LiveStagingState::on_lane_ready(const std::shared_ptr<LiveLaneState>& notice) {
  notice->take_scheduled();
  Lane* lane = find(LaneRef{notice->identity, notice->generation});
  if (!lane) return;
  // A lane is idle only when its worker has no queued frames and nothing is staged. If another
  // lane waits for a slot, the oldest idle lane is given up, and the slot queue moves on when that
  // worker's end is reported.
  if (notice->queued_frames.load() == 0 && lane->staged.empty()) {
    idle_lanes_.emplace(notice->generation, notice);
    if (!slot_queue_.empty()) reclaim_idle_lane();
  }
  // The reclaim above may have retired this very lane and left `lane` dangling, so the identity is
  // taken from the notice.
  schedule_dispatch(notice->identity);
}

void LiveStagingState::on_release(const LaneRef& ref) {
  if (find(ref)) retire_lane(ref.identity);
}

// Keys are generations, so the first entry is the oldest lane. The extracted node keeps the state
// alive, and with it the identity string passed to retire_lane, while the lane itself is
// destroyed.
void LiveStagingState::reclaim_idle_lane() {
  if (idle_lanes_.empty()) return;
  auto oldest = idle_lanes_.extract(idle_lanes_.begin());
  const LiveLaneState& state = *oldest.mapped();
  if (find(LaneRef{state.identity, state.generation})) retire_lane(state.identity);
}

void LiveStagingState::clear_tickets(Lane& lane) {
  if (lane.dispatch_ticket) dispatch_queue_.erase(*std::exchange(lane.dispatch_ticket, std::nullopt));
  if (lane.slot_ticket) slot_queue_.erase(*std::exchange(lane.slot_ticket, std::nullopt));
}

// Takes the lane out of the map first, so later lookups miss it, then clears every index that
// names it. The entry in worker_owners_ stays until the worker's end is reported, so a retired
// lane's worker still counts as running.
void LiveStagingState::retire_lane(const std::string& identity) {
  auto node = lanes_.extract(identity);
  if (!node) return;
  Lane& lane = node.mapped();
  idle_lanes_.erase(lane.state->generation);
  clear_tickets(lane);
  for (auto& [sequence, staged] : lane.staged) {
    expiry_index_.erase({staged.deadline, sequence});
    // Only the state's total needs correcting, as the lane's own count goes with it: with 5,000
    // bytes staged in all, retiring a lane that holds frames of 600 and 400 leaves 4,000.
    staged_bytes_ -= staged.frame.byte_size;
  }
  // The retirement watch fires before the worker is woken, so that it ends before it takes
  // another queued frame. Dropping the node then drops the endpoint records (their waits
  // complete and find nothing), the worker's channel and the budget.
  lane.retire.watch->store(true);
  if (lane.worker_wake) lane.worker_wake->notify_waiters();
}

void LiveStagingState::on_endpoint_retired(const StagingEvents::Endpoint& endpoint) {
  Lane* lane = find(endpoint.lane);
  if (!lane) return;
  auto record = lane->endpoints.find(endpoint.session_key);
  // A late event must not touch a newer record. If record 7 was emptied and record 12 then made
  // for the same session key, the event of 7 stops here and the frames of 12 stay staged.
  if (record == lane->endpoints.end() || record->second.number != endpoint.number) return;
  // Moved out before the erase, so that the sequences can still be walked. One WARN covers them
  // all, however many frames are dropped.
  EndpointRecord taken = std::move(record->second);
  lane->endpoints.erase(record);
  for (std::uint64_t sequence : taken.sequences) {
    auto staged = take_staged(*lane, sequence);
    if (staged) expiry_index_.erase({staged->deadline, sequence});
  }
  common::log::warn(kEndpointsTarget, "Live receive staged endpoint retired",
                    {{"identity", relay_lib::short_id(endpoint.lane.identity)}});
  settle_lane(endpoint.lane.identity);
}

void LiveStagingState::expire_staged() {
  if (expiry_index_.empty()) return;  // nothing staged: no clock to read
  const common::Instant now(options_.clock->now());
  // Keys sort by deadline, then sequence, and a deadline equal to now has expired. With (100,4),
  // (100,6), (130,5) and now at 100, frames 4 and 6 go and 5 stays. The first entry is read afresh
  // each turn because settle_lane can retire the lane and erase more keys.
  while (!expiry_index_.empty() && expiry_index_.begin()->first.first <= now) {
    auto node = expiry_index_.extract(expiry_index_.begin());
    const std::uint64_t sequence = node.key().second;
    // This reference points into the extracted node, so it outlives the lane if settle_lane
    // retires it.
    const std::string& identity = node.mapped();
    Lane* lane = find(identity);
    if (!lane) continue;
    auto staged = take_staged(*lane, sequence);
    if (!staged) continue;
    release_endpoint_frame(identity, staged->frame.session_key(), sequence);
    common::log::warn(kTarget, "Live receive expired in staging", {{"identity", relay_lib::short_id(identity)}});
    settle_lane(identity);
  }
}

void LiveStagingState::release_endpoint_frame(const std::string& identity, const Bytes32& session_key,
                                              std::uint64_t sequence) {
  Lane* lane = find(identity);
  if (!lane) return;
  auto record = lane->endpoints.find(session_key);
  if (record == lane->endpoints.end()) return;
  record->second.sequences.erase(sequence);
  // Erasing the emptied record cancels its token, which ends the endpoint wait. The resulting
  // event finds no record with its number.
  if (record->second.sequences.empty()) lane->endpoints.erase(record);
}

// Brings a lane back in order after staged frames have left it: dispatch again if some remain,
// retire it if it has no worker, otherwise list it as idle once its worker's queue is empty.
// Callers must not use a Lane pointer afterwards, since the lane may be gone.
void LiveStagingState::settle_lane(const std::string& identity) {
  Lane* lane = find(identity);
  if (!lane) return;
  if (!lane->staged.empty()) {
    schedule_dispatch(identity);
    return;
  }
  clear_tickets(*lane);
  lane->state->routing_blocked.store(false);
  if (!lane->worker_tx) {
    retire_lane(identity);
    return;
  }
  if (lane->state->queued_frames.load() > 0) return;
  idle_lanes_.emplace(lane->state->generation, lane->state);
  if (!slot_queue_.empty()) reclaim_idle_lane();
}

}  // namespace vantor_client_lib::network::receiver::live::staging
