// The outgoing side of a transfer, on the engine task: the Offer and its repeats, the start of
// sending on Accept, the pump that keeps the chunk window full from the reader's read-ahead, the
// acknowledgements, the Finish with the file's digest and its repeats, and the retransmissions.
#include <algorithm>
#include <limits>

#include "vantor_client_lib/file_transfer/chunk_length.h"
#include "vantor_client_lib/file_transfer/task.h"

namespace vantor_client_lib::file_transfer::task {
namespace schema = relay_lib::schema::file_transfer;
using common::Duration;

namespace {

constexpr std::uint8_t kOutStopped = 2, kOutRefused = 1, kOutTimedOut = 4, kOutSourceFailed = 5;

TransferOutcome source_failure(OutgoingTransfer& transfer) {
  return TransferOutcome::end(kOutStopped, kOutSourceFailed, TransferOutcome::kStop, transfer.estimator().timeout);
}

void send_offer(EngineState& state, const TransferId& id, const Entry& entry, const OutgoingTransfer& transfer) {
  send_control(state, entry.peer, id,
               schema::Offer{.name = transfer.offer.name,
                             .media_type = transfer.offer.media_type,
                             .size = transfer.offer.size,
                             .chunk_count = transfer.offer.chunk_count},
               lanes::FrameOrigin::Transfer);
}

void send_finish(EngineState& state, const TransferId& id, const Entry& entry, const OutgoingTransfer& transfer) {
  send_control(state, entry.peer, id, schema::Finish{.content_blake3 = *transfer.digest}, lanes::FrameOrigin::Transfer);
}

// The retransmission timer at the earliest outstanding departure plus the time-out, or none.
void rearm_retransmit(EngineState& state, const TransferId& id, OutgoingTransfer& transfer) {
  const auto earliest = window::earliest_outstanding(*transfer.window);
  if (earliest)
    state.core.timers.schedule(timer(window::kRetransmitTimer, id),
                               earliest->saturating_add(transfer.window->estimator.timeout));
  else
    state.core.timers.cancel(timer(window::kRetransmitTimer, id));
}

MaybeOutcome start_sending(EngineState& state, const TransferId& id, Entry& entry, std::uint16_t credit) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  if (!transfer.source) return std::nullopt;
  auto file = std::move(transfer.source);
  transfer.source.reset();
  transfer.window.emplace(state.timings(), transfer.offer.chunk_count, credit);
  transfer.window->estimator = transfer.rtt;
  transfer.window->cap = window::window_cap(state.upload_rate ? state.upload_rate() : std::nullopt,
                                            transfer.window->estimator.smoothed);
  transfer.reader = io::start_io_task(*state.core.runtime, id, std::move(file), transfer.offer.size,
                                      transfer.offer.chunk_count, state.core.engine_channel);
  transfer.state = OutgoingTransfer::Sending;
  state.core.timers.cancel(timer(window::kRetransmitTimer, id));
  state.core.timers.schedule(timer(window::kPhaseDeadline, id), state.now.saturating_add(window::idle_timeout(state.timings())));
  auto pumped = pump_outgoing(state, id, entry);
  return pumped ? pumped : MaybeOutcome(TransferOutcome::of(TransferOutcome::Kind::StateChanged));
}

MaybeOutcome acknowledgement(EngineState& state, const TransferId& id, Entry& entry, const schema::Ack& ack) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  auto& window = *transfer.window;
  const auto rate = state.upload_rate ? state.upload_rate() : std::nullopt;
  const std::uint32_t base_before = window.base;
  const auto result = window::on_ack(window, ack.next_index, ack.received_after, state.now);
  if (result.valid) window.peer_credit = ack.window;
  if (result.sample) window.estimator.update(*result.sample);
  MaybeOutcome outcome;
  if (window.base > base_before) {
    window.cap = window::window_cap(rate, window.estimator.smoothed);
    state.core.timers.schedule(timer(window::kPhaseDeadline, id),
                               state.now.saturating_add(window::idle_timeout(state.timings())));
    const std::uint64_t acknowledged = std::min<std::uint64_t>(transfer.offer.size, chunk_offset(window.base));
    if (acknowledged > transfer.acknowledged) {
      transfer.acknowledged = acknowledged;
      outcome = TransferOutcome::of(TransferOutcome::Kind::Progress);
    }
    rearm_retransmit(state, id, transfer);
  }
  auto pumped = pump_outgoing(state, id, entry);
  return pumped ? pumped : outcome;
}

}  // namespace

void on_send(EngineState& state, command::Send send) {
  if (!contains(state.peers, send.peer)) {
    {
      std::lock_guard lock(state.registry->mutex);
      state.registry->remove_outgoing(send.peer);
      if (auto record = state.registry->records.find(send.id); record != state.registry->records.end()) {
        record->second.status = TransferStatus::Stopped;
        record->second.reason = state.peer_reason;
      }
    }
    retain_finished(state, send.id, FinishedTransfer::of(send.peer), std::nullopt);
    state.changed = true;
    return;  // the file closes with the command
  }
  state.lanes->retain(send.peer);
  OutgoingTransfer transfer;
  transfer.offer = std::move(send.offer);
  transfer.source = std::move(send.file);
  transfer.rtt = window::RttEstimator::create(state.timings());
  Entry entry{.peer = send.peer, .role = std::move(transfer), .progress = {.bytes = 0, .at = state.now, .rate = 0}};
  send_offer(state, send.id, entry, std::get<OutgoingTransfer>(entry.role));
  state.core.timers.schedule(timer(window::kRetransmitTimer, send.id),
                             state.now.saturating_add(window::retransmit_initial(state.timings())));
  state.core.timers.schedule(timer(window::kPhaseDeadline, send.id),
                             state.now.saturating_add(state.timings().durations[0]));
  state.transfers.insert_or_assign(send.id, std::move(entry));
  publish_snapshot(state, send.id);
}

MaybeOutcome on_outgoing_frame(EngineState& state, const TransferId& id, Entry& entry,
                               const context::TransferFrame& frame) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  const auto phase = transfer.state;
  return std::visit(
      [&](const auto& payload) -> MaybeOutcome {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, schema::OfferReceived>) {
          if (phase != OutgoingTransfer::Offered) return std::nullopt;
          transfer.state = OutgoingTransfer::OfferReceived;
          state.core.timers.cancel(timer(window::kRetransmitTimer, id));
          state.core.timers.schedule(timer(window::kPhaseDeadline, id),
                                     state.now.saturating_add(window::decision_timeout(state.timings())));
          return TransferOutcome::of(TransferOutcome::Kind::StateChanged);
        } else if constexpr (std::is_same_v<P, schema::Accept>) {
          if (phase == OutgoingTransfer::Offered || phase == OutgoingTransfer::OfferReceived)
            return start_sending(state, id, entry, payload.window);
          if (phase == OutgoingTransfer::Sending) return pump_outgoing(state, id, entry);
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, schema::Ack>) {
          if (phase == OutgoingTransfer::Sending) return acknowledgement(state, id, entry, payload);
          if (phase == OutgoingTransfer::Finishing && payload.next_index == transfer.offer.chunk_count)
            transfer.finish_resends = 0;
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, schema::Refuse>) {
          return TransferOutcome::end(kOutRefused, payload.reason, TransferOutcome::kNoFrame, std::nullopt);
        } else if constexpr (std::is_same_v<P, schema::Stop>) {
          return TransferOutcome::end(kOutStopped, payload.reason, TransferOutcome::kNoFrame, std::nullopt);
        } else if constexpr (std::is_same_v<P, schema::Verdict>) {
          if (payload.reason)
            return TransferOutcome::end(kOutStopped, *payload.reason, TransferOutcome::kNoFrame, std::nullopt);
          if (phase != OutgoingTransfer::Finishing) return std::nullopt;
          return TransferOutcome::end(0, 0, TransferOutcome::kNoFrame, std::nullopt);
        } else {
          return std::nullopt;  // Offer, Chunk, Finish
        }
      },
      frame.payload);
}

MaybeOutcome pump_outgoing(EngineState& state, const TransferId& id, Entry& entry) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  if (!transfer.window) return std::nullopt;
  auto& window = *transfer.window;
  auto out = frames(state);
  while (window::in_flight(window) < window::send_limit(window)) {
    std::uint32_t chunk;
    if (!window.retransmit.empty()) {
      auto again = window::take_retransmission(window);
      if (again.ending) return again.ending;
      if (!again.chunk) break;
      chunk = *again.chunk;
    } else if (window.next < window.chunk_count && window.next - window.base < window.peer_credit &&
               !transfer.prefetch.empty()) {
      auto bytes = std::move(transfer.prefetch.front());
      transfer.prefetch.pop_front();
      if (transfer.reader) (void)transfer.reader->try_give();
      window::push_new(window, std::move(bytes));
      chunk = window.next - 1;
    } else {
      break;
    }
    if (!context::send_chunk(out, entry.peer, id, chunk, window.slots[chunk - window.base].bytes)) {
      window::record_send_time(window, chunk, state.now);  // refused by the lane: the timer covers it
      break;
    }
  }
  if (transfer.state == OutgoingTransfer::Sending) rearm_retransmit(state, id, transfer);
  return try_finish_outgoing(state, id, entry);
}

MaybeOutcome try_finish_outgoing(EngineState& state, const TransferId& id, Entry& entry) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  if (!transfer.window || transfer.window->base != transfer.offer.chunk_count || !transfer.window->retransmit.empty() ||
      transfer.state != OutgoingTransfer::Sending || !transfer.digest)
    return std::nullopt;
  transfer.state = OutgoingTransfer::Finishing;
  transfer.reader.reset();
  transfer.acknowledged = transfer.offer.size;
  state.core.timers.cancel(timer(window::kPhaseDeadline, id));
  send_finish(state, id, entry, transfer);
  state.core.timers.schedule(timer(window::kRetransmitTimer, id), state.now.saturating_add(transfer.estimator().timeout));
  return TransferOutcome::of(TransferOutcome::Kind::StateChanged);
}

void on_chunk_report(EngineState& state, const lanes::ChunkReport& report) {
  auto found = state.transfers.find(report.transfer);
  if (found == state.transfers.end() || found->second.incoming()) return;
  auto& transfer = std::get<OutgoingTransfer>(found->second.role);
  if (!transfer.window) return;
  window::record_send_time(*transfer.window, report.chunk, report.sent);
  if (transfer.state == OutgoingTransfer::Sending) rearm_retransmit(state, report.transfer, transfer);
}

MaybeOutcome on_source_event(EngineState& state, const TransferId& id, Entry& entry, io::SourceEvent event) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  switch (event.kind) {
    case io::SourceEvent::Kind::ChunkRead: {
      if (!transfer.window || transfer.prefetch.size() >= std::numeric_limits<std::uint32_t>::max() ||
          std::uint64_t{event.chunk} != std::uint64_t{transfer.window->next} + transfer.prefetch.size())
        return source_failure(transfer);
      transfer.prefetch.push_back(std::move(event.bytes));
      return pump_outgoing(state, id, entry);
    }
    case io::SourceEvent::Kind::SourceDone:
      transfer.digest = event.digest;
      return try_finish_outgoing(state, id, entry);
    case io::SourceEvent::Kind::SourceFailed: return source_failure(transfer);
  }
  return std::nullopt;
}

MaybeOutcome on_outgoing_retransmit(EngineState& state, const TransferId& id, Entry& entry) {
  auto& transfer = std::get<OutgoingTransfer>(entry.role);
  auto& rtt = transfer.estimator();
  switch (transfer.state) {
    case OutgoingTransfer::Offered:
      rtt.back_off();
      send_offer(state, id, entry, transfer);
      state.core.timers.schedule(timer(window::kRetransmitTimer, id), state.now.saturating_add(rtt.timeout));
      return std::nullopt;
    case OutgoingTransfer::OfferReceived: return std::nullopt;
    case OutgoingTransfer::Sending:
      if (window::on_retransmit_timeout(*transfer.window, state.now, rtt.timeout)) rtt.back_off();
      return pump_outgoing(state, id, entry);
    case OutgoingTransfer::Finishing:
      rtt.back_off();
      if (++transfer.finish_resends > kMaxFinishResends)
        return TransferOutcome::end(kOutStopped, kOutTimedOut, TransferOutcome::kStop, rtt.timeout);
      if (transfer.digest) send_finish(state, id, entry, transfer);
      state.core.timers.schedule(timer(window::kRetransmitTimer, id), state.now.saturating_add(rtt.timeout));
      return std::nullopt;
  }
  return std::nullopt;
}

TransferSnapshot outgoing_snapshot(const TransferId& id, const Entry& entry) {
  const auto& transfer = std::get<OutgoingTransfer>(entry.role);
  return {.peer = entry.peer,
          .name = transfer.offer.name,
          .media_type = transfer.offer.media_type,
          .id = id,
          .size = transfer.offer.size,
          .bytes_done = transfer.acknowledged,
          .rate = entry.progress.rate,
          .status = static_cast<TransferStatus>(3 + transfer.state),
          .reason = 0,
          .direction = 0};
}

}  // namespace vantor_client_lib::file_transfer::task
