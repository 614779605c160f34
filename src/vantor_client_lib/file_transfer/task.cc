/*
 * Runs the file transfer engine as one coroutine that waits for the next input, hands it to a
 * handler and tells the listener once per turn if a record changed. The handlers share
 * `EngineState` without a lock, since they run inside that loop; the registry is the part others
 * read, so it is touched under its mutex. A transfer stays in `state.transfers` until
 * `finish_transfer` takes it out, sends its closing frame and leaves a small record in
 * `state.finished`. That record answers late frames until its retention timer has it forgotten.
 * Window code returns outcomes, and `apply_outcome` turns them into record updates, events or an
 * ending.
 */
#include "vantor_client_lib/file_transfer/task.h"

#include <algorithm>
#include <limits>

#include "common/hex.h"
#include "common/log.h"
#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "vantor_client_lib/file_transfer/chunk_length.h"

namespace vantor_client_lib::file_transfer::task {
namespace schema = relay_lib::schema::file_transfer;
using common::Duration;
using common::Instant;
using Kind = TransferOutcome::Kind;

namespace {

// These must equal `TransferStatus::Refused` and `TransferStatus::Stopped`, because
// `finish_transfer` casts the number straight to that enum.
constexpr std::uint8_t kRefusedStatus = 1, kStoppedStatus = 2;
// `kDeadline` and `kNotAccepting` share the value 4 without clashing: the first travels in a Stop,
// the second in a Refuse, and each frame type has its own reading of the number.
constexpr std::uint8_t kLocalCancel = 0, kBusy = 1, kDeadline = 4, kStorage = 6, kNotAccepting = 4;

// The Refuse reason for a frame that did not decode, by the failure's kind.
constexpr std::uint8_t kDecodeRefusal[] = {7, 7, 7, 8, 7, 7, 2};

std::string hex_id(const TransferId& id) { return common::hex::encode(id); }

// A Verdict for success carries no reason at all, so `kSuccess` turns into an empty optional.
// Callers rule out `kNoFrame` first, since the default branch would make a Verdict of it.
schema::Payload terminal_payload(std::uint8_t terminal, std::uint8_t reason) {
  switch (terminal) {
    case TransferOutcome::kRefuse: return schema::Refuse{.reason = reason};
    case TransferOutcome::kStop: return schema::Stop{.reason = reason};
    default: return schema::Verdict{.reason = reason == kSuccess ? std::nullopt : std::optional<std::uint8_t>(reason)};
  }
}

// `reason` goes into the local record and `frame_reason` to the peer, and the two may differ. A
// sender whose peer never decided records refused with `kStorage` (6) but sends a Stop with
// `kDeadline` (4).
TransferOutcome ending(std::uint8_t status, std::uint8_t reason, std::uint8_t terminal, std::uint8_t frame_reason,
                       std::optional<Duration> repeat) {
  TransferOutcome out = TransferOutcome::end(status, reason, terminal, repeat);
  out.frame_reason = frame_reason;
  return out;
}

// An entry at 1 is erased instead of going to 0, so the map holds only peers with something
// running. An unknown peer is ignored.
void decrement(std::map<std::string, std::uint64_t, std::less<>>& counts, const std::string& peer) {
  auto found = counts.find(peer);
  if (found == counts.end()) return;
  if (found->second <= 1) counts.erase(found);
  else --found->second;
}

std::uint64_t count_of(const std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view peer) {
  auto found = counts.find(peer);
  return found == counts.end() ? 0 : found->second;
}

// The refusal bookkeeping of a finished record that goes.
void drop_refusal(EngineState& state, const FinishedTransfer& finished) {
  if (!finished.refusal) return;
  // A refusal is indexed twice, once for all peers and once for its own, and both entries must go
  // with the record. Otherwise the limits in `retain_finished` would count refusals that no longer
  // exist.
  state.refusals.erase(*finished.refusal);
  auto peer = state.refusals_by_peer.find(finished.peer);
  if (peer == state.refusals_by_peer.end()) return;
  peer->second.erase(*finished.refusal);
  if (peer->second.empty()) state.refusals_by_peer.erase(peer);
}

// Turns the bytes moved since the last report into a smoothed rate for each transfer that made
// progress, then copies both figures into the registry.
void report_progress(EngineState& state) {
  for (const TransferId& id : state.progress) {
    auto found = state.transfers.find(id);
    if (found == state.transfers.end()) continue;
    Entry& entry = found->second;
    const Duration elapsed = state.now.saturating_duration_since(entry.progress.at);
    // No time has passed, so a rate would divide by zero. The baseline stays as it was, and these
    // bytes count in the next sample.
    if (elapsed.is_zero()) continue;
    const std::uint64_t done = entry.incoming() ? std::get<window::ReceiveWindow>(entry.role).bytes_done
                                                : std::get<OutgoingTransfer>(entry.role).acknowledged;
    // Clamped at 0, because an unsigned subtraction would wrap if the count were below the
    // baseline.
    const std::uint64_t delta = done > entry.progress.bytes ? done - entry.progress.bytes : 0;
    __extension__ using Wide = unsigned __int128;
    __extension__ using Signed = __int128;
    // Bytes times 1e9 overflows 64 bits above about 18.4 GB, hence the 128-bit product. For
    // example, 1,000,000 bytes in 250 ms give 4,000,000 bytes per second.
    const Wide wide = Wide{delta} * 1'000'000'000u / Wide{elapsed.as_nanos()};
    const std::uint64_t sample =
        wide > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(wide);
    // The first sample is taken whole; later ones move the rate a quarter of the way. From
    // 2,000,000 a sample of 4,000,000 gives 2,500,000, and from 1,000 a sample of 600 gives 900.
    // The difference is signed because a sample can be below the old rate.
    const std::uint64_t old = entry.progress.rate;
    const std::uint64_t rate =
        old == 0 ? sample : static_cast<std::uint64_t>(Signed(old) + (Signed(sample) - Signed(old)) / 4);
    entry.progress = {.bytes = done, .at = state.now, .rate = rate};
    // `window::snapshot` gets nothing but the window, so the rate has to be stored there too for
    // the next full snapshot to show it.
    if (auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role)) incoming->rate = rate;
    std::lock_guard lock(state.registry->mutex);
    if (auto record = state.registry->records.find(id); record != state.registry->records.end()) {
      record->second.bytes_done = done;
      record->second.rate = rate;
    }
  }
  state.progress.clear();
  state.changed = true;
}

// Ends a transfer whose current phase took too long. The state decides which frame fits: an
// undecided offer is refused, a verified download gets a failing Verdict, and the rest are
// stopped.
void on_phase_deadline(EngineState& state, const TransferId& id, Entry& entry) {
  const Duration initial = window::retransmit_initial(state.timings());
  if (auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role)) {
    switch (incoming->state) {
      case window::ReceiveWindow::Offered:
        return finish_transfer(state, id, ending(kRefusedStatus, kStorage, TransferOutcome::kRefuse, kStorage, initial));
      case window::ReceiveWindow::Verified:
        return finish_transfer(state, id, ending(kStoppedStatus, kStorage, TransferOutcome::kVerdict, kStorage, initial));
      default:
        return finish_transfer(state, id, ending(kStoppedStatus, kDeadline, TransferOutcome::kStop, kDeadline, initial));
    }
  }
  auto& outgoing = std::get<OutgoingTransfer>(entry.role);
  // Copied before `finish_transfer` is called, because that moves the entry out of the map and
  // leaves `outgoing` dangling.
  const Duration rto = outgoing.estimator().timeout;
  const std::uint8_t status = outgoing.state == OutgoingTransfer::OfferReceived ? kRefusedStatus : kStoppedStatus;
  const std::uint8_t reason = outgoing.state == OutgoingTransfer::OfferReceived ? kStorage : kDeadline;
  finish_transfer(state, id, ending(status, reason, TransferOutcome::kStop, kDeadline, rto));
}

void on_terminal_repeat(EngineState& state, const TransferId& id) {
  auto found = state.finished.find(id);
  if (found == state.finished.end()) return;
  FinishedTransfer& finished = found->second;
  // `retain_finished` allows two repeats, so with the first sending in `finish_transfer` the
  // closing frame goes out three times, one interval apart.
  if (finished.terminal == TransferOutcome::kNoFrame || finished.repeats_left == 0) return;
  --finished.repeats_left;
  send_control(state, finished.peer, id, terminal_payload(finished.terminal, finished.frame_reason),
               lanes::FrameOrigin::Transfer);
  if (finished.repeats_left > 0)
    state.core.timers.schedule(timer(kTerminalRepeatTimer, id), state.now.saturating_add(finished.interval));
}

}  // namespace

// Members are initialized in the order of their declaration, and `now` reads the member `clock`,
// so `clock` must stay declared before `now` in the class.
EngineState::EngineState(FileTransferEngineState core_state, std::shared_ptr<common::rt::Clock> engine_clock,
                         std::function<std::optional<std::uint64_t>()> rate,
                         std::unique_ptr<lanes::TransferLanes> engine_lanes, std::shared_ptr<TransferRegistry> shared,
                         std::shared_ptr<FileTransferEvents> sink, PeerSet initial)
    : core(std::move(core_state)),
      clock(std::move(engine_clock)),
      upload_rate(std::move(rate)),
      lanes(std::move(engine_lanes)),
      registry(std::move(shared)),
      events(std::move(sink)),
      now(clock->now()),
      peers(std::move(initial)) {}

// ---- shared by both sides ----

context::FrameContext frames(EngineState& state) { return {.builder = *state.core.frame_builder, .lanes = *state.lanes}; }

// Passes on `state.now`, so window code works with the time of the current loop turn. Callers keep
// `out` in a named local that lives as long as the returned env.
window::Env env(EngineState& state, context::FrameContext& out) {
  return {.out = out, .timers = state.core.timers, .timings = state.core.timings, .now = state.now};
}

void send_control(EngineState& state, const std::string& peer, const TransferId& id, schema::Payload payload,
                  lanes::FrameOrigin origin) {
  auto out = frames(state);
  context::send_control(out, peer, {.transfer_id = id, .payload = std::move(payload)}, origin);
}

TimerKey timer(std::uint8_t kind, const TransferId& id) { return {.kind = kind, .transfer = id}; }

// Replaces the whole registry record with the transfer's present state. The snapshot is built
// before the lock is taken, which keeps the critical section to one map write. An id that is no
// longer running does nothing, so a final record is not overwritten.
void publish_snapshot(EngineState& state, const TransferId& id) {
  auto found = state.transfers.find(id);
  if (found == state.transfers.end()) return;
  TransferSnapshot snapshot = found->second.incoming()
                                   ? window::snapshot(std::get<window::ReceiveWindow>(found->second.role))
                                   : outgoing_snapshot(id, found->second);
  {
    std::lock_guard lock(state.registry->mutex);
    state.registry->records.insert_or_assign(id, std::move(snapshot));
  }
  state.changed = true;
}

// Removes what is left of a finished transfer: the record, its refusal entries, both timers and
// the registry entry. Harmless for an unknown id. `id` must not refer to storage that this call
// erases.
void forget_transfer(EngineState& state, const TransferId& id) {
  if (auto found = state.finished.find(id); found != state.finished.end()) {
    // The record holds the peer's name and the refusal number, so the lanes and the indexes are
    // dealt with before it is erased.
    state.lanes->forget(found->second.peer, id);
    drop_refusal(state, found->second);
    state.finished.erase(found);
  }
  state.core.timers.cancel(timer(kTerminalRepeatTimer, id));
  state.core.timers.cancel(timer(kRetentionEndTimer, id));
  bool removed;
  {
    std::lock_guard lock(state.registry->mutex);
    removed = state.registry->records.erase(id) > 0;
  }
  if (removed) state.changed = true;
}

// Keeps a finished transfer so that its closing frame can be sent again, on a timer if `repeat` is
// set and in answer to late frames either way. The caller has already sent the first one.
void retain_finished(EngineState& state, const TransferId& id, FinishedTransfer finished,
                     std::optional<Duration> repeat) {
  // An older record under the same id goes through the full removal; just overwriting it would
  // leave its refusal number in both indexes.
  if (state.finished.contains(id)) forget_transfer(state, id);
  finished.repeats_left = 0;
  finished.interval = Duration::zero();
  if (finished.terminal != TransferOutcome::kNoFrame && repeat) {
    finished.repeats_left = 2;
    finished.interval = *repeat;
    state.core.timers.schedule(timer(kTerminalRepeatTimer, id), state.now.saturating_add(*repeat));
  }
  // Copied because `finished` is moved into the map below, while the trimming loop still needs the
  // peer.
  std::string peer = finished.peer;
  const bool refusal = finished.refusal.has_value();
  if (refusal) {
    // Until here the optional only marks the record as a refusal; now it gets its real number.
    // Numbers grow, which is why the loops below take the first entry as the oldest.
    finished.refusal = state.refusal_sequence++;
    state.refusals.emplace(*finished.refusal, id);
    state.refusals_by_peer[peer].emplace(*finished.refusal, id);
  }
  state.finished.insert_or_assign(id, std::move(finished));
  // Set for every retained record, with or without repeats, so that each one is dropped in the
  // end.
  state.core.timers.schedule(timer(kRetentionEndTimer, id),
                             state.now.saturating_add(state.timings().durations[8]));
  if (!refusal) return;
  // A peer that floods fresh ids loses its oldest refusal records first, then everyone does.
  for (;;) {
    // Looked up afresh on each pass, because `forget_transfer` erases the peer's whole index once
    // it is empty.
    auto mine = state.refusals_by_peer.find(peer);
    if (mine == state.refusals_by_peer.end() || mine->second.size() <= kRefusalsPerPeer) break;
    const TransferId oldest = mine->second.begin()->second;  // a copy: forgetting erases the entry
    forget_transfer(state, oldest);
  }
  while (state.refusals.size() > kRefusalsInAll) {
    const TransferId oldest = state.refusals.begin()->second;
    forget_transfer(state, oldest);
  }
}

// The single way out for a running transfer: stops its timers, gives back its counters, sends the
// closing frame and moves it to the finished records. A second call for the same id finds nothing
// and returns, so no counter is given back twice.
void finish_transfer(EngineState& state, const TransferId& id, const TransferOutcome& end) {
  auto found = state.transfers.find(id);
  if (found == state.transfers.end()) return;
  Entry entry = std::move(found->second);
  // From here on, references that callers hold into the entry are dead. `id` must not be the map's
  // own key either, as erasing would destroy it; `stop_all` and `on_peers_changed` therefore work
  // on copies.
  state.transfers.erase(found);
  for (std::uint8_t kind : {window::kRetransmitTimer, window::kDelayedAckTimer, window::kPhaseDeadline})
    state.core.timers.cancel(timer(kind, id));
  state.progress.erase(id);

  // Taken while the role is still in place, since the byte counts come from it and the role is
  // reset further down. Status and reason are then replaced by those of the ending.
  TransferSnapshot snapshot = entry.incoming() ? window::snapshot(std::get<window::ReceiveWindow>(entry.role))
                                               : outgoing_snapshot(id, entry);
  snapshot.status = static_cast<TransferStatus>(end.status);
  snapshot.reason = end.reason;
  if (auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role)) {
    decrement(state.incoming_per_peer, entry.peer);
    // Only an undecided offer still counts as pending; the Accept command has already lowered the
    // counter for the others.
    if (incoming->state == window::ReceiveWindow::Offered && state.pending_offers > 0) --state.pending_offers;
    if (incoming->accepted) {
      std::lock_guard lock(state.registry->mutex);
      state.registry->remove_accepted();
    }
  } else {
    std::lock_guard lock(state.registry->mutex);
    state.registry->remove_outgoing(entry.peer);
  }
  entry.role = OutgoingTransfer{};  // the reader's credits, the sink's channel and the buffers go
  if (end.terminal != TransferOutcome::kNoFrame)
    send_control(state, entry.peer, id, terminal_payload(end.terminal, end.frame_reason), lanes::FrameOrigin::Transfer);
  // The last argument is false just for a completed transfer, whose status is 0.
  state.lanes->release(entry.peer, id, end.status != 0);
  retain_finished(state, id, FinishedTransfer::of(entry.peer, end.terminal, end.frame_reason), end.repeat_interval);
  {
    // Written after `retain_finished`, which may call `forget_transfer` for an old record with
    // this id and so erase the registry entry. The other order could lose the final record.
    std::lock_guard lock(state.registry->mutex);
    state.registry->records.insert_or_assign(id, std::move(snapshot));
  }
  state.changed = true;
}

// Carries out what window or sender code decided. After an End the entry is gone, so callers pass
// the outcome on as their last step and don't touch the entry again.
void apply_outcome(EngineState& state, const TransferId& id, const MaybeOutcome& outcome) {
  if (!outcome) return;
  switch (outcome->kind) {
    case Kind::Progress:
      state.progress.insert(id);
      // Progress is gathered and reported in batches. An already running timer keeps its deadline,
      // so a steady stream of chunks cannot keep pushing the report back.
      state.core.timers.schedule_if_absent(TimerKey::engine(), state.now.saturating_add(state.timings().durations[9]));
      return;
    case Kind::StateChanged: return publish_snapshot(state, id);
    case Kind::Verified:
      // Published before the event, so a listener that looks up the record at once finds it as
      // Verified.
      publish_snapshot(state, id);
      state.events->download_verified(id);
      return;
    case Kind::End: return finish_transfer(state, id, *outcome);
  }
}

// ---- frames ----

void dispatch_frame(EngineState& state, const InboundFrame& frame) {
  // Frames from anyone outside the current peer set are dropped before they are decoded.
  if (!contains(state.peers, frame.sender)) return;
  auto message = schema::read(frame.bytes);
  if (!message) {
    common::log::debug(kTarget, "file transfer frame rejected", {{"error", std::string(schema::text(message.error()))}});
    auto id = schema::offer_transfer_id(frame.bytes);
    // Only an unreadable Offer with a new id gets a Refuse. For an id already known, a garbled
    // frame must not disturb the running or finished transfer.
    if (!id || state.transfers.contains(*id) || state.finished.contains(*id)) return;
    const auto kind = static_cast<std::size_t>(message.error());
    // The failure's number is the table index; one beyond the table gives reason 0 instead of
    // reading past the end.
    const std::uint8_t reason = kind < std::size(kDecodeRefusal) ? kDecodeRefusal[kind] : std::uint8_t{0};
    send_control(state, frame.sender, *id, schema::Refuse{.reason = reason}, lanes::FrameOrigin::Unsolicited);
    return;
  }
  const TransferId& id = message->transfer_id;
  if (auto found = state.transfers.find(id); found != state.transfers.end()) {
    Entry& entry = found->second;
    // An id belongs to the peer it was opened with, so the same id from another peer is dropped
    // without an answer.
    if (entry.peer != frame.sender) return;
    MaybeOutcome outcome;
    if (auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role)) {
      auto out = frames(state);
      auto e = env(state, out);
      outcome = window::on_frame(*incoming, e, *message);
    } else {
      outcome = on_outgoing_frame(state, id, entry, *message);
    }
    return apply_outcome(state, id, outcome);
  }
  if (auto found = state.finished.find(id); found != state.finished.end()) {
    const FinishedTransfer& finished = found->second;
    // Refuse, Verdict and Stop are not answered. If both ends had finished, each closing frame
    // would otherwise bring another one back, without end.
    const bool terminal = std::holds_alternative<schema::Refuse>(message->payload) ||
                          std::holds_alternative<schema::Verdict>(message->payload) ||
                          std::holds_alternative<schema::Stop>(message->payload);
    if (finished.peer != frame.sender || terminal || finished.terminal == TransferOutcome::kNoFrame) return;
    // The peer evidently missed the ending, so it gets the same frame as before. This answer does
    // not use up a timed repeat.
    send_control(state, finished.peer, id, terminal_payload(finished.terminal, finished.frame_reason),
                 lanes::FrameOrigin::Transfer);
    return;
  }
  if (const auto* offer = std::get_if<schema::Offer>(&message->payload))
    return on_new_offer(state, frame.sender, id, *offer);
  common::log::trace(kTarget, "file transfer frame for an unknown transfer dropped", {{"transfer", hex_id(id)}});
}

// Either refuses a new Offer at once or opens an incoming transfer that waits for the local
// decision.
void on_new_offer(EngineState& state, const std::string& sender, const TransferId& id, const schema::Offer& offer) {
  std::optional<std::uint8_t> refusal;
  // Checked before the limits, so a peer hears `kNotAccepting` even when the engine is also full.
  if (state.accepting != 1) refusal = kNotAccepting;
  else if (state.pending_offers >= kMaxPendingOffers || count_of(state.incoming_per_peer, sender) >= kMaxIncomingPerPeer)
    refusal = kBusy;
  if (refusal) {
    send_control(state, sender, id, schema::Refuse{.reason = *refusal}, lanes::FrameOrigin::Unsolicited);
    // Retained so that a resent Offer gets the same Refuse from `dispatch_frame` instead of being
    // judged anew. Without a repeat interval no timer resends it.
    retain_finished(state, id, FinishedTransfer::of(sender, TransferOutcome::kRefuse, *refusal, true), std::nullopt);
    return;
  }
  // Paired with the `release` in `finish_transfer`; a refused offer returns above and never gets
  // this far.
  state.lanes->retain(sender);
  auto out = frames(state);
  auto e = env(state, out);
  window::OfferFields fields{
      .name = offer.name, .media_type = offer.media_type, .size = offer.size, .chunk_count = offer.chunk_count};
  Entry entry{.peer = sender,
              .role = window::new_incoming(e, sender, id, std::move(fields)),
              .progress = {.bytes = 0, .at = state.now, .rate = 0}};
  // Both counters are given back later: the pending one on Accept or when an undecided offer ends,
  // the per-peer one when the transfer ends.
  ++state.pending_offers;
  ++state.incoming_per_peer[sender];
  state.transfers.insert_or_assign(id, std::move(entry));
  // The record has to exist before the listener hears of the offer, since it may look the id up
  // right away.
  publish_snapshot(state, id);
  state.events->offer_arrived(sender, offer.name, offer.media_type, id, offer.size);
}

// ---- commands ----

namespace {

// Treats another peer's transfer like an unknown one. The pointer leads into the map, so it must
// not be used after a call that can finish the transfer.
Entry* found_for(EngineState& state, const std::string& peer, const TransferId& id) {
  auto found = state.transfers.find(id);
  if (found == state.transfers.end() || found->second.peer != peer) return nullptr;
  return &found->second;
}

// Accepts null, so it can be wrapped around `found_for`; a wrong role or state gives null as well.
window::ReceiveWindow* incoming_in(Entry* entry, window::ReceiveWindow::State in_state) {
  if (!entry) return nullptr;
  auto* incoming = std::get_if<window::ReceiveWindow>(&entry->role);
  return incoming && incoming->state == in_state ? incoming : nullptr;
}

}  // namespace

// Commands arrive later than the handle sent them, so each branch checks the transfer's state
// again and drops or undoes a command that no longer fits.
void on_command(EngineState& state, EngineCommand command) {
  const Duration initial = window::retransmit_initial(state.timings());
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Send>) {
          on_send(state, std::move(c));
        } else if constexpr (std::is_same_v<C, command::Accept>) {
          auto* incoming = incoming_in(found_for(state, c.peer, c.id), window::ReceiveWindow::Offered);
          // The offer may have ended while the command was queued. The accepted slot counted for
          // it is given back here, as no later `finish_transfer` will do it.
          if (!incoming) {
            std::lock_guard lock(state.registry->mutex);
            state.registry->remove_accepted();
            return;  // the sink closes with the command
          }
          // Lowered here because `finish_transfer` does so only for a transfer that is still
          // Offered.
          if (state.pending_offers > 0) --state.pending_offers;
          auto sink = io::spawn_sink_writer(*state.core.runtime, c.id, std::move(c.sink), state.core.engine_channel);
          auto out = frames(state);
          auto e = env(state, out);
          auto outcome = window::start_receiving(*incoming, e, std::move(sink));
          // Comes before the outcome is applied: if that ends the transfer, the final record must
          // be the last one written.
          publish_snapshot(state, c.id);
          apply_outcome(state, c.id, outcome);
        } else if constexpr (std::is_same_v<C, command::Refuse>) {
          if (incoming_in(found_for(state, c.peer, c.id), window::ReceiveWindow::Offered))
            finish_transfer(state, c.id, ending(kRefusedStatus, c.reason, TransferOutcome::kRefuse, c.reason, initial));
        } else if constexpr (std::is_same_v<C, command::Cancel>) {
          Entry* entry = found_for(state, c.peer, c.id);
          if (!entry) return;
          // What cancelling means depends on the phase: an undecided offer is refused and a
          // running download is stopped. A verified one is left alone, because from then on Commit
          // settles it.
          if (auto* incoming = std::get_if<window::ReceiveWindow>(&entry->role)) {
            if (incoming->state == window::ReceiveWindow::Offered)
              finish_transfer(state, c.id,
                              ending(kRefusedStatus, kLocalCancel, TransferOutcome::kRefuse, kLocalCancel, initial));
            else if (incoming->state != window::ReceiveWindow::Verified)
              finish_transfer(state, c.id, ending(kStoppedStatus, 1, TransferOutcome::kStop, 1, initial));
            return;
          }
          // Read now, because the entry is gone once the transfer is finished.
          const Duration rto = std::get<OutgoingTransfer>(entry->role).estimator().timeout;
          finish_transfer(state, c.id, ending(kStoppedStatus, kLocalCancel, TransferOutcome::kStop, kLocalCancel, rto));
        } else {
          // The remaining command is Commit. It counts only for a verified download, so a second
          // one finds no transfer and does nothing.
          if (!incoming_in(found_for(state, c.peer, c.id), window::ReceiveWindow::Verified)) return;
          // Success is recorded as status 0 with reason 0, and the peer gets a Verdict without a
          // reason. A failed commit is recorded as stopped, with `kStorage` in both places.
          if (c.committed)
            finish_transfer(state, c.id, ending(0, 0, TransferOutcome::kVerdict, kSuccess, initial));
          else
            finish_transfer(state, c.id, ending(kStoppedStatus, kStorage, TransferOutcome::kVerdict, kStorage, initial));
        }
      },
      command);
}

// Closes the queue first, so that no command can slip in behind the last one read.
void drain_commands(EngineState& state, common::rt::Receiver<EngineCommand>& commands) {
  commands.close();
  while (auto command = commands.try_receive()) {
    // A queued Commit is still carried out. Dropping it would let `stop_all` mark a download as
    // stopped although its file was already committed.
    if (std::holds_alternative<command::Commit>(*command)) {
      on_command(state, std::move(*command));
      continue;
    }
    // Dropped with its file; what the handle counted for it is given back.
    std::lock_guard lock(state.registry->mutex);
    if (auto* send = std::get_if<command::Send>(&*command)) state.registry->remove_outgoing(send->peer);
    if (std::holds_alternative<command::Accept>(*command)) state.registry->remove_accepted();
  }
}

void stop_all(EngineState& state, std::uint8_t reason) {
  // The ids are copied first, because `finish_transfer` erases from the very map that is being
  // walked.
  std::vector<TransferId> ids;
  ids.reserve(state.transfers.size());
  for (const auto& [id, entry] : state.transfers) ids.push_back(id);
  // No repeat interval is given: the loop has ended, and nobody would serve the timer.
  for (const TransferId& id : ids)
    finish_transfer(state, id, ending(kStoppedStatus, reason, TransferOutcome::kStop, reason, std::nullopt));
}

void on_peers_changed(EngineState& state, PeerSet peers, std::uint8_t reason) {
  // The new set is stored before the search, which ends the transfers of peers that are missing
  // from it. Transfers of peers that stay are not touched.
  state.peers = std::move(peers);
  state.peer_reason = reason;
  std::vector<TransferId> gone;
  for (const auto& [id, entry] : state.transfers)
    if (!contains(state.peers, entry.peer)) gone.push_back(id);
  for (const TransferId& id : gone) {
    // The lookup cannot fail, since the ids are distinct and each finish removes just its own
    // entry.
    Entry& entry = state.transfers.at(id);
    const Duration interval = entry.incoming() ? window::retransmit_initial(state.timings())
                                               : std::get<OutgoingTransfer>(entry.role).estimator().timeout;
    finish_transfer(state, id, ending(kStoppedStatus, reason, TransferOutcome::kStop, reason, interval));
  }
}

// ---- reports and timers ----

void on_io_event(EngineState& state, io::IoEvent event) {
  // A copy, as the event itself is moved from further down while the id is still needed.
  const TransferId id = std::visit([](const auto& e) { return e.transfer; }, event);
  auto found = state.transfers.find(id);
  // Reads and writes finish on their own schedule, so a report can come in after its transfer has
  // ended; it is dropped.
  if (found == state.transfers.end()) return;
  Entry& entry = found->second;
  MaybeOutcome outcome;
  if (auto* sink = std::get_if<io::SinkEvent>(&event)) {
    auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role);
    // A sink report fits only an incoming transfer and a source report only an outgoing one; a
    // mismatch is ignored.
    if (!incoming) return;
    auto out = frames(state);
    auto e = env(state, out);
    outcome = window::on_sink_event(*incoming, e, *sink);
  } else {
    if (entry.incoming()) return;
    outcome = on_source_event(state, id, entry, std::move(std::get<io::SourceEvent>(event)));
  }
  apply_outcome(state, id, outcome);
}

// Handles all timers due at `state.now`. A key without a transfer is the engine's progress timer.
// The repeat and retention kinds look in `state.finished`, the others in `state.transfers`.
void on_timer(EngineState& state) {
  while (auto key = state.core.timers.pop_due(state.now)) {
    if (!key->has_transfer()) {
      report_progress(state);
      continue;
    }
    const TransferId& id = key->transfer;
    if (key->kind == kTerminalRepeatTimer) {
      on_terminal_repeat(state, id);
      continue;
    }
    if (key->kind == kRetentionEndTimer) {
      forget_transfer(state, id);
      continue;
    }
    auto found = state.transfers.find(id);
    if (found == state.transfers.end()) continue;
    Entry& entry = found->second;
    auto* incoming = std::get_if<window::ReceiveWindow>(&entry.role);
    if (key->kind == window::kPhaseDeadline) {
      on_phase_deadline(state, id, entry);
    } else if (key->kind == window::kRetransmitTimer) {
      // The same timer kind serves both directions: a receiver repeats its Accept, while a
      // sender's retransmission can yield an outcome to apply.
      if (incoming) {
        auto out = frames(state);
        auto e = env(state, out);
        window::resend_accept(*incoming, e);
      } else {
        apply_outcome(state, id, on_outgoing_retransmit(state, id, entry));
      }
    } else if (key->kind == window::kDelayedAckTimer && incoming && incoming->state == window::ReceiveWindow::Receiving) {
      // An ack held back earlier is sent only while the transfer is still receiving; in another
      // state the timer does nothing.
      auto out = frames(state);
      auto e = env(state, out);
      window::send_ack(*incoming, e);
    }
  }
}

// ---- the loop ----

boost::asio::awaitable<void> run(std::unique_ptr<EngineState> owned, Inputs in) {
  namespace rt = common::rt;
  // The coroutine owns the state through `owned`, so this reference stays valid across each wait
  // up to the final join.
  EngineState& state = *owned;
  // Starting from the versions given in `in` means that a change made before the first wait
  // already differs and wakes the loop at once.
  std::uint64_t peers_seen = in.peers_version;
  std::uint64_t accepting_seen = in.accepting_version;
  bool reports_open = true, io_open = true;
  // Kept if the loop ends without a stop reason, such as when the command or frame channel closes.
  std::uint8_t reason = 8;
  for (;;) {
    auto due = state.core.timers.next_deadline();
    auto timer_arm = due ? std::optional(rt::arm::timer(*state.clock, due->time_point())) : std::nullopt;
    // A closed channel is ready at once, every time. Leaving its arm out after the first empty
    // result keeps the loop from spinning.
    auto reports_arm = reports_open ? std::optional(rt::arm::receive(in.chunk_reports)) : std::nullopt;
    auto io_arm = io_open ? std::optional(rt::arm::receive(in.io_events)) : std::nullopt;
    // The position of each arm is its case number in the switch below, from 0 for stop to 7 for
    // frames. Adding or moving an arm means renumbering the cases.
    auto next = co_await rt::first_of(
        rt::Race::Fixed, rt::arm::receive(in.stop),
        rt::arm::when([&] { return in.peers->change_waiter(); },
                      [&] { return in.peers->snapshot().second != peers_seen; }),
        rt::arm::when([&] { return in.accepting->change_waiter(); },
                      [&] { return in.accepting->snapshot().second != accepting_seen; }),
        rt::arm::receive(in.commands), rt::arm::optional(std::move(timer_arm)),
        rt::arm::optional(std::move(reports_arm)), rt::arm::optional(std::move(io_arm)), rt::arm::receive(in.frames));
    // Read once per turn after the wait, so that all handlers of the turn agree on the time.
    state.now = Instant(state.clock->now());
    bool stop = false;
    switch (next.index()) {
      case 0: {
        auto& got = std::get<0>(next);
        reason = got ? position(static_cast<StopReason>(*got)) : std::uint8_t{8};
        stop = true;
        break;
      }
      case 1: {
        // Value and version come from one snapshot. Several changes between two turns collapse
        // into the latest, and none that follows is missed.
        auto [value, version] = in.peers->snapshot();
        peers_seen = version;
        on_peers_changed(state, std::move(value.first), value.second);
        break;
      }
      case 2: {
        auto [value, version] = in.accepting->snapshot();
        accepting_seen = version;
        state.accepting = value;
        break;
      }
      case 3:
        if (auto& command = std::get<3>(next)) on_command(state, std::move(*command));
        else stop = true;
        break;
      case 4: on_timer(state); break;
      case 5:
        if (auto& report = std::get<5>(next)) on_chunk_report(state, *report);
        else reports_open = false;
        break;
      case 6:
        if (auto& event = std::get<6>(next)) on_io_event(state, std::move(*event));
        else io_open = false;
        break;
      default:
        if (auto& frame = std::get<7>(next)) dispatch_frame(state, *frame);
        else stop = true;
        break;
    }
    // Leaves before the notification below; the check after the loop makes up for it.
    if (stop) break;
    // One call covers all records changed in this turn. The flag is cleared first, so a change
    // marked later is not lost.
    if (state.changed) {
      state.changed = false;
      state.events->changed();
    }
  }
  // Must come before `stop_all`, so that queued commits still find their verified transfers.
  drain_commands(state, in.commands);
  stop_all(state, reason);
  if (state.changed) {
    state.changed = false;
    state.events->changed();
  }
  // Comes after `stop_all`, which hands its Stop frames to the lanes; the join then keeps the
  // state alive until the lanes are done.
  state.lanes->stop();
  co_await state.lanes->join_all();
}

}  // namespace vantor_client_lib::file_transfer::task
