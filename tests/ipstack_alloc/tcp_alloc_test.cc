// A TCP connection's steady state through the interface and the virtual device allocates
// nothing: segments in and out, ACKs, the echo through the socket's buffers and the delivery
// record's spans. The peer is the test, building its segments in the stack's pooled buffers.
#include <memory>

#include <gtest/gtest.h>

#include "common/rt/channel.h"
#include "ipstack/iface/interface.h"
#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack_bridge/device.h"
#include "support/allocation_counter.h"

namespace ipstack_alloc_tcp_test {
namespace wire = ipstack::wire;
namespace tcp = ipstack::socket::tcp;
using ipstack_bridge::device::Packet;
using ipstack_bridge::device::PacketPool;
using ipstack_bridge::device::VirtDevice;

// Two rounds do the handshake, 300 more warm the buffers up, and only then are 3000 echoed
// segments counted. Each round lets the interface read one segment, echoes it and drains the
// replies, so the queues stay far below their 64 places.
TEST(TcpSocket, SteadyStateSegmentsAllocateNothing) {
  auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(64);
  auto pool = std::make_shared<PacketPool>(64);
  auto [device, feed] = VirtDevice::create(out_tx, 64, 1500, pool);
  ipstack::iface::Interface iface(1500, 11);
  iface.add_address(wire::Cidr::v4({{0, 0, 0, 1}}, 0));
  ASSERT_TRUE(iface.add_default_ipv4_route({{0, 0, 0, 1}}));
  iface.set_any_ip(true);
  iface.deliveries().set_max_records(4);
  ipstack::iface::SocketSet sockets;
  const wire::IpAddress local = wire::Ipv4Address{{198, 51, 100, 7}};
  const wire::IpAddress peer = wire::Ipv4Address{{10, 0, 0, 2}};
  auto handle = sockets.add(tcp::TcpSocket(ipstack::storage::RingBuffer(327'660), ipstack::storage::RingBuffer(327'660)));
  auto& socket = sockets.get<tcp::TcpSocket>(handle);
  socket.set_nagle_enabled(false);
  socket.set_keep_alive(28 * ipstack::base::kSecond);
  socket.set_quick_ack_budget(16);
  socket.set_timeout(7'200 * ipstack::base::kSecond);
  ASSERT_TRUE(socket.listen({local, 80}, {peer, 40000}));
  auto group = iface.deliveries().new_record(1 << 30, ipstack::base::Instant{});
  ASSERT_TRUE(group);
  ASSERT_TRUE(tcp::delivery::attach(socket, iface.deliveries(), *group, 327'660));

  ipstack::base::Instant now{};
  wire::SeqNumber peer_next(5000);
  wire::SeqNumber acked;  // what the peer acknowledges of ours
  // 1460 octets plus 20 of IPv4 and 20 of TCP header make exactly the 1500 of the device MTU.
  std::array<std::uint8_t, 1460> data{};
  data.fill(0x42);
  auto send = [&](wire::TcpControl control, std::span<const std::uint8_t> payload) {
    wire::TcpRepr r;
    r.src_port = 40000;
    r.dst_port = 80;
    r.control = control;
    r.seq_number = peer_next;
    if (control != wire::TcpControl::Syn) r.ack_number = acked;
    r.window_len = 65'535;
    r.max_seg_size = control == wire::TcpControl::Syn ? std::optional<std::uint16_t>(1460) : std::nullopt;
    r.payload = payload;
    const auto ip = wire::IpRepr::make(peer, local, wire::IpProtocol::Tcp, r.buffer_len(), 64);
    Packet p = pool->take(ip.header_len() + r.buffer_len());
    ip.emit(std::span(p).first(ip.header_len()), {});
    r.emit(std::span(p).subspan(ip.header_len()), peer, local, {});
    ASSERT_TRUE(feed.inbound.try_send(std::move(p)));
    // A SYN takes one sequence number, so the first data octet is 5001; the bare ACK of the
    // handshake moves nothing, and each data segment moves it by 1460.
    peer_next += payload.size() + (control == wire::TcpControl::Syn ? 1 : 0);
  };
  // One poll, the echo, and the peer reading what came out (ACKing everything).
  std::uint64_t echoed = 0;
  auto round = [&] {
    // One millisecond a round makes about 3.3 s for the whole test, well short of the 28 s
    // keep-alive, so no probe mixes with the counted segments.
    now += ipstack::base::kMillisecond;
    iface.poll(now, device, sockets);
    if (socket.state() == tcp::State::Established) {
      // The room is read before the receive buffer is lent out. The callback returns what the send
      // buffer took, so only octets really echoed count as read; a failed send counts as 0.
      const std::size_t room = socket.tx_buffer().window();
      auto got = socket.recv_into([&](std::span<const std::uint8_t> run) {
        return socket.send_slice(run.first(std::min(run.size(), room))).value_or(0);
      });
      echoed += got.value_or(0);
      // This second poll sends the echo within the same round, so the peer's next segment can
      // acknowledge it.
      iface.poll(now, device, sockets);
    }
    while (auto out = out_rx.try_receive()) {
      auto v4 = wire::Ipv4Packet::new_checked(*out);
      ASSERT_TRUE(v4);
      auto t = wire::TcpPacket::new_checked(v4->payload());
      ASSERT_TRUE(t);
      auto r = wire::TcpRepr::parse(*t, local, peer, {});
      ASSERT_TRUE(r);
      const bool syn = r->control == wire::TcpControl::Syn;
      const wire::SeqNumber end = r->seq_number + (r->payload.size() + (syn ? 1 : 0));
      // The SYN sets the value unconditionally, because until then there is no earlier sequence
      // number of ours to compare with. Later an older or repeated segment cannot move it back.
      if (end > acked || syn) acked = end;
      // This closes the loop: send() takes its next packet from the same pool.
      pool->give_back(std::move(*out));
    }
  };
  send(wire::TcpControl::Syn, {});
  round();
  send(wire::TcpControl::None, {});
  round();
  ASSERT_EQ(socket.state(), tcp::State::Established);
  for (int i = 0; i < 300; ++i) {  // warm-up: pools and buffers reach their sizes
    send(wire::TcpControl::Psh, data);
    round();
  }
  const auto before = support::allocations();
  for (int i = 0; i < 3000; ++i) {
    send(wire::TcpControl::Psh, data);
    round();
  }
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(echoed, 3300u * 1460);
  // ACKs travel on the peer's next segment, so the last round's echo is never acknowledged. The
  // bound therefore stays below the 3300 segments echoed.
  EXPECT_GT(iface.deliveries().find(*group)->delivered, 3000u * 1460);
  EXPECT_FALSE(iface.deliveries().first_error());
}

}  // namespace ipstack_alloc_tcp_test
