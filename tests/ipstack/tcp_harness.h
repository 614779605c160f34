// A segment harness for one TCP socket: the test plays the peer, feeds it segments, reads the
// immediate replies and what dispatch sends, on a clock of its own (no device, no sleeps).
//
//   TcpHarness h;                        // a socket as the bridge configures it
//   h.open();                            // SYN, SYN|ACK, ACK: Established
//   h.queue(data);                       // the application sends
//   auto out = h.dispatch();             // the segment the socket sends now, if any
//   h.segment(h.ack(out->end()));        // the peer acknowledges it
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ipstack/base/rand.h"
#include "ipstack/socket/tcp/socket.h"
#include "ipstack/wire/address.h"

namespace ipstack_test {

namespace tcp = ipstack::socket::tcp;
namespace wire = ipstack::wire;
using ipstack::base::Duration;
using ipstack::base::Instant;
using ipstack::base::kMicrosecond;
using ipstack::base::kMillisecond;
using ipstack::base::kSecond;

// A segment the socket sent, its payload copied out of the send buffer.
struct Sent {
  wire::IpRepr ip;
  wire::TcpRepr repr;
  std::vector<std::uint8_t> payload;
  std::uint32_t seq() const { return repr.seq_number.value(); }
  // The sequence number after it (flags count one).
  wire::SeqNumber end() const {
    const bool flag = repr.control == wire::TcpControl::Syn || repr.control == wire::TcpControl::Fin;
    return repr.seq_number + (payload.size() + (flag ? 1 : 0));
  }
};

struct TcpHarness {
  static constexpr std::uint32_t kPeerIsn = 1000;
  static constexpr std::uint16_t kLocalPort = 80;
  static constexpr std::uint16_t kPeerPort = 40000;

  explicit TcpHarness(std::size_t buffers = 65'536, bool bridge_settings = true, std::uint64_t seed = 7)
      : rand(seed), socket(ipstack::storage::RingBuffer(buffers), ipstack::storage::RingBuffer(buffers)) {
    if (bridge_settings) {
      socket.set_nagle_enabled(false);
      socket.set_keep_alive(28 * kSecond);
      socket.set_quick_ack_budget(16);
      socket.set_timeout(7'200 * kSecond);
    }
  }

  Instant now{};
  ipstack::base::Rand rand;
  std::size_t mtu = 1500;
  tcp::TcpSocket socket;
  tcp::delivery::DeliveryRecordTable* deliveries = nullptr;
  wire::IpAddress local = wire::Ipv4Address{{198, 51, 100, 7}};
  wire::IpAddress remote = wire::Ipv4Address{{10, 0, 0, 2}};
  wire::SeqNumber peer_next{kPeerIsn + 1};  // the peer's next sequence number
  wire::SeqNumber isn;                      // ours, once the SYN|ACK went out

  tcp::Context ctx() { return tcp::Context{now, &rand, mtu, deliveries}; }
  wire::IpRepr peer_ip(std::size_t len) const {
    return wire::IpRepr::make(remote, local, wire::IpProtocol::Tcp, len, 64);
  }

  // A segment from the peer with its ports, sequence number `peer_next` and an ACK.
  wire::TcpRepr ack(wire::SeqNumber ack_number, std::uint16_t window = 65'535) const {
    wire::TcpRepr r;
    r.src_port = kPeerPort;
    r.dst_port = kLocalPort;
    r.seq_number = peer_next;
    r.ack_number = ack_number;
    r.window_len = window;
    return r;
  }
  wire::TcpRepr data(wire::SeqNumber seq, std::span<const std::uint8_t> bytes) const {
    wire::TcpRepr r = ack(socket.send_unacked());
    r.seq_number = seq;
    r.payload = bytes;
    return r;
  }

  // Feeds one segment (when the socket accepts it); the immediate reply.
  std::optional<tcp::Segment> segment(const wire::TcpRepr& r) {
    auto ip = peer_ip(r.buffer_len());
    if (!socket.accepts(ip, r)) return std::nullopt;
    auto c = ctx();
    return tcp::process_segment(socket, c, ip, r);
  }

  // One dispatch; the segment it sent.
  std::optional<Sent> dispatch() {
    std::optional<Sent> out;
    auto c = ctx();
    EXPECT_TRUE(socket.dispatch(c, [&](const wire::IpRepr& ip, const wire::TcpRepr& repr) {
      out = Sent{ip, repr, std::vector<std::uint8_t>(repr.payload.begin(), repr.payload.end())};
      out->repr.payload = {};
      return true;
    }));
    return out;
  }
  // Dispatches until nothing more goes out (bounded).
  std::vector<Sent> drain(std::size_t max = 10'000) {
    std::vector<Sent> all;
    while (all.size() < max) {
      auto s = dispatch();
      if (!s) break;
      all.push_back(std::move(*s));
    }
    return all;
  }

  // Listen, the peer's SYN (MSS 1460, window scale 7, SACK), our SYN|ACK, the peer's ACK
  // `handshake_rtt` later (the connection's first RTT sample).
  void open(bool sack = true, std::optional<std::uint8_t> scale = 7, ipstack::base::Duration handshake_rtt = {}) {
    ASSERT_TRUE(socket.listen({local, kLocalPort}, {remote, kPeerPort}));
    wire::TcpRepr syn;
    syn.src_port = kPeerPort;
    syn.dst_port = kLocalPort;
    syn.control = wire::TcpControl::Syn;
    syn.seq_number = wire::SeqNumber(kPeerIsn);
    syn.window_len = 65'535;
    syn.max_seg_size = 1460;
    syn.window_scale = scale;
    syn.sack_permitted = sack;
    ASSERT_FALSE(segment(syn));
    ASSERT_EQ(socket.state(), tcp::State::SynReceived);
    auto synack = dispatch();
    ASSERT_TRUE(synack);
    ASSERT_EQ(synack->repr.control, wire::TcpControl::Syn);
    isn = synack->repr.seq_number;
    now += handshake_rtt;
    ASSERT_FALSE(segment(ack(isn + 1, static_cast<std::uint16_t>(scale ? 65'535 >> *scale : 65'535))));
    ASSERT_EQ(socket.state(), tcp::State::Established);
  }
  // Sets the peer's window in octets by an ACK of `ack_number` (with window scale 7).
  wire::TcpRepr window_ack(wire::SeqNumber ack_number, std::size_t octets) const {
    return ack(ack_number, static_cast<std::uint16_t>(octets >> 7));
  }

  std::size_t queue(std::span<const std::uint8_t> bytes) {
    auto n = socket.send_slice(bytes);
    EXPECT_TRUE(n);
    return n.value_or(0);
  }
  std::vector<std::uint8_t> read_all() {
    std::vector<std::uint8_t> out(socket.rx_buffer().len());
    auto n = socket.recv_slice(out);
    out.resize(n.value_or(0));
    return out;
  }
};

}  // namespace ipstack_test
