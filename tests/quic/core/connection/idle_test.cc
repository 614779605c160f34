// Two established connections with nothing to carry: what they still send and how often they
// wake, on the pair's simulated clock.
#include <gtest/gtest.h>

#include "quic/core/connection/pair.h"

namespace connection_idle_test {

using namespace std::chrono_literals;
using namespace quic::core;
using quic_test::Pair;
using quic_test::PairOptions;

// The relay client's settings that matter here: a keep-alive, a short first RTT and a request that
// the peer acknowledge within 1 ms.
TransportConfig keeping_alive(bool asks_ack_frequency) {
  TransportConfig t = TransportConfig::new_adaptive();
  t.max_idle_timeout = VarInt::from_u32(60'000);
  t.keep_alive_interval = 5s;
  t.initial_rtt = 1ms;
  if (asks_ack_frequency) t.ack_frequency = AckFrequencyPolicy{VarInt::from_u32(1), VarInt::from_u32(2), 1ms};
  return t;
}

TEST(IdleConnection, ExchangesOnlyItsKeepAlivesAndWakesOnlyForThem) {
  struct Case {
    const char* name;
    bool asks_ack_frequency;
    bool server_keeps_alive;
  };
  for (const Case k : {Case{"client keeps alive, asks ACK frequency", true, false},
                       Case{"client keeps alive, default ACK delay", false, false},
                       Case{"both keep alive", true, true}}) {
    PairOptions options;
    options.client_transport = keeping_alive(k.asks_ack_frequency);
    options.server_transport = k.server_keeps_alive ? keeping_alive(false) : TransportConfig::new_adaptive();
    options.delay = 1ms;
    Pair pair(options);
    ASSERT_TRUE(pair.handshake()) << k.name;
    // A first PING each way and its acknowledgements, then the handshake's leftovers settle.
    pair.client->space(SpaceId::Data).ping_pending = true;
    pair.server->space(SpaceId::Data).ping_pending = true;
    pair.run_until([] { return false; }, 2s);

    std::size_t datagrams = 0;
    pair.tamper = [&](bool, std::vector<std::uint8_t>&) {
      ++datagrams;
      return true;
    };
    std::size_t wakes = 0;  // one per timer deadline or arrival the pair ran
    const Duration idle = 60s;
    pair.run_until(
        [&] {
          ++wakes;
          return false;
        },
        idle);
    // Per 5 s keep-alive a PING and its ACK (and the same again from a server that keeps alive),
    // the side that only acknowledges asking for an acknowledgement after every second ACK, and
    // a few more for an MTU probe; an acknowledgement loop would send thousands a minute.
    const std::size_t keep_alives = (k.server_keeps_alive ? 2 : 1) * static_cast<std::size_t>(idle / 5s);
    EXPECT_LE(datagrams, 3 * keep_alives + 4) << k.name;
    EXPECT_GE(datagrams, keep_alives) << k.name;
    EXPECT_LE(wakes, 6 * keep_alives + 8) << k.name;
    EXPECT_TRUE(pair.established()) << k.name;
  }
}

}  // namespace connection_idle_test
