#include "relay_lib/metrics/send_phase_metrics.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace metrics_send_phase_metrics_test {
using namespace relay_lib::metrics;
using namespace std::chrono_literals;

TEST(SendPhaseMetrics, SnapshotIsScopeMajorOver72Cells) {
  SendPhaseMetrics metrics;
  send_phases::record_success(metrics, Scope::GuardedOwnedControl, Phase::QuicOpen, Clock::time_point{});
  auto cells = send_phases::snapshot(metrics);
  ASSERT_EQ(cells.size(), 72u);
  EXPECT_EQ(cells.front().scope, Scope::ReservedLiveSession);
  EXPECT_EQ(cells.front().phase, Phase::SelectedQueueOldest);
  EXPECT_EQ(fmt::format("{} {}", cells.back().scope, cells.back().phase), "SampledTransport FinishToAcknowledged");
  for (std::size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cells[i].scope), i / 12);
    EXPECT_EQ(static_cast<std::size_t>(cells[i].phase), i % 12);
    EXPECT_EQ(cells[i].succeeded, i == 12 + 5 ? 1u : 0u) << i;
  }
}

TEST(SendPhaseMetrics, DurationsLandInLog2Buckets) {
  struct Case {
    Clock::duration elapsed;
    std::size_t bucket;
  };
  for (auto [elapsed, bucket] : {Case{0us, 0}, Case{999ns, 0}, Case{1us, 1}, Case{3us, 2}, Case{1023us, 10},
                                 Case{1024us, 11}, Case{-5us, 0}}) {
    SendPhaseMetrics metrics;
    auto start = Clock::now();
    send_phases::record_success(metrics, Scope::SampledTransport, Phase::QuicWrite, start, start + elapsed);
    auto cell = send_phases::snapshot(metrics)[5 * 12 + 6];
    for (std::size_t k = 0; k < kBucketCount; ++k) EXPECT_EQ(cell.log2_micros[k], k == bucket ? 1u : 0u) << k;
  }
  EXPECT_EQ(bucket_of(UINT64_MAX), 64u);
}

TEST(SendPhaseMetrics, TimerOutcomesTotalsAndMaximum) {
  SendPhaseMetrics metrics;
  auto start = Clock::now();
  {
    auto ok = send_phases::phase_cell(metrics, Scope::ManagedReservedTransport, Phase::UploadPacing, start);
    ok.finish(Outcome::Succeeded, start + 40us);
    ok.finish(Outcome::Failed, start + 1s);  // a second finish does nothing
    auto bad = send_phases::phase_cell(metrics, Scope::ManagedReservedTransport, Phase::UploadPacing, start);
    bad.finish(Outcome::Failed, start + 100us);
    auto abandoned = send_phases::phase_cell(metrics, Scope::ManagedReservedTransport, Phase::UploadPacing, start);
    auto moved = std::move(abandoned);  // the moved-from timer records nothing
  }
  const auto& cell = metrics.cell(Scope::ManagedReservedTransport, Phase::UploadPacing);
  EXPECT_EQ(cell.succeeded, 1u);
  EXPECT_EQ(cell.failed, 1u);
  EXPECT_EQ(cell.cancelled, 1u);  // dropped unfinished, with its elapsed time
  EXPECT_GE(cell.total_micros, 140u);
  EXPECT_GE(cell.lifetime_maximum_micros, 100u);
  EXPECT_FALSE(cell.overflowed);
}

TEST(SendPhaseMetrics, WrappingCountersSetOverflowed) {
  SendPhaseMetrics metrics;
  auto& cell = metrics.cell(Scope::ReservedLiveSession, Phase::QuicOpen);
  cell.failed = UINT64_MAX;
  send_phases::phase_cell(metrics, Scope::ReservedLiveSession, Phase::QuicOpen).finish(Outcome::Failed);
  EXPECT_EQ(cell.failed, 0u);
  EXPECT_TRUE(cell.overflowed);
  auto& other = metrics.cell(Scope::ReservedLiveSession, Phase::QuicWrite);
  other.total_micros = UINT64_MAX - 1;
  auto start = Clock::now();
  send_phases::record_success(metrics, Scope::ReservedLiveSession, Phase::QuicWrite, start, start + 5us);
  EXPECT_TRUE(other.overflowed);
}

TEST(SendPhaseMetrics, ConcurrentRecordingLosesNothing) {
  SendPhaseMetrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&metrics, t] {
      auto start = Clock::now();
      for (int i = 0; i < 2000; ++i) {
        send_phases::record_success(metrics, Scope::SampledTransport, Phase::FinishToAcknowledged, start,
                                    start + std::chrono::microseconds(t * 2000 + i));
        metrics.add_bytes(3);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto cell = send_phases::snapshot(metrics).back();
  EXPECT_EQ(cell.succeeded, 16000u);
  EXPECT_EQ(cell.lifetime_maximum_micros, 15999u);
  EXPECT_EQ(cell.total_micros, 15999u * 16000u / 2);
  EXPECT_EQ(metrics.sent_bytes_combined(), 48000u);
  EXPECT_EQ(metrics.sent_bytes_a(), 48000u);
}

TEST(SendPhaseMetrics, SampleBufferKeepsTheNewest1000) {
  SendPhaseMetrics metrics;
  for (int i = 1; i <= 1001; ++i) metrics.record_sample(i);
  auto samples = metrics.samples();
  ASSERT_EQ(samples.size(), 1000u);
  EXPECT_EQ(samples.front(), 1001.0);
  EXPECT_EQ(samples.back(), 2.0);  // the 1,001st evicted the first
}

TEST(ReceivePhaseMetrics, ItemCountsSaturateAndJoinTheCell) {
  SendPhaseMetrics metrics;
  {
    auto timer = receive_phases::start_phase(metrics, 9);
    timer.add(ReceiveItem::Frames, 2);
    timer.add(ReceiveItem::IpBytes, UINT64_MAX);
    timer.add(ReceiveItem::IpBytes, 1);  // saturates
    timer.finish(Outcome::Succeeded);
    auto dropped = receive_phases::start_phase(metrics, 9);
    dropped.add(ReceiveItem::Frames, 1);
  }
  auto cells = receive_phases::snapshot(metrics);
  ASSERT_EQ(cells.size(), 10u);
  EXPECT_EQ(cells[9].succeeded, 1u);
  EXPECT_EQ(cells[9].cancelled, 1u);
  // Each observation's items count under its own outcome.
  const auto& done = cells[9].counters_of(Outcome::Succeeded);
  const auto& dropped = cells[9].counters_of(Outcome::Cancelled);
  EXPECT_EQ(done[static_cast<std::size_t>(ReceiveItem::Frames)], 2u);
  EXPECT_EQ(done[static_cast<std::size_t>(ReceiveItem::IpBytes)], UINT64_MAX);
  EXPECT_EQ(dropped[static_cast<std::size_t>(ReceiveItem::Frames)], 1u);
  EXPECT_EQ(dropped[static_cast<std::size_t>(ReceiveItem::IpBytes)], 0u);
  EXPECT_EQ(cells[9].counters_of(Outcome::Failed), ReceiveItemCounts{});
  EXPECT_TRUE(cells[9].overflowed);
  EXPECT_THROW((void)receive_phases::start_phase(metrics, 10), std::out_of_range);
}

// A stream's timers are moved on several times before they end: each measurement counts once,
// under the outcome it ended with, whatever was moved from, finished or overwritten on the way.
TEST(ReceivePhaseMetrics, MovedAndOverwrittenTimersCountEachMeasurementOnce) {
  SendPhaseMetrics metrics;
  const auto start = Clock::now();
  {
    auto first = receive_phases::start_phase(metrics, 3, start);
    first.add(ReceiveItem::Frames, 1);
    auto second = std::move(first);
    auto third(std::move(second));
    EXPECT_FALSE(first.running());
    EXPECT_FALSE(second.running());
    EXPECT_TRUE(third.running());
    third.finish(Outcome::Succeeded, start + std::chrono::microseconds(5));
    third.finish(Outcome::Failed);  // a second finish does nothing
    EXPECT_FALSE(third.running());
    auto overwritten = receive_phases::start_phase(metrics, 3, start);
    overwritten.add(ReceiveItem::Frames, 2);
    overwritten = receive_phases::start_phase(metrics, 3, start);  // the one held before: cancelled
    overwritten.add(ReceiveItem::Frames, 4);
    overwritten.finish(Outcome::Failed, start + std::chrono::microseconds(7));
    auto finished = std::move(overwritten);  // moved after its end: nothing left to count
    finished = receive_phases::start_phase(metrics, 3, start);
    finished = std::move(third);  // a finished timer moved over a running one: that one cancelled
  }
  const auto cell = receive_phases::snapshot(metrics)[3];
  EXPECT_EQ(cell.succeeded, 1u);
  EXPECT_EQ(cell.failed, 1u);
  EXPECT_EQ(cell.cancelled, 2u);
  EXPECT_EQ(cell.counters_of(Outcome::Succeeded)[static_cast<std::size_t>(ReceiveItem::Frames)], 1u);
  EXPECT_EQ(cell.counters_of(Outcome::Failed)[static_cast<std::size_t>(ReceiveItem::Frames)], 4u);
  EXPECT_EQ(cell.counters_of(Outcome::Cancelled)[static_cast<std::size_t>(ReceiveItem::Frames)], 2u);
}

TEST(SendPhaseMetrics, GlobalIsOneRegistry) { EXPECT_EQ(&SendPhaseMetrics::global(), &SendPhaseMetrics::global()); }

}  // namespace metrics_send_phase_metrics_test
