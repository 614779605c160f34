// Path state: creation, migration and reset; the adaptive loss thresholds; the PATH_RESPONSE queue.
#include "quic/core/connection/paths.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/log.h"
#include "quic/core/congestion/cubic.h"

namespace connection_paths_test {

using namespace quic::core;
using std::chrono::milliseconds;

// The epoch itself; the tests below add to it and keep their computed send times from falling
// before it.
const Instant t0{};
const SocketAddress kRemote = SocketAddress::v4({192, 0, 2, 1}, 4433);

TEST(PathState, CreationMigrationAndReset) {
  TransportConfig settings = TransportConfig::new_adaptive();
  settings.initial_mtu = 1300;
  // The peer's limit of 1250 is below the configured initial MTU of 1300 and caps the path's MTU;
  // 7 is the generation. No RTT sample exists yet, so current() falls back to the initial 333 ms
  // while smoothed() stays empty.
  PathState path = PathState::make(kRemote, true, 1250, 7, t0, settings);
  EXPECT_EQ(path.generation, 7u);
  EXPECT_EQ(path.rtt.current(), milliseconds(333));
  EXPECT_FALSE(path.rtt.smoothed());
  EXPECT_TRUE(path.rtt.loss_threshold_filter());
  EXPECT_EQ(path.mtud.current_mtu, 1250);  // the peer's limit, known at creation
  // The pacer is sized for the base MTU: Cubic's 12,000-byte window over 333 ms gives less
  // than 10 packets' worth, so the floor of 10 x 1300 applies.
  EXPECT_EQ(path.pacing.capacity(), 13000u);
  EXPECT_EQ(path.pacing.tokens(), 13000u);
  EXPECT_EQ(path.congestion->initial_window(), path.congestion->window());
  EXPECT_FALSE(path.validated);

  // These steps move the path away from its fresh state, so that what inherit and reset keep or
  // clear becomes visible. The first RTT sample sets the smoothed value directly, to 100 ms.
  path.rtt.update(Duration{0}, milliseconds(100));
  path.add_in_flight(1200, true);
  path.first_packet = 3;
  path.mtud.black_hole_detector.on_regular_packet_lost(9, 1240);
  path.mtud.black_hole_detector.close_loss_burst();

  const SocketAddress moved = SocketAddress::v4({192, 0, 2, 1}, 5555);
  // A migrated path keeps the RTT estimate, the MTU and the black-hole history, but starts with
  // nothing in flight, since packets sent earlier belong to the old path.
  PathState next = PathState::inherit(moved, path, 8, t0 + milliseconds(5));
  EXPECT_EQ(next.remote, moved);
  EXPECT_EQ(next.rtt.smoothed(), milliseconds(100));
  EXPECT_EQ(next.mtud.current_mtu, 1250);
  EXPECT_EQ(next.mtud.black_hole_detector.burst_count, 1u);
  EXPECT_EQ(next.in_flight_bytes, 0u);
  EXPECT_EQ(next.in_flight_ack_eliciting, 0u);
  EXPECT_FALSE(next.first_packet);
  // The controller must be a separate object: if it were shared, acknowledgements and losses on
  // the old path would change the new path's window.
  EXPECT_NE(next.congestion.get(), path.congestion.get());
  EXPECT_EQ(next.generation, 8u);

  // Reset works in place and keeps the remote address, but unlike inherit it forgets the RTT
  // samples and the loss bursts. The MTU remains 1250 although the settings say 1300, so the
  // peer's limit survives.
  path.reset(t0 + milliseconds(9), settings, 9);
  EXPECT_EQ(path.remote, kRemote);
  EXPECT_FALSE(path.rtt.smoothed());
  EXPECT_EQ(path.rtt.current(), milliseconds(333));
  EXPECT_EQ(path.in_flight_bytes, 0u);
  EXPECT_FALSE(path.first_packet);
  EXPECT_EQ(path.mtud.current_mtu, 1250);
  EXPECT_EQ(path.mtud.black_hole_detector.burst_count, 0u);
  EXPECT_EQ(path.generation, 9u);
}

TEST(PathState, InFlightCountsNeverWrap) {
  PathState path = PathState::make(kRemote, false, std::nullopt, 0, t0, TransportConfig::defaults());
  path.add_in_flight(1000, false);
  // Removes more than was added: 1000 - 1200 bytes and 0 - 1 ack-eliciting packets. Plain unsigned
  // subtraction would wrap to a huge count; both stop at zero.
  path.remove_in_flight(1200, true);
  EXPECT_EQ(path.in_flight_bytes, 0u);
  EXPECT_EQ(path.in_flight_ack_eliciting, 0u);
}

TEST(LossThresholds, AdaptToSpuriousLosses) {
  struct Case {
    const char* name;
    // The pair is a packet count and an exponent e; the time threshold is the RTT times 1 + 1/2^e.
    // At 100 ms, exponents 3, 2, 1 and 0 give 112.5, 125, 150 and 200 ms.
    LossThresholds start;
    std::uint64_t packet_number;
    Duration age;
    bool grow;
    std::uint64_t largest_acked;
    Duration rtt;
    LossThresholds expected;
    bool changed;
  };
  // The packet threshold grows to the observed distance, 15 - 10 + 1 = 6, unless it is larger
  // already. The exponent falls while the packet's age exceeds the time threshold. In the last
  // row, 150 ms is not above 150 ms, so it stops at 1; the start of 70 must not be used as a plain
  // 64-bit shift.
  const Case cases[] = {
      // 112.5 ms < 130 -> 2 (125 ms) < 130 -> 1 (150 ms): stops at 1.
      {"time fraction", {3, 3}, 10, milliseconds(130), false, 5, milliseconds(100), {3, 1}, true},
      {"packet threshold", {3, 3}, 10, milliseconds(0), true, 15, milliseconds(100), {6, 3}, true},
      {"threshold only grows", {9, 3}, 10, milliseconds(0), true, 15, milliseconds(100), {9, 3}, false},
      {"not allowed to grow", {3, 3}, 10, milliseconds(0), false, 15, milliseconds(100), {3, 3}, false},
      {"largest below the packet", {3, 3}, 10, milliseconds(0), true, 9, milliseconds(100), {3, 3}, false},
      {"never below zero", {3, 2}, 10, milliseconds(10000), false, 0, milliseconds(100), {3, 0}, true},
      {"huge exponent", {3, 70}, 1, milliseconds(150), false, 0, milliseconds(100), {3, 1}, true},
  };
  for (const auto& c : cases) {
    LossThresholds t = c.start;
    // Twenty seconds exceeds the largest age in the table, 10 seconds, so now - c.age stays after
    // t0.
    const Instant now = t0 + milliseconds(20000);
    EXPECT_EQ(t.adapt(c.packet_number, now - c.age, c.grow, c.largest_acked, c.rtt, now), c.changed) << c.name;
    EXPECT_EQ(t, c.expected) << c.name;
  }
}

TEST(PathResponseQueue, OneResponsePerAddressAtMostSixteen) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  // Trace level for this one module lets the sink see the message about a refused challenge.
  common::log::install(*common::log::Filter::parse("quic::core::connection::paths=trace"), {capture});

  PathResponseQueue q;
  q.push(7, 0x77, kRemote);
  q.push(5, 0x55, kRemote);  // older challenge from the same address: kept out
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], (PathResponseQueue::Entry{kRemote, 7, 0x77}));
  q.push(7, 0x78, kRemote);  // same packet: the newer frame wins
  EXPECT_EQ(q[0].token, 0x78u);

  // IPv6 addresses differ by flow label and scope too.
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Same IP and port three times, differing in flow label or scope. Each counts as its own
  // address, which with kRemote makes four entries.
  q.push(1, 1, SocketAddress::v6(v6, 443, 0, 0));
  q.push(1, 2, SocketAddress::v6(v6, 443, 5, 0));
  q.push(1, 3, SocketAddress::v6(v6, 443, 0, 2));
  EXPECT_EQ(q.size(), 4u);

  // Fills the remaining slots with distinct ports. Reaching the limit exactly logs nothing; the
  // next new address is the first to be turned away.
  for (std::uint16_t port = 1; q.size() < PathResponseQueue::kMaxEntries; ++port) {
    q.push(1, port, SocketAddress::v4({10, 0, 0, 1}, port));
  }
  EXPECT_FALSE(capture->contains("ignoring excessive PATH_CHALLENGE"));
  q.push(1, 99, SocketAddress::v4({10, 0, 0, 2}, 1));
  EXPECT_EQ(q.size(), PathResponseQueue::kMaxEntries);
  EXPECT_TRUE(capture->contains("ignoring excessive PATH_CHALLENGE"));
  // An address already queued is still updated when the queue is full.
  q.push(9, 0x99, kRemote);
  EXPECT_EQ(q[0].token, 0x99u);
  // The log configuration is global to the process, so it is switched off and the sink released
  // before other tests run.
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace connection_paths_test
