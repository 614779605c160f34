/*
 * Runs both ends of one chunked transfer over state held in the window passed in, without ever
 * waiting. On the receiving end, `new_incoming` answers an offer and `start_receiving` attaches
 * the sink; chunks then go from the reorder ring to the delivery queue to the sink, and a digest
 * comparison decides the end. On the sending end, slots run from `base` up to `next`, and
 * acknowledgements and timeouts turn them into round-trip samples, retransmissions and changes of
 * the congestion window. Endings and state changes are returned as outcomes for the caller to act
 * on.
 */
#include "vantor_client_lib/file_transfer/window.h"

#include <algorithm>
#include <limits>

#include "vantor_client_lib/file_transfer/chunk_length.h"

namespace vantor_client_lib::file_transfer::window {
namespace schema = relay_lib::schema::file_transfer;
using common::Duration;
using common::Instant;

namespace {

constexpr std::uint8_t kStorageFailure = 6, kDigestMismatch = 7, kRetransmissionLimit = 4;
constexpr std::uint8_t kRefused = 1, kStopped = 2;

TimerKey key(std::uint8_t kind, const io::TransferId& transfer) { return {.kind = kind, .transfer = transfer}; }

void queue(ReceiveWindow& window, Env& env, schema::Payload payload) {
  context::send_control(env.out, window.peer, {.transfer_id = window.transfer, .payload = std::move(payload)},
                        lanes::FrameOrigin::Transfer);
}

void send_accept(ReceiveWindow& window, Env& env) {
  // Remembers what the peer was last told; `on_sink_event` compares the current credit with it to
  // decide whether a window update is worth a frame.
  window.advertised = credit(window);
  queue(window, env, schema::Accept{.window = window.advertised});
}

TransferOutcome storage_failure(const Env& env) {
  return TransferOutcome::end(kStopped, kStorageFailure, TransferOutcome::kStop, retransmit_initial(env.timings));
}

// The sum is made in 32 bits and capped, so 65,530 + 10 gives 65,535 instead of wrapping to a
// small count.
std::uint16_t add_saturating(std::uint16_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 0xFFFF));
}

}  // namespace

// Counts only the delivery queue, not chunks held in the ring. It never reaches 0: with a full
// queue the peer may still send one chunk, which `on_chunk` drops but answers with an Ack, so a
// stalled sender keeps learning the current credit.
std::uint16_t credit(const ReceiveWindow& window) {
  const std::size_t queued = window.delivery.size();
  return queued < kRing ? static_cast<std::uint16_t>(kRing - queued) : std::uint16_t{1};
}

// No sink is attached yet. The phase deadline set here limits the wait for a decision;
// `start_receiving` later schedules the same key with the idle timeout.
ReceiveWindow new_incoming(Env& env, std::string peer, const io::TransferId& transfer, OfferFields offer) {
  ReceiveWindow window;
  window.peer = std::move(peer);
  window.transfer = transfer;
  window.offer = std::move(offer);
  window.resend_interval = retransmit_initial(env.timings);
  window.created = env.now;
  queue(window, env, schema::OfferReceived{});
  env.timers.schedule(key(kPhaseDeadline, transfer), env.now.saturating_add(decision_timeout(env.timings)));
  return window;
}

MaybeOutcome start_receiving(ReceiveWindow& window, Env& env, common::rt::BoundedSender<io::SinkItem> sink) {
  window.sink = std::move(sink);
  window.accepted = true;
  window.state = ReceiveWindow::Receiving;
  send_accept(window, env);
  env.timers.schedule(key(kRetransmitTimer, window.transfer), env.now.saturating_add(window.resend_interval));
  env.timers.schedule(key(kPhaseDeadline, window.transfer), env.now.saturating_add(idle_timeout(env.timings)));
  return try_complete(window, env);
}

// An Accept can get lost, so it is repeated until a first valid chunk proves that it arrived. The
// wait doubles each time up to the maximum: 1 s, then 2 s, then 4 s.
void resend_accept(ReceiveWindow& window, Env& env) {
  if (window.state != ReceiveWindow::Receiving || window.first_chunk_seen) return;
  send_accept(window, env);
  window.resend_interval = std::min(window.resend_interval.saturating_mul(2), retransmit_max(env.timings));
  env.timers.schedule(key(kRetransmitTimer, window.transfer), env.now.saturating_add(window.resend_interval));
}

void send_ack(ReceiveWindow& window, Env& env) {
  // This Ack reports everything the delayed one would have, so the pending timer and the count
  // behind it are cleared first.
  env.timers.cancel(key(kDelayedAckTimer, window.transfer));
  window.unacked = 0;
  std::vector<std::uint8_t> bitmap;
  const std::size_t bits = std::min<std::size_t>(window.ring.empty() ? 0 : window.ring.size() - 1, kRing);
  // Ring slot 0 stands for `next`, the chunk still missing, so the bitmap starts one above it.
  // With next = 5 and chunks 7 and 8 held, slots 2 and 3 are set, which gives bits 1 and 2 and the
  // byte 0x06.
  for (std::size_t j = 0; j < bits; ++j) {
    if (!window.ring[j + 1]) continue;
    if (bitmap.size() <= j / 8) bitmap.resize(j / 8 + 1, 0);  // cut after the last byte with a set bit
    bitmap[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
  }
  window.advertised = credit(window);
  queue(window, env, schema::Ack{.next_index = window.next, .received_after = std::move(bitmap), .window = window.advertised});
}

MaybeOutcome flush_to_sink(ReceiveWindow& window, Env& env) {
  // Chunks stay queued in order while there is no sink or the sink is full; each Written event
  // tries again.
  while (window.sink && !window.delivery.empty()) {
    auto offered = window.sink->try_send(io::SinkItem{std::move(window.delivery.front())});
    if (offered) {
      window.delivery.pop_front();
      continue;
    }
    if (offered.error().closed()) return storage_failure(env);
    // The chunk was moved into the item, so it has to be taken back out of the error, or an
    // emptied chunk would be left at the front and its bytes lost.
    window.delivery.front() = std::move(*offered.error().value.chunk);  // full: it waits at the front
    return std::nullopt;
  }
  if (!window.delivery.empty()) return std::nullopt;
  return try_complete(window, env);
}

// Reached from chunks, from Finish and from sink events, so the last chunk and the Finish may come
// in either order. All chunks must have been handed to the sink and the digest must be known.
MaybeOutcome try_complete(ReceiveWindow& window, Env& env) {
  if (window.state != ReceiveWindow::Receiving || window.next != window.offer.chunk_count || !window.delivery.empty() ||
      !window.finish_digest || !window.sink)
    return std::nullopt;
  // An item without a chunk marks the end of the data. It can't overtake a chunk because the
  // delivery queue is empty, and leaving Receiving afterwards keeps it from being sent twice.
  auto offered = window.sink->try_send(io::SinkItem{});
  if (!offered) {
    if (offered.error().closed()) return storage_failure(env);
    return std::nullopt;  // full: a later event tries again
  }
  window.state = ReceiveWindow::Verifying;
  env.timers.cancel(key(kDelayedAckTimer, window.transfer));
  env.timers.cancel(key(kRetransmitTimer, window.transfer));
  env.timers.schedule(key(kPhaseDeadline, window.transfer), env.now.saturating_add(kVerifyDeadline));
  return TransferOutcome::of(TransferOutcome::Kind::StateChanged);
}

namespace {

MaybeOutcome on_chunk(ReceiveWindow& window, Env& env, const schema::Chunk& chunk) {
  const std::uint32_t n = chunk.index;
  if (n >= window.offer.chunk_count) return std::nullopt;
  const ChunkLength expected = chunk_length(window.offer.size, n);
  // Exact length is required, and a malformed chunk is dropped before it can stop the Accept
  // repeats or extend the idle deadline.
  if (!expected.exists || chunk.data.size() != expected.length) return std::nullopt;
  if (!window.first_chunk_seen) {
    window.first_chunk_seen = true;
    env.timers.cancel(key(kRetransmitTimer, window.transfer));
  }
  env.timers.schedule(key(kPhaseDeadline, window.transfer), env.now.saturating_add(idle_timeout(env.timings)));
  // There is no room even for an in-order chunk. The Ack tells the sender that `next` has not
  // moved, so the chunk has to come again.
  if (window.delivery.size() >= kRing) {
    send_ack(window, env);
    return std::nullopt;
  }
  bool immediate = false;
  const std::uint64_t ahead = std::uint64_t{n} - window.next;  // meaningful only when n >= next
  if (n < window.next || ahead >= kRing) {
    immediate = true;  // a duplicate, or beyond the ring: dropped
  } else if (n == window.next) {
    std::uint32_t moved = 0;
    auto deliver = [&](std::vector<std::uint8_t> bytes) {
      // Slot 0 must go whenever `next` advances, even if it is empty; that keeps slot k standing
      // for chunk next + k.
      if (!window.ring.empty()) window.ring.pop_front();
      window.delivery.push_back(std::move(bytes));
      ++window.next;
      ++moved;
    };
    deliver(chunk.data);
    // Releases the run that the new chunk completed. With next = 5 and chunks 6 and 7 held, the
    // arrival of 5 delivers three chunks and leaves next at 8.
    while (!window.ring.empty() && window.ring.front()) {
      auto buffered = std::move(*window.ring.front());
      window.ring.front().reset();
      deliver(std::move(buffered));
    }
    window.unacked = add_saturating(window.unacked, moved);
    // A filled gap, eight unacknowledged chunks or the last chunk is acknowledged at once; a lone
    // in-order chunk waits for the delayed Ack.
    immediate = moved >= 2 || window.unacked >= 8 || window.next == window.offer.chunk_count;
  } else {
    // `ahead` is below kRing here, so the ring never grows past kRing. With next = 10, chunk 12
    // goes into slot 2, and a second copy of it leaves the first in place.
    if (window.ring.size() < ahead + 1) window.ring.resize(ahead + 1);
    if (!window.ring[ahead]) window.ring[ahead] = chunk.data;
    immediate = true;  // the sender learns of the gap
  }
  // Flushing comes before the Ack so that the advertised credit includes the room just made. If
  // the sink has failed, the transfer ends and no Ack is sent.
  if (auto ended = flush_to_sink(window, env); ended && ended->kind == TransferOutcome::Kind::End) return ended;
  if (immediate) send_ack(window, env);
  else env.timers.schedule_if_absent(key(kDelayedAckTimer, window.transfer), env.now.saturating_add(ack_delay(env.timings)));
  return std::nullopt;
}

}  // namespace

// What a frame does depends on the state, and frames that don't fit it are ignored. Once Verified,
// that includes Refuse and Stop: the peer can no longer end the transfer with them.
MaybeOutcome on_frame(ReceiveWindow& window, Env& env, const context::TransferFrame& frame) {
  const auto state = window.state;
  const bool ending_allowed = state == ReceiveWindow::Offered || state == ReceiveWindow::Receiving ||
                              state == ReceiveWindow::Verifying;
  if (const auto* refuse = std::get_if<schema::Refuse>(&frame.payload); refuse && ending_allowed)
    return TransferOutcome::end(kRefused, refuse->reason, TransferOutcome::kNoFrame, std::nullopt);
  if (const auto* stop = std::get_if<schema::Stop>(&frame.payload); stop && ending_allowed)
    return TransferOutcome::end(kStopped, stop->reason, TransferOutcome::kNoFrame, std::nullopt);
  // A repeated Offer suggests that the answer was lost, so the answer matching the current state
  // is sent again.
  if (std::holds_alternative<schema::Offer>(frame.payload)) {
    if (state == ReceiveWindow::Offered) queue(window, env, schema::OfferReceived{});
    else if (state == ReceiveWindow::Receiving) send_accept(window, env);
    return std::nullopt;
  }
  if (const auto* finish = std::get_if<schema::Finish>(&frame.payload)) {
    if (state == ReceiveWindow::Receiving) {
      // Kept even when chunks are still missing; a later Finish replaces it as long as the window
      // is Receiving.
      window.finish_digest = finish->content_blake3;
      return try_complete(window, env);
    }
    // A repeated Finish is acknowledged again only if it carries the same digest, so a sender that
    // missed the last Ack can still get one.
    if ((state == ReceiveWindow::Verifying || state == ReceiveWindow::Verified) && window.finish_digest &&
        *window.finish_digest == finish->content_blake3)
      send_ack(window, env);
    return std::nullopt;
  }
  if (const auto* chunk = std::get_if<schema::Chunk>(&frame.payload); chunk && state == ReceiveWindow::Receiving)
    return on_chunk(window, env, *chunk);
  return std::nullopt;
}

MaybeOutcome on_sink_event(ReceiveWindow& window, Env& env, const io::SinkEvent& event) {
  switch (event.kind) {
    case io::SinkEvent::Kind::Written: {
      const bool grew = event.written > window.bytes_done;
      // The count never goes backwards, even if a report carries a smaller total.
      window.bytes_done = std::max(window.bytes_done, event.written);
      MaybeOutcome flushed = flush_to_sink(window, env);
      if (flushed && flushed->kind == TransferOutcome::Kind::End) return flushed;
      // A sender held back by low credit needs to hear of new room, but not after every write:
      // with 1 advertised, the update goes out once the credit reaches 9. The queue check keeps
      // the minimum credit of 1 from passing for real room.
      if (window.state == ReceiveWindow::Receiving && window.delivery.size() < kRing &&
          credit(window) >= add_saturating(window.advertised, 8))
        send_ack(window, env);  // a window update
      if (flushed) return flushed;
      return grew ? MaybeOutcome(TransferOutcome::of(TransferOutcome::Kind::Progress)) : std::nullopt;
    }
    case io::SinkEvent::Kind::SinkDone:
      if (window.state != ReceiveWindow::Verifying) return std::nullopt;
      window.sink.reset();
      // Only a matching digest leads to Verified, where the deadline becomes the time allowed for
      // the commit. A mismatch ends the transfer with a verdict.
      if (window.finish_digest && *window.finish_digest == event.digest) {
        window.state = ReceiveWindow::Verified;
        env.timers.schedule(key(kPhaseDeadline, window.transfer), env.now.saturating_add(commit_timeout(env.timings)));
        return TransferOutcome::of(TransferOutcome::Kind::Verified);
      }
      return TransferOutcome::end(kStopped, kDigestMismatch, TransferOutcome::kVerdict, retransmit_initial(env.timings));
    case io::SinkEvent::Kind::SinkFailed: return storage_failure(env);
  }
  return std::nullopt;
}

// The status is computed by adding the window's state number to OfferReceived, so the two enums
// must keep their values in step.
TransferSnapshot snapshot(const ReceiveWindow& window) {
  return {.peer = window.peer,
          .name = window.offer.name,
          .media_type = window.offer.media_type,
          .id = window.transfer,
          .size = window.offer.size,
          .bytes_done = window.bytes_done,
          .rate = window.rate,
          .status = static_cast<TransferStatus>(static_cast<std::uint8_t>(TransferStatus::OfferReceived) + window.state),
          .reason = 0,
          .direction = 1};
}

// ---- sending ----

RttEstimator RttEstimator::create(const TransferTimings& timings) {
  return {.smoothed = std::nullopt,
          .variation = Duration::zero(),
          .timeout = retransmit_initial(timings),
          .min = retransmit_min(timings),
          .max = retransmit_max(timings)};
}

// A first sample of 100 ms gives a variation of 50 ms and a timeout of 300 ms. A second of 180 ms
// has a gap of 80 ms: variation 57.5 ms, smoothed 110 ms, timeout 340 ms, before the limits apply.
// The gap must be taken before `smoothed` is updated.
void RttEstimator::update(Duration sample) {
  if (!smoothed) {
    smoothed = sample;
    variation = sample.div(2);
  } else {
    const Duration gap = *smoothed < sample ? sample - *smoothed : *smoothed - sample;
    variation = variation - variation.div(4) + gap.div(4);
    smoothed = *smoothed - smoothed->div(8) + sample.div(8);
  }
  // `std::clamp` is undefined when the lower bound exceeds the upper, hence the inner `std::max`.
  timeout = std::clamp(*smoothed + variation.saturating_mul(4), min, std::max(min, max));
}

void RttEstimator::back_off() { timeout = std::clamp(timeout.saturating_mul(2), min, std::max(min, max)); }

// Allows as many chunks as the rate fills in one round trip plus 200 ms. At 1,000,000 bytes a
// second and 100 ms that is 300,000 bytes, rounded up to whole chunks. The 128-bit product can't
// overflow, and a rate of 0 still gives kMinWindow.
std::uint16_t window_cap(std::optional<std::uint64_t> rate, std::optional<Duration> smoothed) {
  if (!rate) return kMaxWindow;
  __extension__ using Wide = unsigned __int128;
  const Duration d = smoothed.value_or(Duration::zero()) + Duration::from_millis(200);
  const Wide bytes = Wide{*rate} * Wide{d.as_nanos()} / 1'000'000'000u;
  const Wide chunks = (bytes + kChunkBytes - 1) / kChunkBytes;
  return static_cast<std::uint16_t>(std::clamp<Wide>(chunks, kMinWindow, kMaxWindow));
}

namespace {

void forget_outstanding(SendWindow& window, const SendSlot& slot, std::uint32_t chunk) {
  // A lost slot has already left `outstanding`, which is keyed by send time and chunk together.
  if (slot.sent && !slot.lost) window.outstanding.erase({*slot.sent, chunk});
}

void candidate(std::optional<Instant>& best, const SendSlot& slot) {
  // Only chunks sent once are measured, since an Ack for a resent chunk doesn't tell which copy
  // arrived. The latest send time wins, which gives the shortest sample.
  if (slot.transmissions == 1 && slot.sent && (!best || *best < *slot.sent)) best = slot.sent;
}

}  // namespace

AckResult on_ack(SendWindow& window, std::uint32_t cumulative, std::span<const std::uint8_t> bitmap, Instant now) {
  // An Ack from before the base is stale, and one past `next` covers chunks never sent; neither
  // changes the window.
  if (cumulative < window.base || cumulative > window.next) return {};
  AckResult result;
  result.valid = true;
  std::optional<Instant> best;
  std::uint32_t newly = 0;
  while (window.base < cumulative) {
    SendSlot& slot = window.slots.front();
    // A chunk acknowledged earlier through a bitmap was counted then, so it only leaves that tally
    // and isn't new again.
    if (slot.acknowledged) {
      --window.selectively_acknowledged;
    } else {
      ++newly;
      forget_outstanding(window, slot, window.base);
      candidate(best, slot);
    }
    if (slot.lost) window.retransmit.erase(window.base);
    window.slots.pop_front();
    ++window.base;
  }
  for (std::size_t byte = 0; byte < bitmap.size(); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (!(bitmap[byte] >> bit & 1u)) continue;
      // The same offset as in `send_ack`: with cumulative 5 and the byte 0x06, bits 1 and 2 mean
      // chunks 7 and 8. The 64-bit sum keeps large indices from wrapping onto held slots.
      const std::uint64_t h = std::uint64_t{cumulative} + 1 + byte * 8 + bit;
      if (h > std::numeric_limits<std::uint32_t>::max()) continue;
      if (h < window.base || h >= window.base + window.slots.size()) continue;
      SendSlot& slot = window.slots[h - window.base];
      if (slot.acknowledged) continue;
      slot.acknowledged = true;
      // An acknowledged chunk is never resent: its bytes go now, not when the base passes it.
      std::vector<std::uint8_t>().swap(slot.bytes);
      forget_outstanding(window, slot, static_cast<std::uint32_t>(h));
      candidate(best, slot);
      if (slot.lost) {
        slot.lost = false;
        window.retransmit.erase(static_cast<std::uint32_t>(h));
      }
      ++window.selectively_acknowledged;
      ++newly;
    }
  }
  result.newly_acknowledged = newly > 0;
  if (best) result.sample = now.saturating_duration_since(*best);

  // Three acknowledged chunks above a chunk declare it lost, once.
  bool lost = false;
  std::uint32_t above = 0;
  // Going from the top down, `above` counts the acknowledged chunks already passed. With 5 to 9
  // held and 7, 8 and 9 acknowledged, both 5 and 6 are lost. The same three would condemn a resent
  // copy at once, so `marked_once` leaves a second loss to the timeout.
  for (std::size_t k = window.slots.size(); k-- > 0;) {
    SendSlot& slot = window.slots[k];
    if (above >= 3 && !slot.acknowledged && !slot.lost && !slot.marked_once && slot.sent) {
      const auto chunk = static_cast<std::uint32_t>(window.base + k);
      window.outstanding.erase({*slot.sent, chunk});
      slot.lost = slot.marked_once = true;
      window.retransmit.insert(chunk);
      lost = true;
    }
    if (slot.acknowledged) ++above;
  }
  if (lost) {
    // Losses from one flight halve the window only once. If it halves while next is 100, further
    // losses don't halve it again until the base reaches 100.
    if (window.base >= window.recovery_point) {
      window.congestion_window = std::max<std::uint16_t>(window.congestion_window / 2, kMinWindow);
      window.recovery_point = window.next;
    }
    window.growth = 0;
  } else {
    window.growth = add_saturating(window.growth, newly);
    // The window grows by one for each full window acknowledged: at 10, a growth of 9 plus 3 new
    // chunks makes the window 11 and leaves 2.
    while (window.growth >= window.congestion_window && window.congestion_window < kMaxWindow) {
      window.growth -= window.congestion_window;
      ++window.congestion_window;
    }
  }
  return result;
}

std::optional<Instant> earliest_outstanding(const SendWindow& window) {
  if (window.outstanding.empty()) return std::nullopt;
  return window.outstanding.begin()->first;
}

bool on_retransmit_timeout(SendWindow& window, Instant now, Duration timeout) {
  bool marked = false;
  while (!window.outstanding.empty()) {
    auto [sent, chunk] = *window.outstanding.begin();
    // The set is ordered by send time, so the first chunk still within its timeout ends the
    // search.
    if (now.saturating_duration_since(sent) < timeout) break;
    window.outstanding.erase(window.outstanding.begin());
    window.slots[chunk - window.base].lost = true;
    window.retransmit.insert(chunk);
    marked = true;
  }
  if (marked) {
    // A timeout is treated more harshly than a gap: the window drops to its minimum. Moving the
    // recovery point keeps later losses from this flight from causing another cut.
    window.congestion_window = kMinWindow;
    window.growth = 0;
    window.recovery_point = window.next;
  }
  return marked;
}

// `push_new` and `take_retransmission` leave the send time empty, so a chunk can neither time out
// nor be declared lost until its time is recorded here. A report for a chunk already released,
// acknowledged or lost is ignored.
void record_send_time(SendWindow& window, std::uint32_t chunk, Instant sent) {
  if (chunk < window.base || chunk - window.base >= window.slots.size()) return;
  SendSlot& slot = window.slots[chunk - window.base];
  if (slot.acknowledged || slot.lost) return;
  if (slot.sent) window.outstanding.erase({*slot.sent, chunk});
  slot.sent = sent;
  window.outstanding.insert({sent, chunk});
}

std::uint32_t in_flight(const SendWindow& window) {
  // Chunks waiting for a resend and chunks acknowledged out of order don't count: 10 slots with 2
  // and 3 of these leave 5. No chunk may be in both groups, or the subtraction would count it
  // twice.
  return static_cast<std::uint32_t>(window.slots.size() - window.retransmit.size() - window.selectively_acknowledged);
}

std::uint32_t send_limit(const SendWindow& window) {
  return std::min({window.congestion_window, window.peer_credit, window.cap});
}

// Checks no limit itself. Appending and advancing `next` together keeps slot k standing for chunk
// base + k.
void push_new(SendWindow& window, std::vector<std::uint8_t> bytes) {
  SendSlot slot;
  slot.bytes = std::move(bytes);
  window.slots.push_back(std::move(slot));
  ++window.next;
}

Retransmission take_retransmission(SendWindow& window) {
  if (window.retransmit.empty()) return {};
  // The lowest chunk goes first, as it is the one holding back the receiver's in-order delivery.
  const std::uint32_t chunk = *window.retransmit.begin();
  SendSlot& slot = window.slots[chunk - window.base];
  if (slot.transmissions >= kMaxTransmissions)
    return {.chunk = std::nullopt,
            .ending = TransferOutcome::end(kStopped, kRetransmissionLimit, TransferOutcome::kStop, window.estimator.timeout)};
  window.retransmit.erase(window.retransmit.begin());
  // Out of `retransmit` and no longer lost, the chunk counts as in flight again. Clearing the send
  // time keeps the old one from timing the new copy.
  slot.lost = false;
  slot.sent.reset();
  ++slot.transmissions;
  return {.chunk = chunk, .ending = std::nullopt};
}

}  // namespace vantor_client_lib::file_transfer::window
