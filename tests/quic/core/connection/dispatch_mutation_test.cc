// Hostile payloads against the frame dispatch: seeded sequences of well-formed frames of every
// kind with extreme values, then mutated (bytes flipped, cut short, repeated), from the current
// and from other addresses, on a client and on a server. The dispatch may refuse a packet; it
// must never stop the process (the suite runs under ASan and UBSan) and the connection's
// bounds must hold.
#include <random>

#include <gtest/gtest.h>

#include "quic/core/connection/dispatch_support.h"

namespace connection_dispatch_mutation_test {

using namespace quic::core;
using quic_test::cid_of;
using quic_test::EstablishedServer;
using quic_test::Frames;
using quic_test::token_of;

const Instant t0 = Instant{} + std::chrono::seconds(100);

// A single generator feeds every choice, so a seed reproduces a whole run. Adding, removing or
// reordering a draw changes everything that follows it for that seed.
struct Gen {
  std::mt19937_64 rng;
  // Zero is answered without a draw, which avoids a division by zero.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }
  // Small values mostly, sometimes the edges of the varint range.
  std::uint64_t value() {
    switch (below(6)) {
      case 0: return VarInt::kMax - below(3);
      // Gives the stream count limit itself and its neighbours on either side, so both accepted
      // and refused values occur.
      case 1: return StreamId::kMaxCount + below(3) - 1;
      case 2: return below(1u << 20);
      default: return below(16);
    }
  }
  // The two low bits of a stream ID hold its initiator and direction, so IDs below 64 cover 16
  // streams of each of the four kinds. Such a small range makes frames meet on the same stream
  // often.
  StreamId stream() { return StreamId{one_in(5) ? value() : below(64)}; }

  void frame(Frames& f) {
    switch (below(22)) {
      case 0: f.padding(1 + below(20)); break;
      case 1: f.ping(); break;
      case 2: f.ack(value()); break;
      case 3: f.reset_stream(stream(), value(), below(5000)); break;
      case 4: f.stop_sending(stream(), value()); break;
      case 5: f.crypto(below(3000), below(200)); break;
      case 6: {
        // The token has at least one byte, because an empty one is an encoding error in QUIC and
        // would end the packet there.
        std::vector<std::uint8_t> token(1 + below(40), 9);
        f.new_token(token);
        break;
      }
      case 7: f.stream(stream(), below(1u << 21), below(300), one_in(3)); break;
      case 8: f.max_data(value()); break;
      case 9: f.type(0x11).v(stream().value).v(value()); break;
      case 10: f.max_streams(one_in(2) ? Dir::Bi : Dir::Uni, value()); break;
      case 11: f.type(0x14 + below(4)).v(stream().value).v(value()); break;
      case 12: {
        // Retire Prior To is drawn from 0 to seq, as the frame format requires. Identifier and
        // token depend on the low byte alone, so sequences 1 and 257 carry the same ones, which
        // exercises reuse under another number.
        const std::uint64_t seq = value() % 300;
        f.new_connection_id(seq, below(seq + 1), cid_of(static_cast<std::uint8_t>(seq)),
                            token_of(static_cast<std::uint8_t>(seq)));
        break;
      }
      case 13: f.retire_connection_id(below(12)); break;
      case 14: f.path_challenge(rng()); break;
      case 15: f.path_response(one_in(2) ? rng() : 0); break;
      case 16: f.connection_close(value()); break;
      case 17: f.application_close(value()); break;
      case 18: f.handshake_done(); break;
      case 19: f.immediate_ack(); break;
      case 20: f.datagram(below(1400)); break;
      default: f.ack_frequency(value(), value(), value(), value()); break;
    }
  }

  void mutate(std::vector<std::uint8_t>& b) {
    // An empty payload has no byte to pick, and the index 0 that below would return is out of
    // range.
    if (b.empty()) return;
    switch (below(4)) {
      case 0: b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8)); break;
      // The new length is always smaller than the old one and may be 0, so an empty payload is
      // among the inputs.
      case 1: b.resize(below(b.size())); break;
      case 2: b[below(b.size())] = static_cast<std::uint8_t>(rng()); break;
      default: {
        const std::size_t at = below(b.size());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
    }
  }
};

void check_bounds(const Connection& c) {
  EXPECT_LE(c.path_responses.size(), PathResponseQueue::kMaxEntries);
  EXPECT_LE(c.endpoint_events.size(), 4096u);
  if (auto size = c.config->datagram_receive_buffer_size) {
    // Each queued datagram is charged 32 bytes on top of its data. With the 4,000 set in hammer,
    // two of 1,399 bytes cost 2,862 and fit, while a third would reach 4,293.
    EXPECT_LE(c.datagrams.recv_buffered() + 32 * c.datagrams.incoming_count(), *size);
  }
}

// Feeds 1,500 generated packets to connections supplied by make, checking the bounds after each
// one. make has to return an owner whose connection is ready to receive, and home is the address
// that connection knows its peer by.
template <typename Make>
void hammer(std::uint64_t seed, Make make, const SocketAddress& home) {
  Gen g{std::mt19937_64(seed)};
  TransportConfig settings = TransportConfig::defaults();
  settings.datagram_receive_buffer_size = 4000;
  auto owner = make(settings);
  std::uint64_t pn = 0, since_fresh = 0;
  for (int i = 0; i < 1500; ++i) {
    // The reference is taken anew in each round because the owner may have been replaced at the
    // end of the previous one.
    Connection& c = *owner->connection;
    Frames f;
    const std::uint64_t count = 1 + g.below(6);
    for (std::uint64_t k = 0; k < count; ++k) g.frame(f);
    if (g.one_in(2)) g.mutate(f.bytes);
    // One packet in eight repeats the last number or falls back by up to 9, and the test against
    // 10 keeps the subtraction from wrapping. The others advance by 1 to 3, which leaves gaps for
    // the ACK logic.
    pn = g.one_in(8) ? (pn > 10 ? pn - g.below(10) : pn) : pn + 1 + g.below(3);
    SocketAddress from = home;
    if (g.one_in(6)) from.port = static_cast<std::uint16_t>(40000 + g.below(30));
    const Instant now = t0 + std::chrono::milliseconds(i);
    auto r = quic_test::receive(c, pn, f, from, now, g.one_in(10) && c.side.side() == Side::Server);
    (void)r;
    // The bounds are checked before the queues are emptied below, while what this packet added is
    // still in them.
    check_bounds(c);
    if (c.timers.next()) c.handle_timeout(now);
    while (c.next_endpoint_event()) {
    }
    while (c.poll()) {
    }
    // A peer's close is applied and then undone, so that one connection meets many packets.
    if (std::holds_alternative<State::Draining>(c.state.kind)) {
      c.state.kind = State::Established{};
      // The stored error and the pending close are cleared along with the state, so no trace of
      // the peer's close carries over into the next packet.
      c.error.reset();
      c.close_to_current_remote = false;
    }
    // A closed connection is replaced at once and a surviving one after 300 packets, so that later
    // packets do not all meet a single worn state. The packet number runs on across replacements.
    if (c.state.is_closed() || ++since_fresh == 300) {
      owner = make(settings);
      since_fresh = 0;
    }
  }
}

TEST(DispatchMutation, HostileFrameSequencesOnlyEndInRefusals) {
  for (std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    hammer(seed, [](TransportConfig s) { return std::make_unique<quic_test::Established>(t0, std::move(s)); },
           quic_test::kServerAddress);
    const SocketAddress client = SocketAddress::v4({127, 0, 0, 1}, 50000);
    // The offset of 100 gives the server other sequences than the client had.
    hammer(seed + 100,
           [](TransportConfig s) {
             return std::make_unique<EstablishedServer>(t0, std::make_shared<ServerConfig>(), std::move(s));
           },
           client);
  }
}

}  // namespace connection_dispatch_mutation_test
