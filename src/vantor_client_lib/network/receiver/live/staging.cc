// The forward path of the staging state: intake, staging, routing to a worker (starting one),
// the wait for a worker slot and the dispatch queue. The events are in staging_events.cc.
#include "vantor_client_lib/network/receiver/live/staging.h"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/signed_timestamp.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live/identity_worker.h"

namespace vantor_client_lib::network::receiver::live::staging {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
using Refused = std::unexpected<std::string>;

std::size_t permits_for(const LiveFrame& frame) { return std::max<std::size_t>(frame.byte_size, 1); }

// A worker, with the report of how it ended.
asio::awaitable<void> supervise(WorkerStart start, std::uint64_t task, std::shared_ptr<StagingEvents> events,
                                std::shared_ptr<rt::Notify> wake) {
  WorkerEnd how = WorkerEnd::Finished;
  try {
    co_await run_identity_worker(std::move(start));
  } catch (const boost::system::system_error& e) {
    how = e.code() == asio::error::operation_aborted ? WorkerEnd::Cancelled : WorkerEnd::Panicked;
  } catch (...) {
    how = WorkerEnd::Panicked;
  }
  {
    std::lock_guard lock(events->mutex);
    events->workers.emplace_back(task, how);
  }
  wake->notify_waiters();
}

}  // namespace

bool StagingEvents::empty() {
  std::lock_guard lock(mutex);
  return workers.empty() && releases.empty() && endpoints.empty();
}

LiveStagingState::LiveStagingState(StagingOptions options) : options_(std::move(options)) {}

LiveStagingState::~LiveStagingState() {
  end_.cancel();
  // Each retirement fires the lane's watch, which ends its worker.
  while (!lanes_.empty()) retire_lane(lanes_.begin()->first);
}

LiveStagingState::Lane* LiveStagingState::find(std::string_view identity) {
  auto it = lanes_.find(identity);
  return it == lanes_.end() ? nullptr : &it->second;
}
const LiveStagingState::Lane* LiveStagingState::find(std::string_view identity) const {
  auto it = lanes_.find(identity);
  return it == lanes_.end() ? nullptr : &it->second;
}
LiveStagingState::Lane* LiveStagingState::find(const LaneRef& ref) {
  Lane* lane = find(ref.identity);
  return lane && lane->state->generation == ref.generation ? lane : nullptr;
}

bool LiveStagingState::has_worker(std::string_view identity) const {
  const Lane* lane = find(identity);
  return lane && lane->worker_tx.has_value();
}

std::shared_ptr<LiveLaneState> LiveStagingState::lane_state(std::string_view identity) const {
  const Lane* lane = find(identity);
  return lane ? lane->state : nullptr;
}

std::size_t LiveStagingState::lane_budget_available(std::string_view identity) const {
  const Lane* lane = find(identity);
  return lane && lane->budget ? lane->budget->available() : kLaneByteBudget;
}

std::optional<std::uint64_t> LiveStagingState::next_sequence() {
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    if (!stopped_) common::log::error(kTarget, "Live receive sequence exhausted");
    stopped_ = true;
    return std::nullopt;
  }
  return ++sequence_;
}

std::optional<common::Instant> LiveStagingState::next_deadline() const {
  if (expiry_index_.empty()) return std::nullopt;
  return expiry_index_.begin()->first.first;
}

void LiveStagingState::accept_batch(LiveFrameBatch batch) {
  for (auto& frame : batch.frames) {
    auto accepted = accept_frame(std::move(frame));
    if (!accepted) common::log::warn(kTarget, "Authenticated live receive refused", {{"error", accepted.error()}});
  }
  give_back_frame_room(batch.frames);
}

common::Result<void, std::string> LiveStagingState::accept_frame(LiveFrame frame) {
  auto manager = options_.manager.lock();
  if (!manager) return Refused("live receive engine stopped");
  std::shared_ptr<rt::Watch<bool>> registration;
  if (!manager->identities.with(frame.recipient.view(), [&](const IdentityEntry& e) { registration = e.active; }))
    return Refused("live receive identity removed");
  if (registration != frame.entry.active) return Refused("live receive identity changed");

  // The recipient's lane is looked up once for the frame: the map's nodes stay where they are
  // until a lane is retired, which only this call does here, and then the lane is made afresh.
  Lane* lane = find(frame.recipient.view());
  if (lane && lane->registration != registration) {
    retire_lane(std::string(frame.recipient.view()));
    lane = nullptr;
  }
  if (!lane) {
    auto generation = next_sequence();
    if (!generation) return Refused("live receive sequence exhausted");
    Lane fresh;
    fresh.registration = registration;
    fresh.identity_watch = WatchSignal::subscribe(registration, false);
    std::string identity(frame.recipient.view());
    fresh.state = std::make_shared<LiveLaneState>(identity, *generation);
    lane = &lanes_.emplace(identity, std::move(fresh)).first->second;
    start_release_wait({std::move(identity), *generation}, *lane);
  }
  // The identity's text from here on is the lane state's, held for this call: the frame is
  // moved on below, and a copy of the text would cost an allocation a frame.
  const std::shared_ptr<const LiveLaneState> held = lane->state;
  const std::string& identity = held->identity;
  // A frame never overtakes the frames already staged for its identity.
  if (!lane->staged.empty()) {
    if (auto staged = stage_frame(identity, std::move(frame)); !staged) return Refused(std::move(staged.error()));
    schedule_dispatch(identity);
    return {};
  }
  std::optional<LiveFrame> slot(std::move(frame));
  const RouteResult routed = route_to_worker(identity, *lane, slot, std::nullopt);
  if (routed == RouteResult::Routed) return {};
  if (!slot) return Refused("live receive pending ownership lost");
  if (auto staged = stage_frame(identity, std::move(*slot)); !staged) return Refused(std::move(staged.error()));
  wait_for_worker_slot(identity, routed);
  return {};
}

common::Result<void, std::string> LiveStagingState::stage_frame(const std::string& identity, LiveFrame frame) {
  auto expiry = relay_lib::signed_timestamp::expiry_after(
      frame.packet.signed_timestamp,
      {.monotonic = [clock = options_.clock.get()] { return common::Instant(clock->now()); }});  // read in the call
  if (!expiry) return Refused(std::move(expiry.error()));
  const common::Instant deadline = std::min(*expiry, frame.packet.session_deadline);
  Lane* lane = find(identity);
  if (!lane) return Refused("live receive lane removed");
  if (lane->staged_bytes + frame.byte_size > kLaneByteBudget || staged_bytes_ + frame.byte_size > kStateStagedBytes)
    return Refused("live receive staging capacity exhausted");
  auto sequence = next_sequence();
  if (!sequence) return Refused("live receive sequence exhausted");

  const Bytes32 key = frame.session_key();
  if (auto record = lane->endpoints.find(key); record != lane->endpoints.end()) {
    record->second.sequences.insert(*sequence);
  } else {
    const auto& registry = frame.entry.peer_sessions;
    std::shared_ptr<const sa::LiveSession> session = registry ? registry->sessions().session(key) : nullptr;
    if (!session)
      return Refused(relay_lib::errors::PeerSessionRegistryError{relay_lib::errors::PeerSessionRegistryError::Kind::UnknownSession}.text());
    if (registry->manager()->now() >= session->deadline())
      return Refused(sa::SessionEstablishmentError{sa::SessionEstablishmentError::Kind::Expired}.text());
    auto number = next_sequence();
    if (!number) return Refused("live receive sequence exhausted");
    lane = find(identity);
    if (!lane) return Refused("live receive lane removed");
    EndpointRecord fresh;
    fresh.sequences.insert(*sequence);
    fresh.number = *number;
    start_endpoint_wait({identity, lane->state->generation}, key, *number, *fresh.dropped.token, session);
    lane->endpoints.emplace(key, std::move(fresh));
  }
  idle_lanes_.erase(lane->state->generation);
  lane->staged_bytes += frame.byte_size;
  staged_bytes_ += frame.byte_size;
  lane->staged.emplace(*sequence, StagedFrame{std::move(frame), deadline});
  expiry_index_.emplace(ExpiryKey{deadline, *sequence}, identity);
  return {};
}

std::optional<LiveStagingState::StagedFrame> LiveStagingState::take_staged(Lane& lane, std::uint64_t sequence) {
  auto it = lane.staged.find(sequence);
  if (it == lane.staged.end()) return std::nullopt;
  StagedFrame out = std::move(it->second);
  lane.staged.erase(it);
  lane.staged_bytes -= out.frame.byte_size;
  staged_bytes_ -= out.frame.byte_size;
  return out;
}

RouteResult LiveStagingState::route_to_worker(const std::string& identity, std::optional<LiveFrame>& slot,
                                              std::optional<common::Instant> live_deadline) {
  if (!slot) return RouteResult::Blocked;
  Lane* lane = find(identity);
  if (!lane) return RouteResult::NoWorkerSlot;
  return route_to_worker(identity, *lane, slot, live_deadline);
}

RouteResult LiveStagingState::route_to_worker(const std::string& identity, Lane& found, std::optional<LiveFrame>& slot,
                                              std::optional<common::Instant> live_deadline) {
  if (!slot) return RouteResult::Blocked;
  Lane* lane = &found;
  if (!lane->worker_tx || !lane->budget) return start_worker(identity, *lane, slot, live_deadline);
  if (run_in_place(*lane, *slot, live_deadline)) {
    slot.reset();
    return RouteResult::Routed;
  }

  // The flag is set before the second try, so a worker that makes room in between still sends
  // its readiness notice.
  auto place = lane->worker_tx->try_reserve();
  if (!place) {
    lane->state->routing_blocked.store(true);
    place = lane->worker_tx->try_reserve();
    if (!place) return RouteResult::Blocked;
  }
  auto bytes = lane->budget->try_acquire_many(permits_for(*slot));
  if (!bytes) {
    lane->state->routing_blocked.store(true);
    bytes = lane->budget->try_acquire_many(permits_for(*slot));
    if (!bytes) return RouteResult::Blocked;  // the channel place goes back with `place`
  }
  lane->state->queued_frames.fetch_add(1);
  idle_lanes_.erase(lane->state->generation);
  auto sent = std::move(*place).send(LiveWorkerMessage{.frame = std::move(*slot), .live_deadline = live_deadline, .bytes = std::move(*bytes)});
  if (!sent) {
    // The worker went between the reservation and the send: the frame stays with the caller.
    slot.emplace(std::move(sent.error().value.frame));
    lane->state->queued_frames.fetch_sub(1);
    return RouteResult::Blocked;
  }
  slot.reset();
  lane->worker_wake->notify_waiters();
  return RouteResult::Routed;
}

bool LiveStagingState::run_in_place(Lane& lane, LiveFrame& frame, const std::optional<common::Instant>& live_deadline) {
  // Only with nothing queued, so that the frame comes after every one of its identity's; and only
  // a frame the worker's byte budget would take.
  if (!lane.worker_turns || lane.state->queued_frames.load() != 0 || permits_for(frame) > kLaneByteBudget) return false;
  if (!run_in_idle_worker(*lane.worker_turns, frame, live_deadline)) return false;
  // The lane is as the worker leaves it after a frame: idle again with nothing queued. The
  // worker's readiness notice would make it so at the actor's next look; that look is needed
  // only when it does more than that (a lane waits for a worker slot, or routing was blocked),
  // and then it is queued for the turn this runs in, which takes it before it ends.
  if (!slot_queue_.empty() || lane.state->routing_blocked.exchange(false)) LiveLane::schedule(lane.state, options_.ready.queue);
  return true;
}

RouteResult LiveStagingState::start_worker(const std::string& identity, Lane& lane, std::optional<LiveFrame>& slot,
                                           std::optional<common::Instant> live_deadline) {
  if (worker_owners_.size() >= kWorkerLimit) return RouteResult::NoWorkerSlot;
  auto worker_slot = options_.worker_slots->try_acquire();
  if (!worker_slot) return RouteResult::NoWorkerSlot;
  auto budget = std::make_shared<rt::Semaphore>(kLaneByteBudget);
  auto bytes = budget->try_acquire_many(permits_for(*slot));
  if (!bytes || permits_for(*slot) > kLaneByteBudget) return RouteResult::Blocked;
  auto task = next_sequence();
  if (!task) return RouteResult::NoWorkerSlot;

  auto [frames_tx, frames_rx] = rt::bounded_channel<LiveWorkerMessage>(kWorkerFrameCapacity);
  lane.state->queued_frames.fetch_add(1);
  auto queued = frames_tx.try_send(LiveWorkerMessage{.frame = std::move(*slot), .live_deadline = live_deadline, .bytes = std::move(*bytes)});
  if (!queued) {
    slot.emplace(std::move(queued.error().value.frame));
    lane.state->queued_frames.fetch_sub(1);
    return RouteResult::Blocked;
  }
  slot.reset();
  auto waker = std::make_shared<StopWaker>(options_.executor);
  lane.worker_wake = waker->wake;
  lane.worker_turns = std::make_shared<WorkerTurns>(options_.executor);
  WorkerStart start{.frames = std::move(frames_rx),
                    .lane = lane.state,
                    .ready = options_.ready,
                    .manager = options_.manager,
                    .signals = {.shutdown = options_.shutdown,
                                .connection_closed = options_.connection_closed,
                                .identity_changed = WatchSignal::subscribe(lane.registration, false),
                                .lane_retired = WatchSignal::subscribe(lane.retire.watch)},
                    .waker = std::move(waker),
                    .slot = std::move(*worker_slot),
                    .tracker = tracker_,
                    .clock = options_.clock,
                    .turns = lane.worker_turns};
  // A registration replaced since the lane was made reads as changed at once.
  start.signals.identity_changed.seen = lane.identity_watch.seen;
  start.signals.identity_changed.value_seen = lane.identity_watch.value_seen;
  worker_owners_.emplace(*task, LaneRef{identity, lane.state->generation});
  lane.worker_tx.emplace(std::move(frames_tx));
  lane.budget = std::move(budget);
  asio::co_spawn(options_.executor, supervise(std::move(start), *task, events_, options_.actor_wake), asio::detached);
  return RouteResult::Routed;
}

void LiveStagingState::wait_for_worker_slot(const std::string& identity, RouteResult result) {
  if (result != RouteResult::NoWorkerSlot) return;
  Lane* lane = find(identity);
  if (!lane || lane->slot_ticket) return;
  auto ticket = next_sequence();
  if (!ticket) return;
  lane->slot_ticket = *ticket;
  slot_queue_.emplace(*ticket, LaneRef{identity, lane->state->generation});
  reclaim_idle_lane();
}

void LiveStagingState::schedule_dispatch(const std::string& identity) {
  Lane* lane = find(identity);
  if (!lane || lane->dispatch_ticket || lane->slot_ticket || lane->staged.empty()) return;
  auto ticket = next_sequence();
  if (!ticket) return;
  lane->dispatch_ticket = *ticket;
  dispatch_queue_.emplace(*ticket, LaneRef{identity, lane->state->generation});
}

void LiveStagingState::pump_dispatch_queue() {
  while (!dispatch_queue_.empty() && !stopped_) {
    auto node = dispatch_queue_.extract(dispatch_queue_.begin());
    const LaneRef ref = std::move(node.mapped());
    Lane* lane = find(ref);
    if (!lane) continue;
    lane->dispatch_ticket.reset();
    if (lane->staged.empty()) continue;
    const std::uint64_t sequence = lane->staged.begin()->first;
    auto staged = take_staged(*lane, sequence);
    const Bytes32 key = staged->frame.session_key();
    const common::Instant deadline = staged->deadline;
    std::optional<LiveFrame> slot(std::move(staged->frame));
    const RouteResult routed = route_to_worker(ref.identity, *lane, slot, deadline);
    if (routed == RouteResult::Routed) {
      expiry_index_.erase({deadline, sequence});
      release_endpoint_frame(ref.identity, key, sequence);
      schedule_dispatch(ref.identity);
      continue;
    }
    if (!slot) {
      common::log::error(kTarget, "Live receive pending ownership lost");
      stopped_ = true;
      return;
    }
    // Back under its number; its expiry entry never left. The lane returns through a readiness
    // notice (Blocked) or a freed worker slot (NoWorkerSlot).
    lane = find(ref);
    if (!lane) continue;
    lane->staged_bytes += slot->byte_size;
    staged_bytes_ += slot->byte_size;
    lane->staged.emplace(sequence, StagedFrame{std::move(*slot), deadline});
    wait_for_worker_slot(ref.identity, routed);
  }
}

}  // namespace vantor_client_lib::network::receiver::live::staging
