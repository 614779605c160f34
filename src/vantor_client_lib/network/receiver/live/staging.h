// The staging state of one connection's live receive engine: authenticated live frames sorted
// into one lane per recipient identity, at most one identity worker per lane and 16 in all,
// frames handed to a lane's worker while it has room and held ("staged") with a deadline until
// the worker or a worker slot is free, and the events that move staged frames on or drop them
// (a worker's end, a readiness notice, a lane's or a peer session's retirement, expiry).
//
//   LiveStagingState state(options);          // owned by the staging actor alone
//   state.accept_batch(std::move(batch));     // intake: route, or stage behind the lane's frames
//   state.drain_events();                     // workers ended, readiness, retirements
//   state.expire_staged();
//   state.pump_dispatch_queue();              // staged frames to workers, first come first
//
// Every staged frame is on exactly one path: to a worker, dropped with a WARN (expired in
// staging, its peer session retired), or dropped silently with its lane. Nothing here waits:
// channel places, byte permits and worker slots are taken without waiting, so one full lane never
// delays another. Stale events are told by lane generations and dropped without a log line.
//
// A frame for a worker that waits with nothing queued is run in the worker's place, in the
// caller (identity_worker.h), where its steps need not wait: it still comes after every frame
// of its identity before it, and the worker is neither woken nor resumed for it.
//
// Staged bytes are bounded, 1,049,088 per lane and 16,785,408 per state: a frame past either is
// refused at intake ("live receive staging capacity exhausted"), so replays of one packet that
// pile up behind a blocked sink cannot grow the state beyond what its workers could hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "common/siphash.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/live/stop_signals.h"

namespace vantor_client_lib::network {
class DeliveryTables;
}

namespace vantor_client_lib::network::receiver::live {
struct WorkerTurns;
}

namespace vantor_client_lib::network::receiver::live::staging {

inline constexpr std::string_view kTarget = "vantor_client_lib::network::receiver::live::staging";
inline constexpr std::string_view kEndpointsTarget = "vantor_client_lib::network::receiver::live::endpoints";
inline constexpr std::uint64_t kStateStagedBytes = kWorkerLimit * kLaneByteBudget;  // 16,785,408

enum class RouteResult : std::uint8_t { Routed, NoWorkerSlot, Blocked };

// A lane named at the moment a ticket or an event was made for it.
struct LaneRef {
  std::string identity;
  std::uint64_t generation = 0;
  friend auto operator<=>(const LaneRef&, const LaneRef&) = default;
};

enum class WorkerEnd : std::uint8_t { Finished, Panicked, Cancelled };

// What the waits and workers of a state report back, taken by the actor in its next turn.
struct StagingEvents {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, WorkerEnd>> workers;  // task id and how it ended
  std::vector<LaneRef> releases;                            // release waits completed
  struct Endpoint {
    LaneRef lane;
    Bytes32 session_key{};
    std::uint64_t number = 0;
  };
  std::vector<Endpoint> endpoints;  // endpoint waits completed
  bool empty();
};

struct StagingOptions {
  std::weak_ptr<DeliveryTables> manager;
  WatchSignal shutdown;
  WatchSignal connection_closed;
  ReadinessSender ready;
  common::rt::Receiver<std::shared_ptr<LiveLane>>* readiness = nullptr;  // the actor's end
  std::shared_ptr<common::rt::Semaphore> worker_slots = std::make_shared<common::rt::Semaphore>(kWorkerLimit);
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  boost::asio::any_io_executor executor;
  std::shared_ptr<common::rt::Notify> actor_wake = std::make_shared<common::rt::Notify>();
};

class LiveStagingState {
 public:
  explicit LiveStagingState(StagingOptions options);
  // Retires every lane: their workers end, their staged frames are dropped.
  ~LiveStagingState();
  LiveStagingState(const LiveStagingState&) = delete;
  LiveStagingState& operator=(const LiveStagingState&) = delete;

  // ---- the forward path ----
  void accept_batch(LiveFrameBatch batch);
  common::Result<void, std::string> stage_frame(const std::string& identity, LiveFrame frame);
  RouteResult route_to_worker(const std::string& identity, std::optional<LiveFrame>& slot,
                              std::optional<common::Instant> live_deadline);
  void wait_for_worker_slot(const std::string& identity, RouteResult result);
  void schedule_dispatch(const std::string& identity);
  void pump_dispatch_queue();
  // The next number of the state's one counter (the first is 1); none once it is exhausted,
  // which stops the state with ERROR "Live receive sequence exhausted".
  std::optional<std::uint64_t> next_sequence();

  // ---- events ----
  // Everything already reported, in order: ended workers, readiness notices, release waits,
  // endpoint waits.
  void drain_events();
  void on_worker_finished(std::uint64_t task, WorkerEnd how);
  void on_lane_ready(const std::shared_ptr<LiveLaneState>& lane);
  void on_release(const LaneRef& lane);
  void on_endpoint_retired(const StagingEvents::Endpoint& endpoint);
  void retire_lane(const std::string& identity);
  void expire_staged();
  void release_endpoint_frame(const std::string& identity, const Bytes32& session_key, std::uint64_t sequence);
  void settle_lane(const std::string& identity);
  void reclaim_idle_lane();

  // The earliest staging deadline; none when nothing is staged.
  std::optional<common::Instant> next_deadline() const;
  bool stopped() const { return stopped_; }
  const std::shared_ptr<StagingEvents>& events() const { return events_; }

  // ---- what tests look at ----
  std::size_t lane_count() const { return lanes_.size(); }
  std::size_t running_workers() const { return worker_owners_.size(); }
  std::size_t staged_frames() const { return expiry_index_.size(); }
  std::uint64_t staged_bytes() const { return staged_bytes_; }
  std::size_t idle_lanes() const { return idle_lanes_.size(); }
  bool has_worker(std::string_view identity) const;
  std::shared_ptr<LiveLaneState> lane_state(std::string_view identity) const;
  // What is left of the lane's worker byte budget (the whole budget when it has no worker).
  std::size_t lane_budget_available(std::string_view identity) const;
  const std::shared_ptr<common::rt::Semaphore>& worker_slots() const { return options_.worker_slots; }
  void set_sequence_for_testing(std::uint64_t value) { sequence_ = value; }

 private:
  // Fires the lane's retirement watch when dropped (or overwritten).
  struct RetireTx {
    std::shared_ptr<common::rt::Watch<bool>> watch = std::make_shared<common::rt::Watch<bool>>(false);
    RetireTx() = default;
    RetireTx(RetireTx&& other) noexcept : watch(std::move(other.watch)) {}
    RetireTx& operator=(RetireTx&& other) noexcept {
      if (this != &other) {
        fire();
        watch = std::move(other.watch);
      }
      return *this;
    }
    ~RetireTx() { fire(); }
    void fire() {
      if (watch) watch->store(true);
    }
  };
  // Cancels its token when dropped (or overwritten): that completes the record's endpoint wait.
  // A moved-from token has no state, so the token is held in an optional that a move empties.
  struct DropSignal {
    std::optional<common::rt::CancellationToken> token{std::in_place};
    DropSignal() = default;
    DropSignal(DropSignal&& other) noexcept : token(std::move(other.token)) { other.token.reset(); }
    DropSignal& operator=(DropSignal&& other) noexcept {
      if (this != &other) {
        fire();
        token = std::move(other.token);
        other.token.reset();
      }
      return *this;
    }
    ~DropSignal() { fire(); }
    void fire() {
      if (token) token->cancel();
    }
  };
  struct StagedFrame {
    LiveFrame frame;
    common::Instant deadline;
  };
  struct EndpointRecord {
    std::set<std::uint64_t> sequences;
    std::uint64_t number = 0;
    DropSignal dropped;
  };
  struct Lane {
    std::optional<std::uint64_t> dispatch_ticket;
    std::optional<std::uint64_t> slot_ticket;
    std::shared_ptr<common::rt::Watch<bool>> registration;  // the IdentityEntry it was made for
    WatchSignal identity_watch;
    std::shared_ptr<LiveLaneState> state;
    std::map<std::uint64_t, StagedFrame> staged;
    std::uint64_t staged_bytes = 0;
    std::unordered_map<Bytes32, EndpointRecord, common::siphash::Hasher> endpoints;
    RetireTx retire;
    std::optional<common::rt::BoundedSender<LiveWorkerMessage>> worker_tx;
    std::shared_ptr<common::rt::Notify> worker_wake;
    std::shared_ptr<WorkerTurns> worker_turns;  // the worker's, for frames run in its place
    std::shared_ptr<common::rt::Semaphore> budget;
  };
  using ExpiryKey = std::pair<common::Instant, std::uint64_t>;

  Lane* find(std::string_view identity);
  const Lane* find(std::string_view identity) const;
  Lane* find(const LaneRef& ref);
  // route_to_worker for the identity's lane, already looked up.
  RouteResult route_to_worker(const std::string& identity, Lane& lane, std::optional<LiveFrame>& slot,
                              std::optional<common::Instant> live_deadline);
  common::Result<void, std::string> accept_frame(LiveFrame frame);
  // The staged frame out of its lane's map, its bytes given back.
  std::optional<StagedFrame> take_staged(Lane& lane, std::uint64_t sequence);
  // The frame run in place of the lane's worker, which waits with nothing queued; true when it
  // ran (the frame is spent).
  bool run_in_place(Lane& lane, LiveFrame& frame, const std::optional<common::Instant>& live_deadline);
  RouteResult start_worker(const std::string& identity, Lane& lane, std::optional<LiveFrame>& slot,
                           std::optional<common::Instant> live_deadline);
  void clear_tickets(Lane& lane);
  void start_release_wait(const LaneRef& ref, const Lane& lane);
  void start_endpoint_wait(const LaneRef& ref, const Bytes32& key, std::uint64_t number,
                           const common::rt::CancellationToken& dropped,
                           const std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession>& session);

  StagingOptions options_;
  std::shared_ptr<StagingEvents> events_ = std::make_shared<StagingEvents>();
  common::rt::CancellationToken end_;
  std::unordered_map<std::string, Lane, common::siphash::Hasher, std::equal_to<>> lanes_;
  std::map<std::uint64_t, LaneRef> worker_owners_;
  std::map<std::uint64_t, LaneRef> dispatch_queue_;
  std::map<std::uint64_t, LaneRef> slot_queue_;
  // Idle lanes by generation (unique per lane, oldest first), with the lane's state that names it.
  std::map<std::uint64_t, std::shared_ptr<const LiveLaneState>> idle_lanes_;
  std::map<ExpiryKey, std::string> expiry_index_;
  std::uint64_t staged_bytes_ = 0;
  std::uint64_t sequence_ = 0;
  bool stopped_ = false;
  std::shared_ptr<const void> tracker_ = std::make_shared<int>(0);
};

}  // namespace vantor_client_lib::network::receiver::live::staging
