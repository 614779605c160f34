// The limit on the host's pairing activity lines: 32 a minute, the rest counted and reported by
// the first line of the next window.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/pairing/host.h"

namespace mesh_vpn::pairing::host::activity {
namespace activity_test {

using namespace std::chrono_literals;

TEST(PairingActivityLines, ThirtyTwoAWindowThenTheSuppressedCountOnce) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {sink});
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  Limiter limiter;
  int allowed = 0;
  for (int i = 0; i < 40; ++i) allowed += allow_line(limiter, start + i * 20ms) ? 1 : 0;
  EXPECT_EQ(allowed, 32);
  EXPECT_EQ(limiter.suppressed, 8u);
  EXPECT_TRUE(sink->records().empty());

  EXPECT_TRUE(allow_line(limiter, start + 60s));
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Home pairing activity lines were suppressed");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].value, "8");
  EXPECT_EQ(records[0].fields[1].value, "60");
  // The reporting line opened the new window and counts as its first.
  EXPECT_EQ(limiter.allowed, 1u);
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(allow_line(limiter, start + 61s));
  EXPECT_FALSE(allow_line(limiter, start + 61s));
  // 59.9 s is still the first window; a window with nothing suppressed reports nothing.
  Limiter full{.window_start = start, .allowed = 32, .suppressed = 0};
  EXPECT_FALSE(allow_line(full, start + 59s + 900ms));
  Limiter quiet;
  EXPECT_TRUE(allow_line(quiet, start));
  EXPECT_TRUE(allow_line(quiet, start + 120s));
  EXPECT_EQ(sink->records().size(), 1u);
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace activity_test
}  // namespace mesh_vpn::pairing::host::activity
