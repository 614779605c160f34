#include "link_sim/link_sim.h"

#include <algorithm>

#include "quic/core/congestion/bbr3.h"

namespace link_sim {

using namespace quic::core;
using namespace quic::core::congestion;

namespace {
Instant sim_epoch() { return Instant{} + std::chrono::hours(1); }
constexpr Duration kMaxAckDelay = std::chrono::milliseconds(25);
}  // namespace

Simulator::Simulator(Link link, std::unique_ptr<Controller> controller)
    : link_(link),
      controller_(std::move(controller)),
      rtt_(RttEstimate::kDefaultInitialRtt, false),
      start_(sim_epoch()),
      pacer_(start_, RttEstimate::kDefaultInitialRtt, controller_->initial_window(), link.mtu),
      rng_(link.seed),
      link_free_(start_) {
  if (link_.queue_bytes == 0) {
    link_.queue_bytes = static_cast<std::uint64_t>(static_cast<double>(link_.rate_bytes_per_second) *
                                                   std::chrono::duration<double>(link_.rtt).count());
  }
}

Simulator::Sent* Simulator::find(std::uint64_t pn) {
  if (sent_.empty() || pn < sent_.front().pn) return nullptr;
  const std::uint64_t i = pn - sent_.front().pn;
  return i < sent_.size() ? &sent_[i] : nullptr;
}

void Simulator::send_until_blocked(Instant now) {
  const std::uint64_t mss = link_.mtu;
  for (int guard = 0; guard < 100000; ++guard) {
    const std::uint64_t window = controller_->window();
    if (inflight_ + mss > window) {
      controller_->on_window_limited();
      wake_.reset();
      return;
    }
    const PacingHint hint = controller_->pacing_hint();
    pacing::PacingInput input = pacing::PacingInput::window_rtt(rtt_.current(), window);
    if (auto* r = std::get_if<PacingHint::Rate>(&hint.hint)) input = pacing::PacingInput::rate(r->bytes_per_second);
    pacer_.send_quantum = controller_->metrics().send_quantum;
    const std::uint64_t room = window - (inflight_ + mss);
    if (auto at = pacer_.delay(input, rtt_.current(), mss, link_.mtu, window, room, now)) {
      wake_ = std::max(*at, now + Duration{1});
      return;
    }
    const std::uint64_t pn = next_pn_++;
    auto snapshot = controller_->on_packet_sent(now, static_cast<std::uint16_t>(mss), pn, SpaceId::Data);
    pacer_.on_sent(mss);
    inflight_ += mss;
    sent_.push_back({pn, now, snapshot});
    if (now >= measure_from_) ++sent_count_;

    // The bottleneck: random loss, then the drop-tail queue, then serialization.
    if (link_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss) continue;
    const Instant queue_free = std::max(now, link_free_);
    const double queued_bytes = std::chrono::duration<double>(queue_free - now).count() *
                                static_cast<double>(link_.rate_bytes_per_second);
    if (queued_bytes + static_cast<double>(mss) > static_cast<double>(link_.queue_bytes)) continue;
    const Duration serialization{static_cast<Duration::rep>(static_cast<double>(mss) * 1e9 /
                                                            static_cast<double>(link_.rate_bytes_per_second))};
    link_free_ = queue_free + serialization;
    if (now >= measure_from_) {
      queue_delay_sum_ms_ += std::chrono::duration<double, std::milli>(queue_free - now).count();
      ++queue_delay_samples_;
    }
    receive(link_free_ + link_.rtt / 2, pn);
  }
}

void Simulator::emit_ack(Instant sent_at, Duration ack_delay) {
  acks_.push_back({sent_at + link_.rtt / 2, std::move(pending_acks_), ack_delay});
  pending_acks_.clear();
  first_pending_arrival_.reset();
}

void Simulator::receive(Instant at, std::uint64_t pn) {
  if (first_pending_arrival_ && at > *first_pending_arrival_ + kMaxAckDelay) {
    emit_ack(*first_pending_arrival_ + kMaxAckDelay, kMaxAckDelay);
  }
  const bool gap = last_received_ && pn != *last_received_ + 1;
  last_received_ = pn;
  pending_acks_.push_back(pn);
  if (!first_pending_arrival_) first_pending_arrival_ = at;
  if (gap || pending_acks_.size() >= 2) emit_ack(at, at - *first_pending_arrival_);
}

std::optional<Instant> Simulator::receiver_timer_final() const {
  if (!first_pending_arrival_) return std::nullopt;
  return *first_pending_arrival_ + kMaxAckDelay - link_.rtt / 2;
}

void Simulator::detect_losses(Instant now, bool all) {
  const Duration threshold = std::max(rtt_.smoothed().value_or(rtt_.latest()), rtt_.latest()) * 9 / 8;
  std::uint64_t lost_bytes = 0;
  std::optional<LostPacketInfo> last;
  for (Sent& s : sent_) {
    if (s.acked || s.lost) continue;
    if (!all && (!any_acked_ || s.pn >= largest_acked_)) break;
    if (all || largest_acked_ - s.pn >= 3 || s.time + threshold <= now) {
      s.lost = true;
      inflight_ -= link_.mtu;
      lost_bytes += link_.mtu;
      if (now >= measure_from_) ++lost_count_;
      LostPacketInfo info{s.time, s.snapshot, s.pn, link_.mtu, SpaceId::Data};
      controller_->on_packet_lost(info, now);
      last = info;
    }
  }
  if (last) {
    pacer_.refill(now);
    controller_->on_congestion_event(now, last->send_time, false, false, lost_bytes, last->packet_number,
                                     SpaceId::Data, *last);
  }
  while (!sent_.empty() && (sent_.front().acked || sent_.front().lost)) sent_.pop_front();
}

void Simulator::on_ack(Instant now, const Ack& ack) {
  std::optional<Duration> sample;
  std::uint64_t newly_acked = 0;
  const std::uint64_t largest = ack.pns.back();
  if (!any_acked_ || largest > largest_acked_) {
    if (Sent* s = find(largest); s && !s->acked && !s->lost) {
      sample = now - s->time;
      rtt_.update(ack.ack_delay, *sample);
    }
    largest_acked_ = largest;
    any_acked_ = true;
  }
  for (std::uint64_t pn : ack.pns) {
    Sent* s = find(pn);
    if (!s || s->acked || s->lost) continue;
    s->acked = true;
    inflight_ -= link_.mtu;
    newly_acked += link_.mtu;
    if (now >= measure_from_) measured_bytes_ += link_.mtu;
    controller_->on_ack(now, s->time, link_.mtu, pn, SpaceId::Data, false, rtt_,
                        s->snapshot ? &*s->snapshot : nullptr);
  }
  if (newly_acked == 0) return;
  detect_losses(now, false);
  controller_->on_end_acks(now, inflight_, false, largest_acked_, SpaceId::Data);
  AckFrameSample frame{now, rtt_.current(), now, sample, largest_acked_, next_pn_, inflight_, newly_acked, false};
  controller_->on_ack_frame(frame);
  if (on_ack_frame) on_ack_frame(now);
}

Result Simulator::run(Duration duration, Duration measure_from) {
  Instant now = start_;
  const Instant end = start_ + duration;
  measure_from_ = start_ + measure_from;
  send_until_blocked(now);
  while (now < end) {
    std::optional<Instant> next_ack = acks_.empty() ? std::nullopt : std::optional(acks_.front().at);
    // The delayed-ACK timer fires once no packet still to be sent could arrive before it.
    if (auto timer = receiver_timer_final();
        timer && (!next_ack || *timer <= *next_ack) && (!wake_ || *timer <= *wake_)) {
      now = std::max(now, *timer);
      emit_ack(*first_pending_arrival_ + kMaxAckDelay, kMaxAckDelay);
      continue;
    }
    if (!next_ack && !wake_) {
      // Everything in flight was lost: a probe timeout declares it so.
      now += 3 * rtt_.current();
      detect_losses(now, true);
      send_until_blocked(now);
      continue;
    }
    if (next_ack && (!wake_ || *next_ack <= *wake_)) {
      now = *next_ack;
      const Ack ack = std::move(acks_.front());
      acks_.pop_front();
      on_ack(now, ack);
    } else {
      now = *wake_;
      wake_.reset();
    }
    send_until_blocked(now);
  }
  Result r;
  const double seconds = std::chrono::duration<double>(end - measure_from_).count();
  r.goodput_bytes_per_second = static_cast<double>(measured_bytes_) / seconds;
  r.capacity_share = r.goodput_bytes_per_second / static_cast<double>(link_.rate_bytes_per_second);
  r.mean_queue_delay_ms = queue_delay_samples_ ? queue_delay_sum_ms_ / static_cast<double>(queue_delay_samples_) : 0;
  r.packets_sent = sent_count_;
  r.packets_lost = lost_count_;
  return r;
}

std::unique_ptr<Controller> seeded_bbr3(std::uint64_t seed, std::uint16_t mtu) {
  auto config = std::make_shared<Bbr3Config>();
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  config->rng_seed = bytes;
  return ControllerFactory::build(config, Instant{}, mtu);
}

SeedSpread run_seeds(Link link, std::uint64_t count,
                     const std::function<std::unique_ptr<Controller>(std::uint64_t)>& make, Duration duration,
                     Duration measure_from) {
  SeedSpread spread;
  if (count == 0) return spread;
  double sum = 0;
  spread.min_capacity_share = 1;
  for (std::uint64_t seed = 1; seed <= count; ++seed) {
    link.seed = seed;
    Simulator sim(link, make(seed));
    const double share = sim.run(duration, measure_from).capacity_share;
    spread.min_capacity_share = std::min(spread.min_capacity_share, share);
    sum += share;
  }
  spread.mean_capacity_share = sum / static_cast<double>(count);
  return spread;
}

}  // namespace link_sim
