// The sans-I/O endpoint: routing by connection ID, address and reset token, outgoing
// connections, connection notices, stateless reset and version negotiation.
#include "quic/core/endpoint.h"

#include <gtest/gtest.h>

#include "quic/core/endpoint_fixture.h"

#include <fmt/format.h>

namespace quic_test {

// The two IDs handed to the connection differ in role: kInitialDcid serves as both the initial
// destination and the remote ID, while cid(1), the first ID the endpoint draws, is the local one
// that incoming packets are routed by.
TEST_F(EndpointTest, ConnectStartsAConnectionThatReceivesItsPackets) {
  endpoint();
  auto connected = connect();
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  // Binds by reference into the result, so `start` stays usable for the comparison with the second
  // connection's seed as long as `connected` lives.
  auto& [slot, connection] = *connected;
  EXPECT_EQ(slot.value, 0u);
  const auto& start = connection.start;
  EXPECT_EQ(start.initial_dst_cid, kInitialDcid);
  EXPECT_EQ(start.remote_cid, kInitialDcid);
  EXPECT_EQ(start.local_cid, cid(1));
  EXPECT_EQ(start.remote, kRelay);
  EXPECT_FALSE(start.local_ip.has_value());
  EXPECT_EQ(start.version, 1u);
  EXPECT_TRUE(start.allow_mtu_discovery);
  ASSERT_NE(start.tls, nullptr);
  EXPECT_TRUE(start.tls->is_handshaking());
  EXPECT_EQ(std::get<ClientSide>(start.side).server_name, "relay.test");
  bool dcid_logged = false;
  // The flag is overwritten at each record that has the field, so the last such record must carry
  // the initial destination ID in hex.
  for (const auto& r : capture_->records()) {
    if (const auto* f = r.field("initial_dcid")) dcid_logged = *f == kInitialDcid.hex();
  }
  EXPECT_TRUE(dcid_logged);

  // routed() yields the slot number of the connection that a packet reached, or nothing if it
  // reached none.
  EXPECT_EQ(routed(short_packet(cid(1), 40)), 0u);
  // Any address: connection IDs route, not addresses.
  EXPECT_EQ(routed(short_packet(cid(1), 40), kOther), 0u);

  // A second connection gets its own slot, ID and random seed.
  auto second = connect(kOther);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first.value, 1u);
  EXPECT_EQ(second->second.start.local_cid, cid(2));
  EXPECT_NE(second->second.start.rng_seed, start.rng_seed);
  EXPECT_EQ(routed(short_packet(cid(2), 40)), 1u);
}

TEST(EndpointErrors, FormatAsTheirTexts) {
  // Each row pairs the formatted value with its expected text. In the IPv6 row, port 7 follows the
  // brackets and the last argument, 3, becomes the scope after the percent sign, while the 0
  // between them is not printed.
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("{}", ConnectError::of(ConnectError::Kind::EndpointStopping)), "endpoint stopping"},
      {fmt::format("{}", ConnectError::of(ConnectError::Kind::CidsExhausted)), "CIDs exhausted"},
      {fmt::format("{}", ConnectError::of(ConnectError::Kind::NoDefaultClientConfig)), "no default client config"},
      {fmt::format("{}", ConnectError::invalid_remote_address(SocketAddress::v6({}, 7, 0, 3))),
       "invalid remote address: [::%3]:7"},
      {fmt::format("{}", crypto::CryptoError{}), "cryptographic operation failed"},
      {fmt::format("{}", crypto::KeyingMaterialExportError{}), "keying material export failed"},
      {fmt::format("{}", crypto::NoInitialCipherSuite{}), "no initial cipher suite found"},
      {fmt::format("{}", InvalidRetryToken{}), "invalid retry token"},
      {fmt::format("{}", TokenReused{}), "token reused"},
  };
  for (const auto& [formatted, text] : cases) EXPECT_EQ(formatted, text);
}

// Every random choice of an endpoint follows from its seed, so two endpoints built alike must hand
// their connections the same seeds in the same order.
TEST_F(EndpointTest, TheSeedMakesTheEndpointReplayable) {
  auto seeds = [&](std::optional<ChaChaRng::Seed> argument) {
    // Rebuilding the endpoint on each call starts its generator afresh. With an empty argument the
    // seed comes from the configuration, otherwise the argument takes its place. The `false` turns
    // MTU discovery off, which is checked on the connection below.
    endpoint_.emplace(endpoint_config(8), nullptr, false, argument);
    auto first = connect();
    auto second = connect(kOther);
    EXPECT_FALSE(first->second.start.allow_mtu_discovery);
    // Returning both connections' seeds makes the comparisons cover the second draw from the
    // generator as well as the first.
    return std::pair{first->second.start.rng_seed, second->second.start.rng_seed};
  };
  const auto from_config = seeds(std::nullopt);
  EXPECT_EQ(seeds(std::nullopt), from_config);
  EXPECT_NE(seeds(ChaChaRng::Seed{8}), from_config);
  EXPECT_EQ(seeds(ChaChaRng::Seed{8}), seeds(ChaChaRng::Seed{8}));
}

// A refusal must come before any slot is taken, and when several arguments are bad the error must
// be that of the earliest check.
TEST_F(EndpointTest, ConnectRefusesInThisOrder) {
  struct Case {
    SocketAddress remote;
    std::uint32_t version;
    const char* name;
    const char* error;
  };
  // Rows with two bad arguments pin the order: port 0 is reported ahead of the bad name, and so is
  // version 0xff000023. The last row has only the bad name left to report.
  const Case cases[] = {
      {SocketAddress::v4({192, 0, 2, 1}, 0), 1, "bad name", "invalid remote address: 192.0.2.1:0"},
      {SocketAddress::v4({0, 0, 0, 0}, 443), 1, "relay.test", "invalid remote address: 0.0.0.0:443"},
      {SocketAddress::v6({}, 443), 1, "relay.test", "invalid remote address: [::]:443"},
      {kRelay, 0xff000023, "bad name", "unsupported QUIC version"},
      {kRelay, 1, "bad name", "invalid server name: bad name"},
  };
  endpoint();
  for (const auto& c : cases) {
    // A fresh configuration for each row keeps one row's version from leaking into the next.
    auto client = client_config();
    client.version = c.version;
    auto result = endpoint_->connect(now_, client, c.remote, c.name, make_fake);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // None of them took the slot.
  EXPECT_EQ(endpoint_->next_slot().value, 0u);
}

// Regression: a connect whose TLS start failed left its local ID routed to the slot that the
// next connection then took.
TEST_F(EndpointTest, FailedConnectLeavesNoRouteBehind) {
  endpoint();
  ASSERT_FALSE(connect(kRelay, "bad name").has_value());  // drew cid(1)
  auto next = connect();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->first.value, 0u);
  // The failed attempt gave back its slot but not its ID: slot 0 is used again, while the local ID
  // moves on to cid(2).
  EXPECT_EQ(next->second.start.local_cid, cid(2));
  EXPECT_EQ(routed(short_packet(cid(2), 40)), 0u);
  // A route left behind for cid(1) would deliver this packet to slot 0, which now belongs to a
  // different connection.
  EXPECT_FALSE(routed(short_packet(cid(1), 40)).has_value());
  // A trigger this small gets a reset one byte shorter than itself, so 40 bytes give 39.
  EXPECT_EQ(response_.size(), 39u);  // the stray ID gets a stateless reset
}

TEST_F(EndpointTest, CidsRunOutAtThreeQuartersOfTheIdSpace) {
  // One-byte IDs make the whole space 256 values, small enough to use up in a test.
  endpoint(1);
  auto connected = connect();
  ASSERT_TRUE(connected.has_value());
  const ConnectionSlot slot = connected->first;
  // 1 + 191 routed IDs: 64 of 256 are still free.
  (void)endpoint_->handle_event(slot, {EndpointNotice::NeedCids{now_, 191}});
  EXPECT_FALSE(endpoint_->cids_exhausted());
  (void)endpoint_->handle_event(slot, {EndpointNotice::NeedCids{now_, 1}});
  // The 193rd ID leaves 63 free, less than the quarter (64) that must remain for random draws to
  // keep finding unused IDs.
  EXPECT_TRUE(endpoint_->cids_exhausted());
  // Exhaustion is reported before the address is even looked at.
  auto refused = endpoint_->connect(now_, client_config(), SocketAddress::v4({192, 0, 2, 1}, 0), "x", make_fake);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "CIDs exhausted");

  // With zero-length IDs there is no ID space to use up, so the limit must not apply however many
  // connections exist.
  endpoint(0);
  // Each connection gets its own remote address, because without local IDs the address is what
  // tells connections apart.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect(SocketAddress::v4({192, 0, 2, static_cast<std::uint8_t>(i + 1)}, 1)));
  EXPECT_FALSE(endpoint_->cids_exhausted());
}

TEST_F(EndpointTest, ConnectionsWithoutLocalIdsAreFoundByAddressOnly) {
  endpoint(0);
  // This client takes slot 0 and is registered under its remote address alone, as opposed to the
  // address pair used for the server side below.
  auto client = connect();
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->second.start.local_cid.empty());
  // A server-side connection without local IDs, reached by remote address and local IP together.
  const AddressPair server_pair{kOther, IpAddress::v4({10, 0, 0, 1})};
  // The empty ConnectionId() is the local ID and cid(9) the remote one. An empty local ID is what
  // makes the endpoint register the address pair instead of an ID route.
  auto server = endpoint_->add_connection(endpoint_->next_slot(), 1, kInitialDcid, ConnectionId(), cid(9),
                                          server_pair, now_, nullptr, nullptr, ServerSide{}, make_fake);
  // ServerSide is the second alternative of the side variant, hence index 1.
  EXPECT_EQ(server.start.side.index(), 1u);

  EXPECT_EQ(routed(short_packet(ConnectionId(), 30), kRelay), 0u);
  EXPECT_EQ(routed(short_packet(ConnectionId(), 30), kOther, server_pair.local_ip), 1u);
  // The remote address matches but the local IP does not, so the pair as a whole misses.
  EXPECT_FALSE(routed(short_packet(ConnectionId(), 30), kOther, IpAddress::v4({10, 0, 0, 2})).has_value());
  EXPECT_TRUE(logged("dropping unrecognized short packet without ID"));
  // This differs from kRelay only in its port, 4434 instead of 4433, so the port is part of the
  // lookup key.
  EXPECT_FALSE(routed(short_packet(ConnectionId(), 30), SocketAddress::v4({192, 0, 2, 10}, 4434)).has_value());
  // With a destination ID the address tables are never consulted.
  EXPECT_EQ(routed(long_packet(2, 1, ConnectionId(), ConnectionId(), 60), kRelay), 0u);
  // Sent from kRelay, where the empty ID above found slot 0, this packet still finds nothing
  // because cid(5) has no route. Type 2 is a Handshake packet, which cannot open a connection
  // either.
  EXPECT_FALSE(routed(long_packet(2, 1, cid(5), ConnectionId(), 60), kRelay).has_value());
  EXPECT_TRUE(logged("ignoring non-initial packet for unknown connection " + cid(5).hex()));
}

// A stateless reset looks like an ordinary short packet whose last 16 bytes are the token. The
// endpoint finds the connection by that token together with the sender's address.
TEST_F(EndpointTest, ResetTokensRouteForTheirRemoteAddress) {
  endpoint();
  auto a = connect();
  // Both connections go to the same remote, which lets them compete for one token entry further
  // down.
  auto b = connect();
  ASSERT_TRUE(a && b);
  const ResetToken token{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1}};
  (void)endpoint_->handle_event(a->first, {EndpointNotice::ResetTokenChanged{kRelay, token}});

  // cid(77) is never issued here, so the ID cannot route the packet and only the trailing token
  // can. The packet must be long enough to hold 16 token bytes behind its header.
  auto ending_in = [](const ResetToken& t, std::size_t size) {
    auto p = short_packet(cid(77), size);
    std::copy(t.bytes.begin(), t.bytes.end(), p.end() - 16);
    return p;
  };
  EXPECT_EQ(routed(ending_in(token, 40)), 0u);
  // The same token from another address must not match, or a reset from a different peer could end
  // the connection.
  EXPECT_FALSE(routed(ending_in(token, 40), kOther).has_value());

  // The same connection reporting its token again replaces it silently; another token replaces it.
  (void)endpoint_->handle_event(a->first, {EndpointNotice::ResetTokenChanged{kRelay, token}});
  EXPECT_FALSE(logged("duplicate reset token"));
  ResetToken other = token;
  other.bytes[0] = 1;
  (void)endpoint_->handle_event(a->first, {EndpointNotice::ResetTokenChanged{kRelay, other}});
  // The stray packet above may have started the minimum reset interval; a second is well past it.
  now_ += 1s;
  // A connection holds one token at a time, so reporting a new one must remove the route of the
  // old one.
  EXPECT_FALSE(routed(ending_in(token, 40)).has_value());
  EXPECT_EQ(routed(ending_in(other, 40)), 0u);

  // A second connection reporting the same token for the same address takes it over...
  (void)endpoint_->handle_event(b->first, {EndpointNotice::ResetTokenChanged{kRelay, other}});
  EXPECT_TRUE(logged("duplicate reset token"));
  EXPECT_EQ(routed(ending_in(other, 40)), 1u);
  // ...and keeps it when the first one drains or moves on.
  (void)endpoint_->handle_event(a->first, {EndpointNotice::Drained{}});
  // The first connection still remembers this token when it drains. Removing the entry by token
  // alone would cut off the second connection, so the entry may go only if it still belongs to the
  // draining one.
  EXPECT_EQ(routed(ending_in(other, 40)), 1u);
}

TEST_F(EndpointTest, IssuesAndRetiresLocalIds) {
  endpoint();
  auto connected = connect();
  ASSERT_TRUE(connected.has_value());
  const ConnectionSlot slot = connected->first;
  // Keyed with the endpoint's own reset secret, so the test can recompute the token expected for
  // each ID.
  const MacKey key(kResetSecret);

  auto issued = endpoint_->handle_event(slot, {EndpointNotice::NeedCids{now_, 2}});
  ASSERT_TRUE(issued.has_value());
  const auto& ids = std::get<ConnectionInput::IssuedCids>(issued->kind);
  EXPECT_EQ(ids.now, now_);
  ASSERT_EQ(ids.ids.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Sequence 0 is the ID drawn by connect, cid(1). The issued ones therefore start at 1, which
    // pairs sequence 1 with cid(2) and sequence 2 with cid(3).
    EXPECT_EQ(ids.ids[i].sequence, i + 1);
    EXPECT_EQ(ids.ids[i].id, cid(i + 2));
    EXPECT_EQ(ids.ids[i].reset_token, ResetToken::make(key, cid(i + 2)));
    EXPECT_EQ(routed(short_packet(cid(i + 2), 40)), 0u);
  }

  // The final `true` lets the endpoint issue a replacement for the retired ID, which it returns as
  // the input for the connection.
  auto replaced = endpoint_->handle_event(slot, {EndpointNotice::RetireConnectionId{now_, 1, true}});
  ASSERT_TRUE(replaced.has_value());
  const auto& replacement = std::get<ConnectionInput::IssuedCids>(replaced->kind).ids;
  ASSERT_EQ(replacement.size(), 1u);
  // Numbering continues after the highest sequence issued; the retired number 1 is not used again.
  EXPECT_EQ(replacement[0].sequence, 3u);
  EXPECT_EQ(replacement[0].id, cid(4));
  EXPECT_TRUE(logged("peer retired CID 1: " + cid(2).hex()));
  EXPECT_FALSE(routed(short_packet(cid(2), 40)).has_value());
  EXPECT_EQ(routed(short_packet(cid(4), 40)), 0u);

  // A sequence number already retired changes nothing.
  EXPECT_FALSE(endpoint_->handle_event(slot, {EndpointNotice::RetireConnectionId{now_, 1, true}}).has_value());
  // With `false` nothing is issued in return, yet sequence 2 is still retired, as the lost route
  // of cid(3) shows next.
  EXPECT_FALSE(endpoint_->handle_event(slot, {EndpointNotice::RetireConnectionId{now_, 2, false}}).has_value());
  EXPECT_FALSE(routed(short_packet(cid(3), 40)).has_value());
}

TEST_F(EndpointTest, DrainedConnectionsLoseEveryRouteAndTheirSlot) {
  endpoint();
  auto connected = connect();
  ASSERT_TRUE(connected.has_value());
  const ConnectionSlot slot = connected->first;
  (void)endpoint_->handle_event(slot, {EndpointNotice::NeedCids{now_, 1}});
  (void)endpoint_->handle_event(slot, {EndpointNotice::Drained{}});
  // cid(1) came from connect and cid(2) from the notice; draining must remove the routes of both,
  // or later packets would reach whichever connection takes the slot next.
  EXPECT_FALSE(routed(short_packet(cid(1), 40)).has_value());
  now_ += 1s;
  EXPECT_FALSE(routed(short_packet(cid(2), 40)).has_value());
  EXPECT_EQ(endpoint_->next_slot().value, 0u);

  (void)endpoint_->handle_event(slot, {EndpointNotice::Drained{}});
  bool reported = false;
  for (const auto& r : capture_->records()) {
    if (r.message == "unknown connection drained" && r.level == log::Level::Error) reported = *r.field("id") == "0";
  }
  EXPECT_TRUE(reported);
  // A second drain is only logged, but any request for IDs on an empty slot stops the process. The
  // death test runs in a child process, so no ID is drawn here and the next connect gets cid(3).
  EXPECT_DEATH((void)endpoint_->handle_event(slot, {EndpointNotice::NeedCids{now_, 1}}), "invalid key");

  auto again = connect();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first.value, 0u);
  EXPECT_EQ(routed(short_packet(cid(3), 40)), 0u);
}

// The HMAC-SHA256 of `data` under the reset secret, by the openssl command-line tool.
inline std::string openssl_hmac(std::span<const std::uint8_t> data) {
  support::TempDir dir;
  // The bytes go through a file because they are raw binary, which a command line could not carry.
  support::write_file(dir.path() / "data", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  const auto out = support::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(kResetSecret) + " " +
                                        (dir.path() / "data").string());
  // The tool prints a label, then "= " and the digest. The last "= " is searched for, and the 64
  // characters after it are the 32 digest bytes in hex.
  return out.substr(out.rfind("= ") + 2, 64);
}

TEST_F(EndpointTest, StatelessResetForAnUnroutablePacket) {
  endpoint();
  // 22 bytes is the smallest packet that is answered.
  auto reset = response(short_packet(cid(42), 22));
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->size, 21u);
  EXPECT_EQ(reset->destination, kRelay);
  EXPECT_FALSE(reset->ecn.has_value());
  EXPECT_FALSE(reset->segment_size.has_value());
  // The top two bits must be 01, a short header with the fixed bit set, so that the reset passes
  // for a normal packet.
  EXPECT_EQ(response_[0] & 0xc0, 0x40);
  // The token is the first half of the HMAC of the unknown ID: 32 hex digits, or 16 bytes.
  EXPECT_EQ(hex(std::span(response_).last(16)), openssl_hmac(cid(42).span()).substr(0, 32));
  EXPECT_TRUE(logged("sending stateless reset for " + cid(42).hex() + " to 192.0.2.10:4433"));

  // Within the minimum interval nothing more is sent, from any address.
  now_ += 19ms;
  EXPECT_FALSE(response(short_packet(cid(43), 100), kOther).has_value());
  EXPECT_TRUE(logged("ignoring unexpected packet within minimum stateless reset interval"));
  // This makes exactly 20 ms since the reset, and the boundary itself already allows the next one.
  now_ += 1ms;
  EXPECT_TRUE(response(short_packet(cid(43), 100), kOther).has_value());
}

// A reset is always smaller than the packet that triggered it, so two endpoints answering each
// other's resets run out of bytes instead of looping forever.
TEST_F(EndpointTest, StatelessResetSizes) {
  struct Case {
    std::size_t trigger, min, max;
  };
  // Up to 42 bytes the size is the trigger less one. Above that it varies from 41 to the trigger
  // less two: 43 leaves only 41, and 100 allows 41 to 98.
  const Case cases[] = {{22, 21, 21}, {42, 41, 41}, {43, 41, 41}, {100, 41, 98}, {1252, 41, 1250}};
  endpoint();
  for (const auto& c : cases) {
    now_ += 1s;
    // The size is random for larger triggers, so several rounds are drawn; each moves the clock
    // past the minimum interval.
    for (int round = 0; round < 20; ++round) {
      now_ += 1s;
      auto reset = response(short_packet(cid(1), c.trigger));
      ASSERT_TRUE(reset.has_value()) << c.trigger;
      EXPECT_GE(reset->size, c.min) << c.trigger;
      EXPECT_LE(reset->size, c.max) << c.trigger;
      EXPECT_EQ(response_[0] & 0xc0, 0x40);
    }
  }
  now_ += 1s;
  // An answer to 21 bytes would have to be 20 or shorter, below the 21-byte minimum.
  EXPECT_FALSE(response(short_packet(cid(1), 21)).has_value());
  EXPECT_TRUE(logged("ignoring unexpected 21 byte packet: not larger than minimum stateless reset size"));
  // The interval only starts with a reset that was sent.
  EXPECT_TRUE(response(short_packet(cid(1), 22)).has_value());
}

TEST_F(EndpointTest, StrayPacketsWithoutAnAnswer) {
  std::vector<std::uint8_t> unfixed = short_packet(cid(1), 40);
  // Clears both the long-header bit and the fixed bit, leaving a short header that is invalid
  // unless greasing is allowed.
  unfixed[0] = 0x01;
  auto config = endpoint_config(8);
  // With greasing on, a peer may clear the fixed bit on purpose; it must be off for the packet to
  // be refused.
  config->grease_quic_bit = false;
  endpoint_.emplace(config, nullptr, true, std::nullopt);
  EXPECT_FALSE(receive(unfixed).has_value());
  EXPECT_TRUE(logged("malformed header: invalid header: fixed bit unset"));

  // A client endpoint neither negotiates versions nor accepts connections.
  EXPECT_FALSE(receive(long_packet(0, 0x0a1a2a3a, cid(1), cid(2), 1200)).has_value());
  EXPECT_TRUE(logged("dropping packet with unsupported version"));
  EXPECT_TRUE(response_.empty());

  // An Initial for no connection gets a stateless reset, sized by the whole datagram.
  auto small = long_packet(0, 1, cid(3, 4), ConnectionId(), 21);
  // The 4-byte destination ID keeps the header short enough for a 21-byte datagram, one byte below
  // what gets a reset.
  ASSERT_EQ(small.size(), 21u);
  EXPECT_FALSE(receive(small).has_value());
  // The message shows that the packet got as far as the unknown-connection path, so its size is
  // the reason for the silence.
  EXPECT_TRUE(logged("packet for unrecognized connection " + cid(3, 4).hex()));
  auto reset = response(long_packet(0, 1, cid(3), cid(4), 1200));
  ASSERT_TRUE(reset.has_value());
  EXPECT_LT(reset->size, 1200u);
}

// A generator that can recognise its own IDs lets the endpoint drop foreign ones without spending
// a reset on them.
TEST_F(EndpointTest, InvalidShortHeaderIdIsDropped) {
  auto config = endpoint_config(8);
  config->connection_id_generator_factory = std::make_shared<const std::function<std::unique_ptr<CidGenerator>()>>(
      [] { return std::make_unique<KeyedCidGenerator>(1234); });
  endpoint_.emplace(config, nullptr, true, std::nullopt);
  // At 60 bytes the packet is large enough for a reset, so the missing answer is due to the ID
  // alone.
  EXPECT_FALSE(receive(short_packet(cid(1), 60)).has_value());
  EXPECT_TRUE(logged("dropping packet with invalid CID"));
  EXPECT_TRUE(response_.empty());
  // An ID the generator made, but no longer routed, gets the reset.
  const ConnectionId own = KeyedCidGenerator(1234).generate_cid();
  // A separate generator with the same key made this ID, so recognition depends on the key and not
  // on a list of issued IDs.
  EXPECT_TRUE(response(short_packet(own, 60)).has_value());
}

}  // namespace quic_test
