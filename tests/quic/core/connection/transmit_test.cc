/*
 * Calls poll_transmit on a connection that has nothing of its own queued and checks which packets
 * leave. The tests put the packet spaces, path, stream limits and timers into the wanted state by
 * hand, while a shared script dictates the congestion window, send quantum and pacing hint. What
 * was written to the buffer is then opened with the peer's side of the fixture, so the frames are
 * judged as the peer would read them. Sending clears flags such as ping_pending, so a flag still
 * set after a call shows what was held back. The buffer is cleared between calls so that earlier
 * datagrams are not read again.
 */
#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/connection/tx_support.h"

namespace connection_transmit_test {

using namespace quic::core;
using quic_test::Quiet;
using quic_test::open_all;
using quic_test::Script;

const Instant kStart{};

// An acknowledgement of `pn` that is due now.
void owe_ack(PacketSpace& s, std::uint64_t pn) {
  // The range is half-open, so it holds pn alone. Writing to it directly leaves the counters of
  // received packets untouched; the flag by itself makes the acknowledgement due.
  s.pending_acks.ranges.insert(pn, pn + 1);
  s.pending_acks.immediate_ack_required = true;
}

// `n` bytes of CRYPTO data owed in the Data space: enough to fill several packets.
void owe_crypto(PacketSpace& s, std::size_t n) {
  // The frame starts at offset 0, so calling this twice for one space would owe the same bytes
  // again.
  s.pending.crypto.push_back(frame::Crypto{0, Bytes::copy_of(std::vector<std::uint8_t>(n, 0x42))});
}

TEST(Transmit, AntiAmplificationCountsTheDatagramAboutToStart) {
  // Not validated, 1,000 bytes received: 3,000 bytes may leave in all, whole datagrams included.
  struct Case {
    std::uint64_t sent;
    bool refused;
  };
  // The check adds a whole 1200-byte datagram to what was sent: 1800 + 1200 = 3000 just fits, 1801
  // + 1200 = 3001 does not. At 2999 the limit is not reached yet, but a datagram would pass it.
  for (const Case k : {Case{2999, true}, Case{1801, true}, Case{1800, false}, Case{0, false}}) {
    auto script = std::make_shared<Script>();
    Quiet c(kStart, quic_test::scripted(script));
    Connection& conn = *c.connection;
    conn.path.validated = false;
    conn.path.total_recvd = 1000;
    conn.path.total_sent = k.sent;
    // Gives the connection something to send, so that a refusal can come only from the limit.
    conn.space(SpaceId::Data).ping_pending = true;
    quic_test::LogCapture log;
    std::vector<std::uint8_t> buf;
    const auto t = conn.poll_transmit(kStart, 1, buf);
    EXPECT_EQ(!t.has_value(), k.refused) << k.sent;
    EXPECT_EQ(log.contains("blocked by anti-amplification"), k.refused) << k.sent;
    if (t) {
      EXPECT_LE(k.sent + t->size, 3000u);
    }
  }
}

TEST(Transmit, AckOnlyPacketLeavesWhenTheWindowIsFull) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  // The window is exactly used up, so an ack-eliciting packet cannot start, while an
  // acknowledgement does not count against the window.
  script->window = 5000;
  conn.path.in_flight_bytes = 5000;
  PacketSpace& data = conn.space(SpaceId::Data);
  owe_ack(data, 3);
  data.ping_pending = true;  // something ack-eliciting that the window holds back

  quic_test::LogCapture log;
  std::vector<std::uint8_t> buf;
  const auto t = conn.poll_transmit(kStart, 10, buf);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->segment_size);  // one datagram: the ACK-only packet ends the call
  auto packets = open_all(c.peer, buf);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<frame::Ack>(packets[0].frames[0]));
  EXPECT_TRUE(log.contains("blocked by congestion control"));
  // The controller is told once that the window, and not a lack of data, stopped the sending.
  EXPECT_EQ(script->window_limited, 1u);
  EXPECT_TRUE(data.ping_pending);
  // Busy rather than Limited, because the PING is still waiting for room in the window.
  EXPECT_EQ(conn.app_limited, AppLimitedState::Busy);
  EXPECT_FALSE(data.pending_acks.immediate_ack_required);
  EXPECT_EQ(conn.path.in_flight_bytes, 5000u);  // the ACK-only packet is not in flight

  // Exactly at the window is not refused.
  conn.path.in_flight_bytes = 5000 - 1200;
  buf.clear();
  ASSERT_TRUE(conn.poll_transmit(kStart, 10, buf));
  EXPECT_FALSE(data.ping_pending);
}

TEST(Transmit, SendQuantumBoundsTheSegmentationBatch) {
  struct Case {
    std::optional<std::uint64_t> quantum;
    bool offload;
    std::size_t datagrams;
  };
  // The quantum is rounded down to whole datagrams but never below one: 3000 / 1200 gives 2, and
  // 1000 gives 1. Without a quantum the caller's maximum of 10 holds, and without offload a call
  // yields a single datagram.
  for (const Case k : {Case{3000, true, 2}, Case{1000, true, 1}, Case{std::nullopt, true, 10},
                       Case{std::nullopt, false, 1}}) {
    auto script = std::make_shared<Script>();
    TransportConfig settings = TransportConfig::defaults();
    settings.enable_segmentation_offload = k.offload;
    Quiet c(kStart, quic_test::scripted(script, settings));
    Connection& conn = *c.connection;
    script->send_quantum = k.quantum;
    // More than the 12,000 bytes of ten full datagrams, so lack of data never ends the batch.
    owe_crypto(conn.space(SpaceId::Data), 20000);
    std::vector<std::uint8_t> buf;
    const auto t = conn.poll_transmit(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, buf.size());
    EXPECT_EQ(t->size, 1200 * k.datagrams) << k.datagrams;
    if (k.datagrams > 1) {
      EXPECT_EQ(t->segment_size, std::optional<std::size_t>(1200));
    } else {
      EXPECT_FALSE(t->segment_size);
    }
    // Counts datagrams, not calls: a batch of ten adds ten.
    EXPECT_EQ(conn.counters.udp_tx.datagrams, k.datagrams);
    for (std::size_t i = 0; i < k.datagrams; ++i) {
      // A receiver gets the batch cut at the segment size, so every 1200-byte slice must open by
      // itself as one packet.
      auto packets = open_all(c.peer, std::span(buf).subspan(i * 1200, 1200));
      ASSERT_EQ(packets.size(), 1u) << i;
      EXPECT_TRUE(quic_test::has_frame<frame::Crypto>(packets[0]));
    }
  }
}

TEST(Transmit, CloseGoesOutOnceInEverySpaceThatHasKeys) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  conn.close(kStart, VarInt::from_u32(7), Bytes::copy_of(std::string_view("bye")));
  std::vector<std::uint8_t> buf;
  const auto t = conn.poll_transmit(kStart, 10, buf);
  ASSERT_TRUE(t);
  auto packets = open_all(c.peer, buf);
  // One call coalesces a packet for each of the three spaces, since the peer may not have the keys
  // of the later ones yet.
  ASSERT_EQ(packets.size(), 3u);
  const SpaceId order[] = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].space, order[i]);
    ASSERT_EQ(packets[i].frames.size(), 1u);
  }
  // The application's code and reason only where they are protected end to end.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& close = std::get<frame::Close>(packets[i].frames[0]);
    const auto& transport = std::get<frame::ConnectionClose>(close.close);
    // The generic code takes the place of the application's 7, and the reason "bye" is left out,
    // in the Initial and Handshake packets.
    EXPECT_EQ(transport.error_code, Code::APPLICATION_ERROR);
    EXPECT_TRUE(transport.reason.empty());
  }
  const auto& app = std::get<frame::ApplicationClose>(std::get<frame::Close>(packets[2].frames[0]).close);
  EXPECT_EQ(app.error_code.value(), 7u);
  EXPECT_EQ(app.reason.size(), 3u);
  EXPECT_GE(buf.size(), 1200u);  // a client's datagram with an Initial packet
  // Building the close clears the flag, and this is why the next call has nothing to send.
  EXPECT_FALSE(conn.close_to_current_remote);

  buf.clear();
  EXPECT_FALSE(conn.poll_transmit(kStart, 10, buf));
  // A closed connection has no data waiting for the window, so it counts as limited by the
  // application.
  EXPECT_EQ(conn.app_limited, AppLimitedState::Limited);
}

TEST(Transmit, DrainedConnectionSendsNothingAndIsLimited) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  // Work that is still pending when the connection dies must not leave afterwards.
  conn.space(SpaceId::Data).ping_pending = true;
  conn.kill(ConnectionError::of(ConnectionError::Kind::TimedOut));
  std::vector<std::uint8_t> buf;
  EXPECT_FALSE(conn.poll_transmit(kStart, 10, buf));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(conn.app_limited, AppLimitedState::Limited);
}

TEST(Transmit, OnlyAcknowledgingAsksThePeerForAnAcknowledgementOncePerRtt) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  PacketSpace& data = conn.space(SpaceId::Data);
  // Read before anything is sent, so the time offsets below rest on one fixed value.
  const Duration rtt = conn.path.rtt.current();
  std::vector<std::uint8_t> buf;
  // One ack-eliciting packet, then a run of ACK-only packets within one RTT: no PING in them.
  data.ping_pending = true;
  // This packet starts the RTT within which no further PING is wanted.
  ASSERT_TRUE(conn.poll_transmit(kStart, 1, buf));
  for (std::uint64_t pn = 0; pn < 20; ++pn) {
    owe_ack(data, pn);
    buf.clear();
    // One millisecond is well inside the RTT, so however long the run of ACK-only packets grows,
    // time alone holds the PING back.
    ASSERT_TRUE(conn.poll_transmit(kStart + std::chrono::milliseconds(1), 1, buf));
    auto packets = open_all(c.peer, buf);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_FALSE(quic_test::has_frame<frame::Ping>(packets[0])) << pn;
  }
  // The tail counts ACK-only packets since the last ack-eliciting one. Without a PING now and
  // then, the peer would never acknowledge them and this side could not forget the ranges it
  // reports.
  EXPECT_EQ(data.non_ack_eliciting_tail, 20u);
  // An RTT after the last ack-eliciting packet the next one carries a PING, and only that one.
  owe_ack(data, 100);
  buf.clear();
  // Exactly one RTT later is enough; the bound is inclusive.
  ASSERT_TRUE(conn.poll_transmit(kStart + rtt, 1, buf));
  EXPECT_TRUE(quic_test::has_frame<frame::Ping>(open_all(c.peer, buf).at(0)));
  owe_ack(data, 101);
  buf.clear();
  // The PING just sent made the previous packet ack-eliciting, so the RTT starts anew and the same
  // instant asks for no second one.
  ASSERT_TRUE(conn.poll_transmit(kStart + rtt, 1, buf));
  EXPECT_FALSE(quic_test::has_frame<frame::Ping>(open_all(c.peer, buf).at(0)));
}

TEST(Transmit, ALoneAckOnlyPacketAsksNothingOfThePeer) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  PacketSpace& data = conn.space(SpaceId::Data);
  const Duration rtt = conn.path.rtt.current();
  std::vector<std::uint8_t> buf;
  data.ping_pending = true;
  ASSERT_TRUE(conn.poll_transmit(kStart, 1, buf));
  // The answer to a peer's PING many RTTs later: the ACK alone, and nothing after it.
  owe_ack(data, 0);
  buf.clear();
  // Far more than an RTT has passed, but no ACK-only packet went before this one, so time is not
  // enough by itself. If it were, two idle peers would answer each other's PINGs forever.
  ASSERT_TRUE(conn.poll_transmit(kStart + 10 * rtt, 1, buf));
  EXPECT_FALSE(quic_test::has_frame<frame::Ping>(open_all(c.peer, buf).at(0)));
  buf.clear();
  EXPECT_FALSE(conn.poll_transmit(kStart + 10 * rtt, 1, buf));
  EXPECT_FALSE(data.ping_pending);
  // A second ACK-only packet makes a run: the PING follows it.
  owe_ack(data, 1);
  buf.clear();
  // The acknowledgement still leaves alone. It is the second in a row, which queues a PING for the
  // next call rather than adding one to this packet.
  ASSERT_TRUE(conn.poll_transmit(kStart + 20 * rtt, 1, buf));
  EXPECT_FALSE(quic_test::has_frame<frame::Ping>(open_all(c.peer, buf).at(0)));
  buf.clear();
  ASSERT_TRUE(conn.poll_transmit(kStart + 20 * rtt, 1, buf));
  EXPECT_TRUE(quic_test::has_frame<frame::Ping>(open_all(c.peer, buf).at(0)));
}

TEST(Transmit, OffPathResponseIsPaddedOnlyWithinThreeTimesTheChallenge) {
  // A challenge of 100 bytes allows 300 in return, too few for full padding. One of 1200 bytes
  // allows 3600, so the usual 1200 can be reached.
  for (const std::size_t challenge : {std::size_t{100}, std::size_t{1200}}) {
    auto script = std::make_shared<Script>();
    Quiet c(kStart, quic_test::scripted(script));
    Connection& conn = *c.connection;
    // Differs from the connection's own remote address, which makes the response an off-path one.
    const SocketAddress other = SocketAddress::v4({127, 0, 0, 2}, 5555);
    conn.path_responses.push(4, 0x1122334455667788, other, challenge);
    std::vector<std::uint8_t> buf;
    const auto t = conn.poll_transmit(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->destination, other);
    // Off-path datagrams carry no ECN mark, so their feedback cannot be mixed up with that of the
    // path in use.
    EXPECT_FALSE(t->ecn);
    // Read with the next check this fixes the exact size. For 100 bytes the size may not exceed
    // 300 and max(300, size) must equal it, so it is 300; for 1200 bytes the min gives 1200.
    EXPECT_EQ(t->size, std::min<std::size_t>(1200, std::max<std::size_t>(3 * challenge, t->size)));
    EXPECT_LE(t->size, 3 * challenge);
    auto packets = open_all(c.peer, buf);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].frames.size(), 1u);
    EXPECT_EQ(std::get<frame::PathResponse>(packets[0].frames[0]).token, 0x1122334455667788u);
    // A response is sent once; it leaves the queue when its packet is built.
    EXPECT_TRUE(conn.path_responses.empty());
  }
}

TEST(Transmit, PacingRefusalLetsALaterSpaceSendOnlyItsAcknowledgements) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  // At 1000 bytes per second a 1200-byte datagram needs 1.2 s of refill, so a call one millisecond
  // later finds about one byte.
  script->hint = {congestion::PacingHint::Rate{1000}};  // a bucket of one MTU, refilled in 1.2 s
  conn.space(SpaceId::Data).ping_pending = true;
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(conn.poll_transmit(kStart, 1, buf));  // takes the bucket's tokens

  // The Handshake space comes before Data, so it is the one that meets the pacing refusal. The
  // call must then go on to the next space instead of giving up.
  conn.space(SpaceId::Handshake).ping_pending = true;
  owe_ack(conn.space(SpaceId::Data), 8);
  conn.space(SpaceId::Data).ping_pending = true;
  quic_test::LogCapture log;
  buf.clear();
  const auto t = conn.poll_transmit(kStart + std::chrono::milliseconds(1), 1, buf);
  ASSERT_TRUE(t);
  EXPECT_TRUE(log.contains("blocked by pacing"));
  auto packets = open_all(c.peer, buf);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].space, SpaceId::Data);
  ASSERT_EQ(packets[0].frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<frame::Ack>(packets[0].frames[0]));
  EXPECT_TRUE(conn.space(SpaceId::Handshake).ping_pending);
  // The Data packet carries its acknowledgement alone: its PING is subject to the same refusal and
  // stays pending.
  EXPECT_TRUE(conn.space(SpaceId::Data).ping_pending);
  // Armed so that the held-back PINGs are tried again once the bucket has refilled.
  EXPECT_TRUE(conn.timers.get(Timer::Pacing));
  EXPECT_EQ(conn.app_limited, AppLimitedState::Busy);
}

TEST(Transmit, ClientsFirstHandshakePacketDropsTheInitialKeys) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  conn.space(SpaceId::Initial).ping_pending = true;
  conn.space(SpaceId::Handshake).ping_pending = true;
  std::vector<std::uint8_t> buf;
  const auto t = conn.poll_transmit(kStart, 1, buf);
  ASSERT_TRUE(t);
  // The peer's side of the fixture keeps its own Initial keys, so the first packet can still be
  // opened after the connection has dropped its own.
  auto packets = open_all(c.peer, buf);
  ASSERT_EQ(packets.size(), 2u);  // coalesced into one datagram
  EXPECT_EQ(packets[0].space, SpaceId::Initial);
  EXPECT_EQ(packets[1].space, SpaceId::Handshake);
  // The whole datagram reaches 1200 bytes because it contains a client's Initial packet, not
  // because either packet needs that size.
  EXPECT_GE(buf.size(), 1200u);
  EXPECT_FALSE(conn.space(SpaceId::Initial).keys);
  // Without keys no acknowledgement of these packets could be read, so their records go too. Left
  // in place, their bytes would occupy the window for good.
  EXPECT_TRUE(conn.space(SpaceId::Initial).sent_packets.empty());
  EXPECT_EQ(conn.path.in_flight_bytes, packets[1].size);  // only the Handshake packet is in flight
}

TEST(Transmit, LossProbeDatagramIsAtMost1200BytesAndSetsTheBatchSize) {
  auto script = std::make_shared<Script>();
  Quiet c(kStart, quic_test::scripted(script));
  Connection& conn = *c.connection;
  // Makes the path's MTU larger than 1200, so the smaller size seen below can come only from the
  // loss probe.
  conn.path.mtud.current_mtu = 1452;
  PacketSpace& data = conn.space(SpaceId::Data);
  data.loss_probes = 1;
  owe_crypto(data, 20000);
  std::vector<std::uint8_t> buf;
  const auto t = conn.poll_transmit(kStart, 4, buf);
  ASSERT_TRUE(t);
  EXPECT_EQ(data.loss_probes, 0u);
  // The first datagram of a batch fixes the segment size, as offload cuts at equal lengths. The
  // probe is limited to 1200, so the three after it stay at 1200 too, although 1452 would fit.
  EXPECT_EQ(t->segment_size, std::optional<std::size_t>(1200));
  EXPECT_EQ(t->size, 4 * 1200u);
}

TEST(Transmit, MtuProbeWhenNothingElseIsDue) {
  auto script = std::make_shared<Script>();
  TransportConfig settings = quic_test::scripted(script);
  // Turns on the MTU search for this test; the connection has nothing else to send.
  settings.mtu_discovery = MtuSearchConfig{};
  Quiet c(kStart, settings);
  Connection& conn = *c.connection;
  std::vector<std::uint8_t> buf;
  const auto t = conn.poll_transmit(kStart, 10, buf);
  ASSERT_TRUE(t);
  EXPECT_GT(t->size, 1200u);
  // A probe leaves by itself even though ten datagrams were allowed, so losing it says something
  // about its size and nothing about other data.
  EXPECT_FALSE(t->segment_size);
  // The search remembers the packet number, because the fate of that very packet tells whether the
  // size works.
  EXPECT_EQ(conn.path.mtud.in_flight_probe(), conn.space(SpaceId::Data).sent_packets.begin()->packet_number);
  auto packets = open_all(c.peer, buf);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].frames.size(), 1u);  // PING; no IMMEDIATE_ACK: the peer does not support it
  EXPECT_TRUE(std::holds_alternative<frame::Ping>(packets[0].frames[0]));
  EXPECT_EQ(conn.counters.path.sent_plpmtud_probes, 1u);
}

}  // namespace connection_transmit_test

namespace connection_transmit_test {

TEST(Transmit, RaisedStreamLimitsWaitForAPacketOnlyWhileThePeerHasMoreThanHalfItsStreamsLeft) {
  // The peer's unidirectional streams at once, and how many of those announced it has opened.
  struct Case {
    std::uint64_t concurrency;
    std::uint64_t opened;
    bool loss_probe;
    bool packet_of_its_own;
  };
  // With 100 streams, 49 opened leave 51, more than half, and the new limit waits; 50 opened leave
  // exactly 50, which is not more than half, and it goes out. A due loss probe causes a packet
  // anyway, so the limit rides along even with all 100 left.
  for (const Case k : {Case{100, 0, false, false}, Case{100, 49, false, false}, Case{100, 50, false, true},
                       Case{100, 100, false, true}, Case{100, 0, true, true},
                       // A limit raised from none (credit held back, then released): the peer waits.
                       Case{1, 0, false, true}}) {
    auto script = std::make_shared<Script>();
    Quiet c(kStart, quic_test::scripted(script));
    Connection& conn = *c.connection;
    PacketSpace& data = conn.space(SpaceId::Data);
    const std::size_t uni = static_cast<std::size_t>(Dir::Uni);
    // The case with a concurrency of 1 starts from an announced limit of 0, so the peer has no
    // stream left at all.
    const std::uint64_t announced = k.concurrency == 1 ? 0 : k.concurrency;
    conn.streams.remote_concurrency[uni] = k.concurrency;
    conn.streams.announced_limit[uni] = announced;
    conn.streams.next_remote[uni] = k.opened;
    // Must exceed the announced limit, or there would be nothing to tell the peer. For 100 it
    // becomes 100 + 12 + 1 = 113, and for 1 it is 0 + 0 + 1 = 1.
    conn.streams.local_limit[uni] = announced + k.concurrency / 8 + 1;
    // Marks the raised limit as pending in the Data space; poll_transmit then decides whether it
    // is worth a packet of its own.
    ASSERT_TRUE(conn.streams.check_stream_limits(data.pending));
    if (k.loss_probe) data.loss_probes = 1;
    std::vector<std::uint8_t> buf;
    const auto t = conn.poll_transmit(kStart, 1, buf);
    EXPECT_EQ(t.has_value(), k.packet_of_its_own) << k.concurrency << " " << k.opened << " " << k.loss_probe;
    if (t) {
      EXPECT_TRUE(quic_test::has_frame<frame::MaxStreams>(open_all(c.peer, buf).at(0))) << k.opened;
    } else {
      // Whatever goes next takes them along.
      data.ping_pending = true;
      // The PING forces a packet out, and the waiting limit must be in it.
      ASSERT_TRUE(conn.poll_transmit(kStart, 1, buf));
      EXPECT_TRUE(quic_test::has_frame<frame::MaxStreams>(open_all(c.peer, buf).at(0))) << k.opened;
    }
    // By either route the announced limit catches up once the frame is written, so the same raise
    // is not sent twice.
    EXPECT_EQ(conn.streams.announced_limit[uni], conn.streams.local_limit[uni]) << k.opened;
  }
}

TEST(Transmit, AnAckElicitingPacketAcknowledgesWhatWaitsForTheDelayedAck) {
  // Owed but not due (an ack-eliciting packet under the delay), or received packets that are
  // not ack-eliciting only: only the first rides on the PING.
  struct Case {
    std::uint64_t ack_eliciting;
    bool carries_ack;
  };
  for (const Case k : {Case{1, true}, Case{0, false}}) {
    auto script = std::make_shared<Script>();
    Quiet c(kStart, quic_test::scripted(script));
    Connection& conn = *c.connection;
    PacketSpace& data = conn.space(SpaceId::Data);
    // The range is filled without the immediate flag, so the acknowledgement is not due and cannot
    // cause a packet by itself.
    data.pending_acks.ranges.insert(7, 8);
    data.pending_acks.ack_eliciting_since_last_ack = k.ack_eliciting;
    // Exactly one received packet in either case; only its kind differs.
    data.pending_acks.non_ack_eliciting_since_last_ack = 1 - k.ack_eliciting;
    // The delayed acknowledgement would leave one millisecond later; the PING goes first and can
    // save that separate packet.
    conn.timers.set(Timer::MaxAckDelay, kStart + std::chrono::milliseconds(1));
    data.ping_pending = true;
    std::vector<std::uint8_t> buf;
    ASSERT_TRUE(conn.poll_transmit(kStart, 1, buf));
    // A packet that was not ack-eliciting is not reported just because a PING leaves, as the peer
    // does not wait for it.
    EXPECT_EQ(quic_test::has_frame<frame::Ack>(open_all(c.peer, buf).at(0)), k.carries_ack) << k.ack_eliciting;
    // An ACK sent settles the delayed one.
    EXPECT_EQ(conn.timers.get(Timer::MaxAckDelay).has_value(), !k.carries_ack);
    // Zero either way: the ACK resets the counter in the first case, and in the second it was zero
    // from the start.
    EXPECT_EQ(data.pending_acks.ack_eliciting_since_last_ack, 0u);
  }
}

}  // namespace connection_transmit_test
