// The stop's phase summaries: intervals against the start-up baseline, one line per cell that saw
// something, the receive items as the scalar fields.
#include "mesh_vpn/mesh/phase_summary.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mesh_vpn::mesh::phase_summary {
namespace phase_summary_test {

namespace metrics = relay_lib::metrics;
using namespace std::chrono_literals;

// Captures at info level, the level the summaries are logged at. Logging is process-wide, so only
// one may be alive at a time, and the destructor turns it off for the tests that follow.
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

// Compared with the logged message as a whole, so a change of wording makes the line counts below
// come out as zero.
constexpr std::string_view kSend = "VPN process send phase approximate interval summary";
constexpr std::string_view kReceive = "VPN process receive phase approximate interval summary";

TEST(PhaseSummary, OnlyCellsWithObservationsSinceTheBaselineAreLoggedAndASecondStopRepeatsThem) {
  metrics::SendPhaseMetrics registry;
  // Seen before the start: part of the baseline, never reported.
  registry.cell(metrics::Scope::SampledTransport, metrics::Phase::QuicWrite).record(metrics::Outcome::Succeeded, 3us);
  // Must be taken after the 3 µs write above and before the observations below. The write then
  // cancels out to zero in the interval, and its cell gets no line.
  const auto baseline = Baseline::take(registry);
  registry.cell(metrics::Scope::GuardedOwnedControl, metrics::Phase::QuicOpen).record(metrics::Outcome::Cancelled, 5us);
  {
    // The index picks the phase; 2 is the one logged below as VpnDataQueueResidence.
    auto timer = metrics::receive_phases::start_phase(registry, 2);
    timer.add(metrics::ReceiveItem::IpPackets, 4);
    timer.add(metrics::ReceiveItem::IpBytes, 600);
    timer.finish(metrics::Outcome::Failed);
  }
  Captured log;
  log_intervals(baseline, registry);
  // Logging neither resets the registry nor moves the baseline, so a second call with the same
  // baseline reports the same interval and not an empty one.
  log_intervals(baseline, registry);
  auto sends = log.lines(kSend);
  // One active cell times two calls. A third line would mean that the cell used before the
  // baseline had leaked in.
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
    // Sixty-five buckets have 64 commas between them, so this checks the length of the list, which
    // the prefix above does not.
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

// The three outcome vectors are logged as they are; each scalar item field sums them.
TEST(PhaseSummary, ReceiveLinesCarryTheItemsPerOutcomeAndTheirSums) {
  metrics::SendPhaseMetrics registry;
  // Passing the instants explicitly makes the durations exact, where reading the real clock would
  // make the logged microseconds vary between runs.
  const metrics::Clock::time_point t0{};
  {
    // Before the start: only the later observations reach the interval.
    auto before = metrics::receive_phases::start_phase(registry, 4, t0);
    // These 9 frames are in the baseline, so the cell's total of 11 has to come out as 2 in the
    // line below.
    before.add(metrics::ReceiveItem::Frames, 9);
    before.finish(metrics::Outcome::Failed, t0 + 1us);
  }
  const auto baseline = Baseline::take(registry);
  {
    auto failed = metrics::receive_phases::start_phase(registry, 4, t0);
    failed.add(metrics::ReceiveItem::Frames, 2);
    failed.add(metrics::ReceiveItem::Envelopes, 3);
    failed.add(metrics::ReceiveItem::IpBytes, 1500);
    // The interval sees only this 5 µs observation, so the total is 5 and not 6. The lifetime
    // maximum is 5 as well, since the earlier observation took 1 µs.
    failed.finish(metrics::Outcome::Failed, t0 + 5us);
    auto done = metrics::receive_phases::start_phase(registry, 7, t0);
    done.add(metrics::ReceiveItem::WouldBlocks, std::numeric_limits<std::uint64_t>::max());
    done.add(metrics::ReceiveItem::Frames, 1);
    // Ends at its start instant: a duration of zero still counts as an observation and carries its
    // items.
    done.finish(metrics::Outcome::Succeeded, t0);
    // Never finished explicitly. Leaving the scope records it as cancelled, which is why its 2 and
    // 4 turn up in the cancelled vector below.
    auto dropped = metrics::receive_phases::start_phase(registry, 7, t0);
    dropped.add(metrics::ReceiveItem::WouldBlocks, 2);
    dropped.add(metrics::ReceiveItem::Frames, 4);
  }
  Captured log;
  log_intervals(baseline, registry);
  auto receives = log.lines(kReceive);
  // Four timers but two lines: the last two share phase 7, and the one before the baseline adds
  // nothing of its own.
  ASSERT_EQ(receives.size(), 2u);
  // The 5 µs observation sits in bucket 3; the loop adds the zeros for buckets 4 to 64, which
  // makes 65 entries.
  std::string buckets = "[0, 0, 0, 1";
  for (int i = 4; i < 65; ++i) buckets += ", 0";
  buckets += "]";
  const auto& r = receives[0];
  // Comparing the complete formatted line fixes the names, order and formatting of the fields, so
  // adding or moving a field has to be matched here.
  EXPECT_EQ(common::log::format_plain({r.level, r.target, r.message, r.fields}),
            " INFO mesh_vpn::mesh: VPN process receive phase approximate interval summary"
            " phase=ClassifiedToAdmission observations=1 succeeded=0 failed=1 cancelled=0 total_micros=5"
            " lifetime_maximum_micros=5 log2_micros=" + buckets +
                " frames=2 envelopes=3 encoded_bytes=0 rejected_messages=0 legacy_messages=0"
                " data_queue_items=0 tun_writers=0 ip_packets=0 ip_bytes=1500 write_attempts=0 would_blocks=0"
                " succeeded_counters=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"
                " failed_counters=[2, 3, 0, 0, 0, 0, 0, 0, 1500, 0, 0]"
                " cancelled_counters=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] overflowed=false");
  const auto& both = receives[1];
  EXPECT_EQ(*both.field("phase"), "FrameCapacityWait");
  // One frame from the succeeded timer plus four from the cancelled one.
  EXPECT_EQ(*both.field("frames"), "5");
  EXPECT_EQ(*both.field("would_blocks"), "18446744073709551615") << "the sum saturates";
  // The vectors follow the order of the scalar item fields, with frames first and would-blocks
  // last. Each outcome keeps its exact count; only the sum across outcomes hits the limit.
  EXPECT_EQ(*both.field("succeeded_counters"), "[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18446744073709551615]");
  EXPECT_EQ(*both.field("cancelled_counters"), "[4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]");
  EXPECT_EQ(*both.field("failed_counters"), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
}

TEST(PhaseSummary, IntervalsWrapTheSubtractionAndCarryOverflowAndTheLifetimeMaximum) {
  metrics::SendPhaseSnapshot base{};
  base.succeeded = 10;
  base.lifetime_maximum_micros = 9;
  // Set in the baseline only, yet the interval reports it: once a counter has overflowed, later
  // differences stay marked.
  base.overflowed = true;
  metrics::SendPhaseSnapshot now{};
  now.succeeded = 3;  // smaller than its baseline: the counter wrapped
  now.lifetime_maximum_micros = 7;
  now.scope = metrics::Scope::SampledTransport;
  const auto d = interval(now, base);
  // 3 - 10 modulo 2^64 is 2^64 - 7, which is the maximum minus 6. The subtraction must stay
  // unsigned and unclamped to give the true distance across a wrap.
  EXPECT_EQ(d.succeeded, std::numeric_limits<std::uint64_t>::max() - 6);
  // A maximum cannot be subtracted, so the current value is passed through, even where the
  // baseline's 9 is larger.
  EXPECT_EQ(d.lifetime_maximum_micros, 7u);
  EXPECT_TRUE(d.overflowed);
  EXPECT_EQ(d.scope, metrics::Scope::SampledTransport);
  metrics::PhaseCounts huge{};
  huge.succeeded = std::numeric_limits<std::uint64_t>::max() - 1;
  huge.failed = 5;
  huge.cancelled = 1;
  // The exact sum is 2^64 + 4. Plain addition would wrap to 4 and make a very busy cell look
  // almost idle.
  EXPECT_EQ(observations(huge), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace phase_summary_test
}  // namespace mesh_vpn::mesh::phase_summary
