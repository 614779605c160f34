// The loss ledger: epochs, the spurious-loss check of ACK ranges, expiry and the entry bound.
#include "quic/core/connection/lost_packets.h"

#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"

namespace connection_lost_packets_test {

using namespace quic::core;
using quic_test::LogCapture;
using std::chrono::milliseconds;

const Instant t0{};
constexpr char kAcked[] = "Previously lost packet acknowledged";

TEST(LostPacketLedger, SpuriousReportCoveringTheWholeEpoch) {
  struct Case {
    const char* name;
    std::uint64_t smallest, largest;  // the ACK range
    bool incomplete_epoch_between;    // a real congestion signal after the two losses
    bool all_spurious;
    std::size_t acked_events;
  };
  const Case cases[] = {
      {"both", 10, 11, false, true, 2},
      {"only one", 11, 11, false, false, 1},
      {"new epoch with incomplete evidence between", 10, 11, true, false, 0},
      {"empty range", 11, 10, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("quic::core::connection::loss_evidence=debug");
    LostPacketLedger ledger;
    const Instant now = t0 + milliseconds(100);
    ledger.record_loss(SpaceId::Data, 10, t0, now);
    ledger.record_loss(SpaceId::Data, 11, t0 + milliseconds(1), now + milliseconds(1));  // sent before the epoch
    EXPECT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger.epoch_start(), now);
    if (c.incomplete_epoch_between) ledger.new_epoch_with_incomplete_evidence(now + milliseconds(2));
    const auto s = lost_packets::on_spurious_loss(ledger, SpaceId::Data, c.smallest, c.largest,
                                                  now + milliseconds(10), Side::Client);
    EXPECT_EQ(s.all_spurious, c.all_spurious);
    EXPECT_EQ(log.count(kAcked), c.acked_events);
    if (c.acked_events > 0) {
      EXPECT_EQ(s.smallest_packet_number, c.smallest);
      EXPECT_EQ(s.earliest_sent, c.smallest == 10 ? t0 : t0 + milliseconds(1));
    } else {
      EXPECT_FALSE(s.smallest_packet_number);
      EXPECT_FALSE(s.earliest_sent);
    }
  }
}

TEST(LostPacketLedger, EpochsSpacesAndFolding) {
  LostPacketLedger ledger;
  ledger.record_loss(SpaceId::Data, 5, t0, t0 + milliseconds(50));
  ledger.record_loss(SpaceId::Data, 5, t0, t0 + milliseconds(51));  // the same packet again
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.epoch_start(), t0 + milliseconds(50));

  // A range of another space finds nothing of this one.
  auto other = lost_packets::on_spurious_loss(ledger, SpaceId::Handshake, 0, 100, t0, Side::Server);
  EXPECT_FALSE(other.smallest_packet_number);
  EXPECT_EQ(ledger.size(), 1u);

  // A packet sent after the epoch began is a new congestion event: the old entries go.
  ledger.record_loss(SpaceId::Data, 9, t0 + milliseconds(60), t0 + milliseconds(200));
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_TRUE(ledger.contains(SpaceId::Data, 9));
  EXPECT_EQ(ledger.epoch_start(), t0 + milliseconds(200));

  // Two ranges of one frame fold: the smallest number, the earliest time, all_spurious of either.
  ledger.record_loss(SpaceId::Data, 3, t0 + milliseconds(10), t0 + milliseconds(201));
  auto first = lost_packets::on_spurious_loss(ledger, SpaceId::Data, 9, 9, t0 + milliseconds(300), Side::Client);
  auto second = lost_packets::on_spurious_loss(ledger, SpaceId::Data, 2, 4, t0 + milliseconds(300), Side::Client);
  EXPECT_FALSE(first.all_spurious);
  EXPECT_TRUE(second.all_spurious);
  first.fold(second);
  EXPECT_EQ(first.smallest_packet_number, 3u);
  EXPECT_EQ(first.earliest_sent, t0 + milliseconds(10));
  EXPECT_TRUE(first.all_spurious);

  // The path changed: nothing left, and the evidence is complete again.
  ledger.new_epoch_with_incomplete_evidence(t0 + milliseconds(400));
  ledger.reset();
  EXPECT_TRUE(ledger.empty());
  EXPECT_FALSE(ledger.epoch_start());
  EXPECT_FALSE(ledger.evidence_incomplete());
}

TEST(LostPacketLedger, ExpiryKeepsEntriesExactlyTheAgeLimitOld) {
  LostPacketLedger ledger;
  const Instant now = t0 + milliseconds(100);
  ledger.record_loss(SpaceId::Data, 1, t0, now);
  ledger.record_loss(SpaceId::Data, 2, t0 + milliseconds(10), now);
  ledger.expire(t0 + milliseconds(500), milliseconds(500));  // entry 1 is exactly 500 ms old
  EXPECT_EQ(ledger.size(), 2u);
  EXPECT_FALSE(ledger.evidence_incomplete());
  ledger.expire(t0 + milliseconds(501), milliseconds(500));
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_FALSE(ledger.contains(SpaceId::Data, 1));
  EXPECT_TRUE(ledger.evidence_incomplete());
  // The rest acknowledged: not all spurious, since evidence was dropped.
  EXPECT_FALSE(lost_packets::on_spurious_loss(ledger, SpaceId::Data, 0, 10, now, Side::Client).all_spurious);
}

TEST(LostPacketLedger, TheEntryAfterTheBoundMakesTheEpochIncomplete) {
  LostPacketLedger ledger;
  const Instant now = t0 + std::chrono::seconds(1);
  for (std::uint64_t pn = 0; pn < LostPacketLedger::kMaxEntries; ++pn) ledger.record_loss(SpaceId::Data, pn, t0, now);
  EXPECT_EQ(ledger.size(), LostPacketLedger::kMaxEntries);
  EXPECT_FALSE(ledger.evidence_incomplete());
  ledger.record_loss(SpaceId::Data, LostPacketLedger::kMaxEntries, t0, now);
  EXPECT_EQ(ledger.size(), LostPacketLedger::kMaxEntries);
  EXPECT_TRUE(ledger.evidence_incomplete());
  // Every recorded one acknowledged in one huge range: still no undo.
  const auto s = lost_packets::on_spurious_loss(ledger, SpaceId::Data, 0, (std::uint64_t{1} << 62) - 1, now,
                                                Side::Client);
  EXPECT_TRUE(ledger.empty());
  EXPECT_FALSE(s.all_spurious);
}

}  // namespace connection_lost_packets_test
