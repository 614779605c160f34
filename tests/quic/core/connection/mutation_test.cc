// Seeded, time-bounded mutation of what a connection receives, on live in-memory pairs: frame
// sequences mutated in plaintext and sealed with the keys of the peer (so that they pass packet
// protection and reach the frame handlers), and whole datagrams mutated on the link during the
// handshake and after it. Whatever arrives, a connection only drops packets or closes; under
// AddressSanitizer and UndefinedBehaviorSanitizer any fault on the way stops the test.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "quic/core/connection/dispatch_support.h"
#include "quic/core/connection/pair.h"
#include "support/mutation.h"

namespace quic_test {
namespace connection_mutation_test {

using namespace quic::core;

// Frame sequences a peer may send in 1-RTT packets, one of every kind.
std::vector<std::vector<std::uint8_t>> data_seeds() {
  const StreamId bidi = StreamId::make(Side::Client, Dir::Bi, 0);
  const StreamId uni = StreamId::make(Side::Server, Dir::Uni, 1);
  const ConnectionId cid{std::array<std::uint8_t, 8>{0x51, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<Frames> f(12);
  f[0].stream(bidi, 0, 40, false).stream(bidi, 40, 20, true);
  f[1].type(0x03).v(3).v(10).v(1).v(0).v(1).v(1).v(2).v(0);  // ACK_ECN with a gap
  f[2].max_data(1 << 20).max_streams(Dir::Bi, 50).max_streams(Dir::Uni, 3).type(0x11).v(bidi.value).v(99999);
  f[3].new_connection_id(1, 0, cid, ResetToken{}).retire_connection_id(0);
  f[4].path_challenge(0x1122334455667788).path_response(7);
  f[5].datagram(30).ping();
  f[6].ack_frequency(1, 4, 30000, 2).immediate_ack();
  f[7].type(0x06).v(0).v(4).raw({4, 0, 0, 0});  // CRYPTO: a NewSessionTicket start
  f[8].new_token(std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}).handshake_done();
  f[9].reset_stream(uni, 3, 100).stop_sending(bidi, 4).stream_data_blocked(bidi, 10);
  f[10].type(0x14).v(5).type(0x16).v(4).type(0x17).v(4).padding(3);
  f[11].connection_close(0x0a).application_close(2);
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& frames : f) out.push_back(frames.bytes);
  return out;
}

// Whatever a connection was given, it is in one of its states with an error only once closed.
void expect_coherent(Connection& conn, Instant now) {
  if (!conn.state.is_closed()) {
    EXPECT_TRUE(conn.state.is_handshake() || conn.state.is_established());
  }
  // The connection can still be polled and timed.
  std::vector<std::uint8_t> buffer;
  (void)conn.poll_transmit(now, 10, buffer);
  while (conn.poll()) {
  }
}

// Each run stops after this much time (or its round count), so a slow machine runs fewer rounds;
// it runs its first `min_rounds` whatever the time, so a loaded machine still reaches the checks.
constexpr auto kBudget = std::chrono::seconds(3);

bool more_rounds(std::chrono::steady_clock::time_point start, std::uint32_t round, std::uint32_t min_rounds,
                 std::uint32_t max_rounds) {
  return round < max_rounds && (round < min_rounds || std::chrono::steady_clock::now() - start < kBudget);
}

TEST(Mutation, SealedFrameSequencesOnlyDropOrClose) {
  const auto start = std::chrono::steady_clock::now();
  const auto seeds = data_seeds();
  std::uint64_t packets = 0, closes = 0;
  std::unique_ptr<Pair> pair;
  auto fresh = [&](std::uint64_t seed) {
    PairOptions options;
    options.seed = seed;
    options.client_transport.datagram_receive_buffer_size = 4096;
    options.server_transport.datagram_receive_buffer_size = 4096;
    pair = std::make_unique<Pair>(std::move(options));
    ASSERT_TRUE(pair->handshake());
  };
  fresh(1);
  for (std::uint32_t round = 0; more_rounds(start, round, 10, 400); ++round) {
    const auto& seed = seeds[round % seeds.size()];
    support::mutate(
        seed, round,
        [&](std::span<const std::uint8_t> mutated) {
          if (!pair->established()) {
            ++closes;
            fresh(round + 2);
          }
          const bool to_server = (packets & 1) != 0;
          Connection& sender = to_server ? *pair->client : *pair->server;
          Connection& receiver = to_server ? *pair->server : *pair->client;
          const auto bytes = mutated.first(std::min<std::size_t>(mutated.size(), 1000));
          if (bytes.empty()) return;
          const auto sealed = pair->seal(sender, SpaceId::Data, bytes);
          pair->receive(receiver, to_server ? pair->client_address : pair->server_address, sealed);
          ++packets;
          expect_coherent(receiver, pair->now);
          if (packets % 16 == 0) pair->run_until([] { return false; }, 50ms);  // let both react
        },
        20);
  }
  EXPECT_GT(packets, 100u);
  EXPECT_GT(closes, 5u);  // the mutations reached the checks that close
}

// Mutated Initial and Handshake payloads, sealed with the server's keys of those spaces, reach
// a client in the middle of its handshake.
TEST(Mutation, SealedHandshakePayloadsOnlyDropOrClose) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> seeds;
  seeds.push_back(Frames{}.ping().type(0x02).v(0).v(0).v(0).v(0).padding(4).bytes);
  seeds.push_back(Frames{}.type(0x06).v(0).v(6).raw({2, 0, 0, 2, 3, 4}).bytes);
  seeds.push_back(Frames{}.connection_close(0x0a).ping().bytes);
  std::uint64_t packets = 0;
  for (std::uint32_t round = 0; more_rounds(start, round, 8, 150); ++round) {
    PairOptions options;
    options.seed = round;
    Pair pair(std::move(options));
    const SpaceId space = round % 2 ? SpaceId::Handshake : SpaceId::Initial;
    ASSERT_TRUE(pair.run_until([&] { return pair.server && pair.client->space(space).keys.has_value(); }, 1s));
    support::mutate(
        seeds[round % seeds.size()], round,
        [&](std::span<const std::uint8_t> mutated) {
          if (mutated.empty() || pair.client->state.is_closed() || !pair.server->space(space).keys) return;
          pair.receive(*pair.client, pair.server_address,
                       pair.seal(*pair.server, space, mutated.first(std::min<std::size_t>(mutated.size(), 1000))));
          ++packets;
          expect_coherent(*pair.client, pair.now);
        },
        10);
    pair.run_until([] { return false; }, 200ms);
    expect_coherent(*pair.client, pair.now);
    expect_coherent(*pair.server, pair.now);
  }
  EXPECT_GT(packets, 50u);
}

// Datagrams mutated on the link, from the first Initial through a short exchange of data.
TEST(Mutation, MutatedDatagramsOnlyDropOrClose) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t mutated = 0, established = 0;
  for (std::uint32_t round = 0; more_rounds(start, round, 10, 120); ++round) {
    PairOptions options;
    options.seed = round;
    Pair pair(std::move(options));
    std::mt19937 rng(round);
    pair.tamper = [&](bool, std::vector<std::uint8_t>& d) {
      if (d.empty() || rng() % 3 != 0) return true;
      ++mutated;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !d.empty(); ++e) {
        const std::size_t at = rng() % d.size();
        switch (rng() % 3) {
          case 0: d[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: d.resize(at == 0 ? 1 : at); break;
          default: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
      return true;
    };
    if (pair.handshake(3s)) {
      ++established;
      // Some stream data and a datagram each way, through the same mangling.
      if (auto id = pair.client->streams.open(Dir::Bi, false)) {
        const std::vector<std::uint8_t> data(3000, 0x61);
        (void)pair.client->send_stream(*id).write(data);
      }
      pair.run_until([] { return false; }, 500ms);
    }
    expect_coherent(*pair.client, pair.now);
    if (pair.server) expect_coherent(*pair.server, pair.now);
  }
  EXPECT_GT(mutated, 100u);
  EXPECT_GT(established, 0u);
}

}  // namespace connection_mutation_test
}  // namespace quic_test
