// A client and a server connection in memory, with real TLS sessions on both sides, complete
// their handshake; Retry, Version Negotiation, the frames of the handshake spaces, the peer's
// transport parameters and their connection-ID authentication.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include <openssl/aead.h>

#include "quic/core/connection/dispatch_support.h"
#include "quic/core/connection/pair.h"
#include "quic/core/token.h"

namespace quic_test {
namespace connection_handshake_test {

using namespace quic::core;

// Exports 32 bytes of keying material under a fixed label and an empty context. Two connections
// get equal bytes when their TLS sessions agree on the secrets, which makes this a check of the
// whole key exchange.
std::vector<std::uint8_t> exporter(const Connection& c) {
  std::vector<std::uint8_t> out(32);
  constexpr std::string_view kLabel = "EXPORTER-test";
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  EXPECT_TRUE(c.crypto->export_keying_material(out, label, {}).has_value());
  return out;
}

TEST(Handshake, APairCompletesAndDerivesEqualExporters) {
  Pair pair;
  // Has to be in place before the handshake runs, because the log lines counted below are written
  // during it.
  LogCapture log("quic::core::connection=trace");
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  EXPECT_EQ(exporter(client), exporter(server));
  EXPECT_TRUE(has_event<Event::Connected>(pair.client_events));
  EXPECT_TRUE(has_event<Event::Connected>(pair.server_events));
  // One line from each connection.
  EXPECT_EQ(log.count("established"), 2u);
  // The client switched to the ID the server chose, and each knows the other's parameters.
  EXPECT_EQ(client.rem_cids.active(), server.handshake_cid);
  EXPECT_EQ(client.peer_params.initial_source_connection_id, server.handshake_cid);
  EXPECT_EQ(server.peer_params.initial_source_connection_id, client.handshake_cid);
  EXPECT_FALSE(server.space(SpaceId::Handshake).keys);  // the server is done with it
  // HANDSHAKE_DONE may still be queued or may already have been sent when handshake() returns;
  // both are accepted.
  EXPECT_TRUE(server.space(SpaceId::Data).pending.handshake_done ||
              server.counters.frame_tx.handshake_done > 0);

  // Both asked their endpoints for more IDs, which the endpoints issued.
  ASSERT_TRUE(pair.run_until([&] { return client.local_cids.issued() > 1 && server.local_cids.issued() > 1; }, 1s));
  EXPECT_EQ(client.local_cids.issued(), 5u);  // the peer's limit of 5, all of them
  EXPECT_EQ(server.local_cids.issued(), 5u);
}

// A Retry from `scid` to the client's `dcid`, with `token` and the integrity tag of version 1 for
// the client's first destination `odcid` (RFC 9001 section 5.8); `good_tag` false flips a bit.
std::vector<std::uint8_t> retry_packet(const ConnectionId& odcid, const ConnectionId& dcid, const ConnectionId& scid,
                                       std::span<const std::uint8_t> token, bool good_tag = true) {
  // 0xf5 sets the long-header and fixed bits and type 3, Retry; the low four bits are unused in
  // this type. Version 1 follows, then the length-prefixed destination ID.
  std::vector<std::uint8_t> p{0xf5, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())};
  p.insert(p.end(), dcid.span().begin(), dcid.span().end());
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.span().begin(), scid.span().end());
  p.insert(p.end(), token.begin(), token.end());
  // The tag covers the client's first destination ID followed by the whole packet up to the tag.
  // That ID is not in the Retry itself, so the receiver adds the one it remembers, and a Retry
  // made for another connection attempt fails the check.
  std::vector<std::uint8_t> pseudo{static_cast<std::uint8_t>(odcid.size())};
  pseudo.insert(pseudo.end(), odcid.span().begin(), odcid.span().end());
  pseudo.insert(pseudo.end(), p.begin(), p.end());
  static constexpr std::uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                            0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static constexpr std::uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  EVP_AEAD_CTX ctx;
  EXPECT_EQ(EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), kKey, sizeof kKey, 16, nullptr), 1);
  std::uint8_t tag[16];
  std::size_t len = 0;
  // The plaintext is empty and the pseudo-packet is passed as associated data, so the output is
  // just the 16-byte tag.
  EXPECT_EQ(EVP_AEAD_CTX_seal(&ctx, tag, &len, sizeof tag, kNonce, sizeof kNonce, nullptr, 0, pseudo.data(), pseudo.size()), 1);
  EVP_AEAD_CTX_cleanup(&ctx);
  // A single flipped bit is enough to fail the check while the packet stays well formed.
  if (!good_tag) tag[3] ^= 0x01;
  p.insert(p.end(), tag, tag + 16);
  return p;
}

// The source ID the Retry packets in these tests carry; the connection-ID cases below expect the
// same value in the server's parameters.
const ConnectionId kRetryCid{std::array<std::uint8_t, 8>{0xaa, 1, 2, 3, 4, 5, 6, 7}};

// Encoded with the token key of the pair's own server, so that server can accept it when the
// client returns it. The token holds the client's address and first destination ID, and the
// current wall-clock time as its issue time.
std::vector<std::uint8_t> retry_token(Pair& pair) {
  AddressToken t{AddressToken::Retry{pair.client_address, pair.client->initial_dst_cid, std::chrono::system_clock::now()},
                 {9}};
  return token::encode(t, *pair.server_config->token_key);
}

// The server's first answer is a Retry: the client's first Initial reaches nobody.
void drop_first_flight(Pair& pair) {
  bool dropped = false;
  // Returning true delivers a datagram. The exchange yields false the first time and true
  // afterwards, so the first datagram to the server is lost, while later ones and those to the
  // client pass.
  pair.tamper = [&dropped](bool to_server, std::vector<std::uint8_t>&) { return !to_server || std::exchange(dropped, true); };
  pair.exchange();
  // The hook refers to the local `dropped`, so it must be removed before this function returns.
  pair.tamper = nullptr;
  ASSERT_TRUE(dropped);
}

TEST(Handshake, ARetryIsFollowedOnceAndItsIdAuthenticated) {
  Pair pair;
  drop_first_flight(pair);
  Connection& client = *pair.client;
  const std::size_t first_initial = client.path.in_flight_bytes;
  // The lost Initial was padded to at least 1200 bytes and still counts as in flight, which gives
  // the check after the Retry something to clear.
  EXPECT_GE(first_initial, 1200u);
  const auto token = retry_token(pair);
  pair.receive(client, pair.server_address, retry_packet(client.initial_dst_cid, client.handshake_cid, kRetryCid, token));
  EXPECT_EQ(client.retry_src_cid, kRetryCid);
  EXPECT_EQ(client.rem_cids.active(), kRetryCid);
  EXPECT_EQ(client.path.in_flight_bytes, 0u);  // the first Initial is settled, not lost
  ASSERT_EQ(client.space(SpaceId::Initial).pending.crypto.size(), 1u);
  EXPECT_EQ(client.space(SpaceId::Initial).pending.crypto[0].offset, 0u);  // the ClientHello again

  {  // A second Retry is discarded: the first one counted as authenticated.
    LogCapture log("quic::core::connection=trace");
    const ConnectionId other{std::array<std::uint8_t, 8>{0xbb}};
    // This one has a good tag and the same token and differs in its source ID, so it is refused
    // for coming second rather than for its form.
    pair.receive(client, pair.server_address, retry_packet(client.initial_dst_cid, client.handshake_cid, other, token));
    EXPECT_TRUE(log.contains("discarding invalid Retry"));
    EXPECT_EQ(client.retry_src_cid, kRetryCid);
  }

  // The next Initial carries the token and continues the numbering; the server's parameters name
  // the Retry's ID and the client accepts them.
  std::optional<std::vector<std::uint8_t>> next;
  // Copies the first datagram sent to the server after the Retry, and lets all traffic through
  // unchanged.
  pair.tamper = [&](bool to_server, std::vector<std::uint8_t>& d) {
    if (to_server && !next) next = d;
    return true;
  };
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(next);
  // Initial keys derive from the client's destination ID, which is now the Retry's source ID; keys
  // from the first destination would not open this packet.
  PeerView peer = initial_peer(kRetryCid);
  auto opened = peer.open(*next);
  ASSERT_TRUE(opened && opened->packet);
  EXPECT_EQ(std::get<Header::Initial>(opened->packet->header.kind).token, Bytes::copy_of(token));
  // The dropped Initial was number 0. A Retry does not reset the packet numbers, so the next one
  // is 1.
  EXPECT_EQ(std::get<packet_crypto::DecryptResult>(opened->outcome).number, 1u);
  EXPECT_EQ(client.peer_params.retry_source_connection_id, kRetryCid);
}

TEST(Handshake, RetriesThatAreNotFollowed) {
  struct Case {
    const char* name;
    // The payload is the token plus the 16-byte tag. Length 0 gives 16 bytes, a Retry with an
    // empty token that has to be ignored; length 1 gives 17, the shortest that is followed.
    std::size_t token_len;
    bool good_tag;
    bool to_server;
    bool followed;
  };
  for (const Case& c : {Case{"16-byte payload, no token", 0, true, false, false},
                        Case{"17-byte payload, a 1-byte token", 1, true, false, true},
                        Case{"bad integrity tag", 8, false, false, false},
                        Case{"sent to a server", 8, true, true, false}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Stops as soon as the server exists. The client must not have authenticated a packet by then,
    // or the one valid Retry in the table would be discarded too.
    ASSERT_TRUE(pair.run_until([&] { return pair.server != nullptr; }, 1s));
    Connection& target = c.to_server ? *pair.server : *pair.client;
    const std::vector<std::uint8_t> token(c.token_len, 0x42);
    pair.receive(target, c.to_server ? pair.client_address : pair.server_address,
                 retry_packet(pair.client->initial_dst_cid, target.handshake_cid, kRetryCid, token, c.good_tag));
    EXPECT_EQ(target.retry_src_cid.has_value(), c.followed);
    if (c.followed) {
      // The token is kept in the client's side state, from where the next Initial takes it.
      EXPECT_EQ(std::get<SideState::Client>(target.side.kind).token, Bytes::copy_of(token));
    }
    // The token and tag are good in this case, so it is the receiving side alone that makes the
    // packet a violation. A client ignores a bad Retry quietly, but a server closes the
    // connection.
    if (c.to_server) {
      const auto* closed = std::get_if<State::Closed>(&target.state.kind);
      ASSERT_TRUE(closed);
      const auto& close = std::get<frame::ConnectionClose>(closed->reason.close);
      EXPECT_EQ(close.error_code, Code::PROTOCOL_VIOLATION);
      EXPECT_EQ(close.reason, Bytes::copy_of("client sent Retry"));
    } else {
      // Holds for the followed Retry as well: the handshake goes on with the new ID.
      EXPECT_TRUE(target.state.is_handshake());
    }
  }
}

std::vector<std::uint8_t> version_negotiation(const Connection& client, std::vector<std::uint8_t> versions) {
  // The long-header bit with version 0 marks a Version Negotiation packet. The client's ID is the
  // destination, a four-byte ID is the source, and the rest is a list of four-byte versions.
  std::vector<std::uint8_t> p{0xba, 0, 0, 0, 0, static_cast<std::uint8_t>(client.handshake_cid.size())};
  p.insert(p.end(), client.handshake_cid.span().begin(), client.handshake_cid.span().end());
  p.push_back(4);
  p.insert(p.end(), {9, 9, 9, 9});
  p.insert(p.end(), versions.begin(), versions.end());
  return p;
}

TEST(Handshake, VersionNegotiation) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> versions;
    bool after_server_initial;
    bool drains;
  };
  // In the first row the list is read in whole groups of four: 0x0a1a2a3a is a version the client
  // does not speak, and the two spare bytes are ignored. The second row offers version 1, which
  // the client already uses, so the packet cannot be a real refusal and is dropped.
  for (const Case& c : {Case{"6 bytes: one other version and 2 left over", {0x0a, 0x1a, 0x2a, 0x3a, 0, 0}, false, true},
                        Case{"6 bytes listing our version", {0, 0, 0, 1, 0x0a, 0x1a}, false, false},
                        Case{"after the server's Initial", {0x0a, 0x1a, 0x2a, 0x3a}, true, false}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Connection& client = *pair.client;
    if (c.after_server_initial) {
      // Once a packet from the server has been authenticated, the server evidently speaks the
      // version, and a later Version Negotiation is ignored.
      ASSERT_TRUE(pair.run_until([&] { return client.total_authenticated_packets > 0; }, 1s));
    } else {
      pair.exchange();
    }
    pair.receive(client, pair.server_address, version_negotiation(client, c.versions));
    EXPECT_EQ(std::holds_alternative<State::Draining>(client.state.kind), c.drains);
    if (c.drains) {
      EXPECT_EQ(client.error, ConnectionError::of(ConnectionError::Kind::VersionMismatch));
      // Draining ends by timer, so the Close timer must be armed on entry.
      EXPECT_TRUE(client.timers.get(Timer::Close));
    } else {
      EXPECT_FALSE(client.state.is_closed());
    }
  }
}

// The frames an Initial or Handshake packet may carry: a transport CONNECTION_CLOSE ends what is
// read; the application form, which would carry the application's reason without end-to-end
// protection, and every frame outside the list close the connection.
TEST(Handshake, FramesOfTheHandshakeSpaces) {
  struct Case {
    const char* name;
    SpaceId space;
    Frames frames;
    std::optional<FrameType> refused;  // none: the close was taken
  };
  const StreamId stream{0};
  std::vector<Case> cases;
  // PING is itself allowed here; it is placed after the close so that its counter shows whether
  // reading stopped.
  cases.push_back({"CONNECTION_CLOSE then PING", SpaceId::Initial, Frames{}.connection_close(0x0a).ping(), std::nullopt});
  cases.push_back({"application CONNECTION_CLOSE", SpaceId::Initial, Frames{}.application_close(7), FrameType{0x1d}});
  // 0x0d is the STREAM base 0x08 with the offset bit 0x04 and the FIN bit 0x01. The length bit
  // 0x02 is absent, so the data runs to the end of the packet. The PING in front is legal and does
  // not hide the bad frame behind it.
  cases.push_back({"STREAM with offset and FIN", SpaceId::Initial, Frames{}.ping().stream(stream, 5, 3, true), FrameType{0x0d}});
  cases.push_back({"STREAM in a Handshake packet", SpaceId::Handshake, Frames{}.stream(stream, 0, 3, false), FrameType{0x08}});
  cases.push_back({"MAX_DATA in a Handshake packet", SpaceId::Handshake, Frames{}.max_data(9), FrameType::MAX_DATA});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Connection& client = *pair.client;
    // The client needs keys for the space to open the packet, and the server must exist to seal
    // it.
    ASSERT_TRUE(pair.run_until([&] { return client.space(c.space).keys.has_value() && pair.server; }, 1s));
    // Sealed with the server's own keys, so the client accepts the packet as authentic and judges
    // its frames.
    pair.receive(client, pair.server_address, pair.seal(*pair.server, c.space, c.frames.bytes));
    if (!c.refused) {
      EXPECT_TRUE(std::holds_alternative<State::Draining>(client.state.kind));
      EXPECT_EQ(client.error->kind, ConnectionError::Kind::ConnectionClosed);
      // Zero shows that nothing after the close was processed.
      EXPECT_EQ(client.counters.frame_rx.ping, 0u);
      EXPECT_EQ(client.counters.frame_rx.connection_close, 1u);
      continue;
    }
    const auto* closed = std::get_if<State::Closed>(&client.state.kind);
    ASSERT_TRUE(closed);
    const auto& close = std::get<frame::ConnectionClose>(closed->reason.close);
    EXPECT_EQ(close.error_code, Code::PROTOCOL_VIOLATION);
    // The close reports the exact type byte received, flag bits included, not just the frame's
    // family.
    EXPECT_EQ(close.frame_type, c.refused);
    EXPECT_EQ(close.reason, Bytes::copy_of("illegal frame type in handshake"));
  }
}

TEST(Handshake, TheFirstServerInitialChoosesTheRemoteId) {
  Pair pair;
  Connection& client = *pair.client;
  ASSERT_TRUE(pair.run_until([&] { return pair.server != nullptr; }, 1s));
  // A lone PING is enough: the ID is adopted from the packet's header, whatever frames it holds.
  pair.receive(client, pair.server_address, pair.seal(*pair.server, SpaceId::Initial, Frames{}.ping().bytes));
  EXPECT_EQ(client.rem_cids.active(), pair.server->handshake_cid);
  EXPECT_EQ(client.rem_handshake_cid, pair.server->handshake_cid);
  EXPECT_EQ(client.initial_rem_cid, pair.server->handshake_cid);
  // An Initial from another source ID is not the server's.
  LogCapture log("quic::core::connection=debug");
  const ConnectionId own = pair.server->handshake_cid;
  // Swaps the server's ID just while sealing, so the stray packet has valid keys and a foreign
  // source ID. The real ID is put back at once, because the handshake at the end depends on it.
  pair.server->handshake_cid = ConnectionId(std::array<std::uint8_t, 8>{0xee});
  // Carries a CONNECTION_CLOSE so that reading it by mistake would show as a change of the
  // client's state.
  const auto stray = pair.seal(*pair.server, SpaceId::Initial, Frames{}.connection_close(1).bytes);
  pair.server->handshake_cid = own;
  pair.receive(client, pair.server_address, stray);
  EXPECT_TRUE(log.contains(fmt::format("discarding packet with mismatched remote CID: {} != ee00000000000000", own.hex())));
  EXPECT_TRUE(client.state.is_handshake());
  // The discarded packet leaves no trace that would keep the handshake from completing.
  ASSERT_TRUE(pair.handshake());
}

// RFC 9000 section 7.3: each side checks the IDs the other's transport parameters name.
TEST(Handshake, ConnectionIdAuthentication) {
  const ConnectionId wrong{std::array<std::uint8_t, 8>{0x77}};
  struct Case {
    const char* name;
    // Which side does the checking. A server is told one ID, the client's own source ID; a client
    // also checks the original destination and the Retry source.
    bool server;
    bool retried;
    std::optional<ConnectionId> initial_source, original_destination, retry_source;
    bool authentic;
  };
  // The Retry source must match what the client saw, and absence counts as a value: naming one
  // without a Retry fails, and so does omitting it after one. In the last row the client remembers
  // kRetryCid and is told `wrong`, so it refuses.
  for (const Case& c : {
           Case{"server: the client's ID", true, false, kClientCid, std::nullopt, std::nullopt, true},
           Case{"server: another ID", true, false, wrong, std::nullopt, std::nullopt, false},
           Case{"server: none", true, false, std::nullopt, std::nullopt, std::nullopt, false},
           Case{"client: both IDs", false, false, kInitialDst, kInitialDst, std::nullopt, true},
           Case{"client: no original destination", false, false, kInitialDst, std::nullopt, std::nullopt, false},
           Case{"client: a retry source without a Retry", false, false, kInitialDst, kInitialDst, kRetryCid, false},
           Case{"client after a Retry: its ID", false, true, kInitialDst, kInitialDst, kRetryCid, true},
           Case{"client after a Retry: none", false, true, kInitialDst, kInitialDst, std::nullopt, false},
           Case{"client after a Retry: another", false, true, kInitialDst, kInitialDst, wrong, false},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<Client> client;
    std::optional<Server> server;
    // Just one of the two optionals is filled for a row, and `conn` refers into it, so both are
    // declared outside this expression to outlive it.
    Connection& conn = c.server ? *server.emplace(Instant{}, true).connection : *client.emplace(Instant{}).connection;
    // Sets what a followed Retry would have left behind, without sending one.
    if (c.retried) conn.retry_src_cid = kRetryCid;
    TransportParameters params;
    params.initial_source_connection_id = c.initial_source;
    params.original_destination_connection_id = c.original_destination;
    params.retry_source_connection_id = c.retry_source;
    // A recognizable value that tells afterwards whether the parameters were taken over. A failed
    // check must leave the earlier ones in place.
    params.initial_max_data = VarInt::from_u32(1234);
    auto r = conn.apply_peer_params(params);
    EXPECT_EQ(r.has_value(), c.authentic);
    if (!c.authentic) {
      EXPECT_EQ(r.error(), TransportError::TRANSPORT_PARAMETER_ERROR("CID authentication failure"));
      EXPECT_NE(conn.peer_params.initial_max_data, VarInt::from_u32(1234));  // nothing applied
    } else {
      EXPECT_EQ(conn.peer_params.initial_max_data, VarInt::from_u32(1234));
    }
  }
}

TEST(Handshake, AServerNamingARetryThatDidNotHappenIsRefused) {
  PairOptions options;
  // Edits the parameters the server sends, so the false claim arrives through the real TLS
  // handshake rather than by a direct call.
  options.server_params = [](TransportParameters& p) { p.retry_source_connection_id = kRetryCid; };
  Pair pair(std::move(options));
  EXPECT_FALSE(pair.handshake(2s));
  const auto* lost = lost_reason(pair.client_events);
  ASSERT_TRUE(lost);
  // The client found the fault itself, so it reports a transport error of its own; the server,
  // below, reports the same code as a close received from its peer.
  EXPECT_EQ(*lost, ConnectionError::transport(TransportError::TRANSPORT_PARAMETER_ERROR("CID authentication failure")));
  // The server hears of it in a CONNECTION_CLOSE of the Handshake space.
  ASSERT_TRUE(pair.run_until([&] { return lost_reason(pair.server_events) != nullptr; }, 2s));
  const ConnectionError& heard = *lost_reason(pair.server_events);
  EXPECT_EQ(heard.kind, ConnectionError::Kind::ConnectionClosed);
  EXPECT_EQ(std::get<frame::ConnectionClose>(heard.payload).error_code, Code::TRANSPORT_PARAMETER_ERROR);
}

TEST(PeerParams, IdleTimeoutMtuAndPreferredAddress) {
  struct Case {
    std::uint64_t local_ms, peer_ms;
    std::optional<Duration> idle;
  };
  // Zero means that a side sets no limit. With both set the smaller wins, 30000 and 10000 giving
  // 10 s; with one set that one applies, and with neither there is no idle timeout.
  for (const Case& c : {Case{30000, 10000, 10s}, Case{30000, 0, 30s}, Case{0, 10000, 10s}, Case{0, 0, std::nullopt}}) {
    SCOPED_TRACE(fmt::format("local {} ms, peer {} ms", c.local_ms, c.peer_ms));
    TransportConfig settings = TransportConfig::defaults();
    settings.max_idle_timeout = VarInt::from_u64_checked(c.local_ms);
    Client client(Instant{}, settings);
    TransportParameters params;
    params.max_idle_timeout = VarInt::from_u64_checked(c.peer_ms);
    // adopt_peer_params takes the values without the connection-ID check of apply_peer_params, so
    // these parameters can leave the IDs out.
    client.connection->adopt_peer_params(params);
    EXPECT_EQ(client.connection->idle_timeout, c.idle);
  }

  Client client(Instant{});
  Connection& conn = *client.connection;
  // Starts above the peer's limit of 1350, so that adopting the parameters has to lower it.
  conn.path.mtud.current_mtu = 1452;
  TransportParameters params;
  params.max_udp_payload_size = VarInt::from_u32(1350);
  params.max_ack_delay = VarInt::from_u32(40);
  const ConnectionId preferred{std::array<std::uint8_t, 8>{0x99}};
  params.preferred_address = PreferredAddress{SocketAddressV4{{10, 0, 0, 9}, 443}, std::nullopt, preferred, ResetToken{}};
  // The result is the peer's payload limit, and the path's current MTU is cut down to it.
  EXPECT_EQ(conn.adopt_peer_params(params), 1350u);
  EXPECT_EQ(conn.path.mtud.current_mtu, 1350u);
  EXPECT_EQ(conn.ack_frequency.peer_max_ack_delay, 40ms);
  EXPECT_EQ(conn.peer_params, params);
  // The preferred address's ID is sequence 1 beside the handshake's.
  ASSERT_TRUE(conn.rem_cids.next());
  // next() moved on from the handshake's ID, which had sequence 0, to the one the preferred
  // address brought.
  EXPECT_EQ(conn.rem_cids.active(), preferred);
  EXPECT_EQ(conn.rem_cids.active_sequence(), 1u);

  TransportParameters huge;
  // 1 << 20 is 1048576, more than 16 bits can hold. The limit is capped at 65535 rather than
  // truncated, which would give 0.
  huge.max_udp_payload_size = VarInt::from_u64_checked(1u << 20);
  EXPECT_EQ(conn.adopt_peer_params(huge), 65535u);
  // The peer's limit is an upper bound, so a larger one leaves the current MTU alone.
  EXPECT_EQ(conn.path.mtud.current_mtu, 1350u);  // never raised
}

}  // namespace connection_handshake_test
}  // namespace quic_test
