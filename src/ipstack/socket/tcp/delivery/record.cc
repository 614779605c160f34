#include "ipstack/socket/tcp/delivery/record.h"

#include <algorithm>
#include <limits>
#include <new>

namespace ipstack::socket::tcp::delivery {
namespace {

using detail::kMax;
using detail::u128;

std::uint64_t saturate(u128 v) { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }
std::uint64_t ceil_div(u128 a, u128 b) { return saturate((a + b - 1) / b); }

}  // namespace

std::string_view to_string(DeliveryError error) {
  switch (error) {
    case DeliveryError::Capacity: return "Capacity";
    case DeliveryError::StaleGroup: return "StaleGroup";
    case DeliveryError::Sequence: return "Sequence";
    case DeliveryError::Accounting: return "Accounting";
  }
  return "?";
}

std::uint64_t bdp(const DeliveryRecord& r) {
  if (!r.min_rtt || *r.min_rtt <= base::Duration{}) return 0;
  return ceil_div(u128{r.bandwidth} * static_cast<std::uint64_t>(r.min_rtt->micros()), base::kSecond.micros());
}

void recompute_target(DeliveryRecord& r) {
  if (r.phase != Phase::Cruise) {
    r.target_bytes = std::min(r.byte_cap, r.probe_inflight);
    return;
  }
  if (r.bandwidth > 0 && r.min_rtt) {
    const std::uint64_t b = bdp(r);
    const std::uint64_t agg = *std::max_element(r.agg_slot.begin(), r.agg_slot.end());
    const std::uint64_t extra = std::min({agg, b, ceil_div(u128{r.bandwidth} * 30'000, base::kSecond.micros())});
    std::uint64_t budget = saturate(u128{extra} + u128{r.startup ? 2u : 1u} * b + kSpanBytes);
    budget = std::max(budget, r.startup ? r.initial_window : std::uint64_t{98'304});
    budget = std::min(budget, r.byte_cap);
    if (r.startup) budget = std::min(budget, r.startup_window.value_or(r.initial_window));
    r.target_bytes = r.growth_frozen ? std::min(budget, r.target_bytes) : budget;
    return;
  }
  r.target_bytes = std::min(r.byte_cap, r.startup && r.startup_window ? *r.startup_window : r.initial_window);
}

void start_round(DeliveryRecord& r, bool app_limited) {
  ++r.round_count;
  r.round_start_delivered = r.delivered;
  r.slot = (r.slot + 1) % 3;
  r.bw_slot[r.slot] = 0;
  r.agg_slot[r.slot] = 0;
  if (app_limited || !r.startup) return;
  if (u128{r.bandwidth} * 100 < u128{r.full_bw} * 125) {
    const std::uint8_t before = r.full_bw_count;
    if (r.full_bw_count < 255) ++r.full_bw_count;
    if (before >= 2) r.startup = false;  // the third round without 25 % growth
  } else {
    r.full_bw = r.bandwidth;
    r.full_bw_count = 0;
  }
}

void DeliveryRecordTable::record_error(DeliveryError error) {
  if (error == DeliveryError::StaleGroup) {
    record_stale();
  } else if (!first_error_) {
    first_error_ = error;
  }
}

DeliveryRecord* DeliveryRecordTable::resolve(DeliveryHandle handle) {
  if (handle.index >= slots_.size()) return nullptr;
  Slot& slot = slots_[handle.index];
  if (slot.generation != handle.generation || !slot.record) return nullptr;
  return &*slot.record;
}

const DeliveryRecord* DeliveryRecordTable::find(DeliveryHandle handle) const {
  return const_cast<DeliveryRecordTable*>(this)->resolve(handle);
}

std::size_t DeliveryRecordTable::live() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.record.has_value(); }));
}

common::Result<DeliveryHandle, DeliveryError> DeliveryRecordTable::new_record(std::uint64_t byte_cap,
                                                                             base::Instant now) {
  DeliveryRecord record;
  record.byte_cap = byte_cap;
  record.delivered_time = record.latest_sent_time = record.last_sample_time = record.agg_epoch_start = now;
  record.probe_deadline = now + kProbeInterval;
  if (!free_.empty()) {
    const std::size_t index = free_.back();
    free_.pop_back();
    slots_[index].record = record;
    return DeliveryHandle{index, slots_[index].generation};
  }
  if (slots_.size() >= max_records_) return std::unexpected(DeliveryError::Capacity);
  if (slots_.size() == slots_.capacity()) {
    const std::size_t grown = std::min(max_records_, std::max<std::size_t>(4, slots_.capacity() * 2));
    try {
      slots_.reserve(grown);
      free_.reserve(grown);
    } catch (const std::bad_alloc&) {
      return std::unexpected(DeliveryError::Capacity);
    }
  }
  slots_.push_back(Slot{record, 0});
  return DeliveryHandle{slots_.size() - 1, 0};
}

common::Result<void, DeliveryError> DeliveryRecordTable::release(DeliveryHandle handle) {
  if (handle.index >= slots_.size() || slots_[handle.index].generation != handle.generation) {
    return std::unexpected(DeliveryError::StaleGroup);
  }
  Slot& slot = slots_[handle.index];
  if (!slot.record || slot.record->outstanding != 0) return std::unexpected(DeliveryError::Accounting);
  slot.record.reset();
  ++slot.generation;
  free_.push_back(handle.index);  // reserved with the slots: never allocates
  return {};
}

common::Result<void, DeliveryError> DeliveryRecordTable::add_inflight_hint(DeliveryHandle handle, std::uint64_t bytes) {
  DeliveryRecord* r = resolve(handle);
  if (r == nullptr) {
    record_stale();
    return std::unexpected(DeliveryError::StaleGroup);
  }
  if (r->inflight_hint > kMax - bytes) return std::unexpected(DeliveryError::Accounting);
  r->inflight_hint += bytes;
  return {};
}

common::Result<DeliverySnapshot, DeliveryError> DeliveryRecordTable::update_and_snapshot(
    DeliveryHandle handle, base::Instant now, std::uint64_t inflight, std::uint64_t byte_cap,
    base::Duration probe_floor, std::optional<base::Instant> deadline_cap, std::uint64_t mss) {
  DeliveryRecord* found = resolve(handle);
  if (found == nullptr) {
    record_stale();
    return std::unexpected(DeliveryError::StaleGroup);
  }
  DeliveryRecord& r = *found;
  // 1. The caller's figures; the initial window follows RFC 6928.
  r.inflight_hint = inflight;
  if (mss != r.mss || byte_cap != r.byte_cap || r.initial_window == 0) {
    r.initial_window = std::min({saturate(u128{mss} * 10), std::max(saturate(u128{mss} * 2), std::uint64_t{14'600}), byte_cap});
  }
  r.byte_cap = byte_cap;
  r.probe_floor = probe_floor;
  r.probe_deadline_cap = deadline_cap;
  r.mss = mss;
  if (!r.startup_window) r.startup_window = r.initial_window;

  bool idle_reset = false;
  // 2. Only while some socket is held back by the model.
  if (r.limited_sockets > 0) {
    const base::Duration since = now - r.last_sample_time;
    if ((since < base::Duration{} ? -since : since) >= kIdleReset) {
      r.min_rtt.reset();
      r.bandwidth = 0;
      r.bw_slot = {};
      r.agg_slot = {};
      r.startup = true;
      r.growth_frozen = false;
      r.startup_window = r.initial_window;
      r.full_bw = 0;
      r.full_bw_count = 0;
      ++r.epoch;
      r.last_sample_time = now;
      r.phase = Phase::Cruise;
      r.probe_deadline = now + kProbeInterval;
      idle_reset = true;
    } else if (r.phase == Phase::Cruise && now >= r.probe_deadline && r.min_rtt) {
      ++r.probe_count;
      r.probe_id = r.probe_count;
      r.probe_sampled = false;
      r.probe_min_rtt.reset();
      r.probe_inflight = std::max(bdp(r) / 2, saturate(u128{mss} * 4));
      const base::Duration rtt = r.latest_rtt.value_or(*r.min_rtt);
      r.probe_end = now + std::max(4 * rtt, 2 * probe_floor);
      if (deadline_cap && *deadline_cap < r.probe_end) r.probe_end = *deadline_cap;
      r.saved_target = r.target_bytes;
      r.probe_round = r.round_count;
      if (r.probe_inflight < inflight) {
        r.phase = Phase::ProbeDrain;
      } else {
        r.phase = Phase::ProbeHold;
        r.probe_hold_start = now;
      }
    }
  }
  if (!idle_reset && r.phase != Phase::Cruise) {
    // 3. Drain down to the probe's in-flight figure, then hold it for a round.
    if (r.probe_inflight < inflight) {
      r.phase = Phase::ProbeDrain;
      r.probe_sampled = false;
    } else {
      if (r.phase != Phase::ProbeHold) {
        r.phase = Phase::ProbeHold;
        r.probe_hold_start = now;
        r.probe_round = r.round_count;
      }
      if (now - r.probe_hold_start >= 200 * base::kMillisecond && r.round_count > r.probe_round && r.probe_sampled) {
        r.phase = Phase::Cruise;
        r.target_bytes = r.saved_target;
        r.growth_frozen = false;
        if (r.probe_min_rtt) r.min_rtt = r.probe_min_rtt;
        r.probe_deadline = now + kProbeInterval;
      }
    }
    // 4. A probe that runs out of time leaves growth frozen.
    if (r.phase != Phase::Cruise && now >= r.probe_end) {
      r.phase = Phase::Cruise;
      r.target_bytes = r.saved_target;
      r.growth_frozen = true;
      r.probe_deadline = now + kProbeInterval;
    }
  }
  // 5.
  recompute_target(r);
  DeliverySnapshot s;
  s.probing = r.phase != Phase::Cruise && r.limited_sockets > 0;
  s.probe_end = r.probe_end;
  s.rto_last = r.rto_last;
  s.rto_min = r.rto_min;
  s.rto_max = r.rto_max;
  s.fast_retransmit_transitions = r.fast_retransmit_transitions;
  s.timeout_retransmit_transitions = r.timeout_retransmit_transitions;
  s.fast_retransmitted_bytes = r.fast_retransmitted_bytes;
  s.timeout_retransmitted_bytes = r.timeout_retransmitted_bytes;
  s.unclassified_retransmitted_bytes = r.unclassified_retransmitted_bytes;
  s.overdue_max = r.overdue_max;
  s.dsack_reports = r.dsack_reports;
  s.dsack_bytes = r.dsack_bytes;
  s.counters_saturated = r.counters_saturated;
  s.min_rtt = r.min_rtt;
  s.target_bytes = r.target_bytes;
  s.delivered = r.delivered;
  s.retransmitted_bytes = r.retransmitted_bytes;
  s.outstanding = r.outstanding;
  s.bandwidth = r.bandwidth;
  s.startup = r.startup;
  return s;
}

}  // namespace ipstack::socket::tcp::delivery
