// The gateway mDNS bridge: recognising a device's query in its packet, the reply packets it
// writes (checked by the stack's own parsers with checksums verified), and forwarding against
// avahi-daemon and a lying responder on a home network of namespaces.
#include "mesh_vpn/userspace_gateway/mdns_bridge.h"

#include <chrono>
#include <functional>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/udp.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_stack/dns_message.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/child_process.h"
#include "support/home_lan.h"
#include "support/paths.h"
#include "support/tun_rig.h"

namespace mesh_vpn::userspace_gateway::mdns {
namespace mdns_bridge_test {

namespace asio = boost::asio;
namespace wire = ipstack::wire;
using namespace std::chrono_literals;

// An IPv4 packet from `source` to 224.0.0.251:5353 carrying `payload`.
Packet query_packet_v4(std::array<std::uint8_t, 4> source, std::uint16_t port, const std::vector<std::uint8_t>& payload) {
  auto packet = *build_reply_packet({asio::ip::address_v4(source), 5353}, {asio::ip::make_address("224.0.0.251"), 5353},
                                    payload, 65535);
  packet[20] = static_cast<std::uint8_t>(port >> 8);  // the device's own source port
  packet[21] = static_cast<std::uint8_t>(port);
  return packet;
}

TEST(MdnsQueryPackets, RecognisedQueriesOnly) {
  const auto dns_query = home_dns_fixture::query("printer.local", 0x7777);
  auto v4 = query_packet_v4({10, 77, 0, 9}, 40000, dns_query);
  auto parsed = parse_query_packet(v4);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, dns_query);
  EXPECT_EQ(parsed->source, asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.9"), 40000));
  EXPECT_EQ(parsed->destination, asio::ip::udp::endpoint(asio::ip::make_address("224.0.0.251"), 5353));
  // Trailing bytes behind the UDP datagram are not copied.
  auto trailing = v4;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(parse_query_packet(trailing)->payload, dns_query);

  auto v6 = *build_reply_packet({asio::ip::make_address("fd77:a7c1:5e3b::9"), 5353}, {asio::ip::make_address("ff02::fb"), 5353},
                                dns_query, 65535);
  ASSERT_TRUE(parse_query_packet(v6));
  EXPECT_TRUE(parse_query_packet(v6)->destination.address().is_v6());

  struct Case {
    const char* what;
    Packet packet;
  };
  auto response = v4;
  response[28 + 2] |= 0x80;
  auto long_length = v4;
  long_length[24] = 0xFF;
  auto other_port = v4;
  other_port[23] = 54;
  auto other_group = v4;
  other_group[19] = 252;
  auto tcp = v4;
  tcp[9] = 6;
  auto hop_by_hop = v6;
  hop_by_hop[6] = 0;
  auto short_dns = query_packet_v4({10, 77, 0, 9}, 40000, std::vector<std::uint8_t>(11, 0));
  auto version5 = v4;
  version5[0] = 0x55;
  auto short_header = v4;  // a header length of 16 bytes
  short_header[0] = 0x44;
  auto total_past_end = v4;
  total_past_end[2] = 0xFF;
  auto total_cuts_udp = v4;  // the IP total length ends inside the UDP payload
  total_cuts_udp[2] = 0;
  total_cuts_udp[3] = static_cast<std::uint8_t>(v4.size() - 1);
  auto more_fragments = v4;
  more_fragments[6] = 0x20;
  auto offset_fragment = v4;
  offset_fragment[7] = 0x01;
  auto v6_payload_past_end = v6;
  v6_payload_past_end[4] = 0xFF;
  const Case refused[] = {{"QR set", response},          {"UDP length past the packet", long_length},
                          {"port 5354", other_port},     {"another group", other_group},
                          {"TCP", tcp},                  {"IPv6 extension header", hop_by_hop},
                          {"11-byte payload", short_dns}, {"version 5", version5},
                          {"empty", {}},                 {"cut short", Packet(v4.begin(), v4.begin() + 27)},
                          {"IPv4 header of 16 bytes", short_header},
                          {"IPv4 total length past the packet", total_past_end},
                          {"IPv4 total length inside the UDP datagram", total_cuts_udp},
                          {"first fragment", more_fragments},
                          {"later fragment", offset_fragment},
                          {"IPv6 payload length past the packet", v6_payload_past_end}};
  for (const auto& c : refused) EXPECT_FALSE(parse_query_packet(c.packet)) << c.what;
}

TEST(MdnsReplyPackets, HeadersChecksumsAndLimits) {
  const std::vector<std::uint8_t> payload(101, 0x5a);  // odd: the checksum pads with a zero
  const asio::ip::udp::endpoint responder(asio::ip::make_address("192.168.77.20"), 5353);
  const asio::ip::udp::endpoint device(asio::ip::make_address("10.77.0.9"), 40000);
  auto packet = build_reply_packet(responder, device, payload, 1500);
  ASSERT_TRUE(packet);
  auto ip = wire::Ipv4Packet::new_checked(*packet);
  ASSERT_TRUE(ip);
  auto repr = wire::Ipv4Repr::parse(*ip, wire::ChecksumModes{});
  ASSERT_TRUE(repr) << "IPv4 header checksum";
  EXPECT_EQ(repr->hop_limit, 255);
  EXPECT_EQ((*packet)[6], 0);  // no flags, no fragment offset
  auto udp = wire::UdpPacket::new_checked(ip->payload());
  ASSERT_TRUE(udp);
  auto udp_repr = wire::UdpRepr::parse(*udp, repr->src_addr, repr->dst_addr, wire::ChecksumModes{});
  ASSERT_TRUE(udp_repr) << "UDP checksum";
  EXPECT_EQ(udp_repr->src_port, 5353);
  EXPECT_EQ(udp_repr->dst_port, 40000);

  const asio::ip::udp::endpoint responder6(asio::ip::make_address("fe80::20"), 5353);
  const asio::ip::udp::endpoint device6(asio::ip::make_address("fd77:a7c1:5e3b::9"), 40000);
  auto packet6 = build_reply_packet(responder6, device6, payload, 1500);
  ASSERT_TRUE(packet6);
  auto ip6 = wire::Ipv6Packet::new_checked(*packet6);
  ASSERT_TRUE(ip6);
  auto repr6 = wire::Ipv6Repr::parse(*ip6);
  ASSERT_TRUE(repr6);
  EXPECT_EQ(repr6->hop_limit, 255);
  auto udp6 = wire::UdpPacket::new_checked(ip6->payload());
  ASSERT_TRUE(udp6 && wire::UdpRepr::parse(*udp6, repr6->src_addr, repr6->dst_addr, wire::ChecksumModes{}));

  // A limit of 1,280: a 1,232-byte IPv6 answer fits, 1,233 bytes do not.
  EXPECT_TRUE(build_reply_packet(responder6, device6, std::vector<std::uint8_t>(1232), 1280));
  EXPECT_FALSE(build_reply_packet(responder6, device6, std::vector<std::uint8_t>(1233), 1280));
  EXPECT_FALSE(build_reply_packet(responder, device6, payload, 1500));
  EXPECT_FALSE(build_reply_packet(responder, device, std::vector<std::uint8_t>(65'508), 65'535));
  EXPECT_TRUE(build_reply_packet(responder, device, std::vector<std::uint8_t>(65'507), 65'535));
}

class MdnsBridgeForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::HomeLan::create();
    if (!made) GTEST_SKIP() << made.error();
    lan = std::move(*made);
  }
  static BridgeHome home() {
    return BridgeHome{.ipv4 = asio::ip::make_address_v4("192.168.77.1"),
                      .ipv6_index = std::nullopt,
                      .accepts_source = [](const asio::ip::udp::endpoint& e) {
                        if (!e.address().is_v4()) return false;
                        const auto b = e.address().to_v4().to_bytes();
                        return b[0] == 192 && b[1] == 168 && b[2] == 77;
                      }};
  }
  // Runs the bridge in the host namespace with `packets` queued; the packets it wrote back.
  // Runs the bridge over `packets` for `after_queueing`, or, given `done`, until `done` holds
  // for what came out (bounded by `after_queueing`), then a little longer for anything that
  // should not come.
  std::vector<Packet> bridge(std::vector<Packet> packets, std::chrono::milliseconds after_queueing,
                             const std::function<bool(const std::vector<Packet>&)>& done = {}) {
    support::InNamespace inside(lan->host_ns());
    EXPECT_TRUE(inside.entered());
    asio::io_context io;
    auto [queries, from_ingress] = common::rt::bounded_channel<Packet>(64);
    auto [outbound, replies] = common::rt::bounded_channel<Packet>(64);
    common::rt::CancellationToken cancel;
    for (auto& p : packets) EXPECT_TRUE(queries.try_send(std::move(p)));
    asio::co_spawn(io, MdnsBridge::run({.queries = std::move(from_ingress), .outbound = std::move(outbound),
                                        .cancel = cancel, .packet_size_limit = 1500, .home = home()}),
                   asio::detached);
    std::vector<Packet> out;
    const auto deadline = std::chrono::steady_clock::now() + after_queueing;
    if (!done) {
      io.run_for(after_queueing);
    } else {
      while (std::chrono::steady_clock::now() < deadline) {
        io.run_for(50ms);
        while (auto p = replies.try_receive()) out.push_back(std::move(*p));
        if (done(out)) break;
      }
      io.run_for(200ms);
    }
    cancel.cancel();
    io.run_for(200ms);
    while (auto p = replies.try_receive()) out.push_back(std::move(*p));
    return out;
  }
  std::unique_ptr<support::HomeLan> lan;
};

TEST_F(MdnsBridgeForwarding, AvahiAnswersComeBackFromTheResponderOnly) {
  ASSERT_TRUE(lan->start_avahi({"192.168.77.20 printer.local"})) << lan->avahi_log();
  const auto dns_query = home_dns_fixture::query("printer.local", 0x7777);
  auto out = bridge({query_packet_v4({10, 77, 0, 9}, 40000, dns_query)}, 1500ms);
  ASSERT_GE(out.size(), 1u);
  ASSERT_LE(out.size(), kBridgeAnswers);
  for (const auto& packet : out) {
    auto ip = wire::Ipv4Packet::new_checked(packet);
    ASSERT_TRUE(ip);
    auto repr = wire::Ipv4Repr::parse(*ip, wire::ChecksumModes{});
    ASSERT_TRUE(repr);
    EXPECT_EQ(repr->src_addr.octets, (std::array<std::uint8_t, 4>{192, 168, 77, 20}));
    EXPECT_EQ(repr->dst_addr.octets, (std::array<std::uint8_t, 4>{10, 77, 0, 9}));
    auto udp = wire::UdpPacket::new_checked(ip->payload());
    ASSERT_TRUE(udp);
    auto udp_repr = wire::UdpRepr::parse(*udp, repr->src_addr, repr->dst_addr, wire::ChecksumModes{});
    ASSERT_TRUE(udp_repr);
    EXPECT_EQ(udp_repr->src_port, 5353);
    EXPECT_EQ(udp_repr->dst_port, 40000);
  }
  // The answer names the printer's address.
  const auto& first = out.front();
  EXPECT_EQ(home_dns_fixture::last_address(first), "192.168.77.20");
}

// Another link whose route would take the group: the query still leaves through the home
// interface only, and a responder behind the other link never sees it.
TEST_F(MdnsBridgeForwarding, QueriesLeaveThroughTheHomeInterfaceOnly) {
  auto other = support::NamedNamespace::create("dns-other");
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(lan->run_in_host("ip link add other0 type veth peer name far0 netns " + other->name() +
                             " && ip address add 198.51.100.1/24 dev other0 && ip link set other0 up && "
                             "ip route add 224.0.0.0/4 dev other0 && nft add table inet links && "
                             "nft add chain inet links out '{ type filter hook output priority 0; }' && "
                             "nft add rule inet links out oifname other0 udp dport 5353 counter && "
                             "nft add rule inet links out oifname home0 udp dport 5353 counter"),
            0);
  ASSERT_EQ(other->run("ip address add 198.51.100.2/24 dev far0 && ip link set far0 up"), 0);
  ASSERT_TRUE(lan->start_avahi({"192.168.77.20 printer.local"})) << lan->avahi_log();
  auto out = bridge({query_packet_v4({10, 77, 0, 9}, 40000, home_dns_fixture::query("printer.local", 0x7778))}, 1500ms);
  EXPECT_GE(out.size(), 1u);
  std::FILE* pipe = ::popen(("ip netns exec " + lan->host_ns() + " nft list table inet links").c_str(), "r");
  std::string text;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  if (pipe) ::pclose(pipe);
  // The readiness probe of avahi also left through home0; other0 saw nothing.
  EXPECT_NE(text.find("oifname \"other0\" udp dport 5353 counter packets 0 "), std::string::npos) << text;
  EXPECT_EQ(text.find("oifname \"home0\" udp dport 5353 counter packets 0 "), std::string::npos) << text;
}

TEST_F(MdnsBridgeForwarding, ForgedSourcesAreDroppedAndCapacityHoldsAt32) {
  ASSERT_EQ(lan->run_in_host("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.home0.rp_filter=0"), 0);
  std::vector<std::string> argv = {"netns", "exec", lan->lan_ns(), "/usr/bin/python3",
                                   (support::source_dir() / "tests/mesh_vpn_runtime/userspace_gateway/mdns_forger.py").string(),
                                   "forged"};
  support::ChildProcess forger("/usr/sbin/ip", argv, support::child_environment({}));
  ASSERT_TRUE(forger.wait_for_line("ready", 10s)) << forger.errors();
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("mesh_vpn=info"), {sink});
  std::vector<Packet> packets;
  for (std::uint16_t i = 0; i < 33; ++i) {
    packets.push_back(query_packet_v4({10, 77, 0, 9}, static_cast<std::uint16_t>(40000 + i),
                                      home_dns_fixture::query("nas.local", static_cast<std::uint16_t>(0x100 + i))));
  }
  packets.push_back(Packet{0x45, 0, 0});  // not a query at all
  // Until the forger has sent all three answers and the true one came through; its Python
  // start is slow on a loaded machine, so no fixed window.
  auto out = bridge(std::move(packets), 30s,
                    [&](const std::vector<Packet>& so_far) { return !so_far.empty() && forger.wait_for_line("done", 10ms); });
  common::log::install(*common::log::Filter::parse("off"), {});
  EXPECT_TRUE(sink->contains("userspace gateway mDNS bridge ready"));
  EXPECT_TRUE(sink->contains("mDNS query capacity reached"));
  EXPECT_TRUE(sink->contains("invalid mDNS query reached userspace bridge"));
  // The forger answered the first query it saw: from 192.0.2.10 and from port 53 (both dropped),
  // then from 192.168.77.99:5353, the only packet that reaches the device.
  ASSERT_EQ(out.size(), 1u);
  auto ip = wire::Ipv4Packet::new_checked(out[0]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src_addr().octets, (std::array<std::uint8_t, 4>{192, 168, 77, 99}));
}

// The value of `column` in the "Udp:" rows of /proc/net/snmp inside namespace `ns`; -1 if unread.
long udp_counter(const std::string& ns, const std::string& column) {
  support::ChildProcess cat("/usr/sbin/ip", {"netns", "exec", ns, "cat", "/proc/net/snmp"}, support::child_environment({}));
  if (cat.wait(10s) != 0) return -1;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(cat.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line);
    rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  if (rows.size() != 2 || rows[0].size() != rows[1].size()) return -1;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    if (rows[0][i] == column) return std::stol(rows[1][i]);
  }
  return -1;
}

// A device's one-shot question from its own namespace, through its TUN into the gateway, to the
// bridge and avahi on the home network, and avahi's answer back the same way: the device's kernel
// takes it from the printer's address and port 5353, with no UDP checksum error.
TEST_F(MdnsBridgeForwarding, ADevicesOneShotQuestionThroughTheGatewayGetsAvahisAnswer) {
  ASSERT_TRUE(lan->start_avahi({"192.168.77.20 printer.local"})) << lan->avahi_log();
  asio::io_context io;
  auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1500, .ipv4 = "10.77.0.2", .ipv6 = "fd77:a7c1:5e3b::2"});
  if (!rig) GTEST_SKIP() << rig.error();
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
  ASSERT_TRUE(built && built->udp && built->tcp);
  auto udp = std::move(*built->udp);  // the stack's parts live while the gateway does
  auto tcp = std::move(*built->tcp);
  auto [queries, from_ingress] = common::rt::bounded_channel<Packet>(512);
  auto [outbound, answers] = common::rt::bounded_channel<Packet>(512);
  common::rt::CancellationToken cancel;
  auto gateway = std::make_shared<UserspaceGateway>(
      cancel, std::move(built->stack), GatewayMdnsQueues{.queries = std::move(queries), .answers = std::move(answers)});
  asio::co_spawn(io, MdnsBridge::run({.queries = std::move(from_ingress), .outbound = std::move(outbound),
                                      .cancel = cancel, .packet_size_limit = 1500, .home = home()}),
                 asio::detached);
  // The device's TUN into the gateway, the gateway's packets back into the TUN.
  asio::co_spawn(io, [tun = rig->tun, gateway]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto n = co_await tun->read_packet(buffer);
      if (!n) co_return;
      (void)co_await gateway->ingress(std::span(buffer.data(), *n));
    }
  }, asio::detached);
  asio::co_spawn(io, [tun = rig->tun, gateway]() -> asio::awaitable<void> {
    for (;;) {
      auto packet = co_await gateway->read_packet(65'535);
      if (!packet) co_return;
      (void)co_await tun->write_packet(*packet);
    }
  }, asio::detached);
  // The bridge's sockets belong to the home network's host namespace.
  std::thread runner([&io, host = lan->host_ns()] {
    support::InNamespace inside(host);
    io.run_for(60s);
  });
  const char* one_shot =
      "import socket, struct\n"
      "q = struct.pack('>6H', 0x4242, 0, 1, 0, 0, 0) + b'\\x07printer\\x05local\\x00' + struct.pack('>2H', 1, 1)\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)\n"
      "s.sendto(q, ('224.0.0.251', 5353))\n"
      "while True:\n"
      "    b, a = s.recvfrom(65535)\n"
      "    if b[:2] == q[:2]:\n"
      "        print(a[0], a[1], bytes([192, 168, 77, 20]) in b[12:], flush=True); break\n";
  support::ChildProcess device("/usr/sbin/ip", {"netns", "exec", rig->ns_name(), "/usr/bin/python3", "-c", one_shot},
                               support::child_environment({}));
  const int ended = device.wait(30s);
  cancel.cancel();
  io.stop();
  runner.join();
  ASSERT_EQ(ended, 0) << device.errors() << lan->avahi_log();
  EXPECT_EQ(device.output(), "192.168.77.20 5353 True\n");
  EXPECT_EQ(udp_counter(rig->ns_name(), "InCsumErrors"), 0);
}

}  // namespace mdns_bridge_test
}  // namespace mesh_vpn::userspace_gateway::mdns
