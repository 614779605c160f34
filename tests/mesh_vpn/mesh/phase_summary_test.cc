// The stop's phase summaries: intervals against the start-up baseline, one line per cell that saw
// something, the receive items as the scalar fields.
#include "mesh_vpn/mesh/phase_summary.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mesh_vpn::mesh::phase_summary {
namespace phase_summary_test {

namespace metrics = relay_lib::metrics;
using namespace std::chrono_literals;

struct Captured {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Captured() { common::log::install(*common::log::Filter::parse("info"), {sink}); }
  ~Captured() { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::vector<common::log::CaptureSink::Record> lines(std::string_view message) const {
    std::vector<common::log::CaptureSink::Record> out;
    for (auto& r : sink->records())
      if (r.message == message) out.push_back(r);
    return out;
  }
};

constexpr std::string_view kSend = "VPN process send phase approximate interval summary";
constexpr std::string_view kReceive = "VPN process receive phase approximate interval summary";

TEST(PhaseSummary, OnlyCellsWithObservationsSinceTheBaselineAreLoggedAndASecondStopRepeatsThem) {
  metrics::SendPhaseMetrics registry;
  // Seen before the start: part of the baseline, never reported.
  registry.cell(metrics::Scope::SampledTransport, metrics::Phase::QuicWrite).record(metrics::Outcome::Succeeded, 3us);
  const auto baseline = Baseline::take(registry);
  registry.cell(metrics::Scope::GuardedOwnedControl, metrics::Phase::QuicOpen).record(metrics::Outcome::Cancelled, 5us);
  {
    auto timer = metrics::receive_phases::start_phase(registry, 2);
    timer.add(metrics::ReceiveItem::IpPackets, 4);
    timer.add(metrics::ReceiveItem::IpBytes, 600);
    timer.finish(metrics::Outcome::Failed);
  }
  Captured log;
  log_intervals(baseline, registry);
  log_intervals(baseline, registry);
  auto sends = log.lines(kSend);
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& r : sends) {
    EXPECT_EQ(r.target, "mesh_vpn::mesh");
    EXPECT_EQ(*r.field("scope"), "GuardedOwnedControl");
    EXPECT_EQ(*r.field("phase"), "QuicOpen");
    EXPECT_EQ(*r.field("observations"), "1");
    EXPECT_EQ(*r.field("succeeded"), "0");
    EXPECT_EQ(*r.field("failed"), "0");
    EXPECT_EQ(*r.field("cancelled"), "1");
    EXPECT_EQ(*r.field("total_micros"), "5");
    EXPECT_EQ(*r.field("overflowed"), "false");
    // 5 µs falls in bucket 3 (4 <= d < 8); all 65 buckets are listed.
    const auto& buckets = *r.field("log2_micros");
    EXPECT_TRUE(buckets.starts_with("[0, 0, 0, 1, 0")) << buckets;
    EXPECT_EQ(std::count(buckets.begin(), buckets.end(), ','), 64);
  }
  auto receives = log.lines(kReceive);
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(*receives[0].field("phase"), "VpnDataQueueResidence");
  EXPECT_EQ(*receives[0].field("failed"), "1");
  EXPECT_EQ(*receives[0].field("ip_packets"), "4");
  EXPECT_EQ(*receives[0].field("ip_bytes"), "600");
  EXPECT_EQ(*receives[0].field("frames"), "0");
}

TEST(PhaseSummary, IntervalsWrapTheSubtractionAndCarryOverflowAndTheLifetimeMaximum) {
  metrics::SendPhaseSnapshot base{};
  base.succeeded = 10;
  base.lifetime_maximum_micros = 9;
  base.overflowed = true;
  metrics::SendPhaseSnapshot now{};
  now.succeeded = 3;  // smaller than its baseline: the counter wrapped
  now.lifetime_maximum_micros = 7;
  now.scope = metrics::Scope::SampledTransport;
  const auto d = interval(now, base);
  EXPECT_EQ(d.succeeded, std::numeric_limits<std::uint64_t>::max() - 6);
  EXPECT_EQ(d.lifetime_maximum_micros, 7u);
  EXPECT_TRUE(d.overflowed);
  EXPECT_EQ(d.scope, metrics::Scope::SampledTransport);
  metrics::PhaseCounts huge{};
  huge.succeeded = std::numeric_limits<std::uint64_t>::max() - 1;
  huge.failed = 5;
  huge.cancelled = 1;
  EXPECT_EQ(observations(huge), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace phase_summary_test
}  // namespace mesh_vpn::mesh::phase_summary
