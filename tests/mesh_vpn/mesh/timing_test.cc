// The engine's timer resolution: a refused release is logged once as an ERROR with the system's
// code and goes no further; a held one is released exactly once, however its holder ends (reset,
// replaced, destroyed). (A refused request: the engine start's tests.)
#include "mesh_vpn/mesh/timing.h"

#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mesh_timing_test {

namespace timing = mesh_vpn::mesh::timing;
namespace log = common::log;

class CodedResolution final : public timing::TimerResolution {
 public:
  CodedResolution(std::uint32_t begin, std::uint32_t end) : begin_(begin), end_(end) {}
  std::uint32_t begin_period(std::uint32_t) override {
    ++begins;
    return begin_;
  }
  std::uint32_t end_period(std::uint32_t) override {
    ++ends;
    return end_;
  }
  int begins = 0, ends = 0;

 private:
  std::uint32_t begin_, end_;
};

TEST(TimerResolution, ARefusedReleaseIsLoggedOnceWithItsCodeAndAHeldOneIsReleasedExactlyOnce) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {sink});
  const auto releases_failed = [&] {
    int n = 0;
    for (const auto& r : sink->records())
      if (r.message == "Windows network timer resolution release failed") {
        ++n;
        EXPECT_EQ(r.level, log::Level::Error);
        EXPECT_EQ(r.target, "mesh_vpn::mesh::timing");
        EXPECT_TRUE(r.field("result") && *r.field("result") == "5");
      }
    return n;
  };

  auto refusing = std::make_shared<CodedResolution>(0, 5);
  {
    auto held = timing::HeldResolution::request(refusing);
    ASSERT_TRUE(held);
    held->reset();
    EXPECT_FALSE(held->held());
    EXPECT_EQ(releases_failed(), 1);
  }
  EXPECT_EQ(refusing->ends, 1) << "reset, then the holder's end: one release";
  EXPECT_EQ(releases_failed(), 1);

  // Replaced by another holder: the first is released then, the second at its own end.
  auto quiet = std::make_shared<CodedResolution>(0, 0);
  {
    auto first = timing::HeldResolution::request(refusing);
    auto second = timing::HeldResolution::request(quiet);
    ASSERT_TRUE(first && second);
    *first = std::move(*second);
    EXPECT_EQ(refusing->ends, 2);
    EXPECT_EQ(quiet->ends, 0);
  }
  EXPECT_EQ(quiet->ends, 1);
  EXPECT_EQ(releases_failed(), 2);

  log::install(*log::Filter::parse("off"), {});
}

}  // namespace mesh_timing_test
