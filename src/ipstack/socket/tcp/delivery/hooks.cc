// The socket's side of the delivery model: spans of original bytes as they are sent, their
// acknowledgement with a rate sample each, retransmission and D-SACK counters, and whether the
// socket is held back by the model (limited).
#include <algorithm>
#include <limits>

#include "common/result.h"
#include "ipstack/socket/tcp/delivery/link.h"
#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack/socket/tcp/socket.h"

namespace ipstack::socket::tcp::delivery {
namespace {

using detail::kMax;
using detail::u128;

void add_saturating(std::uint64_t& counter, std::uint64_t n, bool& saturated) {
  if (counter > kMax - n) {
    counter = kMax;
    saturated = true;
  } else {
    counter += n;
  }
}

// The record of an attached socket; a handle that no longer resolves writes StaleGroup.
DeliveryRecord* record_of(TcpSocket& socket, Context& ctx) {
  DeliveryLink& link = socket.delivery();
  if (!link.attached || ctx.deliveries == nullptr) return nullptr;
  DeliveryRecord* r = ctx.deliveries->resolve(link.handle);
  if (r == nullptr) ctx.deliveries->record_stale();
  return r;
}

std::optional<DeliveryError> write_off(DeliveryLink& link, DeliveryRecord& r) {
  if (r.outstanding < link.pending_writeoff) return DeliveryError::Accounting;
  r.outstanding -= link.pending_writeoff;
  link.pending_writeoff = 0;
  return std::nullopt;
}

std::optional<DeliveryError> rate_sample(DeliveryRecord& r, const SentSpan& span, base::Instant now) {
  // 1.
  if (span.epoch != r.epoch) return std::nullopt;
  if (now < span.sent_time || span.sent_time < span.latest_sent_time || now < span.delivered_time) {
    return DeliveryError::Sequence;
  }
  // 2. Round trip (never from a retransmitted span: its ACK is ambiguous).
  if (!span.retransmitted) {
    const base::Duration rtt = now - span.sent_time;
    if (r.phase != Phase::Cruise && span.probe_sample && span.probe_id == r.probe_id &&
        r.probe_inflight >= r.inflight_hint) {
      r.probe_sampled = true;
      r.probe_min_rtt = r.probe_min_rtt ? std::min(*r.probe_min_rtt, rtt) : rtt;
    }
    if (rtt > base::Duration{}) {
      r.latest_rtt = rtt;
      r.min_rtt = r.min_rtt ? std::min(*r.min_rtt, rtt) : rtt;
      if (r.phase == Phase::Cruise && span.probe_sample) {
        r.growth_frozen = false;
        r.probe_deadline = now + kProbeInterval;
      }
    }
  }
  // 3. The interval the delivery took.
  r.latest_sent_time = std::max(r.latest_sent_time, span.sent_time);
  const base::Duration interval = std::max(span.sent_time - span.latest_sent_time, now - span.delivered_time);
  if (interval <= base::Duration{}) return std::nullopt;
  if (r.min_rtt && interval < *r.min_rtt && !r.growth_frozen) return std::nullopt;
  // 4. The rate.
  if (r.delivered < span.delivered) return DeliveryError::Accounting;
  const u128 rate128 =
      u128{r.delivered - span.delivered} * base::kSecond.micros() / static_cast<std::uint64_t>(interval.micros());
  if (rate128 > kMax) return DeliveryError::Accounting;
  const auto rate = static_cast<std::uint64_t>(rate128);
  const bool app_limited = span.app_limited || r.limited_epoch != span.limited_epoch || r.limited_sockets == 0;
  if (app_limited && rate < r.bandwidth) return std::nullopt;
  // 5. Rounds.
  if (span.delivered >= r.round_start_delivered) start_round(r, app_limited);
  // 6. The bandwidth filter.
  r.bw_slot[r.slot] = std::max(r.bw_slot[r.slot], rate);
  r.bandwidth = *std::max_element(r.bw_slot.begin(), r.bw_slot.end());
  // 7. ACK aggregation: what arrived beyond the bandwidth's expectation.
  const std::uint64_t elapsed =
      now > r.agg_epoch_start ? static_cast<std::uint64_t>((now - r.agg_epoch_start).micros()) : 0;
  const u128 expected128 = u128{r.bandwidth} * elapsed / base::kSecond.micros();
  const std::uint64_t expected = expected128 > kMax ? kMax : static_cast<std::uint64_t>(expected128);
  const std::uint64_t got = r.delivered > r.agg_epoch_delivered ? r.delivered - r.agg_epoch_delivered : 0;
  if (expected < got) {
    const std::uint64_t extra = std::min(got - expected, bdp(r));
    r.agg_slot[r.slot] = std::max(r.agg_slot[r.slot], extra);
  } else {
    r.agg_epoch_start = now;
    r.agg_epoch_delivered = r.delivered;
  }
  // 8.
  r.last_sample_time = now;
  recompute_target(r);
  return std::nullopt;
}

std::optional<DeliveryError> credit(DeliveryRecord& r, std::uint64_t bytes, base::Instant now) {
  if (r.outstanding < bytes || r.delivered > kMax - bytes) return DeliveryError::Accounting;
  r.outstanding -= bytes;
  r.delivered += bytes;
  if (bytes == 0) return std::nullopt;
  r.delivered_time = now;
  if (r.startup) {
    const u128 grown = u128{r.startup_window.value_or(r.initial_window)} + bytes;
    r.startup_window = std::min<std::uint64_t>(r.byte_cap, grown > kMax ? kMax : static_cast<std::uint64_t>(grown));
  }
  return std::nullopt;
}

void report(Context& ctx, std::optional<DeliveryError> error) {
  if (error && ctx.deliveries != nullptr) ctx.deliveries->record_error(*error);
}

std::optional<DeliveryError> apply_limited(TcpSocket& socket, DeliveryRecord& r) {
  DeliveryLink& link = socket.delivery();
  const bool data_state = socket.state() == State::Established || socket.state() == State::CloseWait;
  const bool limited = data_state && link.inflight < socket.peer_window() &&
                       (link.app_pending || link.inflight < socket.tx_buffer().len());
  if (limited == link.limited) return std::nullopt;
  if (limited) {
    if (r.limited_sockets == kMax) return DeliveryError::Accounting;
    ++r.limited_sockets;
  } else {
    if (r.limited_sockets == 0) return DeliveryError::Accounting;
    if (--r.limited_sockets == 0) ++r.limited_epoch;
  }
  link.limited = limited;
  return std::nullopt;
}

std::optional<DeliveryError> on_sent(TcpSocket& socket, DeliveryRecord& r, wire::SeqNumber seq, std::size_t len,
                                     bool syn, base::Instant now) {
  DeliveryLink& link = socket.delivery();
  if (syn) {
    link.handshake_sample = link.handshake_sample == HandshakeSample::Unknown && r.outstanding == 0 && r.delivered == 0
                                ? HandshakeSample::Yes
                                : HandshakeSample::No;
  }
  // 1.
  if (auto e = write_off(link, r)) return e;
  if (len == 0) return std::nullopt;
  // 2.
  const wire::SeqNumber from = link.highest_end && *link.highest_end > seq ? *link.highest_end : seq;
  const wire::SeqNumber end = seq + len;
  // 3. Octets below the newest original byte are sent again.
  if (from > seq) {
    const wire::SeqNumber again_end = end < from ? end : from;
    const std::uint64_t again = again_end - seq;
    std::uint64_t* counter = &r.unclassified_retransmitted_bytes;
    if (link.retransmit_class == RetransmitClass::Timeout) counter = &r.timeout_retransmitted_bytes;
    if (link.retransmit_class == RetransmitClass::Fast) counter = &r.fast_retransmitted_bytes;
    add_saturating(*counter, again, r.counters_saturated);
    bool ignored = false;
    add_saturating(r.retransmitted_bytes, again, ignored);
    r.startup = false;
    recompute_target(r);
    for (std::size_t i = 0; i < link.spans.size(); ++i) {
      SentSpan& s = link.spans.at(i);
      if (s.start < end && seq < s.end) s.retransmitted = true;
    }
  }
  // 4. New octets.
  if (!(end > from)) return std::nullopt;
  const std::uint64_t n = end - from;
  const bool joins = !link.spans.empty() && link.spans.back().bytes < kSpanBytes && !link.spans.back().closed;
  if (!joins && link.spans.full()) return DeliveryError::Capacity;
  if (r.outstanding == 0) r.delivered_time = r.latest_sent_time = now;
  const bool probe_sample = r.phase == Phase::Cruise ? (r.outstanding == 0 && n >= r.inflight_hint)
                                                     : (r.phase == Phase::ProbeHold && r.probe_inflight >= r.inflight_hint);
  const std::uint64_t probe_id = r.phase == Phase::Cruise ? 0 : r.probe_id;
  if (r.outstanding > kMax - n) return DeliveryError::Accounting;
  r.outstanding += n;
  // 5. Into the newest span or a new one.
  auto stamp = [&](SentSpan& s) {
    s.sent_time = now;
    s.delivered = r.delivered;
    s.delivered_time = r.delivered_time;
    s.latest_sent_time = r.latest_sent_time;
    s.limited_epoch = r.limited_epoch;
    s.epoch = r.epoch;
    s.probe_sample = probe_sample;
    s.probe_id = probe_id;
    s.app_limited = r.limited_sockets == 0;
  };
  if (joins) {
    SentSpan& s = link.spans.back();
    stamp(s);
    s.end = end;
    s.bytes += n;
  } else {
    SentSpan s;
    stamp(s);
    s.bytes = n;
    s.start = from;
    s.end = end;
    link.spans.push_back(s);
  }
  // 6.
  link.highest_end = end;
  if (link.inflight > kMax - n) return DeliveryError::Accounting;
  link.inflight += n;
  return std::nullopt;
}

std::optional<DeliveryError> on_ack(TcpSocket& socket, DeliveryRecord& r, wire::SeqNumber ack, wire::SeqNumber start,
                                    std::size_t acked, base::Instant now) {
  DeliveryLink& link = socket.delivery();
  // 1.
  if (auto e = write_off(link, r)) return e;
  if (!link.highest_end || acked == 0) return std::nullopt;
  // 2.
  const wire::SeqNumber top = ack < *link.highest_end ? ack : *link.highest_end;
  if (!(top > start)) return std::nullopt;
  const std::uint64_t h = top - start;
  const std::uint64_t m = std::min<std::uint64_t>(acked, h);
  const wire::SeqNumber limit = start + m;
  // 3. Whole spans, each with a rate sample.
  wire::SeqNumber cursor = start;
  while (!link.spans.empty() && link.spans.front().end <= limit) {
    const SentSpan span = link.spans.front();
    link.spans.pop_front();
    const std::uint64_t covered = span.end > cursor ? span.end - cursor : 0;
    if (auto e = credit(r, covered, now)) return e;
    if (auto e = rate_sample(r, span, now)) return e;
    if (span.end > cursor) cursor = span.end;
  }
  // 4. The rest, without a sample; the span it reaches into takes no more bytes.
  if (limit > cursor) {
    if (auto e = credit(r, limit - cursor, now)) return e;
  }
  if (!link.spans.empty() && link.spans.front().start < limit) link.spans.front().closed = true;
  // 5.
  if (link.inflight < m) return DeliveryError::Accounting;
  link.inflight -= m;
  return std::nullopt;
}

}  // namespace

void Hooks::segment_sent(TcpSocket& socket, Context& ctx, wire::SeqNumber seq, std::size_t len, bool syn) {
  if (DeliveryRecord* r = record_of(socket, ctx)) report(ctx, on_sent(socket, *r, seq, len, syn, ctx.now));
}

void Hooks::ack(TcpSocket& socket, Context& ctx, wire::SeqNumber ack, wire::SeqNumber start, std::size_t acked) {
  if (DeliveryRecord* r = record_of(socket, ctx)) report(ctx, on_ack(socket, *r, ack, start, acked, ctx.now));
}

void Hooks::retransmission(TcpSocket& socket, Context& ctx, bool timeout, base::Duration delay,
                           base::Instant expiry) {
  DeliveryRecord* r = record_of(socket, ctx);
  if (r == nullptr) return;
  DeliveryLink& link = socket.delivery();
  auto count = [&](std::uint64_t& transitions) {
    if (transitions == kMax) {
      r->counters_saturated = true;
    } else {
      ++transitions;
    }
  };
  if (timeout) {
    link.retransmit_class = RetransmitClass::Timeout;
    count(r->timeout_retransmit_transitions);
    r->rto_last = delay;
    r->rto_min = r->rto_min ? std::min(*r->rto_min, delay) : delay;
    r->rto_max = r->rto_max ? std::max(*r->rto_max, delay) : delay;
    const base::Duration overdue = expiry > ctx.now ? expiry - ctx.now : ctx.now - expiry;
    r->overdue_max = std::max(r->overdue_max, overdue);
  } else {
    link.retransmit_class = RetransmitClass::Fast;
    count(r->fast_retransmit_transitions);
    if (socket.scoreboard().recovering()) count(r->scoreboard_recoveries);
  }
}

void Hooks::limited_state(TcpSocket& socket, Context& ctx) {
  if (DeliveryRecord* r = record_of(socket, ctx)) report(ctx, apply_limited(socket, *r));
}

void Hooks::dsack_check(TcpSocket& socket, Context& ctx, wire::SeqNumber ack, wire::SeqNumber highest,
                        const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3>& blocks) {
  DeliveryRecord* r = record_of(socket, ctx);
  if (r == nullptr || !blocks[0] || blocks[0]->first == blocks[0]->second) return;
  const wire::SeqNumber left(blocks[0]->first), right(blocks[0]->second);
  bool duplicate = right <= ack;
  if (!duplicate && blocks[1] && blocks[1]->first != blocks[1]->second) {
    const wire::SeqNumber left2(blocks[1]->first), right2(blocks[1]->second);
    duplicate = left2 >= ack && right2 <= highest && left2 <= left && right <= right2;
  }
  if (!duplicate) return;
  add_saturating(r->dsack_reports, 1, r->counters_saturated);
  add_saturating(r->dsack_bytes, static_cast<std::uint32_t>(right.value() - left.value()), r->counters_saturated);
}

void Hooks::handshake_rtt(TcpSocket& socket, Context& ctx, base::Duration since_syn) {
  DeliveryRecord* r = record_of(socket, ctx);
  if (r == nullptr) return;
  DeliveryLink& link = socket.delivery();
  const bool was_yes = link.handshake_sample == HandshakeSample::Yes;
  link.handshake_sample = HandshakeSample::Unknown;
  if (since_syn > base::Duration{}) {
    r->latest_rtt = since_syn;
    r->min_rtt = r->min_rtt ? std::min(*r->min_rtt, since_syn) : since_syn;
  }
  if (r->phase == Phase::Cruise && was_yes && r->outstanding == 0 && r->inflight_hint == 0) {
    r->growth_frozen = false;
    r->probe_deadline = ctx.now + kProbeInterval;
  }
}

void Hooks::socket_reset(TcpSocket& socket) {
  DeliveryLink& link = socket.delivery();
  link.spans.clear();
  link.highest_end.reset();
  link.pending_writeoff = link.pending_writeoff > kMax - link.inflight ? kMax : link.pending_writeoff + link.inflight;
  link.inflight = 0;
  link.handshake_sample = HandshakeSample::Unknown;
  link.retransmit_class = RetransmitClass::Unclassified;
}

common::Result<void, DeliveryError> attach(TcpSocket& socket, DeliveryRecordTable& table, DeliveryHandle handle,
                                          std::size_t send_capacity) {
  DeliveryLink& link = socket.delivery();
  if (link.attached) return std::unexpected(DeliveryError::Accounting);
  if (table.resolve(handle) == nullptr) return std::unexpected(DeliveryError::StaleGroup);
  const std::size_t max_spans = (send_capacity + kSpanBytes - 1) / kSpanBytes + 2;
  if (!link.spans.allocate(max_spans)) return std::unexpected(DeliveryError::Capacity);
  SpanQueue spans = std::move(link.spans);
  link = DeliveryLink{};
  link.attached = true;
  link.handle = handle;
  link.spans = std::move(spans);
  return {};
}

common::Result<void, DeliveryError> detach(TcpSocket& socket, DeliveryRecordTable& table) {
  DeliveryLink& link = socket.delivery();
  if (!link.attached) return std::unexpected(DeliveryError::Accounting);
  std::optional<DeliveryError> error;
  if (DeliveryRecord* r = table.resolve(link.handle)) {
    if (r->outstanding < link.pending_writeoff) {
      error = DeliveryError::Accounting;
    } else {
      r->outstanding -= link.pending_writeoff;
      if (r->outstanding < link.inflight) {
        error = DeliveryError::Accounting;
      } else {
        r->outstanding -= link.inflight;
      }
    }
    if (link.limited) {
      if (r->limited_sockets == 0) {
        error = error.value_or(DeliveryError::Accounting);
      } else if (--r->limited_sockets == 0) {
        ++r->limited_epoch;
      }
    }
  } else {
    error = DeliveryError::StaleGroup;
  }
  link.spans.release();
  link = DeliveryLink{};
  if (error) return std::unexpected(*error);
  return {};
}

common::Result<LimitedUpdate, DeliveryError> limited_update(TcpSocket& socket, DeliveryRecordTable& table,
                                                           bool app_pending, std::size_t mtu) {
  DeliveryLink& link = socket.delivery();
  if (!link.attached) return std::unexpected(DeliveryError::Accounting);
  DeliveryRecord* r = table.resolve(link.handle);
  if (r == nullptr) {
    table.record_stale();
    return std::unexpected(DeliveryError::StaleGroup);
  }
  link.app_pending = app_pending;
  if (auto e = apply_limited(socket, *r)) {
    table.record_error(*e);
    return std::unexpected(*e);
  }
  const bool v6 = socket.tuple() && std::holds_alternative<wire::Ipv6Address>(socket.tuple()->local.addr);
  const std::size_t overhead = v6 ? 60 : 40;
  const std::size_t path_mss = mtu > overhead ? mtu - overhead : 0;
  return LimitedUpdate{socket.rtt().rto_duration(), std::min(socket.peer_mss(), path_mss)};
}

}  // namespace ipstack::socket::tcp::delivery
