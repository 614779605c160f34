/*
 * Checks when a receiver owes an ACK at once, when it has to start the delayed-ACK timer, and when
 * it does neither. Receiver plays the connection's part: it records a packet number in both the
 * window and the ranges, then asks the tracker, and ack_sent resets the counters as if a frame had
 * gone out. The last test covers ReceivedWindow alone, the bounded record of recent packet numbers
 * that the tracker consults to find holes.
 */
#include "quic/core/ack_tracker.h"

#include <initializer_list>

#include <gtest/gtest.h>

namespace core_ack_tracker_test {

using namespace quic::core;

struct Receiver {
  AckTracker tracker;
  ReceivedWindow window;
  Instant now{};

  // Receives `pn` (ack-eliciting unless stated) and returns whether the timer must start.
  bool receive(std::uint64_t pn, bool ack_eliciting = true) {
    // Both records are updated before the tracker is asked, so its decision already sees this
    // packet as arrived.
    window.insert(pn);
    tracker.ranges.insert(pn, pn + 1);
    now += std::chrono::milliseconds(1);
    return tracker.on_packet_received(now, pn, ack_eliciting, window);
  }
  // The connection sent an ACK frame.
  void ack_sent() {
    // The ranges and the window are left alone, so packets from before the ACK still count when
    // holes are looked for.
    tracker.ack_eliciting_since_last_ack = 0;
    tracker.non_ack_eliciting_since_last_ack = 0;
    tracker.earliest_ack_eliciting.reset();
    tracker.immediate_ack_required = false;
  }
};

TEST(AckTracker, EverySecondPacketMakesAnAckDue) {
  Receiver r;
  EXPECT_TRUE(r.receive(0));
  EXPECT_FALSE(r.tracker.immediate_ack_required);
  EXPECT_EQ(r.tracker.earliest_ack_eliciting, r.now);
  EXPECT_FALSE(r.receive(1));
  EXPECT_TRUE(r.tracker.immediate_ack_required);

  // A non-ack-eliciting packet never starts the timer nor makes an ACK due.
  Receiver n;
  EXPECT_FALSE(n.receive(0, false));
  // Numbers 1 to 4 are missing here, yet a gap found by a non-ack-eliciting packet does not call
  // for an ACK.
  EXPECT_FALSE(n.receive(5, false));
  EXPECT_FALSE(n.tracker.immediate_ack_required);
  EXPECT_FALSE(n.tracker.earliest_ack_eliciting);
  EXPECT_EQ(n.tracker.non_ack_eliciting_since_last_ack, 2u);
}

TEST(AckTracker, ReorderingThresholdOne) {
  struct Case {
    const char* name;
    // Received between the opening run and the packet under test; the flag says whether the packet
    // is ack-eliciting. The hole check looks at the number after the last eliciting packet: with
    // 11 present, 13 causes no ACK although 12 is missing.
    std::initializer_list<std::pair<std::uint64_t, bool>> before;  // after 0..10 ack-eliciting
    std::uint64_t pn;
    bool due;
  } cases[] = {
      {"late packet", {}, 9, true},
      {"hole right above", {}, 12, true},
      {"hole filled by a non-eliciting packet", {{11, false}}, 12, false},
      {"hole not at previous + 1", {{11, false}}, 13, false},
      {"in order", {}, 11, false},
  };
  for (const auto& c : cases) {
    Receiver r;
    for (std::uint64_t pn = 0; pn <= 10; ++pn) {
      // The late-packet case leaves out 9 here so that it can arrive after 10.
      if (pn != 9 || std::string_view(c.name) != "late packet") r.receive(pn);
    }
    for (auto [pn, eliciting] : c.before) r.receive(pn, eliciting);
    // Filling the history has itself made an ACK due; without this reset the flag would already be
    // set before the packet under test.
    r.ack_sent();
    r.tracker.ack_eliciting_threshold = 10;  // isolate the reordering rule
    // The first eliciting packet since the ACK starts the timer, unless the ACK goes out at once.
    EXPECT_EQ(r.receive(c.pn), !c.due) << c.name;
    EXPECT_EQ(r.tracker.immediate_ack_required, c.due) << c.name;
  }
}

TEST(AckTracker, ReorderingOffAndLargerThresholds) {
  Receiver off;
  // Zero switches the reordering rule off, so neither the late 5 nor the jump to 20 triggers an
  // ACK.
  off.tracker.reordering_threshold = 0;
  off.tracker.ack_eliciting_threshold = 10;
  off.receive(10);
  off.receive(5);
  off.receive(20);
  EXPECT_FALSE(off.tracker.immediate_ack_required);

  // With a threshold of 3, packet 106 reports a hole that is at least 3 below it: 106 - 103 = 3 is
  // due, 106 - 105 = 1 is not yet.
  for (auto [missing, due] : {std::pair<std::uint64_t, bool>{103, true}, {105, false}}) {
    Receiver r;
    r.tracker.reordering_threshold = 3;
    r.tracker.ack_eliciting_threshold = 100;
    for (std::uint64_t pn = 95; pn <= 105; ++pn) {
      if (pn != missing) r.receive(pn);
    }
    r.ack_sent();
    // Set by hand because ack_sent does not touch it. Both missing numbers lie above it, so no
    // earlier ACK has covered them.
    r.tracker.largest_acked = 100;
    r.receive(106);
    EXPECT_EQ(r.tracker.immediate_ack_required, due) << missing;
  }
}

TEST(AckTracker, TimerRunningOrImmediateAckSuppressesTheTimer) {
  Receiver r;
  r.tracker.ack_eliciting_threshold = 5;
  EXPECT_TRUE(r.receive(0));
  r.tracker.immediate_ack_required = true;  // IMMEDIATE_ACK received
  EXPECT_FALSE(r.receive(1));               // the timer already runs
  EXPECT_TRUE(r.tracker.immediate_ack_required);

  Receiver s;
  s.receive(0, false);  // ranges are not empty
  // With an ACK already due a timer would serve no purpose, so the next eliciting packet leaves
  // earliest_ack_eliciting unset.
  s.tracker.immediate_ack_required = true;
  EXPECT_FALSE(s.receive(1));
  EXPECT_FALSE(s.tracker.earliest_ack_eliciting);
}

TEST(ReceivedWindow, TracksTheLast128Numbers) {
  ReceivedWindow w;
  EXPECT_TRUE(w.insert(200));
  EXPECT_FALSE(w.insert(200));
  // 200 - 128 = 72 is the lowest number still tracked.
  EXPECT_TRUE(w.insert(72));
  EXPECT_TRUE(w.arrived(72));
  // False covers two cases, a duplicate and a number too old to judge, so a caller cannot take it
  // as proof of a duplicate.
  EXPECT_FALSE(w.insert(71));  // more than 128 below
  EXPECT_FALSE(w.arrived(71));
  EXPECT_TRUE(w.insert(300));
  // The window now reaches down to 172, so 200 is still remembered. After 500 it starts at 372 and
  // 300 is forgotten.
  EXPECT_TRUE(w.arrived(200));
  EXPECT_FALSE(w.arrived(201));
  EXPECT_TRUE(w.insert(500));
  EXPECT_FALSE(w.arrived(300));
}

}  // namespace core_ack_tracker_test
