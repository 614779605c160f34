// Live lane readiness: one queue entry per wake-up, however many producers announce the lane.
#include "vantor_client_lib/network/receiver/live/lane.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace live_lane_test {

namespace live = vantor_client_lib::network::receiver::live;
namespace log = common::log;
using live::LiveLane;

// Captures log records through the global logger while it lives: the constructor installs the sink
// under the given filter and the destructor installs "off" with no sinks. The filter text must
// parse, since the result is dereferenced unchecked, and two of these must not overlap, as the
// later install replaces the earlier.
struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  explicit Capture(std::string_view filter) { log::install(*log::Filter::parse(filter), {sink}); }
  ~Capture() { log::install(*log::Filter::parse("off"), {}); }
};

TEST(LiveLane, ScheduledManyTimesBeforeAWorkerRunsIsQueuedOnce) {
  auto [ready, queue] = common::rt::bounded_channel<std::shared_ptr<LiveLane>>(4);
  auto lane = std::make_shared<LiveLane>();
  std::vector<std::thread> producers;
  // Each thread owns a copy of the sender. The 8 threads make 800 calls on a queue with room for
  // 4, and nothing takes from it until all are joined, so a second entry would still be there for
  // the second receive to find.
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([&, sender = ready]() mutable {
      for (int i = 0; i < 100; ++i) LiveLane::schedule(lane, sender);
    });
  for (auto& p : producers) p.join();
  auto taken = queue.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, lane);
  EXPECT_FALSE(queue.try_receive());
  (*taken)->take_scheduled();
  LiveLane::schedule(lane, ready);  // work after the worker took it: queued again
  EXPECT_TRUE(queue.try_receive());
}

TEST(LiveLane, AClosedQueueLogsEachCallAndLeavesTheFlagClear) {
  Capture capture("warn");
  auto [ready, queue] = common::rt::bounded_channel<std::shared_ptr<LiveLane>>(4);
  auto lane = std::make_shared<LiveLane>();
  queue.close();
  LiveLane::schedule(lane, ready);
  LiveLane::schedule(lane, ready);
  EXPECT_FALSE(lane->scheduled());
  auto records = capture.sink->records();
  // Two records for two calls: the first failure did not leave the lane marked as queued, which
  // would have silenced the second. The assertion also guards the indexing below.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Live receive readiness invariant failed");
  EXPECT_EQ(records[0].target, live::kTarget);
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "error");
}

TEST(LiveLane, DeliveryCommitTraceFieldsInOrder) {
  Capture capture("off,vantorlink::packet_path=trace");
  live::trace_delivery_commit({.stage = "download_commit", .block_digest = {}, .successful = true, .trace_start_us = 0});
  auto records = capture.sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "");
  std::vector<std::string> names;
  for (auto& f : records[0].fields) names.push_back(f.name);
  // Whole vectors are compared, so a field added, dropped, renamed or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "block_digest", "successful",
                                             "admission_commit_us"}));
}

}  // namespace live_lane_test
