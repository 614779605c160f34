/*
 * Checks how writes to streams are admitted against a pacing quantum, starting with the quantum's
 * arithmetic and moving on to whole connections. The connection tests steer the quantum through a
 * Script shared with the congestion controller, so a changed hint acts without rebuilding
 * anything. Accepted bytes use up the budget until they are first put into a packet, and a writer
 * refused for lack of budget waits to be woken. Activation has to come before unacknowledged
 * stream data exists, so the tests activate first and write afterwards, except where the refusal
 * itself is under test.
 */
#include <gtest/gtest.h>

#include "quic/core/connection/admission.h"
#include "quic/core/connection/connection.h"
#include "quic/core/send_stream.h"
#include "quic/core/connection/tx_support.h"

namespace connection_admission_test {

using namespace quic::core;
using namespace std::chrono_literals;
using quic_test::Quiet;
using quic_test::Script;

const Instant kStart{};

pacing::RateLimiter fresh_pacer(std::uint64_t window = 12000) { return pacing::RateLimiter(kStart, 333ms, window, 1200); }

TEST(SendQuantum, RatesAndWindowsAtMtu1200) {
  struct Case {
    congestion::PacingHint hint;
    std::uint64_t window;
    Duration rtt;
    std::uint64_t quantum;
  };
  using Hint = congestion::PacingHint;
  // The rows fit one rule: the larger of 2 ms of sending and the smaller of 10 ms and 10 MTU, then
  // held between 1 and 256 MTU. At 100,000 bytes per second, 10 ms gives 1,000, raised to 1,200.
  // At 6,000,000 it gives 60,000, cut to 12,000, which is also 2 ms of sending. Without a rate,
  // window over RTT supplies one: 120,000 bytes in 20 ms is 6,000,000 per second, hence 12,000
  // again.
  const Case cases[] = {
      {{Hint::Rate{100'000}}, 0, 0ms, 1'200},          // one MTU
      {{Hint::Rate{300'000}}, 0, 0ms, 3'000},          // 10 ms of sending
      {{Hint::Rate{1'000'000}}, 0, 0ms, 10'000},       // 10 ms of sending
      {{Hint::Rate{6'000'000}}, 0, 0ms, 12'000},       // 10 MTU
      {{Hint::Rate{10'000'000}}, 0, 0ms, 20'000},      // 2 ms of sending
      {{Hint::Rate{100'000'000}}, 0, 0ms, 200'000},    // 2 ms of sending
      {{Hint::Rate{1'000'000'000}}, 0, 0ms, 307'200},  // 256 MTU
      {{Hint::None{}}, 120'000, 20ms, 12'000},
      {{Hint::None{}}, 1'000'000, 2ms, 307'200},
      {{Hint::WindowRtt{20ms}}, 120'000, 333ms, 12'000},  // the hint's interval stands for the RTT
      {{Hint::None{}}, 120'000, 0ms, 307'200},            // an RTT of 0 counts as 1 ns
  };
  for (const Case& k : cases) {
    EXPECT_EQ(send_quantum(k.hint, k.window, k.rtt, 1200, fresh_pacer()), k.quantum) << k.quantum;
  }
}

// Member order matters: c is built from script, and conn refers into c, so neither may move above
// what it uses.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Quiet c{kStart, quic_test::scripted(script)};
  Connection& conn = *c.connection;

  // The credit is far above what the tests write, so flow control never cuts a write short and a
  // short count comes from admission. The bidi_remote limit is the one that applies, because
  // streams opened here are remote from the peer's side.
  Fixture() {
    TransportParameters peer;
    peer.initial_max_data = VarInt::from_u32(1'000'000);
    peer.initial_max_stream_data_bidi_remote = VarInt::from_u32(1'000'000);
    peer.initial_max_streams_bidi = VarInt::from_u32(10);
    conn.streams.apply_peer_params(peer);
  }
  // The result is dereferenced unchecked, which relies on the 10 streams granted above; a test
  // opening more needs a higher limit.
  StreamId open() { return *conn.streams.open(Dir::Bi, false); }
  // A refusal is flattened to 0, so callers see how much was accepted but not why the rest was
  // turned away.
  std::size_t write(StreamId id, std::size_t n) {
    auto r = conn.send_stream(id).write(std::vector<std::uint8_t>(n, 1));
    return r ? *r : 0;
  }
};

TEST(ConnectionAdmission, ActivationIsRefusedWhileStreamDataIsUnacknowledged) {
  Fixture f;
  EXPECT_FALSE(f.conn.admission_snapshot());
  const StreamId id = f.open();
  ASSERT_EQ(f.write(id, 100), 100u);
  auto refused = f.conn.activate_pacing_admission();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), streams::PacingAdmissionError::DataAlreadyAccepted);
  EXPECT_EQ(streams::text(refused.error()), "stream data was accepted before pacing admission activation");
  EXPECT_FALSE(f.conn.admission_snapshot());

  // Once everything written is acknowledged, activation succeeds (twice, keeping the counters).
  std::vector<std::uint8_t> buf;
  // The data must really be sent first, because the acknowledgement below is imitated with the
  // frame record that sending leaves in sent_packets.
  ASSERT_TRUE(f.conn.poll_transmit(kStart, 1, buf));
  const auto& metas = f.conn.space(SpaceId::Data).sent_packets.begin()->record.frames.stream_frames;
  ASSERT_EQ(metas.size(), 1u);
  // This goes straight to the stream state and bypasses ACK processing, so the packet stays in
  // sent_packets and metas remains valid.
  f.conn.streams.on_stream_frame_acked(metas[0]);
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  EXPECT_TRUE(f.conn.path.pacing.admission_active);
  // The counter is raised by hand so that a second activation which started over would show up as
  // 0 instead of 1.
  f.conn.streams.admission->count(f.conn.streams.admission->pacing_budget_blocked_writes);
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  EXPECT_EQ(f.conn.admission_snapshot()->pacing_budget_blocked_writes, 1u);

  f.conn.kill(ConnectionError::of(ConnectionError::Kind::TimedOut));
  EXPECT_EQ(f.conn.activate_pacing_admission().error(), streams::PacingAdmissionError::ConnectionClosed);
}

TEST(ConnectionAdmission, SnapshotComputesTheQuantumOfThisMoment) {
  Fixture f;
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  f.script->hint = {congestion::PacingHint::Rate{10'000'000}};
  EXPECT_EQ(f.conn.admission_snapshot()->pacing_quantum_bytes, 20'000u);
  // Nothing but the hint changes between the two snapshots, so a quantum stored at activation or
  // at the first snapshot would still read 20,000.
  f.script->hint = {congestion::PacingHint::Rate{300'000}};
  EXPECT_EQ(f.conn.admission_snapshot()->pacing_quantum_bytes, 3'000u);
}

TEST(ConnectionAdmission, BudgetAndWritersWokenOneAtATime) {
  Fixture f;
  f.script->hint = {congestion::PacingHint::Rate{300'000}};  // a quantum of 3,000 bytes
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  EXPECT_EQ(f.conn.admission_has_budget(), 3000u);
  const StreamId a = f.open();
  const StreamId b = f.open();
  f.conn.release_stream_admission(kStart, a);
  // A write larger than the budget is accepted in part: 3,000 of 5,000 bytes go in, which leaves
  // nothing for b.
  EXPECT_EQ(f.write(a, 5000), 3000u);
  f.conn.release_stream_admission(kStart, b);
  EXPECT_EQ(f.write(b, 10), 0u);  // refused: b waits for admission
  EXPECT_EQ(f.conn.admission_has_budget(), 0u);
  EXPECT_FALSE(f.conn.next_admitted_stream());

  // Packetizing returns the budget; the oldest waiting writer is woken first.
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(f.conn.poll_transmit(kStart, 1, buf));
  // Only a lower bound is checked, since one datagram carries part of the 3,000 bytes and headers
  // decide how much.
  EXPECT_GT(f.conn.admission_has_budget(), 0u);
  const auto woken = f.conn.next_admitted_stream();
  ASSERT_TRUE(woken);
  // The short write on a did not put it ahead of b, whose write was refused outright.
  EXPECT_EQ(*woken, b);
  EXPECT_EQ(f.conn.admission_snapshot()->indexed_writable_events, 1u);
}

TEST(ConnectionAdmission, AccountingUnderflowKillsWithoutClose) {
  Fixture f;
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  const StreamId id = f.open();
  ASSERT_EQ(f.write(id, 100), 100u);
  // Exactly 100 bytes are waiting for their first packet, so 101 exceeds the account by the
  // smallest possible amount.
  f.conn.streams.admission->discard(101);  // a discard of more than was never packetized
  std::vector<std::uint8_t> buf;
  EXPECT_FALSE(f.conn.poll_transmit(kStart, 10, buf));
  EXPECT_TRUE(buf.empty());  // no CONNECTION_CLOSE
  EXPECT_TRUE(f.conn.state.is_drained());
  // Other events may be queued ahead of the loss, so they are skipped; the loop also ends when the
  // queue runs dry, which the assertion after it catches.
  auto lost = f.conn.poll();
  while (lost && !std::holds_alternative<Event::ConnectionLost>(lost->kind)) lost = f.conn.poll();
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<Event::ConnectionLost>(lost->kind).reason,
            ConnectionError::transport(TransportError::INTERNAL_ERROR("never-first-packetized stream accounting underflow")));
}

TEST(ConnectionAdmission, CloseSettlesWhatWasNeverPacketized) {
  Fixture f;
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  const StreamId a = f.open();
  const StreamId b = f.open();
  // The hint is set after activation here, and the write below is still cut at 3,000, the quantum
  // of the new rate.
  f.script->hint = {congestion::PacingHint::Rate{300'000}};
  f.conn.settle_never_first_packetized();
  ASSERT_EQ(f.write(a, 5000), 3000u);
  EXPECT_EQ(f.write(b, 10), 0u);
  f.conn.close(kStart, VarInt::from_u32(0), Bytes{});
  const auto snapshot = *f.conn.admission_snapshot();
  // None of the 3,000 accepted bytes had been sent, so closing moves all of them from the
  // outstanding count to the discarded one.
  EXPECT_EQ(snapshot.discarded_never_packetized_stream_bytes, 3000u);
  EXPECT_EQ(snapshot.never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.conn.streams.blocked_writers.entry_count(), 0u);
  // The account is empty again, yet no budget comes back: a closed connection admits nothing.
  EXPECT_EQ(f.conn.admission_has_budget(), 0u);
}

TEST(ConnectionAdmission, IdlePollWhileWritersWaitDefersTheIdleReport) {
  Fixture f;
  f.script->hint = {congestion::PacingHint::Rate{300'000}};
  ASSERT_TRUE(f.conn.activate_pacing_admission());
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_EQ(f.write(a, 5000), 3000u);
  EXPECT_EQ(f.write(b, 10), 0u);  // waits, blocked by the budget alone
  std::vector<std::uint8_t> buf;
  Instant now = kStart;
  // Each poll may produce one datagram, so 3,000 bytes take several rounds before a poll finds
  // nothing to send. The limit of 20 keeps a connection that never reaches Deferred from looping
  // forever.
  for (int i = 0; i < 20 && f.conn.app_limited != AppLimitedState::Deferred; ++i) {
    now += 100ms;  // the pacer's rate lets each datagram go
    // Clearing on each round makes the check after the loop speak of the last poll alone.
    buf.clear();
    (void)f.conn.poll_transmit(now, 1, buf);
  }
  EXPECT_TRUE(buf.empty());
  // Everything admitted left, but b still waits: the report to the controller is held back.
  EXPECT_EQ(f.conn.app_limited, AppLimitedState::Deferred);
  const std::uint64_t reports = f.script->app_limited;
  ASSERT_TRUE(f.conn.next_admitted_stream());
  // b was the last waiting writer, so its withdrawal ends the reason for holding the report back
  // and the state moves from Deferred to Limited.
  f.conn.withdraw_stream_admission(now + 1ms, b);
  EXPECT_EQ(f.conn.app_limited, AppLimitedState::Limited);
  EXPECT_EQ(f.script->app_limited, reports);  // the step reports idleness to on_idle only
}

}  // namespace connection_admission_test
