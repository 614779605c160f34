// The engine task: one coroutine that owns every transfer of an engine and handles one event at
// a time (a stop, a new peer set or accepting flag, a command, a due timer, a lane's chunk
// report, a reader's or writer's event, an incoming frame), then tells its owner that the
// registry changed. Every handler below decides without waiting; `run` only gathers the events.
//
//   auto state = std::make_unique<task::EngineState>(...);
//   co_spawn(executor, task::run(std::move(state), std::move(inputs)), detached);
//
// Not synchronised: everything here runs on the task; the registry has its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/blake3.h"
#include "common/instant.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/oneshot.h"
#include "common/rt/watch.h"
#include "common/siphash.h"
#include "vantor_client_lib/file_transfer/engine.h"
#include "vantor_client_lib/file_transfer/engine_state.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"
#include "vantor_client_lib/file_transfer/outcome.h"
#include "vantor_client_lib/file_transfer/window.h"

namespace vantor_client_lib::file_transfer::task {

inline constexpr std::string_view kTarget = "vantor_client_lib::file_transfer::task";
inline constexpr std::uint64_t kMaxPendingOffers = 8;
inline constexpr std::uint64_t kMaxIncomingPerPeer = 2;
inline constexpr std::uint8_t kTerminalRepeatTimer = 3, kRetentionEndTimer = 4;
inline constexpr std::uint32_t kMaxFinishResends = 10;
// Refusal records kept for answering repeated Offers: a flood of fresh ids evicts the oldest.
inline constexpr std::size_t kRefusalsPerPeer = 64, kRefusalsInAll = 1'024;

struct ProgressSample {
  std::uint64_t bytes = 0;
  common::Instant at;
  std::uint64_t rate = 0;
};

struct OutgoingTransfer {
  enum State : std::uint8_t { Offered = 0, OfferReceived = 1, Sending = 2, Finishing = 3 };
  window::OfferFields offer;
  std::shared_ptr<io::PositionalFile> source;  // until sending starts
  std::optional<io::CreditSender> reader;      // while sending
  State state = Offered;
  std::optional<window::SendWindow> window;
  std::deque<std::vector<std::uint8_t>> prefetch;
  window::RttEstimator rtt;  // until the window exists; then the window's
  std::optional<common::Blake3::Digest> digest;
  std::uint32_t finish_resends = 0;
  std::uint64_t acknowledged = 0;

  window::RttEstimator& estimator() { return window ? window->estimator : rtt; }
};

struct Entry {
  std::string peer;
  std::variant<OutgoingTransfer, window::ReceiveWindow> role;
  ProgressSample progress;
  bool incoming() const { return role.index() == 1; }
};

struct FinishedTransfer {
  std::string peer;
  std::uint8_t terminal = TransferOutcome::kNoFrame;
  std::uint8_t frame_reason = 0;
  std::uint8_t repeats_left = 0;
  common::Duration interval;
  std::optional<std::uint64_t> refusal;  // its place among the kept refusal records

  static FinishedTransfer of(std::string peer, std::uint8_t terminal = TransferOutcome::kNoFrame,
                             std::uint8_t frame_reason = 0, bool refusal = false) {
    FinishedTransfer out;
    out.peer = std::move(peer);
    out.terminal = terminal;
    out.frame_reason = frame_reason;
    if (refusal) out.refusal = 0;
    return out;
  }
};

using Table = std::unordered_map<TransferId, Entry, common::siphash::Hasher>;
using FinishedTable = std::unordered_map<TransferId, FinishedTransfer, common::siphash::Hasher>;

struct EngineState {
  FileTransferEngineState core;  // runtime, identity, frame builder, timings, timers, I/O event sender
  std::shared_ptr<common::rt::Clock> clock;
  std::function<std::optional<std::uint64_t>()> upload_rate;
  std::unique_ptr<lanes::TransferLanes> lanes;
  std::shared_ptr<TransferRegistry> registry;
  std::shared_ptr<FileTransferEvents> events;
  common::Instant now;
  Table transfers{0, common::siphash::Hasher{}};
  FinishedTable finished{0, common::siphash::Hasher{}};
  std::uint64_t pending_offers = 0;
  std::map<std::string, std::uint64_t, std::less<>> incoming_per_peer;  // no entry at 0
  std::unordered_set<TransferId, common::siphash::Hasher> progress{0, common::siphash::Hasher{}};
  PeerSet peers;
  std::uint8_t peer_reason = 2;
  std::uint8_t accepting = 1;
  bool changed = false;
  // The refusal records in the order they were made, in all and by peer.
  std::uint64_t refusal_sequence = 0;
  std::map<std::uint64_t, TransferId> refusals;
  std::map<std::string, std::map<std::uint64_t, TransferId>, std::less<>> refusals_by_peer;

  EngineState(FileTransferEngineState core, std::shared_ptr<common::rt::Clock> clock,
              std::function<std::optional<std::uint64_t>()> upload_rate, std::unique_ptr<lanes::TransferLanes> lanes,
              std::shared_ptr<TransferRegistry> registry, std::shared_ptr<FileTransferEvents> events, PeerSet peers);
  const TransferTimings& timings() const { return core.timings; }
};

// What the task waits on.
struct Inputs {
  common::rt::Receiver<EngineCommand> commands;
  common::rt::Receiver<InboundFrame> frames;
  common::rt::Receiver<io::IoEvent> io_events;
  common::rt::Receiver<lanes::ChunkReport> chunk_reports;
  std::shared_ptr<const common::rt::Watch<std::pair<PeerSet, std::uint8_t>>> peers;
  std::shared_ptr<const common::rt::Watch<std::uint8_t>> accepting;
  common::rt::oneshot::Receiver<std::uint8_t> stop;
  // The versions of the two watches that the engine state already holds: a change the handle
  // stores before the task first looks is still a change.
  std::uint64_t peers_version = 0;
  std::uint64_t accepting_version = 0;
};

boost::asio::awaitable<void> run(std::unique_ptr<EngineState> state, Inputs inputs);

// ---- the handlers (each with `state.now` set just before) ----
void dispatch_frame(EngineState& state, const InboundFrame& frame);
void on_new_offer(EngineState& state, const std::string& sender, const TransferId& id,
                  const relay_lib::schema::file_transfer::Offer& offer);
void on_command(EngineState& state, EngineCommand command);
void on_peers_changed(EngineState& state, PeerSet peers, std::uint8_t reason);
void on_io_event(EngineState& state, io::IoEvent event);
void on_chunk_report(EngineState& state, const lanes::ChunkReport& report);
void on_timer(EngineState& state);
void apply_outcome(EngineState& state, const TransferId& id, const MaybeOutcome& outcome);
// The first step of the stop: Commits are carried out, every other command dropped.
void drain_commands(EngineState& state, common::rt::Receiver<EngineCommand>& commands);
// Every active transfer stopped with `reason`, one Stop each.
void stop_all(EngineState& state, std::uint8_t reason);

// ---- the outgoing side ----
void on_send(EngineState& state, command::Send send);
MaybeOutcome on_outgoing_frame(EngineState& state, const TransferId& id, Entry& entry,
                               const context::TransferFrame& frame);
MaybeOutcome pump_outgoing(EngineState& state, const TransferId& id, Entry& entry);
MaybeOutcome try_finish_outgoing(EngineState& state, const TransferId& id, Entry& entry);
MaybeOutcome on_source_event(EngineState& state, const TransferId& id, Entry& entry, io::SourceEvent event);
MaybeOutcome on_outgoing_retransmit(EngineState& state, const TransferId& id, Entry& entry);
TransferSnapshot outgoing_snapshot(const TransferId& id, const Entry& entry);

// ---- shared by both sides ----
window::Env env(EngineState& state, context::FrameContext& out);
context::FrameContext frames(EngineState& state);
void send_control(EngineState& state, const std::string& peer, const TransferId& id,
                  relay_lib::schema::file_transfer::Payload payload, lanes::FrameOrigin origin);
TimerKey timer(std::uint8_t kind, const TransferId& id);
void publish_snapshot(EngineState& state, const TransferId& id);
void finish_transfer(EngineState& state, const TransferId& id, const TransferOutcome& end);
void retain_finished(EngineState& state, const TransferId& id, FinishedTransfer finished,
                     std::optional<common::Duration> repeat);
void forget_transfer(EngineState& state, const TransferId& id);

}  // namespace vantor_client_lib::file_transfer::task
