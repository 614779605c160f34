#include "relay_lib/telemetry/packet_path.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/log.h"

namespace telemetry_packet_path_test {
namespace packet_path = relay_lib::telemetry::packet_path;
namespace log = common::log;

// Installs a filter with a capture sink for one test and restores silence after it.
class PacketPath : public ::testing::Test {
 protected:
  void trace(bool on) {
    log::install(*log::Filter::parse(on ? "warn,vantorlink::packet_path=trace" : "warn"), {capture});
  }
  void TearDown() override { log::install(*log::Filter::parse(""), {}); }
  std::size_t exhaustion_records() const {
    auto records = capture->records();
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
      auto* stage = r.field("stage");
      return stage && *stage == "record_budget_exhausted";
    });
  }
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

TEST_F(PacketPath, OffCountsAndHashesNothing) {
  packet_path::testing::set_record_counter(0);
  trace(false);
  std::vector<std::uint8_t> bytes(4096, 7);
  auto hashes = packet_path::testing::hashes_computed();
  EXPECT_FALSE(packet_path::enabled());
  EXPECT_FALSE(packet_path::record_stage());
  EXPECT_FALSE(packet_path::now_us());
  EXPECT_FALSE(packet_path::trace_envelope(bytes));
  EXPECT_FALSE(packet_path::sampled_digest(packet_path::Digest{}));
  EXPECT_EQ(packet_path::testing::hashes_computed(), hashes);

  trace(true);  // a later enabled run starts where the counter stands: at 0
  auto stamp = packet_path::record_stage();
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->trace_sequence, 0u);
  EXPECT_EQ(packet_path::record_stage()->trace_sequence, 1u);
  EXPECT_GE(*packet_path::now_us(), stamp->trace_us);
  (void)packet_path::trace_envelope(bytes);
  EXPECT_EQ(packet_path::testing::hashes_computed(), hashes + 1);
}

TEST_F(PacketPath, SampledByTheLowNibbleOfTheFirstByte) {
  packet_path::testing::set_record_counter(0);
  trace(true);
  for (auto [first, sampled] : {std::pair{0x00, true}, {0x10, true}, {0xF0, true}, {0x01, false}, {0x0F, false}}) {
    packet_path::Digest digest{};
    digest[0] = static_cast<std::uint8_t>(first);
    digest[31] = 0x5A;
    auto result = packet_path::sampled_digest(digest);
    EXPECT_EQ(result.has_value(), sampled) << first;
    if (result) {
      EXPECT_EQ(*result, digest);
    }
  }
  // trace_envelope applies the same rule to the BLAKE3 digest of the bytes.
  std::size_t traced = 0;
  for (std::uint8_t i = 0; i < 64; ++i) {
    std::vector<std::uint8_t> bytes{i, 1, 2};
    auto digest = common::Blake3::hash(bytes);
    auto result = packet_path::trace_envelope(bytes);
    EXPECT_EQ(result.has_value(), (digest[0] & 0x0F) == 0);
    if (result) {
      EXPECT_EQ(*result, digest);
      ++traced;
    }
  }
  EXPECT_GT(traced, 0u);
}

TEST_F(PacketPath, BudgetEndsWithOneExhaustionRecord) {
  trace(true);
  packet_path::testing::set_record_counter(131'071);
  auto last = packet_path::record_stage();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->trace_sequence, 131'071u);
  EXPECT_TRUE(packet_path::enabled());
  EXPECT_FALSE(packet_path::record_stage());
  EXPECT_FALSE(packet_path::enabled());
  EXPECT_FALSE(packet_path::record_stage());
  EXPECT_FALSE(packet_path::now_us());
  packet_path::Digest zero{};
  EXPECT_FALSE(packet_path::sampled_digest(zero));

  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Trace);
  EXPECT_EQ(records[0].target, "vantorlink::packet_path");
  EXPECT_EQ(records[0].message, "");
  ASSERT_EQ(records[0].fields.size(), 4u);
  EXPECT_EQ(records[0].fields[0].name, "trace_sequence");
  EXPECT_EQ(records[0].fields[0].value, "131072");
  EXPECT_EQ(records[0].fields[1].name, "trace_us");
  EXPECT_EQ(records[0].fields[2].value, "record_budget_exhausted");
  EXPECT_EQ(records[0].fields[3].name, "record_limit");
  EXPECT_EQ(records[0].fields[3].value, "131072");
}

TEST_F(PacketPath, RacingThreadsShareTheLastNumbersOnce) {
  trace(true);
  packet_path::testing::set_record_counter(131'000);
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::uint64_t> mine;
      for (int i = 0; i < 40; ++i) {
        if (auto stamp = packet_path::record_stage()) mine.push_back(stamp->trace_sequence);
      }
      std::lock_guard lock(mutex);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 72u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 131'000u + i);
  EXPECT_EQ(exhaustion_records(), 1u);
  EXPECT_FALSE(packet_path::enabled());
}

// The trace clock starts at the first record, not at process start: a fresh process (the
// death-test child is the binary run again) that waits before it records starts near zero.
TEST(PacketPathClock, FirstRecordOfAProcessStartsNearZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        log::install(*log::Filter::parse("warn,vantorlink::packet_path=trace"), {});
        packet_path::testing::set_record_counter(0);
        auto stamp = packet_path::record_stage();
        std::exit(stamp && stamp->trace_us < 100'000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace telemetry_packet_path_test
