#include "ipstack/socket/tcp/rtt.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "ipstack/socket/tcp/log.h"

namespace ipstack::socket::tcp {
namespace {

namespace log = common::log;
using detail::debug;
using detail::debug_on;
using detail::kTarget;
using detail::trace;
using detail::trace_on;


std::uint16_t clamp_rto(std::int64_t ms) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, RttEstimator::kMinRto, RttEstimator::kMaxRto));
}

}  // namespace

void RttEstimator::on_send(base::Instant now, wire::SeqNumber end) {
  if (highest_sent_ && !(*highest_sent_ < end)) return;
  highest_sent_ = end;
  if (sample_at_) return;
  sample_at_ = {now, end};
  if (trace_on()) common::log::trace(kTarget, fmt::format("rtte: sampling at seq={}", end.debug()));
}

bool RttEstimator::on_ack(base::Instant now, wire::SeqNumber ack) {
  if (!sample_at_ || ack < sample_at_->second) return false;
  const std::int64_t elapsed = std::max<std::int64_t>(0, (now - sample_at_->first) / base::kMillisecond);
  const auto r = static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
  if (!have_measurement_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_measurement_ = true;
  } else {
    const std::uint64_t diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = static_cast<std::uint32_t>((3 * std::uint64_t{rttvar_} + diff + 3) / 4);
    srtt_ = static_cast<std::uint32_t>((7 * std::uint64_t{srtt_} + r + 7) / 8);
  }
  rto_ = clamp_rto(static_cast<std::int64_t>(srtt_) + std::max<std::int64_t>(5, 4 * std::int64_t{rttvar_}));
  rto_count_ = 0;
  if (trace_on()) {
    common::log::trace(kTarget, fmt::format("rtte: sample={} srtt={} rttvar={} rto={}", r, srtt_, rttvar_, rto_));
  }
  sample_at_.reset();
  return true;
}

void RttEstimator::abort_sampling() {
  if (!sample_at_) return;
  if (trace_on()) common::log::trace(kTarget, "rtte: abort sampling due to retransmit");
  sample_at_.reset();
}

void RttEstimator::back_off(std::int64_t delay_ms) {
  rto_ = clamp_rto(delay_ms > std::int64_t{kMaxRto} ? std::int64_t{kMaxRto} : 2 * delay_ms);
  ++rto_count_;
  if (rto_count_ > 2) {
    have_measurement_ = false;
    rto_count_ = 0;
  }
}

}  // namespace ipstack::socket::tcp
