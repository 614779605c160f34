// The packet builder: headers, padding and datagram size, the packet-number width, routine key
// updates within the key-phase budget, the confidentiality limit of every space, QUIC-bit greasing
// and the bookkeeping of a recorded packet. Packets are opened with the peer's keys.
#include "quic/core/connection/packet_builder.h"

#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"
#include "quic/core/frame_encode.h"

namespace connection_packet_builder_test {

using namespace quic::core;
using quic_test::Client;
using quic_test::Established;
using quic_test::LogCapture;
using quic_test::RecordingController;
using std::chrono::milliseconds;

// Time zero of the simulated clock. The deadlines expected below are plain offsets from it, so no
// test reads the real clock.
const Instant t0{};

// Null stands both for a datagram that did not open and for one with another outcome, such as a
// transport error, so callers check it before they dereference. The pointer leads into `opened`
// and is valid only while that object lives.
const packet_crypto::DecryptResult* decrypted(const std::optional<quic_test::PeerView::Opened>& opened) {
  return opened ? std::get_if<packet_crypto::DecryptResult>(&opened->outcome) : nullptr;
}

// Builds one ack-eliciting Data packet with a PING and records it; returns its bytes.
std::vector<std::uint8_t> send_ping(Established& c, Instant now) {
  std::vector<std::uint8_t> buf;
  buf.reserve(1200);
  auto b = PacketBuilder::make(now, SpaceId::Data, c.dst, buf, 1200, 0, true, *c.connection);
  EXPECT_TRUE(b);
  // The check above reports a failure but does not return, and the ASSERT macros cannot be used in
  // a function that returns a value. An explicit exit is therefore needed before the empty
  // optional would be dereferenced.
  if (!b) return {};
  // A PING frame is its type byte alone, so this one byte is the whole payload.
  buf.push_back(0x01);
  std::move(*b).finish_and_record(now, *c.connection, PacketContents{}, buf);
  return buf;
}

TEST(PacketBuilder, InitialDatagramIsPaddedTo1200AndRecorded) {
  std::shared_ptr<RecordingController::Calls> calls;
  Client c(t0, quic_test::recording_settings(calls));
  Connection& conn = *c.connection;
  const std::vector<std::uint8_t> hello(300, 0x16);
  std::vector<std::uint8_t> buf;
  buf.reserve(1200);
  // Read before the packet is built, because recording it draws the 1,200 bytes from the pacer and
  // the check near the end compares the two values.
  const std::uint64_t tokens = conn.path.pacing.tokens();
  auto b = PacketBuilder::make(t0, SpaceId::Initial, c.initial_dst, buf, 1200, 0, true, conn);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->packet_number, 0u);
  EXPECT_FALSE(b->short_header_form);
  // The payload has to stop at 1200 - 16 = 1184, which leaves room for the 16-byte AEAD tag that
  // finishing appends.
  EXPECT_EQ(b->max_end, 1200u - 16);
  frame::encode_crypto(0, hello, buf);
  b->pad_datagram_to(1200);
  // The address is taken after the payload is written but before padding and tag are added. The
  // comparison holds because 1,200 bytes were reserved; without that, growth could reallocate the
  // vector and the old pointer would dangle.
  const std::uint8_t* storage = buf.data();
  std::move(*b).finish_and_record(t0, conn, PacketContents{}, buf);
  EXPECT_EQ(buf.size(), 1200u);
  EXPECT_EQ(buf.data(), storage);  // written in place

  // Initial keys derive from the client's first destination connection ID, so that ID is enough to
  // open the packet from the other side.
  auto peer = quic_test::initial_peer(c.initial_dst);
  auto opened = peer.open(buf);
  ASSERT_TRUE(decrypted(opened));
  EXPECT_EQ(decrypted(opened)->number, 0u);
  const auto& h = std::get<Header::Initial>(opened->packet->header.kind);
  EXPECT_EQ(h.src_cid, c.local);
  EXPECT_EQ(h.dst_cid, c.initial_dst);
  EXPECT_TRUE(h.token.empty());
  auto frames = quic_test::frames_of(opened->packet->payload);
  // Padding is not reported as a frame: the 300-byte CRYPTO frame is the only entry although the
  // packet was filled up to 1,200 bytes.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<frame::Crypto>(frames[0]).data, std::span<const std::uint8_t>(hello));

  PacketSpace& initial = conn.space(SpaceId::Initial);
  EXPECT_EQ(initial.next_packet_number, 1u);
  EXPECT_EQ(initial.sent_with_keys, 1u);
  ASSERT_EQ(initial.sent_packets.size(), 1u);
  EXPECT_EQ(initial.sent_packets.find(0)->size, 1200u);
  EXPECT_EQ(initial.time_of_last_ack_eliciting_packet, t0);
  EXPECT_EQ(calls->sent, (std::vector<std::pair<std::uint64_t, std::uint16_t>>{{0, 1200}}));
  EXPECT_EQ(conn.path.in_flight_bytes, 1200u);
  EXPECT_EQ(conn.path.pacing.tokens(), tokens - 1200);
  EXPECT_EQ(conn.stats().path.sent_packets, 1u);
  // Idle: the 30 s setting beats 3 probe timeouts of the Initial space; the probe timeout of
  // the initial RTT (333 ms + 4 x 166.5 ms) follows the packet.
  EXPECT_EQ(conn.timers.get(Timer::Idle), t0 + std::chrono::seconds(30));
  // The first ack-eliciting packet uses up this flag. Later sends then cannot keep pushing the
  // idle deadline out while nothing arrives from the peer.
  EXPECT_FALSE(conn.permit_idle_reset);
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(999));

  // The permission to reset the idle timer was used up; the loss timer is armed every time.
  buf.clear();
  auto again = PacketBuilder::make(t0 + milliseconds(1), SpaceId::Initial, c.initial_dst, buf, 1200, 0, true, conn);
  ASSERT_TRUE(again);
  buf.push_back(0x01);
  std::move(*again).finish_and_record(t0 + milliseconds(1), conn, PacketContents{}, buf);
  EXPECT_EQ(conn.timers.get(Timer::Idle), t0 + std::chrono::seconds(30));
  // The loss deadline counts from the newest ack-eliciting packet: sent at 1 ms, plus the same 999
  // ms, gives 1,000 ms.
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(1000));

  // Finishing without a record remembers nothing.
  buf.clear();
  auto unrecorded = PacketBuilder::make(t0, SpaceId::Initial, c.initial_dst, buf, 1200, 0, true, conn);
  buf.push_back(0x01);
  // With nullopt in place of the contents the packet is still completed, but the counters stay at
  // the two packets recorded above.
  std::move(*unrecorded).finish_and_record(t0, conn, std::nullopt, buf);
  EXPECT_EQ(conn.stats().path.sent_packets, 2u);
  EXPECT_EQ(conn.space(SpaceId::Initial).sent_packets.size(), 2u);
}

TEST(PacketBuilder, CoalescedPacketsAndTheDatagramSize) {
  Established c(t0);
  Connection& conn = *c.connection;
  std::vector<std::uint8_t> buf;
  buf.reserve(1200);
  auto first = PacketBuilder::make(t0, SpaceId::Initial, c.dst, buf, 1200, 0, true, conn);
  ASSERT_TRUE(first);
  frame::encode_crypto(0, std::vector<std::uint8_t>(40, 1), buf);
  std::move(*first).finish_and_record(t0, conn, PacketContents{}, buf);
  // Both packets share one buffer, so this size is the end of the first packet and also the offset
  // at which the second begins.
  const std::size_t first_len = buf.size();
  auto second = PacketBuilder::make(t0, SpaceId::Handshake, c.dst, buf, 1200, 0, true, conn);
  ASSERT_TRUE(second);
  frame::encode_crypto(0, std::vector<std::uint8_t>(60, 2), buf);
  // The target counts the whole datagram, not this packet alone: the second packet is padded by
  // whatever the first left free of the 1,200 bytes.
  second->pad_datagram_to(1200);
  std::move(*second).finish_and_record(t0, conn, PacketContents{}, buf);
  ASSERT_EQ(buf.size(), 1200u);

  // The peer gets just the first packet's bytes here. The second is reached below through the
  // remainder that parsing returns.
  auto opened_first = c.peer.open(std::span(buf).first(first_len));
  ASSERT_TRUE(decrypted(opened_first));
  // The Length fields split the datagram where the builder ended each packet.
  auto parsed = PartialDecode::parse(Bytes::copy_of(buf), 8, std::array<std::uint32_t, 1>{1}, false);
  ASSERT_TRUE(parsed && parsed->rest);
  EXPECT_EQ(parsed->decode.len(), first_len);
  auto opened_second = c.peer.open(parsed->rest->span());
  ASSERT_TRUE(decrypted(opened_second));
  EXPECT_EQ(std::get<frame::Crypto>(quic_test::frames_of(opened_second->packet->payload)[0]).data.size(), 60u);
}

TEST(PacketBuilder, MinimumPacketSizeAndWhatPaddingRecords) {
  std::shared_ptr<RecordingController::Calls> calls;
  Established c(t0, quic_test::recording_settings(calls));
  Connection& conn = *c.connection;
  LogCapture log("quic::core::connection::packet_builder=trace");
  // The width of a packet number depends on its distance from the largest acknowledged one. The
  // distance is 0 for the first packet here and 1 and 2 for the next two, so all three get a
  // 1-byte number.
  conn.space(SpaceId::Data).largest_acked_packet = conn.space(SpaceId::Data).next_packet_number;

  // Short header of 10 bytes (1-byte number): the sample needs 3 bytes of payload, the reset
  // rule start + 8 + 6 = 14 bytes before the tag.
  std::vector<std::uint8_t> buf;
  auto empty = PacketBuilder::make(t0, SpaceId::Data, c.dst, buf, 1200, 0, false, conn);
  ASSERT_TRUE(empty);
  // One first byte, the 8-byte connection ID and the 1-byte number make 10.
  EXPECT_EQ(empty->header_layout.header_len, 10u);
  EXPECT_EQ(empty->min_end, 14u);
  const std::uint64_t padded_pn = empty->packet_number;
  auto [len, padded] = std::move(*empty).finish(conn, buf);
  // The sample alone would need 10 + 3 = 13 bytes, so the larger bound of 14 wins. The empty
  // payload gets 4 bytes of padding, and 14 + 16 for the tag gives 30.
  EXPECT_EQ(len, 30u);
  EXPECT_TRUE(padded);
  EXPECT_TRUE(log.contains("PADDING * 4"));
  EXPECT_TRUE(decrypted(c.peer.open(buf)));

  // Recorded: a padded non-ack-eliciting packet counts in flight with its size; an unpadded one
  // has size 0; neither reaches the controller.
  // The loss-detection timer is re-armed (here: stopped, nothing ack-eliciting is in flight)
  // only after the packet with a size.
  const Instant sentinel = t0 + std::chrono::hours(1);
  // An hour ahead cannot be mistaken for a computed deadline, so finding this value again later
  // proves that the timer was not touched.
  conn.timers.set(Timer::LossDetection, sentinel);
  buf.clear();
  auto p = PacketBuilder::make(t0, SpaceId::Data, c.dst, buf, 1200, 0, false, conn);
  const std::uint64_t pn_padded = p->packet_number;
  std::move(*p).finish_and_record(t0, conn, PacketContents{}, buf);
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));
  conn.timers.set(Timer::LossDetection, sentinel);
  buf.clear();
  auto q = PacketBuilder::make(t0, SpaceId::Data, c.dst, buf, 1200, 0, false, conn);
  const std::uint64_t pn_full = q->packet_number;
  // Zero bytes are PADDING frames too, but here the caller writes them. The payload already
  // reaches min_end, the builder adds nothing, and the packet counts as unpadded.
  buf.resize(q->min_end, 0);
  std::move(*q).finish_and_record(t0, conn, PacketContents{}, buf);
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), sentinel);
  PacketSpace& data = conn.space(SpaceId::Data);
  EXPECT_EQ(data.sent_packets.find(pn_padded)->size, 30u);
  EXPECT_EQ(data.sent_packets.find(pn_full)->size, 0u);
  EXPECT_FALSE(data.sent_packets.find(pn_padded)->delivery_state);
  // Only the padded recorded packet counts. The first packet was finished without a record and the
  // last has size 0.
  EXPECT_EQ(conn.path.in_flight_bytes, 30u);
  EXPECT_TRUE(calls->sent.empty());
  EXPECT_FALSE(conn.timers.get(Timer::Idle));  // only ack-eliciting packets reset it
  EXPECT_GT(pn_padded, padded_pn);  // the unrecorded packet kept its number

  // A long header with a 1-byte number: min_end at header end + 3.
  buf.clear();
  conn.space(SpaceId::Handshake).largest_acked_packet = 0;
  auto hs = PacketBuilder::make(t0, SpaceId::Handshake, c.dst, buf, 1200, 0, true, conn);
  // The sample starts 4 bytes after the start of the number and the tag supplies its 16 bytes.
  // Number and payload must therefore fill 4 bytes, which leaves 3 for the payload after a 1-byte
  // number. The reset bound of short headers does not apply.
  EXPECT_EQ(hs->min_end, hs->header_layout.start + hs->header_layout.header_len + 3);
}

TEST(PacketBuilder, PacketNumberWidthFollowsTheLargestAcknowledged) {
  Established c(t0);
  Connection& conn = *c.connection;
  PacketSpace& hs = conn.space(SpaceId::Handshake);
  hs.largest_acked_packet = 0;
  // The number must cover twice the distance to the largest acknowledged, here 0. For 127 that is
  // 254, which fits 1 byte; for 128 it is 256, which needs 2; for 40000 it is 80000, beyond 65536,
  // which needs 3.
  for (auto [next, width] : {std::pair<std::uint64_t, std::uint8_t>{127, 1}, {128, 2}, {40000, 3}}) {
    hs.next_packet_number = next;
    std::vector<std::uint8_t> buf;
    auto b = PacketBuilder::make(t0, SpaceId::Handshake, c.dst, buf, 1200, 0, true, conn);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header_layout.number->width, width) << next;
    buf.push_back(0x01);
    std::move(*b).finish(conn, buf);
    // The peer expands a truncated number relative to the largest it has received, so it is told
    // that everything up to the one before has arrived.
    c.peer.spaces[1].rx_packet = next - 1;
    auto opened = c.peer.open(buf);
    ASSERT_TRUE(decrypted(opened)) << next;
    EXPECT_EQ(decrypted(opened)->number, next);
  }
}

TEST(PacketBuilder, RoutineKeyUpdateWhenThePhaseBudgetIsSpent) {
  for (std::uint8_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(int(seed));
    Established c(t0, TransportConfig::defaults(), quic_test::seed_of(seed));
    Connection& conn = *c.connection;
    // A second connection from the same seed draws the same first budget, which keeps the test
    // repeatable although the value differs between seeds.
    EXPECT_EQ(conn.key_phase_size, Established(t0, TransportConfig::defaults(), quic_test::seed_of(seed))
                                       .connection->key_phase_size);
    const std::uint64_t budget = conn.key_phase_size;
    ASSERT_GE(budget, 10u);
    ASSERT_LE(budget, 999u);
    // Up to the budget every packet is sealed in phase 0.
    while (conn.space(SpaceId::Data).sent_with_keys < budget) {
      auto opened = c.peer.open(send_ping(c, t0));
      ASSERT_TRUE(decrypted(opened));
      ASSERT_FALSE(decrypted(opened)->incoming_key_update);
      // The peer's largest received number has to advance as well: it accepts a key update only in
      // a packet numbered above it.
      c.peer.spaces[2].rx_packet = decrypted(opened)->number;
    }
    // The packet that reaches it goes out with the flipped bit under the next keys.
    auto bytes = send_ping(c, t0);
    EXPECT_TRUE(conn.key_phase);
    auto opened = c.peer.open(bytes);
    ASSERT_TRUE(decrypted(opened));
    EXPECT_TRUE(decrypted(opened)->incoming_key_update);
    EXPECT_TRUE(std::get<Header::Short>(opened->packet->header.kind).key_phase);
    // After the first update the budget is no longer drawn at random but is the AES-GCM limit less
    // 10,000, that is 8,378,608. The margin leaves packets in which a refused update can be
    // requested again.
    EXPECT_EQ(conn.key_phase_size, 8'388'608u - 10'000u);
    ASSERT_TRUE(conn.prev_crypto);
    // The end packet stays unset until a packet from the peer under the new keys confirms the
    // update.
    EXPECT_FALSE(conn.prev_crypto->end_packet);
    EXPECT_FALSE(conn.prev_crypto->update_unacked);
    // The count restarts with the new keys, otherwise the next packet would find the budget spent
    // again.
    EXPECT_LE(conn.space(SpaceId::Data).sent_with_keys, 2u);
  }
}

TEST(PacketBuilder, RefusedKeyUpdatesAreAskedForAgainWithEveryPacket) {
  Established c(t0);
  Connection& conn = *c.connection;
  LogCapture log("quic::core=debug");
  conn.state.kind = State::Handshake{};
  // Setting the budget to the count already reached makes the very next packet ask for an update,
  // and the Handshake state refuses it.
  conn.key_phase_size = conn.space(SpaceId::Data).sent_with_keys;
  for (int i = 0; i < 5; ++i) send_ping(c, t0);
  EXPECT_EQ(log.count("routine key update due to phase exhaustion"), 5u);
  EXPECT_EQ(log.count("ignoring forced key update in illegal state"), 5u);
  EXPECT_FALSE(conn.key_phase);

  conn.state.kind = State::Established{};
  send_ping(c, t0);
  EXPECT_TRUE(conn.key_phase);
  // While the previous keys are held, a further request is redundant, every time.
  log.clear();
  // The update has just installed a large budget. Zero makes every following packet exceed it, so
  // each one asks again.
  conn.key_phase_size = 0;
  for (int i = 0; i < 3; ++i) send_ping(c, t0);
  EXPECT_EQ(log.count("ignoring redundant forced key update"), 3u);
  EXPECT_TRUE(conn.key_phase);
  // Once they are dropped, the next request updates again.
  conn.prev_crypto.reset();
  send_ping(c, t0);
  // The phase is a single bit, so the second update flips it back to false.
  EXPECT_FALSE(conn.key_phase);
  EXPECT_EQ(conn.key_phase_size, 8'378'608u);
}

TEST(PacketBuilder, ConfidentialityLimitInEverySpace) {
  constexpr std::uint64_t kLimit = 8'388'608;  // AES-GCM
  // `sent` is the count before the packet. At kLimit - 1 the packet brings it to the limit: it is
  // still built, and the connection begins to close. At kLimit or above nothing may be sealed, so
  // no builder is returned.
  struct Case {
    SpaceId space;
    std::uint64_t sent;
    bool built;
    bool closing;
  };
  const Case cases[] = {
      {SpaceId::Initial, kLimit - 2, true, false},  {SpaceId::Initial, kLimit - 1, true, true},
      {SpaceId::Initial, kLimit, false, false},     {SpaceId::Handshake, kLimit - 1, true, true},
      {SpaceId::Handshake, kLimit, false, false},   {SpaceId::Handshake, kLimit + 1, false, false},
      {SpaceId::Data, kLimit - 2, true, false},     {SpaceId::Data, kLimit - 1, true, true},
      {SpaceId::Data, kLimit, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(debug_string(c.space)) + " " + std::to_string(c.sent));
    Established e(t0);
    Connection& conn = *e.connection;
    // A refused key update (the previous keys are still held) is what lets the Data space reach it.
    conn.prev_crypto = PreviousKeys{};
    conn.space(c.space).sent_with_keys = c.sent;
    std::vector<std::uint8_t> buf;
    auto b = PacketBuilder::make(t0, c.space, e.dst, buf, 1200, 0, true, conn);
    EXPECT_EQ(b.has_value(), c.built);
    if (c.built) {
      EXPECT_EQ(conn.state.is_closed(), c.closing);
      if (c.closing) {
        const auto& close = std::get<frame::ConnectionClose>(std::get<State::Closed>(conn.state.kind).reason.close);
        EXPECT_EQ(close.error_code, Code::AEAD_LIMIT_REACHED);
        EXPECT_EQ(close.reason, Bytes::copy_of("confidentiality limit reached").span());
      }
      // Closing is not yet a loss: the error stays unset while a packet can still be sealed to
      // tell the peer.
      EXPECT_FALSE(conn.error);
    } else {
      // With the keys used up not even a close can be sent, so the connection goes straight to
      // drained, keeps the error and notifies its endpoint.
      EXPECT_TRUE(conn.state.is_drained());
      ASSERT_TRUE(conn.error);
      EXPECT_EQ(conn.error->transport_error()->code, Code::AEAD_LIMIT_REACHED);
      EXPECT_EQ(conn.error->transport_error()->reason, "confidentiality limit reached");
      EXPECT_EQ(conn.endpoint_events.size(), 1u);
      EXPECT_TRUE(buf.empty());
    }
  }
}

TEST(PacketBuilder, QuicBitIsGreasedOnlyWhenThePeerAllowsIt) {
  Established c(t0);
  Connection& conn = *c.connection;
  for (bool grease : {false, true}) {
    conn.peer_params.grease_quic_bit = grease;
    int cleared = 0;
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::uint8_t> buf;
      auto b = PacketBuilder::make(t0, SpaceId::Data, c.dst, buf, 1200, 0, true, conn);
      buf.push_back(0x01);
      std::move(*b).finish(conn, buf);
      // Header protection masks only the low five bits of a short header's first byte, so this bit
      // can be read without opening the packet.
      cleared += (buf[0] & 0x40) ? 0 : 1;
    }
    if (grease) {
      // With an even chance the mean over 1,000 packets is 500 and the standard deviation about
      // 16, so both bounds lie some six deviations away.
      EXPECT_GT(cleared, 400);
      EXPECT_LT(cleared, 600);
    } else {
      EXPECT_EQ(cleared, 0);
    }
  }
}

TEST(PacketBuilder, KeepAliveIsReArmedOnlyWhenEstablished) {
  TransportConfig settings = TransportConfig::defaults();
  settings.keep_alive_interval = milliseconds(5000);
  Established c(t0, settings);
  Connection& conn = *c.connection;
  send_ping(c, t0 + milliseconds(3));
  EXPECT_EQ(conn.timers.get(Timer::KeepAlive), t0 + milliseconds(5003));
  conn.state.kind = State::Handshake{};
  send_ping(c, t0 + milliseconds(9));
  // Re-arming would have moved the deadline to 9 + 5000 = 5009 ms. The old value shows that the
  // send in the Handshake state left it alone.
  EXPECT_EQ(conn.timers.get(Timer::KeepAlive), t0 + milliseconds(5003));
}

TEST(PacketBuilder, ZeroRttPacketsBeforeTheOneRttKeys) {
  Client c(t0);
  Connection& conn = *c.connection;
  const std::vector<std::uint8_t> secret(32, 0x42);
  const auto suite = crypto::Suite::initial();
  // The client has no 1-RTT keys yet, so with these installed the Data space falls back to the
  // long 0-RTT header.
  conn.zero_rtt_crypto = crypto::ZeroRttKeys{crypto::make_header_key(suite, secret), crypto::make_packet_key(suite, secret)};
  std::vector<std::uint8_t> buf;
  auto b = PacketBuilder::make(t0, SpaceId::Data, c.initial_dst, buf, 1200, 0, true, conn);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->short_header_form);
  buf.push_back(0x01);
  std::move(*b).finish(conn, buf);
  std::optional<crypto::ZeroRttKeys> server_keys(
      crypto::ZeroRttKeys{crypto::make_header_key(suite, secret), crypto::make_packet_key(suite, secret)});
  // These spaces hold no keys, so the packet can open only with the 0-RTT keys passed beside them.
  std::array<PacketSpace, 3> spaces{PacketSpace(t0), PacketSpace(t0), PacketSpace(t0)};
  auto parsed = PartialDecode::parse(Bytes::copy_of(buf), 8, std::array<std::uint32_t, 1>{1}, false);
  ASSERT_TRUE(parsed && parsed->decode.is_0rtt());
  // Header protection comes off first, since the packet number it hides is needed to open the
  // payload in the next step.
  auto head = Connection::decrypt_packet(std::move(parsed->decode), spaces, server_keys, std::nullopt);
  ASSERT_TRUE(head && head->packet);
  EXPECT_EQ(std::get<Header::Long>(head->packet->header.kind).src_cid, c.local);
  auto outcome = packet_crypto::unprotect(*head->packet, spaces, server_keys, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<packet_crypto::DecryptResult>(outcome));
}

}  // namespace connection_packet_builder_test
