// The connection's timers: their order on expiry, the idle rule, close and kill, the
// loss-detection timer's probe and anti-deadlock branches, and the small expiry actions.
#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"

namespace connection_timers_test {

using namespace quic::core;
using quic_test::Client;
using quic_test::Established;
using quic_test::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests hand time in as offsets from this value-initialised instant instead of reading a
// clock, so deadlines can be compared exactly.
const Instant t0{};

// Empties the endpoint queue while counting: notices of other kinds are thrown away, and a second
// call sees just what was queued since the first.
std::size_t drained_events(Connection& c) {
  std::size_t n = 0;
  while (auto e = c.next_endpoint_event()) n += std::holds_alternative<EndpointNotice::Drained>(e->kind) ? 1 : 0;
  return n;
}

TransportConfig with_initial_rtt(Duration rtt) {
  TransportConfig settings = TransportConfig::defaults();
  settings.initial_rtt = rtt;
  return settings;
}

TEST(Timers, IdleWinsOverCloseExpiringTogether) {
  Established c(t0);
  Connection& conn = *c.connection;
  // Created after the fixture, so the handshake's own log lines are not in the count below.
  LogCapture log("quic::core::connection=trace");
  conn.timers.set(Timer::Close, t0 + seconds(1));
  conn.timers.set(Timer::Idle, t0 + seconds(1));
  // Both deadlines, at 1 s, have passed by 2 s, so one call finds two expired timers. Idle acts
  // first and its kill stops the others; if Close ran first, the connection would drain without a
  // TimedOut error for the application.
  conn.handle_timeout(t0 + seconds(2));
  EXPECT_TRUE(conn.state.is_drained());
  EXPECT_EQ(log.count("timeout"), 1u);  // Close found itself stopped
  EXPECT_EQ(drained_events(conn), 1u);
  EXPECT_FALSE(conn.next_deadline());
  auto lost = conn.poll();
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<Event::ConnectionLost>(lost->kind).reason, ConnectionError::of(ConnectionError::Kind::TimedOut));
  EXPECT_FALSE(conn.poll());
}

TEST(Timers, IdleIsNeverShorterThanThreeProbeTimeouts) {
  // PTO of the Initial space = initial RTT + 4 x half of it.
  const std::pair<Duration, Duration> cases[] = {{seconds(4), seconds(36)}, {milliseconds(1000), seconds(30)}};
  // An initial RTT of 4 s gives a PTO of 4 + 4 x 2 = 12 s, and three of them, 36 s, exceed the
  // default idle timeout of 30 s. With 1 s the PTO is 3 s, three make 9 s, and the 30 s stand.
  for (const auto& [rtt, idle] : cases) {
    Client c(t0, with_initial_rtt(rtt));
    ASSERT_EQ(c.connection->pto(SpaceId::Initial), 3 * rtt);
    c.connection->reset_idle_timeout(t0, SpaceId::Initial);
    EXPECT_EQ(c.connection->timers.get(Timer::Idle), t0 + idle);
  }
  // Without an idle timeout nothing is armed.
  TransportConfig none = TransportConfig::defaults();
  // Zero means no idle timeout rather than one that expires at once: the field stays empty and the
  // reset leaves the timer unset.
  none.max_idle_timeout = VarInt::from_u32(0);
  Client c(t0, none);
  EXPECT_FALSE(c.connection->idle_timeout);
  c.connection->reset_idle_timeout(t0, SpaceId::Initial);
  EXPECT_FALSE(c.connection->timers.get(Timer::Idle));
}

TEST(Timers, AfterCloseOnlyTheCloseDeadlineRemains) {
  TransportConfig settings = TransportConfig::defaults();
  settings.keep_alive_interval = seconds(5);
  Established c(t0, settings);
  Connection& conn = *c.connection;
  // Arms Idle. With KeepAlive, MaxAckDelay and PushNewCid set below, the close has several timers
  // to stop.
  conn.reset_idle_timeout(t0, SpaceId::Data);
  conn.observe_received_packet(t0, SpaceId::Data, std::nullopt, 0, false, true);  // arms KeepAlive
  conn.timers.set(Timer::MaxAckDelay, t0 + milliseconds(25));
  conn.timers.set(Timer::PushNewCid, t0 + seconds(60));
  // The nearest of the armed deadlines is reported, which also proves that something other than
  // Close was pending before the close.
  ASSERT_EQ(conn.next_deadline(), t0 + milliseconds(25));

  conn.close(t0, VarInt::from_u32(7), Bytes::copy_of(std::string_view("bye")));
  // The closing period is three PTOs of the Data space, counted from the moment of the close.
  const Instant close_at = t0 + 3 * conn.pto(SpaceId::Data);
  EXPECT_EQ(conn.next_deadline(), close_at);
  // Walks the timers by index, so one added to the enum later is checked too, as long as
  // kTimerCount grows with it.
  for (std::size_t i = 0; i < kTimerCount; ++i) {
    const auto timer = static_cast<Timer>(i);
    EXPECT_EQ(conn.timers.get(timer).has_value(), timer == Timer::Close) << debug_string(timer);
  }
  // No packet has been built since the close, so the close frame is still owed to the peer.
  EXPECT_TRUE(conn.close_to_current_remote);
  // A copy, so that the comparison after the second close is with the first reason and not with
  // whatever the state holds by then.
  const auto reason = std::get<State::Closed>(conn.state.kind).reason;

  // Neither a second close, nor the arming operations, nor received packets change that.
  conn.close(t0 + seconds(1), VarInt::from_u32(9), Bytes{});
  // These calls come one second later on purpose: had the second close restarted the period, the
  // deadline would have moved from t0 + 3 PTO to t0 + 1 s + 3 PTO.
  conn.set_loss_detection_timer(t0 + seconds(1));
  conn.reset_idle_timeout(t0 + seconds(1), SpaceId::Data);
  conn.observe_received_packet(t0 + seconds(1), SpaceId::Data, std::nullopt, 1, false, true);
  EXPECT_EQ(std::get<State::Closed>(conn.state.kind).reason, reason);
  EXPECT_EQ(conn.next_deadline(), close_at);

  conn.handle_timeout(close_at);
  EXPECT_TRUE(conn.state.is_drained());
  EXPECT_EQ(drained_events(conn), 1u);
  EXPECT_FALSE(conn.poll());  // a local close leaves no terminal error
}

TEST(Timers, ConnectionLostComesLastOnce) {
  Established c(t0);
  Connection& conn = *c.connection;
  conn.events.push_back(Event{Event::HandshakeInfoReady{}});
  conn.events.push_back(Event{Event::Connected{}});
  conn.kill(ConnectionError::of(ConnectionError::Kind::Reset));
  conn.kill(ConnectionError::of(ConnectionError::Kind::TimedOut));  // replaces the error, no second Drained
  EXPECT_EQ(drained_events(conn), 1u);
  EXPECT_FALSE(conn.next_deadline());
  std::vector<std::size_t> kinds;
  while (auto e = conn.poll()) kinds.push_back(e->kind.index());
  // The variant indexes show the order: the two queued events first, then the loss, although the
  // connection was killed before anything was polled. An application therefore sees what happened
  // before the end.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2}));
  // Polling the loss takes the error out of the connection, which is why it is reported once.
  EXPECT_FALSE(conn.error);
}

TEST(Timers, AntiDeadlockProbeOfAClientBeforeAnyHandshakeAck) {
  Client c(t0);  // the first flight is queued, nothing sent: no ack-eliciting packet in flight
  Connection& conn = *c.connection;
  LogCapture log("quic::core::connection=trace");
  conn.set_loss_detection_timer(t0);
  // With nothing in flight the timer is still armed, because a server held back by its
  // amplification limit may be waiting for the client. The default initial RTT of 333 ms gives 333
  // + 4 x 166.5 = 999 ms.
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(999));
  conn.handle_timeout(t0 + milliseconds(999));
  EXPECT_TRUE(log.contains("PTO fired"));
  EXPECT_EQ(conn.space(SpaceId::Initial).loss_probes, 1u);
  EXPECT_EQ(conn.pto_count, 1u);
  // One expiry doubles the wait. With no packet in flight it is counted from now, so the next
  // deadline is 999 + 1998 = 2997 ms.
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(999) + 2 * milliseconds(999));

  // Once the peer acknowledged a Handshake packet, nothing in flight means no timer.
  conn.space(SpaceId::Handshake).largest_acked_packet = 0;
  conn.set_loss_detection_timer(t0 + seconds(3));
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));
}

TEST(Timers, ProbeTimeoutWithPacketsInFlightAsksForTwoProbes) {
  Established c(t0);
  Connection& conn = *c.connection;
  PacketSpace& data = conn.space(SpaceId::Data);
  data.record_sent(conn.path, 0, SentPacketRecord{t0, 1200, true, std::nullopt, conn.path.generation, {}});
  // The probe timeout is counted from this time, which the test sets by hand next to the sent
  // record.
  data.time_of_last_ack_eliciting_packet = t0;
  conn.set_loss_detection_timer(t0);
  const Instant at = t0 + conn.pto(SpaceId::Data);
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), at);
  conn.handle_timeout(at);
  EXPECT_EQ(data.loss_probes, 2u);
  EXPECT_EQ(conn.pto_count, 1u);
  // The doubled timeout is still counted from the last ack-eliciting packet at t0, not from the
  // expiry. Counting from the expiry would give 3 PTO here.
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + 2 * conn.pto(SpaceId::Data));

  // A loss time takes precedence over the probe timeout, and its expiry runs loss detection.
  data.record_sent(conn.path, 1, SentPacketRecord{t0, 1200, true, std::nullopt, conn.path.generation, {}});
  // Together with take(1) this imitates an acknowledgement of packet 1, leaving packet 0 as an
  // older packet that may be declared lost.
  data.largest_acked_packet = 1;
  ASSERT_TRUE(data.take(1));
  data.loss_time = t0 + milliseconds(400);
  conn.set_loss_detection_timer(t0);
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(400));
  conn.handle_timeout(t0 + milliseconds(400));
  EXPECT_TRUE(data.sent_packets.empty());  // packet 0 is older than the loss delay
  // Packet 1 was taken out as acknowledged, so packet 0 alone counts as lost.
  EXPECT_EQ(conn.stats().path.lost_packets, 1u);
}

TEST(Timers, SmallExpiryActions) {
  Established c(t0);
  Connection& conn = *c.connection;
  LogCapture log("quic::core::connection=trace");
  conn.path.challenge = 42;
  conn.path.challenge_pending = true;
  // Gives MaxAckDelay something to act on: its expiry turns a waiting acknowledgement into an
  // immediate one.
  conn.space(SpaceId::Data).pending_acks.insert_received(t0, 3);
  // Six timers share one deadline, so a single handle_timeout call has to serve them all.
  for (Timer t : {Timer::KeyDiscard, Timer::PathValidation, Timer::KeepAlive, Timer::Pacing, Timer::MaxAckDelay,
                  Timer::PushNewCid}) {
    conn.timers.set(t, t0 + milliseconds(10));
  }
  // KeyDiscard has a visible effect only while previous keys exist.
  conn.prev_crypto = PreviousKeys{std::move(*conn.next_crypto), std::nullopt, false};
  conn.handle_timeout(t0 + milliseconds(10));
  EXPECT_FALSE(conn.prev_crypto);
  EXPECT_FALSE(conn.path.challenge);  // no previous path: only the challenge goes
  EXPECT_FALSE(conn.path.challenge_pending);
  EXPECT_TRUE(log.contains("path validation failed"));
  EXPECT_TRUE(conn.space(SpaceId::Data).ping_pending);
  EXPECT_TRUE(log.contains("pacing timer expired"));
  EXPECT_TRUE(conn.space(SpaceId::Data).pending_acks.immediate_ack_required);
  auto wanted = conn.next_endpoint_event();
  ASSERT_TRUE(wanted);
  EXPECT_EQ(std::get<EndpointNotice::NeedCids>(wanted->kind).count, 0u);
  EXPECT_TRUE(log.contains("push a new cid to peer RETIRE_PRIOR_TO field 0"));
  EXPECT_FALSE(conn.next_deadline());

  // On a closed connection PushNewCid asks the endpoint for nothing.
  log.clear();
  conn.close(t0, VarInt::from_u32(0), Bytes{});
  // Set after the close, because closing stops the timers. The missing notice below also shows
  // that the connection has not drained yet.
  conn.timers.set(Timer::PushNewCid, t0 + milliseconds(20));
  conn.handle_timeout(t0 + milliseconds(20));
  EXPECT_FALSE(conn.next_endpoint_event());
  EXPECT_FALSE(log.contains("push a new cid to peer RETIRE_PRIOR_TO field 0"));
}

// Zero stands for a side without a timeout, so it must not win as the smaller value: 30000 with 0
// gives 30000, while 30000 with 10000 gives 10000. With zero on both sides there is no timeout.
TEST(Timers, IdleTimeoutNegotiation) {
  EXPECT_EQ(negotiate_idle_timeout(30000, 0), milliseconds(30000));
  EXPECT_EQ(negotiate_idle_timeout(30000, 10000), milliseconds(10000));
  EXPECT_EQ(negotiate_idle_timeout(0, 10000), milliseconds(10000));
  EXPECT_FALSE(negotiate_idle_timeout(0, 0));
}

}  // namespace connection_timers_test
