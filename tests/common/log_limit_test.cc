#include "common/log_limit.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace common_log_limit_test {
namespace log = common::log;
using common::Instant;
using common::log_limit::LogLimit;
using namespace std::chrono_literals;

struct ManualTime {
  Instant now{Instant::Clock::time_point{} + 1000s};
  common::MonotonicClock clock() {
    return [this] { return now; };
  }
};

TEST(LogLimit, TenLinesASecondPerTextThenTheCountOnTheNextLine) {
  ManualTime t;
  LogLimit limit(t.clock());
  int admitted = 0;
  for (int i = 0; i < 10'000; ++i) {
    t.now = Instant(t.now.time_point() + 99us);  // 10,000 lines in 0.99 s
    if (auto a = limit.admit("bad packet")) {
      EXPECT_EQ(*a, 0u);
      ++admitted;
    }
  }
  EXPECT_EQ(admitted, 10);
  // Another text has its own budget.
  EXPECT_EQ(limit.admit("other text"), std::optional<std::uint64_t>(0));
  // The first line after the second has passed carries the count, and a new window begins.
  t.now = Instant(t.now.time_point() + 20ms);
  EXPECT_EQ(limit.admit("bad packet"), std::optional<std::uint64_t>(9'990));
  EXPECT_EQ(limit.admit("bad packet"), std::optional<std::uint64_t>(0));
}

TEST(LogLimit, EmitAddsTheSuppressedFieldAndSkipsFilteredLines) {
  ManualTime t;
  LogLimit limit(t.clock());
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {capture});
  for (int i = 0; i < 12; ++i) limit.emit(log::Level::Warn, "mesh_vpn::service", "refused {}", "refused 1", {{"n", i}});
  // Lines that the filter turns off neither count nor log.
  for (int i = 0; i < 50; ++i) limit.emit(log::Level::Debug, "mesh_vpn::service", "quiet");
  t.now = Instant(t.now.time_point() + 1s);
  limit.emit(log::Level::Warn, "mesh_vpn::service", "refused {}", "refused 2");
  limit.emit(log::Level::Debug, "mesh_vpn::service", "quiet");
  auto records = capture->records();
  log::install(*log::Filter::parse(""), {});
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[0].field("suppressed"), nullptr);
  EXPECT_EQ(records[10].message, "refused 2");
  ASSERT_NE(records[10].field("suppressed"), nullptr);
  EXPECT_EQ(*records[10].field("suppressed"), "2");
}

TEST(LogLimit, ManyTextsAreBoundedAndQuietOnesForgotten) {
  ManualTime t;
  LogLimit limit(t.clock());
  for (std::size_t i = 0; i < LogLimit::kMaxKeys; ++i) ASSERT_TRUE(limit.admit("text " + std::to_string(i)));
  // Full: a new text is let through without being stored (never dropped for want of room).
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limit.admit("one more"));
  // Once the stored texts have been quiet for a second they make room again.
  t.now = Instant(t.now.time_point() + 1s);
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += limit.admit("one more").has_value();
  EXPECT_EQ(admitted, 10);
}

TEST(LogLimit, ThreadsShareOneBudget) {
  ManualTime t;
  LogLimit limit(t.clock());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) admitted += limit.admit("shared").has_value();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 10);
}

// A flood that ends inside its second shows its size when that second ends, with no later line:
// the last line left out, with the count. The count is reported once.
TEST(LogLimit, TheCountOfAFloodIsWrittenWhenItsSecondEndsWithoutANextLine) {
  ManualTime t;
  LogLimit limit(t.clock());
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {capture});
  for (int i = 0; i < 10'000; ++i)
    limit.emit(log::Level::Warn, "mesh_vpn::service", "bad packet {}", fmt::format("bad packet {}", i));
  EXPECT_EQ(capture->records().size(), 10u);
  // Not before the second has ended.
  t.now = Instant(t.now.time_point() + 999ms);
  EXPECT_EQ(limit.flush(), std::optional<std::chrono::nanoseconds>(1ms));
  EXPECT_EQ(capture->records().size(), 10u);
  t.now = Instant(t.now.time_point() + 1ms);
  EXPECT_EQ(limit.flush(), std::nullopt);
  LogLimit::flush_all();
  // The next line of that text starts a new second and carries no count again.
  limit.emit(log::Level::Warn, "mesh_vpn::service", "bad packet {}", "bad packet again");
  auto records = capture->records();
  log::install(*log::Filter::parse(""), {});
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[10].message, "bad packet 9999");
  EXPECT_EQ(records[10].level, log::Level::Warn);
  EXPECT_EQ(records[10].target, "mesh_vpn::service");
  ASSERT_NE(records[10].field("suppressed"), nullptr);
  EXPECT_EQ(*records[10].field("suppressed"), "9990");
  EXPECT_EQ(records[11].field("suppressed"), nullptr);
}

// On the monotonic clock, the process's flusher writes the count by itself once the second ends.
TEST(LogLimit, TheFlusherWritesACountOnTheMonotonicClock) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {capture});
  auto has_count = [&] {
    for (auto& r : capture->records())
      if (r.field("suppressed")) return true;
    return false;
  };
  {
    LogLimit limit;
    for (int i = 0; i < 25; ++i) limit.emit(log::Level::Warn, "common", "refused");
    for (int i = 0; i < 1000 && !has_count(); ++i) std::this_thread::sleep_for(10ms);
    // A limit may end with a count waiting: the flusher forgets it.
    LogLimit gone;
    for (int i = 0; i < 25; ++i) gone.emit(log::Level::Warn, "common", "gone");
  }
  LogLimit::flush_all();
  auto records = capture->records();
  log::install(*log::Filter::parse(""), {});
  std::size_t counted = 0;
  for (auto& r : records)
    if (auto n = r.field("suppressed"); n && r.message == "refused") {
      EXPECT_EQ(*n, "15");
      ++counted;
    }
  EXPECT_EQ(counted, 1u);
}

// A limit made without a clock reads the scoped clock while one lives.
TEST(LogLimit, AScopedClockDrivesTheLimitsMadeWithoutOne) {
  ManualTime t;
  common::log_limit::ScopedClock scoped(t.clock());
  LogLimit limit;
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += limit.admit("text").has_value();
  EXPECT_EQ(admitted, 10);
  t.now = Instant(t.now.time_point() + 1s);
  EXPECT_EQ(limit.admit("text"), std::optional<std::uint64_t>(90));
}

// A clock that reads earlier than a text's second (a hand-moved clock given back to the
// monotonic one) starts a new second instead of dropping every line until it catches up.
TEST(LogLimit, AClockThatGoesBackStartsANewSecond) {
  ManualTime t;
  LogLimit limit(t.clock());
  for (int i = 0; i < 15; ++i) (void)limit.admit("text");
  t.now = Instant(t.now.time_point() - 1h);
  EXPECT_EQ(limit.admit("text"), std::optional<std::uint64_t>(5));
}

}  // namespace common_log_limit_test
