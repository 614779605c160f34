// The TCP socket through the segment harness: the handshake and its refusals, acceptability and
// challenge ACKs, the close paths and TIME-WAIT, delayed and quick ACKs, retransmission by timer
// and by duplicate ACKs, SACK, keep-alives, zero-window probes, resets and the RTT estimator.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "ipstack/socket/tcp/rtt.h"
#include "ipstack/socket/tcp/scoreboard.h"
#include "ipstack/tcp_harness.h"

namespace ipstack_tcp_socket_test {

namespace tcp = ipstack::socket::tcp;
namespace wire = ipstack::wire;
using ipstack_test::Sent;
using ipstack_test::TcpHarness;
using tcp::State;
using wire::SeqNumber;
using wire::TcpControl;
using ipstack::base::Instant;
using ipstack::base::kMicrosecond;
using ipstack::base::kMillisecond;
using ipstack::base::kSecond;
using ipstack::base::PollAt;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

wire::TcpRepr syn_from(std::uint16_t port, std::optional<std::uint16_t> mss = 1460) {
  wire::TcpRepr syn;
  syn.src_port = port;
  syn.dst_port = TcpHarness::kLocalPort;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(TcpHarness::kPeerIsn);
  syn.window_len = 65'535;
  syn.max_seg_size = mss;
  return syn;
}

TEST(TcpSocket, CreationAndListen) {
  // 65,535 octets need no shift, 65,536 one, the bridge's 327,660 three.
  EXPECT_EQ(TcpHarness(65'535).socket.local_window_shift(), 0);
  EXPECT_EQ(TcpHarness(65'536).socket.local_window_shift(), 1);
  EXPECT_EQ(TcpHarness(327'660).socket.local_window_shift(), 3);

  TcpHarness h;
  EXPECT_EQ(h.socket.state(), State::Closed);
  EXPECT_EQ(h.socket.rtt().rto(), 700);
  const wire::IpEndpoint v6_peer{wire::Ipv6Address{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}, 40000};
  EXPECT_EQ(h.socket.listen({h.local, 80}, v6_peer).error(), tcp::ListenError::Unaddressable);
  EXPECT_EQ(h.socket.listen({h.local, 0}, {h.remote, 40000}).error(), tcp::ListenError::Unaddressable);
  EXPECT_EQ(h.socket.listen({h.local, 80}, {h.remote, 0}).error(), tcp::ListenError::Unaddressable);
  ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40001}));
  // Again on the same endpoint: only the required peer changes.
  ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40000}));
  EXPECT_EQ(h.socket.state(), State::Listen);
  EXPECT_FALSE(h.socket.accepts(h.peer_ip(20), syn_from(40001)));
  EXPECT_TRUE(h.socket.accepts(h.peer_ip(20), syn_from(40000)));
  // Another endpoint while listening is refused.
  EXPECT_EQ(h.socket.listen({h.local, 81}, {h.remote, 40000}).error(), tcp::ListenError::InvalidState);
  // A listening socket takes no segment that carries an ACK.
  auto with_ack = syn_from(40000);
  with_ack.ack_number = SeqNumber(5);
  EXPECT_FALSE(h.socket.accepts(h.peer_ip(20), with_ack));
}

TEST(TcpSocket, PassiveOpenTakesThePeersOptionsAndAnswersWithSynAck) {
  TcpHarness h(327'660);
  ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40000}));
  // A SYN with MSS 0 is dropped and the socket keeps listening.
  EXPECT_FALSE(h.segment(syn_from(40000, 0)));
  EXPECT_EQ(h.socket.state(), State::Listen);

  auto syn = syn_from(40000);
  syn.window_scale = 7;
  syn.sack_permitted = true;
  EXPECT_FALSE(h.segment(syn));
  EXPECT_EQ(h.socket.state(), State::SynReceived);
  EXPECT_EQ(h.socket.peer_mss(), 1460u);
  auto synack = h.dispatch();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->repr.control, TcpControl::Syn);
  EXPECT_EQ(synack->repr.ack_number, SeqNumber(TcpHarness::kPeerIsn + 1));
  EXPECT_EQ(synack->repr.max_seg_size, 1460);  // 1500 − 20 − 20
  EXPECT_EQ(synack->repr.window_scale, 3);
  EXPECT_TRUE(synack->repr.sack_permitted);
  EXPECT_EQ(synack->repr.window_len, 65'535);  // a SYN's window is never scaled
  EXPECT_EQ(synack->ip.hop_limit(), 64);
  // The ISN is the interface generator's next draw.
  ipstack::base::Rand same(7);
  EXPECT_EQ(synack->seq(), same.next_u32());

  // An ACK for anything but our SYN is answered with a reset.
  auto wrong = h.ack(synack->repr.seq_number + 2);
  auto rst = h.segment(wrong);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.control, TcpControl::Rst);
  EXPECT_EQ(rst->second.seq_number, synack->repr.seq_number + 2);
  EXPECT_EQ(h.socket.state(), State::SynReceived);

  h.isn = synack->repr.seq_number;
  EXPECT_FALSE(h.segment(h.ack(h.isn + 1)));
  EXPECT_EQ(h.socket.state(), State::Established);
  EXPECT_EQ(h.socket.peer_window(), 65'535u << 7);
}

TEST(TcpSocket, WithoutTheirScaleOrTimestampsNeitherIsUsed) {
  TcpHarness h(327'660);
  h.socket.set_tsval_generator([] { return 42u; });
  ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40000}));
  EXPECT_FALSE(h.segment(syn_from(40000)));
  EXPECT_EQ(h.socket.local_window_shift(), 0);
  auto synack = h.dispatch();
  ASSERT_TRUE(synack);
  EXPECT_FALSE(synack->repr.window_scale);
  EXPECT_FALSE(synack->repr.sack_permitted);
  EXPECT_FALSE(synack->repr.timestamp);
}

TEST(TcpSocket, AnRstInSynReceivedWithARequiredPeerClosesTheSocket) {
  TcpHarness h;
  ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40000}));
  EXPECT_FALSE(h.segment(syn_from(40000)));
  auto synack = h.dispatch();
  ASSERT_TRUE(synack);
  wire::TcpRepr rst;
  rst.src_port = 40000;
  rst.dst_port = 80;
  rst.control = TcpControl::Rst;
  rst.seq_number = SeqNumber(TcpHarness::kPeerIsn + 1);
  EXPECT_FALSE(h.segment(rst));
  EXPECT_EQ(h.socket.state(), State::Closed);
  EXPECT_FALSE(h.socket.tuple());
}

// A peer that never answers the SYN|ACK: it goes again at each backed-off timeout (0.7, 1.4, 2.8,
// 5.6 and 10 s after the one before), five times, and when the fifth has gone unanswered for 10 s
// the connection is reset. An ACK to the fifth still opens it; a socket that cannot send ends at
// the same instant without sending.
TEST(TcpSocket, AnUnansweredSynAckGoesFiveTimesMoreThenTheConnectionIsReset) {
  enum class Then { Silent, AckAfterTheFifth, NoRoomToSend };
  for (const Then then : {Then::Silent, Then::AckAfterTheFifth, Then::NoRoomToSend}) {
    SCOPED_TRACE(static_cast<int>(then));
    TcpHarness h;
    ASSERT_TRUE(h.socket.listen({h.local, 80}, {h.remote, 40000}));
    EXPECT_FALSE(h.segment(syn_from(40000)));
    auto first = h.dispatch();
    ASSERT_TRUE(first);
    const ipstack::base::Instant opened = h.now;
    ipstack::base::Instant due = opened;
    for (const int gap_ms : {700, 1'400, 2'800, 5'600, 10'000}) {
      due += gap_ms * kMillisecond;
      h.now = due - kMicrosecond;
      EXPECT_FALSE(h.dispatch()) << gap_ms;
      // The device's own SYN retransmission changes nothing.
      EXPECT_FALSE(h.segment(syn_from(40000)));
      h.now = due;
      auto again = h.drain();
      ASSERT_EQ(again.size(), 1u) << gap_ms;
      EXPECT_EQ(again[0].repr.control, TcpControl::Syn);
      EXPECT_EQ(again[0].repr.seq_number, first->repr.seq_number);
      EXPECT_EQ(again[0].repr.ack_number, first->repr.ack_number);
    }
    EXPECT_EQ(h.socket.syn_ack_retransmissions(), 5);
    const ipstack::base::Instant end = due + 10 * kSecond;
    EXPECT_EQ(end - opened, 30'500 * kMillisecond);
    EXPECT_EQ(h.socket.connection_deadline(), end);
    h.now = end - kMicrosecond;
    EXPECT_FALSE(h.dispatch());
    switch (then) {
      case Then::Silent: {
        h.now = end;
        auto rst = h.drain();
        ASSERT_EQ(rst.size(), 1u);
        EXPECT_EQ(rst[0].repr.control, TcpControl::Rst);
        EXPECT_EQ(rst[0].repr.seq_number, first->repr.seq_number + 1);
        EXPECT_EQ(rst[0].repr.ack_number, SeqNumber(TcpHarness::kPeerIsn + 1));
        EXPECT_EQ(h.socket.state(), State::Closed);
        EXPECT_FALSE(h.socket.tuple());
        break;
      }
      case Then::AckAfterTheFifth:
        EXPECT_FALSE(h.segment(h.ack(first->repr.seq_number + 1)));
        EXPECT_EQ(h.socket.state(), State::Established);
        h.now = end + 60 * kSecond;
        h.drain();
        EXPECT_EQ(h.socket.state(), State::Established);
        break;
      case Then::NoRoomToSend:
        h.socket.enforce_timers(end - kMicrosecond);
        EXPECT_EQ(h.socket.state(), State::SynReceived);
        h.socket.enforce_timers(end);
        EXPECT_EQ(h.socket.state(), State::Closed);
        break;
    }
  }
}

TEST(TcpSocket, DataBothWaysInOrderAndAcknowledged) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(3000);
  EXPECT_EQ(h.queue(bytes), 3000u);
  auto first = h.dispatch();
  auto second = h.dispatch();
  auto third = h.dispatch();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->payload.size(), 1460u);
  EXPECT_EQ(second->payload.size(), 1460u);
  EXPECT_EQ(third->payload.size(), 80u);
  EXPECT_EQ(third->repr.control, TcpControl::Psh);
  EXPECT_EQ(first->repr.seq_number, h.isn + 1);
  std::vector<std::uint8_t> joined = first->payload;
  joined.insert(joined.end(), second->payload.begin(), second->payload.end());
  joined.insert(joined.end(), third->payload.begin(), third->payload.end());
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);

  h.now += 30 * kMillisecond;
  EXPECT_FALSE(h.segment(h.ack(third->end())));
  EXPECT_EQ(h.socket.tx_buffer().len(), 0u);
  EXPECT_EQ(h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Idle);

  const auto in = counting(500);
  EXPECT_FALSE(h.segment(h.data(h.peer_next, in)));
  EXPECT_EQ(h.read_all(), in);
}

TEST(TcpSocket, AcceptabilityAndChallengeAcksAtMostOnceASecond) {
  TcpHarness h;
  h.open();
  h.queue(counting(100));
  auto sent = h.dispatch();
  ASSERT_TRUE(sent);

  // An ACK below send_unacked is dropped without a word.
  EXPECT_FALSE(h.segment(h.ack(h.isn)));

  struct Case {
    const char* name;
    wire::TcpRepr segment;
  };
  wire::TcpRepr rst = h.ack(h.isn + 1);
  rst.control = TcpControl::Rst;
  rst.ack_number.reset();
  rst.seq_number = h.peer_next + 200'000;  // beyond the window
  wire::TcpRepr keep_alive = h.ack(h.isn + 1);
  keep_alive.seq_number = h.peer_next - 1;
  const std::vector<Case> cases = {
      {"out-of-window RST", rst},
      {"ACK above everything sent", h.ack(h.isn + 500)},
      {"keep-alive at RCV.NXT - 1", keep_alive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.now += 2 * kSecond;
    auto reply = h.segment(c.segment);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second.control, TcpControl::None);
    EXPECT_EQ(reply->second.ack_number, h.peer_next);
    EXPECT_EQ(reply->second.seq_number, sent->end());
    h.now += 999 * kMillisecond;
    EXPECT_FALSE(h.segment(c.segment)) << "a second challenge within a second";
    EXPECT_EQ(h.socket.state(), State::Established);
  }
}

// Our ACK of some data was lost, so the peer sends it again: every such copy is answered, not
// one a second, or the peer's timer backs off for seconds while we stay silent.
TEST(TcpSocket, DataWeAlreadyHoldIsAcknowledgedEveryTime) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(100);
  EXPECT_FALSE(h.segment(h.data(h.peer_next, bytes)));
  for (int i = 0; i < 3; ++i) {
    auto reply = h.segment(h.data(h.peer_next, bytes));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->second.ack_number, h.peer_next + 100);
  }
  EXPECT_EQ(h.read_all(), bytes);
}

// What an immediate ACK reports to a SACK peer: the range holding the latest segment first, the
// other held ranges after it while the option has room, and a D-SACK block before them all when
// the segment brought nothing new (RFC 2883), so that the peer can tell a needless
// retransmission from a loss. Offsets are from the first octet the peer sends.
TEST(TcpSocket, AnImmediateAckReportsTheHeldRangesAndANeedlessRetransmission) {
  using Range = std::pair<std::size_t, std::size_t>;  // [first, end)
  struct Case {
    const char* name;
    std::vector<Range> before;  // sent first, in this order
    Range probe;                // the segment whose answer is checked
    std::vector<Range> blocks;  // the SACK blocks expected in that answer, in order
  };
  const std::vector<Case> cases = {
      {"a copy of bytes already acknowledged", {{0, 100}}, {0, 100}, {{0, 100}}},
      {"the same with a range held beyond a gap", {{0, 100}, {200, 300}}, {0, 100}, {{0, 100}, {200, 300}}},
      {"a copy of bytes held beyond a gap", {{200, 300}}, {200, 300}, {{200, 300}, {200, 300}}},
      {"a copy of part of a held range", {{200, 400}}, {300, 400}, {{300, 400}, {200, 400}}},
      {"new bytes beyond a gap: their range first, then the others", {{200, 300}, {400, 500}}, {600, 700},
       {{600, 700}, {200, 300}, {400, 500}}},
      {"three held ranges and a copy: the option's three blocks", {{200, 300}, {400, 500}, {600, 700}}, {400, 500},
       {{400, 500}, {400, 500}, {200, 300}}},
      {"bytes partly new over a held range: no D-SACK", {{200, 300}}, {150, 300}, {{150, 300}}},
  };
  const auto bytes = counting(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    h.open();
    const SeqNumber base = h.peer_next;
    const auto send = [&](Range r) {
      return h.segment(h.data(base + r.first, std::span(bytes).subspan(r.first, r.second - r.first)));
    };
    for (const auto& r : c.before) (void)send(r);
    auto reply = send(c.probe);
    ASSERT_TRUE(reply);
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3> expected{};
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      expected[i] = {{(base + c.blocks[i].first).value(), (base + c.blocks[i].second).value()}};
    }
    EXPECT_EQ(reply->second.sack_ranges, expected);

    // Three blocks and the timestamps option fill the header's option space exactly as far as it
    // goes: the answer still goes out whole and reads back the same.
    wire::TcpRepr out = reply->second;
    out.timestamp = {{7, 9}};
    std::vector<std::uint8_t> packet(out.buffer_len());
    ASSERT_LE(out.header_len(), 60u);
    out.emit(packet, h.local, h.remote, {});
    auto view = wire::TcpPacket::new_checked(packet);
    ASSERT_TRUE(view);
    auto parsed = wire::TcpRepr::parse(*view, h.local, h.remote, {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sack_ranges, expected);
    EXPECT_EQ(parsed->timestamp, out.timestamp);
  }
}

// Needless retransmissions reported as D-SACK blocks leave the stream whole.
TEST(TcpSocket, CopiesOfHeldBytesLeaveTheStreamWholeAndInOrder) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(600);
  const SeqNumber base = h.peer_next;
  const auto send = [&](std::size_t first, std::size_t end) {
    return h.segment(h.data(base + first, std::span(bytes).subspan(first, end - first)));
  };
  for (auto [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 100}, {300, 400}, {300, 400}, {0, 100}, {100, 200}, {500, 600}, {200, 300}, {100, 300}, {400, 500}}) {
    (void)send(first, end);
  }
  EXPECT_EQ(h.read_all(), bytes);
}

TEST(TcpSocket, AFinAfterAGapIsHonouredOnlyOnceTheGapIsFilled) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(200);
  auto late = h.data(h.peer_next + 100, std::span(bytes).subspan(100));
  late.control = TcpControl::Fin;
  auto reply = h.segment(late);
  ASSERT_TRUE(reply);  // out of order: ACKed at once, with the SACK block of what we hold
  EXPECT_EQ(reply->second.ack_number, h.peer_next);
  EXPECT_EQ(reply->second.sack_ranges[0], std::make_pair((h.peer_next + 100).value(), (h.peer_next + 200).value()));
  EXPECT_EQ(h.socket.state(), State::Established);
  EXPECT_FALSE(h.socket.rx_fin_received());

  EXPECT_TRUE(h.segment(h.data(h.peer_next, std::span(bytes).first(100))));  // fills: ACKed at once
  EXPECT_EQ(h.socket.state(), State::Established);
  EXPECT_EQ(h.socket.recv_next(), h.peer_next + 200);
  // The retransmitted FIN now moves the state.
  auto fin = h.data(h.peer_next + 200, {});
  fin.control = TcpControl::Fin;
  EXPECT_FALSE(h.segment(fin));
  EXPECT_EQ(h.socket.state(), State::CloseWait);
  EXPECT_EQ(h.read_all(), bytes);
  EXPECT_EQ(h.socket.recv_into([](std::span<const std::uint8_t>) { return std::size_t{0}; }).error(),
            tcp::RecvError::Finished);
}

TEST(TcpSocket, ActiveCloseThroughTimeWaitWhichLastsTenSeconds) {
  TcpHarness h;
  h.open();
  h.queue(counting(10));
  h.socket.close();
  EXPECT_EQ(h.socket.state(), State::FinWait1);  // at once, before anything is sent
  auto out = h.dispatch();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->repr.control, TcpControl::Fin);
  EXPECT_EQ(out->payload.size(), 10u);
  EXPECT_FALSE(h.segment(h.ack(out->end())));
  EXPECT_EQ(h.socket.state(), State::FinWait2);
  auto fin = h.data(h.peer_next, {});
  fin.ack_number = out->end();
  fin.control = TcpControl::Fin;
  EXPECT_FALSE(h.segment(fin));
  EXPECT_EQ(h.socket.state(), State::TimeWait);
  auto last_ack = h.dispatch();
  ASSERT_TRUE(last_ack);
  EXPECT_EQ(last_ack->repr.ack_number, h.peer_next + 1);

  // A retransmitted FIN (now outside the window) restarts the 10 s and is answered.
  h.now += 5 * kSecond;
  auto again = h.segment(fin);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.ack_number, h.peer_next + 1);
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::time(h.now + 10 * kSecond));
  h.now += 10 * kSecond - kMicrosecond;
  EXPECT_FALSE(h.dispatch());
  EXPECT_EQ(h.socket.state(), State::TimeWait);
  h.now += kMicrosecond;
  EXPECT_FALSE(h.dispatch());
  EXPECT_EQ(h.socket.state(), State::Closed);
  EXPECT_FALSE(h.socket.tuple());
}

TEST(TcpSocket, PassiveCloseThroughLastAck) {
  TcpHarness h;
  h.open();
  auto fin = h.data(h.peer_next, {});
  fin.control = TcpControl::Fin;
  EXPECT_FALSE(h.segment(fin));
  EXPECT_EQ(h.socket.state(), State::CloseWait);
  auto ack = h.dispatch();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->repr.ack_number, h.peer_next + 1);
  h.socket.close();
  EXPECT_EQ(h.socket.state(), State::LastAck);
  auto our_fin = h.dispatch();
  ASSERT_TRUE(our_fin);
  EXPECT_EQ(our_fin->repr.control, TcpControl::Fin);
  h.peer_next += 1;
  EXPECT_FALSE(h.segment(h.ack(our_fin->end())));
  EXPECT_EQ(h.socket.state(), State::Closed);
  EXPECT_FALSE(h.socket.tuple());
}

// Listen, the peer's SYN, our SYN|ACK: SYN-RECEIVED, with the handshake's ACK not yet in.
void to_syn_received(TcpHarness& h) {
  ASSERT_TRUE(h.socket.listen({h.local, TcpHarness::kLocalPort}, {h.remote, TcpHarness::kPeerPort}));
  EXPECT_FALSE(h.segment(syn_from(TcpHarness::kPeerPort)));
  auto synack = h.dispatch();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->repr.control, TcpControl::Syn);
  h.isn = synack->repr.seq_number;
  ASSERT_EQ(h.socket.state(), State::SynReceived);
}

// A close in each state it can meet: what leaves at once, what leaves after the peer's next move,
// and the states on the way. The FIN goes once nothing is ahead of it (queued bytes, our
// unacknowledged SYN), right after them in sequence, and only the peer's ACK of it moves the
// state past it.
TEST(TcpSocket, ACloseSendsItsFinOnceNothingIsAheadOfIt) {
  using Step = void (*)(TcpHarness&);
  struct Case {
    const char* name;
    Step reach;  // to the state the close meets
    std::vector<TcpControl> at_close;
    State after_close;
    Step then;  // the peer's move (none: nothing)
    std::vector<TcpControl> after_then;
    State before_fin_acked;
    std::size_t fin_payload;
    State after_fin_acked;
  };
  const auto established = [](TcpHarness& h) { h.open(); };
  const Case cases[] = {
      {"SYN-RECEIVED, then the handshake's ACK", to_syn_received, {}, State::SynReceived,
       [](TcpHarness& h) { EXPECT_FALSE(h.segment(h.ack(h.isn + 1))); }, {TcpControl::Fin}, State::FinWait1, 0,
       State::FinWait2},
      {"SYN-RECEIVED, then an ACK with data", to_syn_received, {}, State::SynReceived,
       [](TcpHarness& h) {
         const auto bytes = counting(100);
         auto data = h.ack(h.isn + 1);
         data.payload = bytes;
         EXPECT_FALSE(h.segment(data));
         h.peer_next += 100;
         EXPECT_EQ(h.read_all(), bytes);
       },
       {TcpControl::Fin}, State::FinWait1, 0, State::FinWait2},
      {"SYN-RECEIVED, then the peer's FIN", to_syn_received, {}, State::SynReceived,
       [](TcpHarness& h) {
         auto fin = h.ack(h.isn + 1);
         fin.control = TcpControl::Fin;
         EXPECT_FALSE(h.segment(fin));
         h.peer_next += 1;
       },
       {TcpControl::Fin}, State::LastAck, 0, State::Closed},
      {"SYN-RECEIVED, the SYN|ACK lost", to_syn_received, {}, State::SynReceived,
       [](TcpHarness& h) {
         h.now += 700 * kMillisecond;  // the first retransmission timeout: the SYN|ACK again, not a FIN
         auto again = h.drain();
         ASSERT_EQ(again.size(), 1u);
         EXPECT_EQ(again[0].repr.control, TcpControl::Syn);
         EXPECT_EQ(again[0].repr.seq_number, h.isn);
         EXPECT_EQ(h.socket.state(), State::SynReceived);
         EXPECT_FALSE(h.segment(h.ack(h.isn + 1)));
       },
       {TcpControl::Fin}, State::FinWait1, 0, State::FinWait2},
      {"ESTABLISHED", established, {TcpControl::Fin}, State::FinWait1, nullptr, {}, State::FinWait1, 0,
       State::FinWait2},
      {"ESTABLISHED, bytes queued",
       [](TcpHarness& h) {
         h.open();
         h.queue(counting(10));
       },
       {TcpControl::Fin}, State::FinWait1, nullptr, {}, State::FinWait1, 10, State::FinWait2},
      {"CLOSE-WAIT",
       [](TcpHarness& h) {
         h.open();
         auto fin = h.data(h.peer_next, {});
         fin.control = TcpControl::Fin;
         EXPECT_FALSE(h.segment(fin));
         h.peer_next += 1;
         EXPECT_EQ(h.drain().size(), 1u);  // its ACK
         ASSERT_EQ(h.socket.state(), State::CloseWait);
       },
       {TcpControl::Fin}, State::LastAck, nullptr, {}, State::LastAck, 0, State::Closed},
      {"FIN-WAIT-1, closed a second time",
       [](TcpHarness& h) {
         h.open();
         h.socket.close();
       },
       {TcpControl::Fin}, State::FinWait1, nullptr, {}, State::FinWait1, 0, State::FinWait2},
      {"LISTEN",
       [](TcpHarness& h) {
         ASSERT_TRUE(h.socket.listen({h.local, TcpHarness::kLocalPort}, {h.remote, TcpHarness::kPeerPort}));
       },
       {}, State::Closed, nullptr, {}, State::Closed, 0, State::Closed},
  };
  const auto names = [](const std::vector<TcpControl>& controls) {
    std::string out;
    for (const auto c : controls) {
      out += c == TcpControl::Syn ? "SYN " : c == TcpControl::Fin ? "FIN " : c == TcpControl::Rst ? "RST " : "ACK ";
    }
    return out;
  };
  const auto controls = [&](const std::vector<Sent>& sent) {
    std::vector<TcpControl> out;
    for (const auto& s : sent) out.push_back(s.repr.control);
    return names(out);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    c.reach(h);
    if (::testing::Test::HasFatalFailure()) continue;
    h.socket.close();
    auto sent = h.drain();
    EXPECT_EQ(controls(sent), names(c.at_close));
    EXPECT_EQ(tcp::to_string(h.socket.state()), tcp::to_string(c.after_close));
    if (c.then != nullptr) {
      c.then(h);
      if (::testing::Test::HasFatalFailure()) continue;
      auto later = h.drain();
      EXPECT_EQ(controls(later), names(c.after_then));
      sent.insert(sent.end(), later.begin(), later.end());
    }
    EXPECT_EQ(tcp::to_string(h.socket.state()), tcp::to_string(c.before_fin_acked));
    if (sent.empty() || sent.back().repr.control != TcpControl::Fin) continue;
    const Sent& fin = sent.back();
    EXPECT_EQ(fin.repr.seq_number, h.isn + 1);
    EXPECT_EQ(fin.payload.size(), c.fin_payload);
    EXPECT_EQ(fin.repr.ack_number, h.peer_next);
    EXPECT_FALSE(h.segment(h.ack(fin.end())));
    EXPECT_EQ(tcp::to_string(h.socket.state()), tcp::to_string(c.after_fin_acked));
  }
}

TEST(TcpSocket, AnAbortSendsExactlyOneResetThenForgetsTheTuple) {
  TcpHarness h;
  h.open();
  h.queue(counting(100));
  auto sent = h.dispatch();
  ASSERT_TRUE(sent);
  h.socket.abort();
  auto rst = h.drain();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].repr.control, TcpControl::Rst);
  EXPECT_EQ(rst[0].repr.seq_number, sent->end());
  EXPECT_EQ(rst[0].repr.ack_number, h.peer_next);
  EXPECT_FALSE(h.socket.tuple());
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::ingress());
}

TEST(TcpSocket, TheIdleTimeoutClosesWithOneReset) {
  TcpHarness h;
  h.socket.set_timeout(60 * kSecond);
  h.open();
  EXPECT_EQ(h.socket.connection_deadline(), h.now + 60 * kSecond);
  h.now += 60 * kSecond;
  auto out = h.drain();
  // The keep-alive at 28 s was not due here first: the timeout wins within the same dispatch.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].repr.control, TcpControl::Rst);
  EXPECT_EQ(h.socket.state(), State::Closed);
}

TEST(TcpSocket, TheFirstSixteenDataSegmentsAreAcknowledgedAtOnceThenAfterTenMilliseconds) {
  TcpHarness h;
  h.open();
  const auto chunk = counting(100);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(h.segment(h.data(h.peer_next, chunk)));
    h.peer_next += chunk.size();
    EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::now()) << i;
    auto ack = h.dispatch();
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(ack->repr.ack_number, h.peer_next);
    h.read_all();
  }
  EXPECT_FALSE(h.segment(h.data(h.peer_next, chunk)));
  h.peer_next += chunk.size();
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::time(h.now + 10 * kMillisecond));
  EXPECT_FALSE(h.dispatch());
  // More than one full segment unacknowledged forces the ACK out.
  const auto big = counting(1460);
  EXPECT_FALSE(h.segment(h.data(h.peer_next, big)));
  h.peer_next += big.size();
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::now());
  auto forced = h.dispatch();
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->repr.ack_number, h.peer_next);
  // And a lone segment waits the 10 ms.
  EXPECT_FALSE(h.segment(h.data(h.peer_next, chunk)));
  h.peer_next += chunk.size();
  h.now += 10 * kMillisecond - kMicrosecond;
  EXPECT_FALSE(h.dispatch());
  h.now += kMicrosecond;
  EXPECT_TRUE(h.dispatch());
}

TEST(TcpSocket, RetransmissionTimeoutBacksOffAndGoesBackToTheFirstUnacknowledgedOctet) {
  TcpHarness h;
  h.open(true, 7, 80 * kMillisecond);  // rto 240
  h.queue(counting(1000));
  auto sent = h.dispatch();
  ASSERT_TRUE(sent);
  EXPECT_EQ(h.socket.timer().expires_at(), h.now + 240 * kMillisecond);
  h.now += 240 * kMillisecond;
  auto again = h.dispatch();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->repr.seq_number, sent->repr.seq_number);
  EXPECT_EQ(again->payload, sent->payload);
  EXPECT_EQ(h.socket.rtt().rto(), 480);
  EXPECT_EQ(h.socket.timer().expires_at(), h.now + 480 * kMillisecond);
  EXPECT_EQ(h.socket.recovery_point(), sent->end());
  // The retransmitted segment is not timed: its ACK gives no sample.
  EXPECT_FALSE(h.socket.rtt().sample_sent_at());
  h.now += 50 * kMillisecond;
  EXPECT_FALSE(h.segment(h.ack(again->end())));
  EXPECT_EQ(h.socket.rtt().srtt(), 80u);
  EXPECT_EQ(h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Idle);
}

TEST(RttEstimator, SamplesAndBackOff) {
  tcp::RttEstimator rtt;
  rtt.on_send(Instant{}, SeqNumber(100));
  EXPECT_TRUE(rtt.on_ack(Instant{} + 80 * kMillisecond, SeqNumber(100)));
  EXPECT_EQ(rtt.srtt(), 80u);
  EXPECT_EQ(rtt.rttvar(), 40u);
  EXPECT_EQ(rtt.rto(), 240);
  // A later sample: rttvar = (3*40 + |80-120| + 3)/4 = 40, srtt = (7*80 + 120 + 7)/8 = 85.
  rtt.on_send(Instant{} + 100 * kMillisecond, SeqNumber(200));
  EXPECT_TRUE(rtt.on_ack(Instant{} + 220 * kMillisecond, SeqNumber(200)));
  EXPECT_EQ(rtt.rttvar(), 40u);
  EXPECT_EQ(rtt.srtt(), 85u);
  EXPECT_EQ(rtt.rto(), 245);
  // An ACK short of the timed segment takes no sample.
  rtt.on_send(Instant{} + 300 * kMillisecond, SeqNumber(300));
  EXPECT_FALSE(rtt.on_ack(Instant{} + 400 * kMillisecond, SeqNumber(299)));

  struct Case {
    std::int64_t delay_ms;
    std::uint16_t rto;
  };
  for (const auto& c : {Case{300, 600}, Case{100, 200}, Case{50, 200}, Case{6'000, 10'000}}) {
    tcp::RttEstimator r;
    r.back_off(c.delay_ms);
    EXPECT_EQ(r.rto(), c.rto) << c.delay_ms;
  }
  // The third time-out without a sample clears the measurement; the next sample starts afresh.
  tcp::RttEstimator r;
  r.on_send(Instant{}, SeqNumber(10));
  ASSERT_TRUE(r.on_ack(Instant{} + 500 * kMillisecond, SeqNumber(10)));
  r.back_off(300);
  r.back_off(600);
  EXPECT_TRUE(r.have_measurement());
  r.back_off(1200);
  EXPECT_FALSE(r.have_measurement());
  r.on_send(Instant{}, SeqNumber(20));
  ASSERT_TRUE(r.on_ack(Instant{} + 80 * kMillisecond, SeqNumber(20)));
  EXPECT_EQ(r.srtt(), 80u);
  EXPECT_EQ(r.rto(), 240);
}

TEST(TcpSocket, TheHandshakeGivesTheFirstSample) {
  TcpHarness h;
  h.open(true, 7, 80 * kMillisecond);
  EXPECT_EQ(h.socket.rtt().srtt(), 80u);
  EXPECT_EQ(h.socket.rtt().rttvar(), 40u);
  EXPECT_EQ(h.socket.rtt().rto(), 240);
}

// The peer lost the first segment of a flight and ACKs each later one with the same number.
struct Flight {
  TcpHarness h;
  std::vector<Sent> sent;
  explicit Flight(std::size_t segments) {
    h.open();
    h.queue(counting(1460 * segments));
    sent = h.drain();
  }
  std::optional<tcp::Segment> dup_ack() { return h.segment(h.ack(h.isn + 1)); }
};

TEST(TcpSocket, ThreeDuplicateAcksStartAFastRetransmitNoneBelowTheRecoveryPoint) {
  Flight f(8);
  ASSERT_EQ(f.sent.size(), 8u);
  f.dup_ack();  // the first ACK of this number is not a duplicate
  f.dup_ack();
  f.dup_ack();
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
  f.dup_ack();
  EXPECT_EQ(f.h.socket.dup_ack_count(), 3);
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  f.dup_ack();
  f.dup_ack();
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  EXPECT_EQ(f.h.socket.poll_at(f.h.mtu), PollAt::now());
  auto re = f.h.dispatch();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->repr.seq_number, f.h.isn + 1);
  EXPECT_EQ(f.h.socket.recovery_point(), f.sent.back().end());
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
  // Further duplicates below the recovery point start nothing.
  f.h.drain();
  for (int i = 0; i < 5; ++i) f.dup_ack();
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
}

TEST(TcpSocket, ADuplicateAckWithDataOrANewWindowResetsTheCount) {
  Flight f(6);
  f.dup_ack();
  f.dup_ack();
  f.dup_ack();
  EXPECT_EQ(f.h.socket.dup_ack_count(), 2);
  const auto byte = counting(1);
  EXPECT_FALSE(f.h.segment(f.h.data(f.h.peer_next, byte)));
  f.h.peer_next += 1;
  EXPECT_EQ(f.h.socket.dup_ack_count(), 0);
  f.dup_ack();
  f.dup_ack();
  EXPECT_EQ(f.h.socket.dup_ack_count(), 2);
  EXPECT_FALSE(f.h.segment(f.h.ack(f.h.isn + 1, 400)));
  EXPECT_EQ(f.h.socket.dup_ack_count(), 0);
}

TEST(TcpSocket, SackedOctetsAreSkippedByARetransmission) {
  TcpHarness h;
  h.open();
  h.queue(counting(300));
  auto sent = h.dispatch();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->payload.size(), 300u);
  // The peer holds [100, 200) beyond the ACK.
  auto sack = h.ack(h.isn + 1);
  sack.sack_ranges[0] = {{(h.isn + 101).value(), (h.isn + 201).value()}};
  EXPECT_FALSE(h.segment(sack));
  ASSERT_EQ(h.socket.scoreboard().ranges().size(), 1u);
  // A time-out goes back to the oldest octet and skips what the peer holds: [0, 100), then
  // [200, 300).
  h.now += 700 * kMillisecond;
  auto first = h.dispatch();
  auto second = h.dispatch();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->repr.seq_number, h.isn + 1);
  EXPECT_EQ(first->payload.size(), 100u);
  EXPECT_EQ(second->repr.seq_number, h.isn + 201);
  EXPECT_EQ(second->payload.size(), 100u);
  EXPECT_FALSE(h.dispatch());
  // A second time-out with the oldest octet still unacknowledged forgets the report (the peer may
  // have dropped what it reported): all 300 octets go again.
  h.now = h.socket.timer().expires_at();
  auto all = h.dispatch();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->repr.seq_number, h.isn + 1);
  EXPECT_EQ(all->payload.size(), 300u);
  EXPECT_TRUE(h.socket.scoreboard().ranges().empty());

  // A fast retransmit keeps the board: three duplicates with the block. It resends up to the
  // block; [200, 300) lies above the highest SACKed octet, still in flight, and is not resent.
  TcpHarness g;
  g.open();
  g.queue(counting(300));
  ASSERT_TRUE(g.dispatch());
  auto block = g.ack(g.isn + 1);
  block.sack_ranges[0] = {{(g.isn + 101).value(), (g.isn + 201).value()}};
  for (int i = 0; i < 4; ++i) g.segment(block);
  ASSERT_EQ(g.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  auto a = g.dispatch();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->repr.seq_number, g.isn + 1);
  EXPECT_EQ(a->payload.size(), 100u);  // stops at 100
  EXPECT_FALSE(g.dispatch());
  EXPECT_NE(g.socket.poll_at(g.mtu), PollAt::now());

  // Going back after a time-out skips a range reported again after it: [0, 1460) goes, then
  // [2920, 3000) past the reported segment.
  TcpHarness k;
  k.open();
  k.queue(counting(3000));
  ASSERT_EQ(k.drain().size(), 3u);
  k.now = k.socket.timer().expires_at();
  auto back = k.dispatch();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->repr.seq_number, k.isn + 1);
  EXPECT_EQ(back->payload.size(), 1460u);
  auto middle = k.ack(k.isn + 1);
  middle.sack_ranges[0] = {{(k.isn + 1461).value(), (k.isn + 2921).value()}};
  k.segment(middle);
  auto next = k.dispatch();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->repr.seq_number, k.isn + 2921);
  EXPECT_EQ(next->payload.size(), 80u);
}

TEST(SackScoreboard, FortyDisjointRangesKeepTheLowestThirtyTwo) {
  tcp::SackScoreboard board;
  const SeqNumber ack(4'294'967'000u);  // the ranges cross the wrap
  for (std::uint32_t i = 0; i < 40; ++i) {
    tcp::SackScoreboard::Blocks blocks{};
    blocks[0] = {{(ack + (10 + 20 * i)).value(), (ack + (20 + 20 * i)).value()}};
    board.update(ack, ack + 100'000, blocks);
  }
  ASSERT_EQ(board.ranges().size(), 32u);
  EXPECT_EQ(board.ranges().front(), (tcp::SackScoreboard::Range{10, 20}));
  EXPECT_EQ(board.ranges().back(), (tcp::SackScoreboard::Range{10 + 20 * 31, 20 + 20 * 31}));
  // A range below all of them pushes the highest out.
  tcp::SackScoreboard::Blocks low{};
  low[0] = {{(ack + 1).value(), (ack + 5).value()}};
  board.update(ack, ack + 100'000, low);
  EXPECT_EQ(board.ranges().size(), 32u);
  EXPECT_EQ(board.ranges().back(), (tcp::SackScoreboard::Range{10 + 20 * 30, 20 + 20 * 30}));
  // One that bridges two merges them; the ACK moving past ranges removes them.
  tcp::SackScoreboard::Blocks bridge{};
  bridge[0] = {{(ack + 20).value(), (ack + 30).value()}};
  board.update(ack, ack + 100'000, bridge);
  EXPECT_EQ(board.ranges()[1], (tcp::SackScoreboard::Range{10, 40}));
  board.update(ack + 35, ack + 100'000, {});
  EXPECT_EQ(board.ranges().front(), (tcp::SackScoreboard::Range{35, 40}));
  EXPECT_EQ(board.skip(ack + 35), ack + 40);
  EXPECT_EQ(board.limit(ack + 40, 1000), 10u);  // up to the range at 50
  // Blocks outside (ACK, upper] or inverted are ignored.
  tcp::SackScoreboard::Blocks bad{};
  bad[0] = {{(ack + 10).value(), (ack + 20).value()}};       // below the ACK
  bad[1] = {{(ack + 5'000).value(), (ack + 200'000).value()}};  // beyond the upper bound
  bad[2] = {{(ack + 900).value(), (ack + 800).value()}};     // inverted
  const auto before = std::vector(board.ranges().begin(), board.ranges().end());
  board.update(ack + 35, ack + 100'000, bad);
  EXPECT_EQ(std::vector(board.ranges().begin(), board.ranges().end()), before);
}

// The board's choices in a recovery, with segments of 100 octets: which hole goes next, whether
// it counts as lost, and the octets in flight. Offsets are from an ACK just below the wrap.
TEST(SackScoreboard, ARecoveryResendsEachLostHoleOnceAndCountsThePipe) {
  using Board = tcp::SackScoreboard;
  using Span = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<Span> reported;
    std::vector<Span> resent;
    std::uint32_t high;  // the highest octet sent
    std::optional<Board::Hole> hole;
    std::size_t pipe;
  };
  const SeqNumber ack(4'294'967'200u);
  auto hole = [&](std::uint32_t at, std::size_t len, bool lost) { return Board::Hole{ack + at, len, lost}; };
  // Lost: 0 and 2 (three segments reported above 2); 6 and 7 are above the highest report.
  const std::vector<Span> two_holes = {{100, 200}, {300, 600}};
  const Case cases[] = {
      {"the first resend goes at the ACK", two_holes, {}, 800, hole(0, 100, true), 200},
      {"then the lost hole below the highest report", two_holes, {{0, 100}}, 800, hole(200, 100, true), 300},
      {"nothing above the highest report", two_holes, {{0, 100}, {200, 100}}, 800, std::nullopt, 400},
      {"a hole resent is not chosen again", two_holes, {{200, 100}}, 800, std::nullopt, 400},
      {"a hole with one segment reported above is not yet lost", {{100, 200}, {300, 600}, {700, 800}},
       {{0, 100}, {200, 100}}, 900, hole(600, 100, false), 400},
      {"three separate ranges above make a loss, however short", {{110, 120}, {130, 140}, {150, 160}}, {{0, 110}},
       200, hole(120, 10, false), 60 + 110},
      {"without reports only the first resend goes", {}, {}, 500, hole(0, 500, true), 500},
      {"without reports nothing after it", {}, {{0, 100}}, 500, std::nullopt, 600},
  };
  for (const auto& c : cases) {
    Board board;
    Board::Blocks blocks{};
    for (std::size_t i = 0; i < c.reported.size(); ++i) {
      blocks[i % 3] = {{(ack + c.reported[i].first).value(), (ack + c.reported[i].second).value()}};
      if (i % 3 == 2 || i + 1 == c.reported.size()) {
        board.update(ack, ack + c.high, blocks);
        blocks = {};
      }
    }
    if (c.reported.empty()) board.update(ack, ack + c.high, blocks);
    EXPECT_FALSE(board.next_hole(ack + c.high, 100)) << c.name << ": outside a recovery";
    board.start_recovery();
    for (const auto& [at, len] : c.resent) board.resent(ack + at, len, ack + c.high);
    EXPECT_EQ(board.next_hole(ack + c.high, 100), c.hole) << c.name;
    EXPECT_EQ(board.pipe(ack + c.high, 100), c.pipe) << c.name;
  }

  // What the peer holds is never lost; what lies above the last lost hole is not either.
  Board board;
  Board::Blocks blocks{};
  blocks[0] = {{(ack + 100).value(), (ack + 200).value()}};
  blocks[1] = {{(ack + 300).value(), (ack + 600).value()}};
  board.update(ack, ack + 800, blocks);
  EXPECT_TRUE(board.is_lost(ack, 100));
  EXPECT_TRUE(board.is_lost(ack + 299, 100));
  EXPECT_FALSE(board.is_lost(ack + 150, 100));
  EXPECT_FALSE(board.is_lost(ack + 600, 100));
  EXPECT_FALSE(board.is_lost(ack - 1, 100));
  // The ACK reaching past a resent hole: the choice goes on from the ACK; a clear ends the recovery.
  board.start_recovery();
  board.resent(ack, 100, ack + 800);
  board.update(ack + 200, ack + 800, {});
  EXPECT_EQ(board.next_hole(ack + 800, 100), (Board::Hole{ack + 200, 100, true}));
  board.clear();
  EXPECT_FALSE(board.recovering());
  EXPECT_FALSE(board.next_hole(ack + 800, 100));

  // A resend is lost when the peer reports more than two segments' worth sent after it: it goes
  // again, once. Here 0 and 2 were resent while 800 octets were out, then 800 to 1200 went.
  Board again;
  again.update(ack, ack + 1200, blocks);
  again.start_recovery();
  again.resent(ack, 100, ack + 800);
  again.resent(ack + 200, 100, ack + 800);
  EXPECT_FALSE(again.next_hole(ack + 1200, 100));
  Board::Blocks later{};
  later[0] = {{(ack + 800).value(), (ack + 1000).value()}};
  again.update(ack, ack + 1200, later);
  // Two segments after them are not enough: the next is 600 to 800, not yet lost itself.
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack + 600, 200, false}));
  later[0] = {{(ack + 800).value(), (ack + 1100).value()}};
  again.update(ack, ack + 1200, later);
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack, 100, true}));
  again.resent(ack, 100, ack + 1200);
  // 2 is lost again too; then 600 to 800, lost now (three segments reported above it).
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack + 200, 100, true}));
  again.resent(ack + 200, 100, ack + 1200);
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack + 600, 200, true}));
  // A recovery that ends and starts again does not resend what may still be on its way; one given
  // up (a time-out) starts at the ACK.
  again.end_recovery();
  again.start_recovery();
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack + 600, 200, true}));
  again.abandon_recovery();
  again.start_recovery();
  EXPECT_EQ(again.next_hole(ack + 1200, 100), (Board::Hole{ack, 100, true}));
}

// A flight of `segments` full segments whose peer reports what it holds through SACK blocks.
struct SackFlight {
  TcpHarness h;
  std::vector<Sent> sent;
  explicit SackFlight(std::size_t segments, std::size_t queued = 0) {
    h.open();
    h.queue(counting(1460 * (queued ? queued : segments)));
    sent = h.drain(segments);
  }
  SeqNumber at(std::size_t segment) const { return h.isn + (1 + 1460 * segment); }
  // An ACK of `ack` (a segment index) reporting up to three runs of segments [from, to).
  std::optional<tcp::Segment> report(std::size_t ack, std::vector<std::pair<std::size_t, std::size_t>> runs,
                                     std::size_t window = std::size_t{65'535} << 7) {
    auto r = h.window_ack(at(ack), window);
    for (std::size_t i = 0; i < runs.size() && i < 3; ++i) {
      r.sack_ranges[i] = {{at(runs[i].first).value(), at(runs[i].second).value()}};
    }
    return h.segment(r);
  }
  // The segment indexes of what goes out now.
  std::vector<std::size_t> resent() {
    std::vector<std::size_t> out;
    for (const auto& s : h.drain()) {
      EXPECT_EQ(s.payload.size(), 1460u);
      out.push_back((s.repr.seq_number - (h.isn + 1)) / 1460);
    }
    EXPECT_NE(h.socket.poll_at(h.mtu), PollAt::now()) << "nothing more to send";
    return out;
  }
};

// Of twelve segments 0 and 3 are lost; the peer holds 1, 2 and 4 to 8, and 9 to 11 are still on
// their way. The recovery resends 0 and 3 only, each once; the ACK of the whole flight ends it.
TEST(TcpSocket, ARecoveryResendsWhatTheScoreboardMarksLostAndNothingInFlight) {
  SackFlight f(12);
  ASSERT_EQ(f.sent.size(), 12u);
  f.report(0, {{1, 2}});
  for (std::size_t last = 3; last <= 9; ++last) f.report(0, {{4, last}, {1, 3}});
  ASSERT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(f.h.socket.scoreboard().recovering());
  EXPECT_EQ(f.h.socket.recovery_point(), f.at(12));
  EXPECT_EQ(f.h.socket.send_next(), f.at(12)) << "the next new octet stays";
  // More reports resend nothing again; the resent 0 arrives, then 3 and the rest.
  f.report(0, {{4, 10}, {1, 3}});
  EXPECT_EQ(f.resent(), std::vector<std::size_t>{});
  f.report(3, {{4, 11}});
  EXPECT_EQ(f.resent(), std::vector<std::size_t>{});
  EXPECT_TRUE(f.h.socket.scoreboard().recovering());
  f.report(12, {});
  EXPECT_FALSE(f.h.socket.scoreboard().recovering());
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Idle);
}

// A hole the reports do not yet mark lost waits for new data, then goes once nothing new can.
// Here 0 and 4 are lost of six sent, with more queued; only 5 is reported above 4.
TEST(TcpSocket, AHoleNotYetLostGoesAfterNewDataAndATimeOutGoesBackToTheOldest) {
  SackFlight f(6, 8);
  ASSERT_EQ(f.sent.size(), 6u);
  f.report(0, {{1, 2}});
  f.report(0, {{1, 3}});
  f.report(0, {{1, 4}});
  f.report(0, {{5, 6}, {1, 4}});
  ASSERT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  // With new data to send the fast retransmit waits for it (it fires when nothing new can go).
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{6, 7}));
  f.report(0, {{5, 7}, {1, 4}});
  ASSERT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  // 0 first; 4 has two segments above it: not lost, but nothing new is left to send.
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0, 4}));

  // A time-out in the recovery ends it and goes back to the oldest unacknowledged octet, past
  // what the peer holds: 0, 4 and 7 (never reported) go again.
  f.h.now = f.h.socket.timer().expires_at();
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0, 4, 7}));
  EXPECT_FALSE(f.h.socket.scoreboard().recovering());
  EXPECT_EQ(f.h.socket.recovery_point(), f.at(8));
  EXPECT_EQ(f.h.socket.send_next(), f.at(8));
  // Reports below the recovery point start nothing; a second time-out without progress forgets
  // them and sends everything again.
  f.report(0, {{5, 8}, {1, 4}});
  f.report(0, {{5, 8}, {1, 4}});
  f.report(0, {{5, 8}, {1, 4}});
  EXPECT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
  f.h.now = f.h.socket.timer().expires_at();
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// With the peer's window below what the scoreboard counts in flight, the recovery's first resend
// still goes and the rest waits for room: here 0 to 4 are missing and 6 to 9 on their way.
TEST(TcpSocket, ARecoveryPutsNoMoreInFlightThanThePeersWindow) {
  SackFlight f(10);
  const std::size_t small = 5 * 1460;
  for (int i = 0; i < 4; ++i) f.report(0, {{5, 6}}, small);
  ASSERT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0}));
  EXPECT_GE(f.h.socket.scoreboard().pipe(f.at(10), 1460), small);
  f.report(0, {{5, 6}});  // the window opens: the other holes below the report go, once
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{1, 2, 3, 4}));
  f.report(0, {{5, 6}});
  EXPECT_EQ(f.resent(), std::vector<std::size_t>{});
}

// The peer's reports alone show the oldest segment lost: one ACK reporting three segments above
// it starts the fast retransmit, no duplicates needed; below the recovery point they start nothing.
TEST(TcpSocket, SackEvidenceStartsAFastRetransmitWithoutThreeDuplicates) {
  SackFlight f(6);
  f.report(0, {{1, 4}});
  EXPECT_EQ(f.h.socket.dup_ack_count(), 0);
  ASSERT_EQ(f.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  EXPECT_EQ(f.resent(), (std::vector<std::size_t>{0}));
  // Two segments above are not enough.
  SackFlight g(6);
  g.report(0, {{1, 3}});
  EXPECT_EQ(g.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
  // An ACK that moves still shows the loss of what it reaches.
  g.report(3, {{4, 6}});
  EXPECT_EQ(g.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
  SackFlight k(8);
  k.report(2, {{3, 6}});
  ASSERT_EQ(k.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::FastRetransmit);
  EXPECT_EQ(k.resent(), (std::vector<std::size_t>{2}));
  // In that recovery a new report of the same hole starts nothing.
  k.report(2, {{3, 7}});
  EXPECT_EQ(k.h.socket.timer().kind(), tcp::RetransmitTimer::Kind::Retransmit);
}

TEST(TcpSocket, APeerSackingFortyRangesCannotGrowTheBoard) {
  TcpHarness h(1 << 20);
  h.open();
  h.queue(counting(100'000));
  auto sent = h.drain();
  ASSERT_FALSE(sent.empty());
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto s = h.ack(h.isn + 1);
    s.sack_ranges[0] = {{(h.isn + (1 + 1000 * i + 500)).value(), (h.isn + (1 + 1000 * i + 600)).value()}};
    h.segment(s);
  }
  EXPECT_EQ(h.socket.scoreboard().ranges().size(), 32u);
}

TEST(TcpSocket, AFifthSeparateOutOfOrderRangeIsDroppedWithoutAnAckAndTheStreamStillCompletes) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(1000);
  auto piece = [&](std::size_t at) { return h.data(h.peer_next + at, std::span(bytes).subspan(at, 100)); };
  for (std::size_t at : {100, 300, 500, 700}) EXPECT_TRUE(h.segment(piece(at))) << at;
  EXPECT_FALSE(h.segment(piece(900)));  // a fifth hole: dropped, no ACK
  EXPECT_EQ(h.socket.assembler().debug_string(), "[ (100) 100 (100) 100 (100) 100 (100) 100 ]");
  for (std::size_t at : {0, 200, 400, 600, 800, 900}) h.segment(piece(at));
  EXPECT_EQ(h.read_all(), bytes);
}

// With all four contigs in use, in-order bytes short of the first hole's end are still taken
// (they need no contig): otherwise the holes could never be filled by segments smaller than them.
TEST(TcpSocket, InOrderBytesShortOfTheFirstHoleAreTakenWithEveryContigInUse) {
  TcpHarness h;
  h.open();
  const auto bytes = counting(1000);
  auto range = [&](std::size_t at, std::size_t n) { return h.data(h.peer_next + at, std::span(bytes).subspan(at, n)); };
  for (std::size_t at : {200, 400, 600, 800}) EXPECT_TRUE(h.segment(range(at, 100))) << at;
  auto reply = h.segment(range(0, 50));
  ASSERT_TRUE(reply);  // out-of-order data remains: ACKed at once
  EXPECT_EQ(reply->second.ack_number, h.peer_next + 50);
  EXPECT_EQ(h.socket.assembler().debug_string(), "[ (150) 100 (100) 100 (100) 100 (100) 100 ]");
  h.segment(range(50, 150));
  for (std::size_t at : {300, 500, 700, 900}) h.segment(range(at, 100));
  EXPECT_EQ(h.read_all(), bytes);
  EXPECT_TRUE(h.socket.assembler().is_empty());
}

TEST(TcpSocket, AKeepAliveCarriesTheOctetBelowSendNextAndDoesNotMoveIt) {
  TcpHarness h;
  h.open();
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::time(h.now + 28 * kSecond));
  h.now += 28 * kSecond;
  auto probe = h.dispatch();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->repr.seq_number, h.isn);  // send_next − 1
  EXPECT_EQ(probe->payload, std::vector<std::uint8_t>{0});
  EXPECT_EQ(h.socket.send_next(), h.isn + 1);
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::time(h.now + 28 * kSecond));
}

// With the peer's window shut, data queued and nothing in flight, a probe goes out on the
// retransmission schedule (doubling, 200 ms to 10 s) instead of waiting for the keep-alive.
TEST(TcpSocket, AClosedPeerWindowIsProbedOnTheRetransmissionSchedule) {
  TcpHarness h;
  h.open();
  EXPECT_FALSE(h.segment(h.ack(h.isn + 1, 0)));
  EXPECT_EQ(h.socket.peer_window(), 0u);
  h.queue(counting(5000));
  EXPECT_EQ(h.socket.poll_at(h.mtu), PollAt::now());
  EXPECT_FALSE(h.dispatch());  // arms the probe, sends no data
  ASSERT_TRUE(h.socket.persist_at());
  EXPECT_EQ(*h.socket.persist_at(), h.now + 200 * kMillisecond);  // the handshake's sample of 0 gives 200
  std::vector<std::int64_t> gaps;
  ipstack::base::Instant last = h.now;
  for (int i = 0; i < 8; ++i) {
    h.now = *h.socket.persist_at();
    auto probe = h.dispatch();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->repr.seq_number, h.isn);
    EXPECT_EQ(probe->payload.size(), 1u);
    gaps.push_back((h.now - last) / kMillisecond);
    last = h.now;
    // The peer answers each probe with its window still shut.
    EXPECT_FALSE(h.segment(h.ack(h.isn + 1, 0)));
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{200, 400, 800, 1600, 3200, 6400, 10'000, 10'000}));
  // The window opens: data flows, the probe stops.
  EXPECT_FALSE(h.segment(h.ack(h.isn + 1)));
  EXPECT_FALSE(h.socket.persist_at());
  auto data = h.dispatch();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), 1460u);
}

TEST(TcpSocket, AFullReceiveBufferShutsTheWindowAndReadingItReopensIt) {
  TcpHarness h(4096);
  h.open(true, std::nullopt);  // no scaling: the window field is in octets
  const auto bytes = counting(1024);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(h.segment(h.data(h.peer_next, bytes)));
    h.peer_next += bytes.size();
  }
  auto shut = h.dispatch();
  ASSERT_TRUE(shut);
  EXPECT_EQ(shut->repr.window_len, 0);
  // More data into the shut window is not taken; it is answered with an ACK (a second within a
  // second only once).
  auto refused = h.segment(h.data(h.peer_next, bytes));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second.ack_number, h.peer_next);
  EXPECT_FALSE(h.socket.window_to_update());
  EXPECT_EQ(h.read_all().size(), 4096u);
  EXPECT_TRUE(h.socket.window_to_update());
  auto update = h.dispatch();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->repr.window_len, 4096);
  EXPECT_FALSE(h.dispatch());
}

TEST(TcpSocket, EnforcedTimersEndTimeWaitAndIdleConnectionsWithoutSending) {
  TcpHarness h;
  h.open();
  h.socket.close();
  auto fin = h.dispatch();
  ASSERT_TRUE(fin);
  auto their_fin = h.data(h.peer_next, {});
  their_fin.ack_number = fin->end();
  their_fin.control = TcpControl::Fin;
  EXPECT_FALSE(h.segment(their_fin));
  ASSERT_EQ(h.socket.state(), State::TimeWait);
  EXPECT_EQ(h.socket.connection_deadline(), h.now + 10 * kSecond);
  h.socket.enforce_timers(h.now + 10 * kSecond);
  EXPECT_EQ(h.socket.state(), State::Closed);

  TcpHarness idle;
  idle.socket.set_timeout(5 * kSecond);
  idle.open();
  idle.socket.enforce_timers(idle.now + 5 * kSecond);
  EXPECT_EQ(idle.socket.state(), State::Closed);
  ASSERT_TRUE(idle.socket.tuple());  // the reset goes out at the next dispatch
  auto rst = idle.drain();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].repr.control, TcpControl::Rst);
}

TEST(TcpSocket, RecvAndSendRefuseOutsideTheirStates) {
  TcpHarness h;
  EXPECT_EQ(h.socket.send_slice(counting(1)).error(), tcp::SendError::InvalidState);
  EXPECT_EQ(h.socket.recv_into([](std::span<const std::uint8_t>) { return std::size_t{0}; }).error(),
            tcp::RecvError::InvalidState);
}

TEST(TcpSocket, AnAcceptedSegmentOnAWrappingSequenceSpace) {
  // Our ISN just below 2^32: the data crosses the wrap.
  std::uint64_t seed = 1;
  for (;; ++seed) {
    ipstack::base::Rand r(seed);
    if (r.next_u32() > 4'294'967'295u - 2000) break;
  }
  TcpHarness h(65'536, true, seed);
  h.open();
  const auto bytes = counting(5000);
  h.queue(bytes);
  std::vector<std::uint8_t> got;
  for (auto& s : h.drain()) got.insert(got.end(), s.payload.begin(), s.payload.end());
  EXPECT_EQ(got, bytes);
  EXPECT_FALSE(h.segment(h.ack(h.isn + 5001)));
  EXPECT_EQ(h.socket.tx_buffer().len(), 0u);
  EXPECT_LT(h.socket.send_unacked().value(), 5000u);
}

}  // namespace ipstack_tcp_socket_test
