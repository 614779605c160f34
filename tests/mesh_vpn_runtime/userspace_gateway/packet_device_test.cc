// The gateway record as a packet device over a real gateway stack: a device packet written in
// comes out of the stack's UDP part, the stack's packets are read back, a packet above the
// reader's buffer is refused without losing the next one, and the ends read as their texts.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipstack/wire/address.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::userspace_gateway {
namespace packet_device_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

ipstack_bridge::udp::Datagram datagram(std::size_t size, std::uint8_t fill) {
  return {Bytes(size, fill), {wire::Ipv4Address{{10, 77, 0, 2}}, 4000}, {wire::Ipv4Address{{192, 0, 2, 9}}, 7}};
}
Bytes packet_of(const ipstack_bridge::udp::Datagram& d) {
  Bytes packet(ipstack_bridge::udp::reply_length(d));
  ipstack_bridge::udp::build_reply(d, packet);
  return packet;
}

class GatewayPacketDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
    ASSERT_TRUE(built && built->udp && built->tcp);
    udp_.emplace(std::move(*built->udp).split());
    tcp_.emplace(std::move(*built->tcp));
    gateway_ = std::make_shared<UserspaceGateway>(token_, std::move(built->stack));
  }
  template <typename T>
  std::optional<T> run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
      result.emplace(co_await std::move(task));
    }, asio::detached);
    const auto start = std::chrono::steady_clock::now();
    while (!result && std::chrono::steady_clock::now() - start < 5s) {
      io_.restart();  // a task waiting on a channel alone leaves the context without work
      io_.run_for(5ms);
    }
    return result;
  }
  asio::io_context io_;
  common::rt::CancellationToken token_;
  std::optional<std::pair<ipstack_bridge::udp::UdpDatagramReader, ipstack_bridge::udp::UdpDatagramWriter>> udp_;
  std::optional<ipstack_bridge::tcp::TcpPart> tcp_;
  std::shared_ptr<UserspaceGateway> gateway_;
};

TEST_F(GatewayPacketDevice, AWrittenPacketReachesTheStackAndTheStacksPacketsAreRead) {
  const auto sent = datagram(100, 0x5a);
  auto written = run(gateway_->ingress(packet_of(sent)));
  ASSERT_TRUE(written && *written) << (written ? written->error().text() : "no end");
  auto arrived = run(udp_->first.next());
  ASSERT_TRUE(arrived && *arrived);
  EXPECT_EQ(**arrived, sent);

  // Two replies: the first is too long for the reader and dropped, the second still comes.
  auto& writer = udp_->second;
  ASSERT_TRUE(writer.start_send({Bytes(200, 1), sent.destination, sent.source}));
  ASSERT_TRUE(writer.start_send({Bytes(10, 2), sent.destination, sent.source}));
  const std::size_t long_one = 28 + 200;
  auto refused = run(gateway_->read_packet(long_one - 1));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), VpnError::Kind::Packet);
  EXPECT_EQ(refused->error().detail(), "userspace stack produced 228 bytes above packet buffer 227");
  auto next = run(gateway_->read_packet(65'535));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->size(), 28u + 10);
}

TEST_F(GatewayPacketDevice, AMalformedPacketIsTheStacksRefusal) {
  auto written = run(gateway_->ingress(Bytes{0x45, 0, 0}));
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().kind(), VpnError::Kind::State);
  EXPECT_EQ(written->error().detail().rfind("userspace stack ingress failed: invalid IP packet", 0), 0u)
      << written->error().text();
}

TEST_F(GatewayPacketDevice, AStackThatSendsNoMoreReadsClosedEveryTime) {
  udp_.reset();  // the UDP writer and the TCP part's device are the stack's only senders
  tcp_.reset();
  for (int i = 0; i < 2; ++i) {
    auto read = run(gateway_->read_packet(65'535));
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().detail(), "userspace stack egress closed");
  }
}

TEST_F(GatewayPacketDevice, CancellingTheRunEndsAReaderThatWaitsAndEveryLaterCall) {
  std::optional<common::Result<Bytes, VpnError>> read;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { read.emplace(co_await gateway_->read_packet(65'535)); },
                 asio::detached);
  io_.run_for(20ms);
  ASSERT_FALSE(read) << "nothing to read yet";
  token_.cancel();
  const auto start = std::chrono::steady_clock::now();
  while (!read && std::chrono::steady_clock::now() - start < 5s) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().text(), "service state error: userspace gateway cancelled");
  auto written = run(gateway_->ingress(packet_of(datagram(10, 1))));
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().detail(), "userspace gateway cancelled");
}

}  // namespace packet_device_test
}  // namespace mesh_vpn::userspace_gateway
