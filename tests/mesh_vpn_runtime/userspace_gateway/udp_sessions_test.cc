// The gateway's UDP session bounds, driven with datagrams through a gateway stack's sink: the
// 65th datagram queued for one waiting session and a 513th session are dropped with their events, and
// every datagram within the bounds reaches its host destination. The gateway runs in the host
// namespace of a home network and its destination is a LAN address: never one of the host's own,
// which the gateway refuses.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipstack/wire/address.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "support/home_lan.h"
#include "support/test_clock.h"

namespace mesh_vpn::userspace_gateway {
namespace udp_sessions_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
using namespace std::chrono_literals;

class Sessions {
 public:
  explicit Sessions(std::shared_ptr<common::rt::Clock> clock = nullptr) {
    auto lan = support::HomeLan::create();
    if (!lan) {
      skip = lan.error();
      return;
    }
    lan_ = std::move(*lan);
    {
      support::InNamespace in_lan(lan_->lan_ns());
      if (!in_lan.entered()) {
        skip = "cannot enter the lan namespace";
        return;
      }
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    inside_.emplace(lan_->host_ns());
    if (!inside_->entered()) {
      skip = "cannot enter the host namespace";
      return;
    }
    const int big = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(0xc0a84d35);  // 192.168.77.53
    socklen_t length = sizeof bound;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      skip = "cannot bind the destination";
      return;
    }
    wire::Ipv4Address to{};
    std::memcpy(to.octets.data(), &bound.sin_addr, 4);
    destination_ = {to, ntohs(bound.sin_port)};

    auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
    if (!built || !built->udp || !built->tcp) {
      skip = "build failed";
      return;
    }
    stack_.emplace(std::move(built->stack));
    runner_.emplace(std::move(built->tcp->runner));
    auto [reader, writer] = std::move(*built->udp).split();
    ForwardingCheck leases = [](common::ip_network::IpAddress, bool) -> asio::awaitable<std::shared_ptr<void>> {
      co_return std::make_shared<int>(0);
    };
    UdpSessionInputs inputs{.reader = std::move(reader),
                            .writer = std::move(writer),
                            .dns_servers = {},
                            .leases = std::move(leases),
                            .cancel = token_,
                            .tunnel_mtu = 1500,
                            .ipv6_egress = nullptr,
                            .clock = std::move(clock),
                            .local_lookup = nullptr};
    asio::co_spawn(io_, UserspaceGateway::udp_sessions(std::move(inputs)), asio::detached);
  }
  ~Sessions() {
    token_.cancel();
    io_.poll();
    if (fd_ >= 0) ::close(fd_);
  }

  // One datagram from device port `port` whose payload names the port and `sequence`.
  void send(std::uint16_t port, std::uint16_t sequence) { send_to(port, sequence, destination_); }
  void send_to(std::uint16_t port, std::uint16_t sequence, wire::IpEndpoint to) {
    ipstack_bridge::udp::Datagram d{{std::uint8_t(port >> 8), std::uint8_t(port), std::uint8_t(sequence >> 8),
                                     std::uint8_t(sequence)},
                                    {wire::Ipv4Address{{10, 77, 0, 2}}, port},
                                    to};
    ipstack_bridge::device::Packet packet(ipstack_bridge::udp::reply_length(d));
    ipstack_bridge::udp::build_reply(d, packet);
    ASSERT_TRUE(stack_->sink.start_send(std::move(packet)));
    ASSERT_TRUE(stack_->sink.poll_flush());
  }

  // Runs the gateway and collects what the destination receives until `done` holds (bounded).
  template <class Done>
  bool run_until(Done done) {
    for (int i = 0; i < 4000; ++i) {
      io_.poll();
      std::uint8_t buffer[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      for (ssize_t n; (n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) == 4;
           length = sizeof from) {
        const auto port = std::uint16_t(buffer[0] << 8 | buffer[1]);
        received[port].push_back(std::uint16_t(buffer[2] << 8 | buffer[3]));
        host_ports[port].insert(ntohs(from.sin_port));
        last_sender_[port] = from;
      }
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A datagram from the destination back to the session of device port `port`.
  void reply(std::uint16_t port) {
    const std::uint8_t payload[3] = {1, 2, 3};
    const auto& to = last_sender_.at(port);
    ASSERT_EQ(::sendto(fd_, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 3);
  }
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& [port, sequences] : received) n += sequences.size();
    return n;
  }

  std::string skip;
  std::map<std::uint16_t, std::vector<std::uint16_t>> received;  // by device port, in arrival order
  std::map<std::uint16_t, std::set<std::uint16_t>> host_ports;   // the session sockets' ports seen
  wire::IpEndpoint destination_;

 private:
  // Declared first, gone last: the lan, then the test thread back out of the host namespace.
  std::unique_ptr<support::HomeLan> lan_;
  std::optional<support::InNamespace> inside_;
  asio::io_context io_;
  int fd_ = -1;
  std::map<std::uint16_t, sockaddr_in> last_sender_;
  std::optional<ipstack_bridge::stack::IpPacketStack> stack_;
  std::optional<ipstack_bridge::tcp::TcpRunner> runner_;
  common::rt::CancellationToken token_;
};

TEST(GatewayUdpSessions, TheSixtyFifthQueuedDatagramAndTheFiveHundredThirteenthSessionAreDropped) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Sessions s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;

  // A session exists and its task waits; then 65 datagrams arrive before the task runs again:
  // its queue takes 64 and drops the last.
  s.send(5000, 0);
  ASSERT_TRUE(s.run_until([&] { return s.total() == 1; }));
  for (std::uint16_t i = 1; i <= 65; ++i) s.send(5000, i);
  ASSERT_TRUE(s.run_until([&] { return s.total() >= 65; })) << s.total();
  auto full = log.named("UDP session queue full");
  ASSERT_EQ(full.size(), 1u) << s.received[5000].size() << ::testing::PrintToString(log.lines());
  EXPECT_EQ(*full[0].field("source"), "10.77.0.2:5000");
  EXPECT_EQ(*full[0].field("destination"), wire::to_string(s.destination_));
  std::vector<std::uint16_t> first(65);
  for (std::uint16_t i = 0; i < 65; ++i) first[i] = i;
  EXPECT_EQ(s.received[5000], first) << "one send per datagram, in order";

  // 511 more sessions fill the table to 512; each one's datagram arrives.
  for (std::uint16_t port = 5001; port < 5512; ++port) {
    s.send(port, 0);
    if (port % 128 == 0) {
      ASSERT_TRUE(s.run_until([&] { return s.total() >= 65u + (port - 5000); })) << s.total();
    }
  }
  ASSERT_TRUE(s.run_until([&] { return s.total() >= 65u + 511; })) << s.total();
  EXPECT_EQ(s.received.size(), 512u);

  // A 513th flow is dropped; the known session still carries its next datagram.
  s.send(5512, 0);
  s.send(5000, 66);
  ASSERT_TRUE(s.run_until([&] { return s.received[5000].size() == 66; })) << s.total();
  EXPECT_EQ(s.received[5000].back(), 66);
  EXPECT_EQ(log.named("UDP session capacity reached").size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(s.received.contains(5512));
  EXPECT_EQ(s.total(), 65u + 511 + 1);
  EXPECT_EQ(log.named("UDP session queue full").size(), 1u);
  EXPECT_EQ(log.lines().size(), 2u) << ::testing::PrintToString(log.lines());

  // 10,000 datagrams of new flows while the table is full: the refusal's WARN keeps within its
  // per-text limit (10 lines a second, one more carrying the count of the rest).
  const auto storm = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) {
    s.send(static_cast<std::uint16_t>(20'000 + i), 0);
    if (i % 50 == 49) s.run_until([n = 0]() mutable { return ++n == 1; });
  }
  s.run_until([n = 0]() mutable { return ++n == 3; });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - storm);
  const auto refused = log.named("UDP session capacity reached").size() - 1;
  EXPECT_LE(refused, 11u + 10u * static_cast<std::size_t>(seconds.count()))
      << "in " << seconds.count() << " s";
  EXPECT_GE(refused, 1u);
}

// A session whose host socket fails ends and leaves the table: the next datagram of the same
// key makes a new session (it fails the same way) instead of meeting the old one's queue.
TEST(GatewayUdpSessions, AnEndedSessionLeavesTheTableAndTheSameKeyStartsAnew) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Sessions s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  auto closed = s.destination_;
  closed.port = 9;  // discard: nothing listens here, the port-unreachable reply fails the receive
  s.send_to(6000, 0, closed);
  ASSERT_TRUE(s.run_until([&] { return log.named("UDP egress receive failed").size() == 1; }))
      << ::testing::PrintToString(log.lines());
  s.run_until([n = 0]() mutable { return ++n == 3; });  // the end message is taken
  s.send_to(6000, 1, closed);
  ASSERT_TRUE(s.run_until([&] { return log.named("UDP egress receive failed").size() == 2; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.named("UDP session queue full").empty());
  EXPECT_NE(log.named("UDP egress receive failed")[1].field("error")->find("refused"), std::string::npos);
}

// The idle end on a clock the test moves: a reply from the destination at 59 s keeps the session
// another 60 s; 60 s without traffic either way ends it, and the next datagram of the same flow
// gets a new session (a new host socket).
TEST(GatewayUdpSessions, SixtySecondsWithoutTrafficEndASessionAndAReplyKeepsIt) {
  auto clock = std::make_shared<support::TestClock>();
  Sessions s(clock);
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const auto start = clock->now();
  s.send(7000, 0);
  ASSERT_TRUE(s.run_until([&] { return s.total() == 1 && clock->sleeps_until(start + 60s); }));
  clock->advance(59s);
  s.reply(7000);
  ASSERT_TRUE(s.run_until([&] { return clock->sleeps_until(start + 119s); })) << "the reply moves the idle end";
  clock->advance(59s);
  s.run_until([n = 0]() mutable { return ++n == 5; });
  EXPECT_TRUE(clock->sleeps_until(start + 119s)) << "still waiting at 118 s";
  clock->advance(1s);
  ASSERT_TRUE(s.run_until([&] { return !clock->sleeps_until(start + 119s); }));
  s.run_until([n = 0]() mutable { return ++n == 3; });  // the end message is taken
  s.send(7000, 1);
  ASSERT_TRUE(s.run_until([&] { return s.received[7000].size() == 2; }));
  EXPECT_EQ(s.host_ports[7000].size(), 2u) << "a new session, from a new socket";
}

}  // namespace udp_sessions_test
}  // namespace mesh_vpn::userspace_gateway
