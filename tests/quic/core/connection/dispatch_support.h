// For the tests of the frame dispatch: frames written as a peer would write them, and the
// receipt of one Data-space packet as the receive path hands it over (duplicate window and
// receipt bookkeeping first, then the dispatch); a server connection that counts as established.
//
//   quic_test::Frames f;
//   f.ping().new_connection_id(1, 0, cid, token);
//   auto r = quic_test::receive(*c.connection, 7, f, quic_test::kServerAddress);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/result.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/fixture.h"
#include "quic/core/frame_encode.h"
#include "quic/core/varint.h"

namespace quic_test {

class Frames {
 public:
  Frames& type(std::uint64_t t) { return v(t); }
  Frames& v(std::uint64_t x) {
    core::varint::encode(x, bytes);
    return *this;
  }
  Frames& u64(std::uint64_t x) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Frames& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  Frames& padding(std::size_t n = 1) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  Frames& ping() { return type(0x01); }
  Frames& immediate_ack() { return type(0x1f); }
  Frames& handshake_done() { return type(0x1e); }
  Frames& max_data(std::uint64_t n) { return type(0x10).v(n); }
  Frames& max_streams(core::Dir dir, std::uint64_t n) { return type(dir == core::Dir::Bi ? 0x12 : 0x13).v(n); }
  Frames& path_challenge(std::uint64_t token) { return type(0x1a).u64(token); }
  Frames& path_response(std::uint64_t token) { return type(0x1b).u64(token); }
  Frames& retire_connection_id(std::uint64_t seq) { return type(0x19).v(seq); }
  Frames& new_connection_id(std::uint64_t seq, std::uint64_t retire_prior_to, const core::ConnectionId& id,
                            const core::ResetToken& token) {
    core::frame::encode_new_connection_id(seq, retire_prior_to, id, token, bytes);
    return *this;
  }
  Frames& datagram(std::size_t len, std::uint8_t fill = 7) {
    const std::vector<std::uint8_t> data(len, fill);
    core::frame::encode_datagram(data, true, bytes);
    return *this;
  }
  Frames& new_token(std::span<const std::uint8_t> token) {
    type(0x07).v(token.size());
    bytes.insert(bytes.end(), token.begin(), token.end());
    return *this;
  }
  Frames& ack_frequency(std::uint64_t seq, std::uint64_t threshold, std::uint64_t delay_us, std::uint64_t reorder) {
    return type(0xaf).v(seq).v(threshold).v(delay_us).v(reorder);
  }
  // Transport form (0x1c, no frame type) or application form (0x1d), with an empty reason.
  Frames& connection_close(std::uint64_t code) { return type(0x1c).v(code).v(0).v(0); }
  Frames& application_close(std::uint64_t code) { return type(0x1d).v(code).v(0); }
  Frames& stream(core::StreamId id, std::uint64_t offset, std::size_t len, bool fin) {
    type(0x08 | 0x04 | 0x02 | (fin ? 0x01 : 0x00)).v(id.value).v(offset).v(len);
    bytes.insert(bytes.end(), len, 0x5a);
    return *this;
  }
  Frames& reset_stream(core::StreamId id, std::uint64_t code, std::uint64_t final_size) {
    return type(0x04).v(id.value).v(code).v(final_size);
  }
  Frames& stop_sending(core::StreamId id, std::uint64_t code) { return type(0x05).v(id.value).v(code); }
  Frames& stream_data_blocked(core::StreamId id, std::uint64_t offset) { return type(0x15).v(id.value).v(offset); }
  Frames& crypto(std::uint64_t offset, std::size_t len) {
    const std::vector<std::uint8_t> data(len, 1);
    core::frame::encode_crypto(offset, data, bytes);
    return *this;
  }
  Frames& ack(std::uint64_t largest) { return type(0x02).v(largest).v(0).v(0).v(0); }

  // A 1-RTT packet, or a 0-RTT one, carrying the frames.
  core::Packet packet(bool zero_rtt = false) const {
    core::Header header = zero_rtt ? core::Header{core::Header::Long{core::LongHeaderKind::ZeroRtt, {}, {}, {}, 1}}
                                   : core::Header{core::Header::Short{}};
    return core::Packet{std::move(header), core::Bytes{}, core::Bytes::copy_of(bytes)};
  }

  std::vector<std::uint8_t> bytes;
};

// One Data-space packet numbered `pn` from `from`, as the receive path hands it to the dispatch.
inline common::Result<void, core::TransportError> receive(core::Connection& c, std::uint64_t pn, const Frames& f,
                                                         const core::SocketAddress& from, core::Instant now,
                                                         bool zero_rtt = false) {
  c.space(core::SpaceId::Data).dedup.insert(pn);
  c.observe_received_packet(now, core::SpaceId::Data, std::nullopt, pn, false, !zero_rtt);
  return c.process_payload(now, from, pn, f.packet(zero_rtt));
}

inline core::ResetToken token_of(std::uint8_t n) {
  core::ResetToken t;
  t.bytes.fill(n);
  return t;
}

inline core::ConnectionId cid_of(std::uint8_t n) {
  return core::ConnectionId(std::array<std::uint8_t, 8>{n, n, n, n, n, n, n, n});
}

// A server connection past its handshake, with 1-RTT keys for sending (the client side's view of
// them is `peer`, to open what it sends).
class EstablishedServer : public Server {
 public:
  explicit EstablishedServer(core::Instant now,
                             std::shared_ptr<core::ServerConfig> server = std::make_shared<core::ServerConfig>(),
                             core::TransportConfig transport = core::TransportConfig::defaults())
      : Server(now, true, std::move(server), std::move(transport)) {
    core::Connection& c = *connection;
    c.space(core::SpaceId::Data).keys =
        core::crypto::initial_keys(core::crypto::Family::V1, one_rtt_secret, core::Side::Server);
    c.highest_space = core::SpaceId::Data;
    c.state.kind = core::State::Established{};
    peer.spaces[2].keys = core::crypto::initial_keys(core::crypto::Family::V1, one_rtt_secret, core::Side::Client);
  }

  const core::ConnectionId one_rtt_secret = cid_of(0x33);  // the keys are derived from it
  PeerView peer;
};

}  // namespace quic_test
