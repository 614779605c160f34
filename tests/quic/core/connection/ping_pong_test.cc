// Request and reply through an in-memory pair, one in flight, as the relay's envelopes travel: each
// message is a unidirectional stream of its own, written and finished at once. What it costs on
// the link: the acknowledgements and the raised stream limits ride on the messages, so that a
// round trip is one datagram each way; what must hold all the same: a lone packet is acknowledged
// within the delay, a lost reply comes again, and a peer that only sends never runs out of streams.
#include <gtest/gtest.h>

#include <vector>

#include "quic/core/connection/pair.h"

namespace quic_test {
namespace connection_ping_pong_test {

using namespace quic::core;
using namespace std::chrono_literals;

constexpr std::size_t kMessage = 64;
// Packet numbers a sender skips in the first few hundred packets, at most.
constexpr std::size_t kSkippedNumbers = 6;

// A message of its own stream: written and finished in one go. False when no stream may open.
bool send_message(Connection& conn) {
  auto id = conn.streams.open(Dir::Uni, conn.state.is_closed());
  if (!id) return false;
  SendStream s = conn.send_stream(*id);
  const std::vector<std::uint8_t> bytes(kMessage, 0x5a);
  auto n = s.write(bytes);
  EXPECT_TRUE(n && *n == kMessage);
  EXPECT_TRUE(s.finish());
  return true;
}

// Reads what the peer sent; how many of its messages ended (whole) since the last call.
std::size_t read_messages(Connection& conn, std::vector<StreamId>& reading) {
  while (auto id = conn.streams.accept(Dir::Uni)) reading.push_back(*id);
  std::size_t ended = 0;
  for (auto it = reading.begin(); it != reading.end();) {
    bool end = false;
    if (auto pass = conn.recv_stream(*it).read(true)) {
      for (;;) {
        auto c = pass->next(1 << 16);
        if (!c) break;
        if (!*c) {
          end = true;
          break;
        }
      }
      pass->finalize();
    }
    if (end) {
      ++ended;
      it = reading.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// The datagrams each way once the handshake is done, with their moments.
struct Link {
  std::vector<Instant> to_server, to_client;
};

class PingPong : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.handshake());
    // The handshake's last flights and the first messages settle: nothing in flight, no ACK owed.
    ASSERT_TRUE(round_trips(3, 1s));
    ASSERT_TRUE(pair.run_until([&] { return settled(*pair.client) && settled(*pair.server); }, 1s));
    pair.tamper = [this](bool to_server, std::vector<std::uint8_t>&) {
      if (drop && drop(to_server)) return false;
      (to_server ? link.to_server : link.to_client).push_back(pair.now);
      return true;
    };
  }

  static bool settled(Connection& c) {
    return c.path.in_flight_ack_eliciting == 0 && c.space(SpaceId::Data).pending_acks.ack_eliciting_since_last_ack == 0;
  }

  // `n` requests, each sent when the reply to the last one has arrived; whether all replies came
  // within `limit` of simulated time.
  bool round_trips(std::size_t n, Duration limit) {
    std::size_t replies = 0;
    bool outstanding = false;
    return pair.run_until(
        [&] {
          for (std::size_t i = read_messages(*pair.server, server_reading); i > 0; --i) send_message(*pair.server);
          if (read_messages(*pair.client, client_reading) > 0) {
            ++replies;
            outstanding = false;
          }
          if (!outstanding && replies < n) outstanding = send_message(*pair.client);
          return replies == n;
        },
        limit);
  }

  Pair pair;
  Link link;
  std::function<bool(bool to_server)> drop;
  std::vector<StreamId> server_reading, client_reading;
};

TEST_F(PingPong, ARoundTripIsOneDatagramEachWayAndNeverWaitsForStreamCredit) {
  // Three times the peer's stream limit: the credit is raised on the way, riding on the replies.
  constexpr std::size_t kRounds = 300;
  const std::uint64_t limits_before = pair.server->counters.frame_tx.max_streams_uni;
  ASSERT_TRUE(round_trips(kRounds, 20s));
  // A gap in the peer's packet numbers makes an ACK due at once, before the answer is written;
  // the sender skips a number now and then on purpose (ever more rarely), so a few go alone.
  EXPECT_GE(link.to_server.size(), kRounds);
  EXPECT_LE(link.to_server.size(), kRounds + kSkippedNumbers);
  EXPECT_GE(link.to_client.size(), kRounds);
  EXPECT_LE(link.to_client.size(), kRounds + kSkippedNumbers);
  EXPECT_GT(pair.server->counters.frame_tx.max_streams_uni, limits_before);
  // Each round trip took the link's two delays: no request waited for credit or an ACK.
  ASSERT_FALSE(link.to_server.empty());
  EXPECT_LE(link.to_client.back() - link.to_server.front(), (2 * kRounds - 1) * 10ms + 1ms);
  EXPECT_EQ(pair.client->counters.path.lost_packets, 0u);
  EXPECT_EQ(pair.server->counters.path.lost_packets, 0u);
}

TEST_F(PingPong, APacketNobodyAnswersIsAcknowledgedAtOnceOrWithinTheDelay) {
  // Nothing to reply: one packet is acknowledged within the maximum ACK delay, the second of two
  // at once, each in an ACK-only packet.
  const Duration max_ack_delay = pair.server->ack_frequency.max_ack_delay;
  for (const int packets : {1, 2}) {
    link = {};
    const Instant start = pair.now;
    for (int i = 0; i < packets; ++i) {
      ASSERT_TRUE(send_message(*pair.client));
      pair.exchange();  // each message its own datagram
    }
    ASSERT_TRUE(pair.run_until([&] { return !link.to_client.empty(); }, 1s)) << packets;
    read_messages(*pair.server, server_reading);
    const Duration waited = link.to_client.front() - (start + 10ms);
    if (packets == 1) {
      EXPECT_GT(waited, Duration{0});
      EXPECT_LE(waited, max_ack_delay);
    } else {
      EXPECT_EQ(waited, Duration{0});
    }
    // The sender hears of its packets in time: it never probes for them, nor sends them again.
    ASSERT_TRUE(pair.run_until([&] { return pair.client->path.in_flight_ack_eliciting == 0; }, 1s)) << packets;
    EXPECT_EQ(link.to_server.size(), static_cast<std::size_t>(packets)) << packets;
    EXPECT_EQ(pair.client->pto_count, 0u) << packets;
  }
}

TEST_F(PingPong, ALostReplyComesAgainAndTheExchangeGoesBackToOneDatagramEachWay) {
  // The reply, and with it the acknowledgement of the request, is lost once.
  int replies_dropped = 0;
  drop = [&](bool to_server) { return !to_server && replies_dropped++ == 0; };
  ASSERT_TRUE(round_trips(1, 2s));
  drop = nullptr;
  ASSERT_TRUE(pair.run_until([&] {
    return pair.client->path.in_flight_ack_eliciting == 0 && pair.server->path.in_flight_ack_eliciting == 0;
  }, 2s));
  link = {};
  ASSERT_TRUE(round_trips(20, 2s));
  EXPECT_LE(link.to_server.size(), 20u + kSkippedNumbers);
  EXPECT_LE(link.to_client.size(), 20u + kSkippedNumbers);
}

TEST_F(PingPong, APeerThatOnlySendsGetsStreamCreditWithoutAReply) {
  // Ten times the limit, as fast as the credit lets them go, with nothing sent back but
  // acknowledgements: the raised limits must then go by themselves.
  constexpr std::size_t kMessages = 1000;
  std::size_t sent = 0, received = 0;
  ASSERT_TRUE(pair.run_until(
      [&] {
        while (sent < kMessages && send_message(*pair.client)) ++sent;
        received += read_messages(*pair.server, server_reading);
        return received == kMessages;
      },
      5s))
      << sent << " sent, " << received << " received";
}

TEST_F(PingPong, AnIdleConnectionAfterTheExchangeStaysQuiet) {
  ASSERT_TRUE(round_trips(10, 1s));
  link = {};
  // Ten seconds without messages (the idle timeout is longer): at most the last ACK and the
  // answer to it, nothing bouncing between the two.
  ASSERT_FALSE(pair.run_until([] { return false; }, 10s));
  EXPECT_LE(link.to_server.size() + link.to_client.size(), 2u);
  EXPECT_TRUE(pair.established());
}

}  // namespace connection_ping_pong_test
}  // namespace quic_test
