// The interface: destination and source checks, its own ICMP answers (echo, unreachables,
// parameter problems), delivery to the UDP and ICMP sockets, TCP resets for segments nobody
// takes, egress with an exhausted device, routes, source selection and poll timing.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "ipstack/iface/interface.h"
#include "ipstack/base/rand.h"
#include "ipstack/fake_device.h"

namespace ipstack_iface_test {

using namespace ipstack::base;
using namespace ipstack::iface;
using namespace ipstack::wire;
using ipstack::socket::IcmpSocket;
using ipstack::socket::UdpSocket;
using ipstack_test::Bytes;
using ipstack_test::FakeDevice;

const IpAddress kDevice4 = Ipv4Address{{10, 0, 0, 2}};
const IpAddress kRemote4 = Ipv4Address{{198, 51, 100, 7}};
const IpAddress kDevice6 = Ipv6Address{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const IpAddress kRemote6 = Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
const IpAddress kAllNodes = kIpv6LinkLocalAllNodes;
const IpAddress kOwn4 = Ipv4Address{{0, 0, 0, 1}};

Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{1});
  return b;
}

struct Capture {
  Capture() { common::log::install(*common::log::Filter::parse("trace"), {sink}); }
  ~Capture() { common::log::install(*common::log::Filter::parse("warn"), {}); }
  bool saw(std::string_view message) const { return sink->contains(message); }
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
};

// The interface as the bridge configures it: 0.0.0.1/0 and ::1/0, default routes through them,
// any_ip on.
struct Rig {
  explicit Rig(bool any_ip = true) {
    iface.add_address(Cidr::v4({{0, 0, 0, 1}}, 0));
    iface.add_address(Cidr::v6(kIpv6Loopback, 0));
    EXPECT_TRUE(iface.add_default_ipv4_route({{0, 0, 0, 1}}));
    EXPECT_TRUE(iface.add_default_ipv6_route(kIpv6Loopback));
    iface.set_any_ip(any_ip);
  }
  // Sends one packet through a poll; the packets that came back.
  std::vector<ipstack_test::Read> exchange(Bytes packet) {
    dev.inbound.push_back(std::move(packet));
    iface.poll(now, dev, sockets);
    std::vector<ipstack_test::Read> out;
    for (const auto& p : dev.take_sent()) {
      auto r = ipstack_test::read_packet(p);
      EXPECT_TRUE(r) << "the interface sent a packet that does not parse";
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
  Interface iface{1500, 12345};
  SocketSet sockets;
  FakeDevice dev;
  Instant now = Instant{} + kSecond;
};

// An instant and a duration are no numbers and not each other: only the sums and differences
// that mean something compile.
template <typename A, typename B>
concept Addable = requires(A a, B b) { a + b; };
template <typename A, typename B>
concept Subtractable = requires(A a, B b) { a - b; };
static_assert(!std::is_convertible_v<std::int64_t, Instant> && !std::is_constructible_v<Instant, std::int64_t>);
static_assert(!std::is_convertible_v<std::int64_t, Duration> && !std::is_constructible_v<Duration, std::int64_t>);
static_assert(!std::is_convertible_v<Duration, Instant> && !std::is_convertible_v<Instant, Duration>);
static_assert(!std::is_convertible_v<Instant, std::int64_t> && !std::is_convertible_v<Duration, std::int64_t>);
static_assert(Addable<Instant, Duration> && Addable<Duration, Instant> && Addable<Duration, Duration>);
static_assert(!Addable<Instant, Instant> && !Addable<Instant, int> && !Addable<Duration, int>);
static_assert(Subtractable<Instant, Instant> && Subtractable<Instant, Duration> && !Subtractable<Duration, Instant>);
static_assert(std::is_same_v<decltype(Instant{} - Instant{}), Duration>);

TEST(Instant, StepsByDurationsAndShowsDelaysInSecondsAndMilliseconds) {
  const Instant start = Instant::from_micros(5'000'000);
  const Instant later = start + 1'500 * kMillisecond;
  EXPECT_EQ(later - start, Duration::from_micros(1'500'000));
  EXPECT_EQ(later.micros(), 6'500'000);
  EXPECT_EQ(start - later, -(later - start));
  EXPECT_LT(start, later);
  EXPECT_EQ((later - start) / kMillisecond, 1'500);
  EXPECT_EQ((later - start) % kSecond, 500 * kMillisecond);
  EXPECT_EQ(seconds_text(later - start), "1.500s");
  EXPECT_EQ(seconds_text(kSecond), "1.000s");
  EXPECT_EQ(PollAt::time(start), PollAt::time(Instant::from_micros(5'000'000)));
  EXPECT_LT(PollAt::now(), PollAt::time(Instant{}));
  EXPECT_LT(PollAt::time(later), PollAt::ingress());
}

TEST(Rand, DrawsTheSpcg32Sequence) {
  // Computed independently from the generator's definition.
  Rand r(12345);
  EXPECT_EQ(r.next_u32(), 950466856u);
  EXPECT_EQ(r.next_u32(), 3767854651u);
  EXPECT_EQ(r.next_u32(), 3239089691u);
  EXPECT_EQ(r.next_u32(), 2878797761u);
}

TEST(Interface, EchoRequestsAreAnsweredFromTheAddressTheyWereSentTo) {
  const Bytes data = counting(56);
  struct Case {
    const char* name;
    IpAddress src, dst;
    std::optional<IpAddress> answered_from;  // none: no answer
  };
  const Case cases[] = {
      {"any unicast IPv4 address", kDevice4, kRemote4, kRemote4},
      {"the limited broadcast, from the first own address", kDevice4, IpAddress{kIpv4Broadcast}, kOwn4},
      {"the all-systems group gets no answer", kDevice4, IpAddress{kIpv4AllSystems}, std::nullopt},
      {"from 0.0.0.0 (accepted, but no unicast source to answer)", IpAddress{kIpv4Unspecified}, kRemote4, std::nullopt},
      {"any unicast IPv6 address", kDevice6, kRemote6, kRemote6},
      {"the all-nodes group, from source selection", kDevice6, kAllNodes, IpAddress{kIpv6Loopback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const bool v4 = std::holds_alternative<Ipv4Address>(c.src);
    const Bytes icmp = v4 ? ipstack_test::echo_v4(0x1234, 7, data) : ipstack_test::echo_v6(c.src, c.dst, 0x1234, 7, data);
    auto out = rig.exchange(ipstack_test::ip_packet(c.src, c.dst, v4 ? IpProtocol::Icmp : IpProtocol::Icmpv6, icmp));
    if (!c.answered_from) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src, *c.answered_from);
    EXPECT_EQ(out[0].dst, c.src);
    EXPECT_EQ(out[0].hop_limit, 64);
    if (v4) {
      auto packet = Icmpv4Packet::new_checked(out[0].payload);
      auto reply = Icmpv4Repr::parse(*packet, {});
      ASSERT_TRUE(reply);
      const auto& echo = std::get<IcmpEcho>(reply->message);
      EXPECT_TRUE(echo.reply);
      EXPECT_EQ(echo.ident, 0x1234);
      EXPECT_EQ(echo.seq_no, 7);
      EXPECT_EQ(Bytes(echo.data.begin(), echo.data.end()), data);
    } else {
      auto packet = Icmpv6Packet::new_checked(out[0].payload);
      auto reply = Icmpv6Repr::parse(*packet, out[0].src, out[0].dst, {});
      ASSERT_TRUE(reply);
      const auto& echo = std::get<IcmpEcho>(reply->message);
      EXPECT_TRUE(echo.reply);
      EXPECT_EQ(Bytes(echo.data.begin(), echo.data.end()), data);
    }
  }
}

TEST(Interface, DestinationAndSourceChecks) {
  struct Case {
    const char* name;
    bool any_ip;
    IpAddress src, dst;
    const char* refusal;  // nullptr: the UDP socket bound to the port gets the datagram
  };
  const Case cases[] = {
      {"any address with any_ip", true, kDevice4, kRemote4, nullptr},
      {"any address without any_ip", false, kDevice4, kRemote4, "Rejecting IPv4 packet; any_ip=false"},
      {"an own address without any_ip", false, kDevice4, kOwn4, nullptr},
      {"from 0.0.0.0", true, IpAddress{kIpv4Unspecified}, kRemote4, nullptr},
      {"from a multicast source", true, IpAddress{Ipv4Address{{224, 0, 0, 5}}}, kRemote4,
       "non-unicast or unspecified source address"},
      {"from the limited broadcast", true, IpAddress{kIpv4Broadcast}, kRemote4, "non-unicast or unspecified source address"},
      {"to another multicast group", true, kDevice4, IpAddress{Ipv4Address{{224, 0, 0, 9}}},
       "Rejecting IPv4 packet; 224.0.0.9 is not a unicast address"},
      {"IPv6 without any_ip", false, kDevice6, kRemote6, "Rejecting IPv6 packet; any_ip=false"},
      {"IPv6 from a multicast source", true, kAllNodes, kRemote6, "non-unicast source address"},
      {"IPv6 to another group", true, kDevice6, IpAddress{Ipv6Address{{0xff, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}}},
       "Rejecting IPv6 packet; ff05::3 is not a unicast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    Rig rig(c.any_ip);
    auto h = rig.sockets.add(UdpSocket({4, 1024}, {4, 1024}));
    ASSERT_TRUE(rig.sockets.get<UdpSocket>(h).bind({std::nullopt, 9}));
    const Bytes data = counting(12);
    auto out = rig.exchange(ipstack_test::ip_packet(c.src, c.dst, IpProtocol::Udp,
                                                    ipstack_test::udp_bytes(c.src, c.dst, 4000, 9, data)));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rig.sockets.get<UdpSocket>(h).can_recv(), c.refusal == nullptr);
    if (c.refusal != nullptr) {
      EXPECT_TRUE(capture.saw(c.refusal));
    }
  }
}

TEST(Interface, UnknownProtocolsAndNextHeadersAreAnsweredWithTheirIcmpError) {
  Rig rig;
  // Protocol 47 with 1,000 payload bytes: protocol unreachable quoting the header and 528 bytes.
  const Bytes gre = counting(1000);
  auto out = rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, static_cast<IpProtocol>(47), gre));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].src, kRemote4);
  // (Read by hand: the quoted header announces the whole datagram, more than the quote holds.)
  const Bytes& icmp = out[0].payload;
  ASSERT_EQ(icmp.size(), 8u + 20u + 528u);
  EXPECT_EQ(icmp[0], 3);
  EXPECT_EQ(icmp[1], 2);
  EXPECT_EQ(read_u16(icmp, 8 + 2), 20 + 1000) << "the quoted header is the received one";
  EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.end()), Bytes(gre.begin(), gre.begin() + 528));
  // The same to the all-systems group is accepted and not answered.
  EXPECT_TRUE(rig.exchange(ipstack_test::ip_packet(kDevice4, IpAddress{kIpv4AllSystems}, static_cast<IpProtocol>(47), gre))
                  .empty());

  // IPv6 next header 43 (routing): parameter problem code 1, pointer 40, quoting the payload.
  const Bytes routing = counting(2000);
  out = rig.exchange(ipstack_test::ip_packet(kDevice6, kRemote6, IpProtocol::Ipv6Route, routing));
  ASSERT_EQ(out.size(), 1u);
  auto p6 = Icmpv6Packet::new_checked(out[0].payload);
  auto problem = Icmpv6Repr::parse(*p6, out[0].src, out[0].dst, {});
  ASSERT_TRUE(problem);
  const auto& e = std::get<Icmpv6Error>(problem->message);
  EXPECT_EQ(e.type, 4);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.word, 40u);
  EXPECT_EQ(out[0].payload.size(), 1240u);  // the IPv6 minimum MTU less the header
}

// A hop-by-hop header with one option of `type` (two data bytes), then a UDP datagram.
Bytes hop_by_hop_udp(std::uint8_t type, const IpAddress& src, const IpAddress& dst) {
  Bytes ext = {static_cast<std::uint8_t>(IpProtocol::Udp), 0, type, 2, 0xAB, 0xCD, 1, 0};  // PadN of 0 closes it
  const Bytes udp = ipstack_test::udp_bytes(src, dst, 4000, 9, counting(4));
  ext.insert(ext.end(), udp.begin(), udp.end());
  return ipstack_test::ip_packet(src, dst, IpProtocol::HopByHop, ext);
}

TEST(Interface, HopByHopOptionsActByTheHighBitsOfTheirType) {
  struct Case {
    const char* name;
    std::uint8_t type;
    IpAddress dst;
    bool problem;    // a parameter problem code 2 comes back
    bool delivered;  // the UDP socket gets the datagram
  };
  const Case cases[] = {
      {"00: skipped", 0x1E, kRemote6, false, true},
      {"01: dropped silently", 0x5E, kRemote6, false, false},
      {"10: parameter problem", 0x9E, kRemote6, true, false},
      {"11: parameter problem to a unicast destination", 0xDE, kRemote6, true, false},
      {"11: silent towards a multicast destination", 0xDE, kAllNodes, false, false},
      {"the RPL option: dropped silently", 0x63, kRemote6, false, false},
      {"router alert passes", 0x05, kRemote6, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto h = rig.sockets.add(UdpSocket({4, 1024}, {4, 1024}));
    ASSERT_TRUE(rig.sockets.get<UdpSocket>(h).bind({std::nullopt, 9}));
    auto out = rig.exchange(hop_by_hop_udp(c.type, kDevice6, c.dst));
    EXPECT_EQ(rig.sockets.get<UdpSocket>(h).can_recv(), c.delivered);
    if (!c.problem) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    auto p6 = Icmpv6Packet::new_checked(out[0].payload);
    auto problem = Icmpv6Repr::parse(*p6, out[0].src, out[0].dst, {});
    ASSERT_TRUE(problem);
    const auto& e = std::get<Icmpv6Error>(problem->message);
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.word, 40u);
    EXPECT_EQ(e.data[0], static_cast<std::uint8_t>(IpProtocol::Udp)) << "the quote starts at the hop-by-hop header";
  }
}

TEST(Interface, UdpToAnUnboundPortGetsPortUnreachableAndAFullSocketDropsSilently) {
  Rig rig;
  const Bytes data = counting(700);
  auto out = rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Udp,
                                                  ipstack_test::udp_bytes(kDevice4, kRemote4, 4000, 9, data)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 8u + 20u + 528u);
  EXPECT_EQ(out[0].payload[0], 3);
  EXPECT_EQ(out[0].payload[1], 3);

  out = rig.exchange(ipstack_test::ip_packet(kDevice6, kRemote6, IpProtocol::Udp,
                                             ipstack_test::udp_bytes(kDevice6, kRemote6, 4000, 9, data)));
  ASSERT_EQ(out.size(), 1u);
  auto p6 = Icmpv6Packet::new_checked(out[0].payload);
  auto error6 = Icmpv6Repr::parse(*p6, out[0].src, out[0].dst, {});
  ASSERT_TRUE(error6);
  EXPECT_EQ(std::get<Icmpv6Error>(error6->message).type, 1);
  EXPECT_EQ(std::get<Icmpv6Error>(error6->message).code, 4);

  // A bound socket with room for one datagram takes the first; the second is dropped, unanswered.
  Capture capture;
  auto h = rig.sockets.add(UdpSocket({1, 1024}, {1, 1024}));
  ASSERT_TRUE(rig.sockets.get<UdpSocket>(h).bind({std::nullopt, 9}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Udp,
                                                     ipstack_test::udp_bytes(kDevice4, kRemote4, 4000, 9, data)))
                    .empty());
  }
  EXPECT_TRUE(capture.saw("udp:*:9:10.0.0.2:4000: buffer full, dropped incoming packet"));
}

TEST(Interface, TcpSegmentsNobodyTakesAreReset) {
  Rig rig;
  struct Case {
    const char* name;
    TcpControl control;
    std::optional<SeqNumber> ack;
    std::size_t payload;
    bool answered;
    std::uint32_t rst_seq;
    std::optional<std::uint32_t> rst_ack;
  };
  const Case cases[] = {
      {"SYN: RST|ACK of SEQ + 1", TcpControl::Syn, std::nullopt, 0, true, 0, 1001},
      {"SYN with data counts the data", TcpControl::Syn, std::nullopt, 5, true, 0, 1006},
      {"ACK: RST with SEQ = its ACK", TcpControl::None, SeqNumber(77), 10, true, 77, std::nullopt},
      {"RST: nothing", TcpControl::Rst, SeqNumber(77), 0, false, 0, std::nullopt},
  };
  const Bytes data = counting(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRepr seg;
    seg.src_port = 40000;
    seg.dst_port = 80;
    seg.control = c.control;
    seg.seq_number = SeqNumber(1000);
    seg.ack_number = c.ack;
    seg.window_len = 1000;
    seg.payload = std::span(data).first(c.payload);
    auto out = rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp,
                                                    ipstack_test::tcp_bytes(kDevice4, kRemote4, seg)));
    if (!c.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    auto tcp = TcpPacket::new_checked(out[0].payload);
    auto rst = TcpRepr::parse(*tcp, out[0].src, out[0].dst, {});
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->control, TcpControl::Rst);
    EXPECT_EQ(rst->src_port, 80);
    EXPECT_EQ(rst->dst_port, 40000);
    EXPECT_EQ(rst->seq_number.value(), c.rst_seq);
    EXPECT_EQ(rst->ack_number ? std::optional(rst->ack_number->value()) : std::nullopt, c.rst_ack);
    EXPECT_EQ(rst->window_len, 0);
  }
}

// A listening socket in the set takes its peer's SYN: the SYN|ACK leaves on egress, the same
// SYN from another port is reset by the interface, and the handshake's ACK is taken silently.
TEST(Interface, ATcpSocketInTheSetTakesItsPeersSegmentsAndOthersAreReset) {
  Rig rig;
  auto h = rig.sockets.add(ipstack::socket::tcp::TcpSocket(ipstack::storage::RingBuffer(4096),
                                                           ipstack::storage::RingBuffer(4096)));
  auto& socket = rig.sockets.get<ipstack::socket::tcp::TcpSocket>(h);
  ASSERT_TRUE(socket.listen({kRemote4, 80}, {kDevice4, 40000}));
  auto syn_from = [&](std::uint16_t port) {
    TcpRepr seg;
    seg.src_port = port;
    seg.dst_port = 80;
    seg.control = TcpControl::Syn;
    seg.seq_number = SeqNumber(1000);
    seg.window_len = 1000;
    seg.max_seg_size = 1400;
    return ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice4, kRemote4, seg));
  };
  auto parse = [](const ipstack_test::Read& r) {
    auto tcp = TcpPacket::new_checked(r.payload);
    EXPECT_TRUE(tcp);
    auto repr = TcpRepr::parse(*tcp, r.src, r.dst, {});
    EXPECT_TRUE(repr);
    return *repr;
  };
  auto other = rig.exchange(syn_from(40001));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(parse(other[0]).control, TcpControl::Rst);
  EXPECT_EQ(socket.state(), ipstack::socket::tcp::State::Listen);

  auto out = rig.exchange(syn_from(40000));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].src, kRemote4);
  EXPECT_EQ(out[0].dst, kDevice4);
  const auto synack = parse(out[0]);
  EXPECT_EQ(synack.control, TcpControl::Syn);
  EXPECT_EQ(synack.ack_number, SeqNumber(1001));
  EXPECT_EQ(synack.max_seg_size, 1460);
  EXPECT_EQ(rig.iface.poll_at(rig.now, rig.sockets), std::optional<Instant>(rig.now + 700 * kMillisecond));

  TcpRepr ack;
  ack.src_port = 40000;
  ack.dst_port = 80;
  ack.seq_number = SeqNumber(1001);
  ack.ack_number = synack.seq_number + 1;
  ack.window_len = 1000;
  EXPECT_TRUE(rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp,
                                                   ipstack_test::tcp_bytes(kDevice4, kRemote4, ack)))
                  .empty());
  EXPECT_EQ(socket.state(), ipstack::socket::tcp::State::Established);
  EXPECT_EQ(rig.iface.poll_at(rig.now, rig.sockets), std::nullopt);
}

// A segment that carries many MSS at once (as a kernel's receive offload hands it over) is an
// ordinary segment to the checks: with one bad checksum byte it is dropped unseen, whole it is
// taken whole and acknowledged once.
TEST(Interface, ASegmentLargerThanTheMssPassesTheSameChecks) {
  Rig rig;
  auto h = rig.sockets.add(ipstack::socket::tcp::TcpSocket(ipstack::storage::RingBuffer(65'536),
                                                           ipstack::storage::RingBuffer(4096)));
  auto& socket = rig.sockets.get<ipstack::socket::tcp::TcpSocket>(h);
  ASSERT_TRUE(socket.listen({kRemote4, 80}, {kDevice4, 40000}));
  TcpRepr syn;
  syn.src_port = 40000;
  syn.dst_port = 80;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(1000);
  syn.window_len = 60'000;
  syn.max_seg_size = 1460;
  const auto segment = [&](const TcpRepr& r) {
    return ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice4, kRemote4, r));
  };
  auto out = rig.exchange(segment(syn));
  ASSERT_EQ(out.size(), 1u);
  auto synack = TcpRepr::parse(*TcpPacket::new_checked(out[0].payload), out[0].src, out[0].dst, {});
  ASSERT_TRUE(synack);
  TcpRepr data;
  data.src_port = 40000;
  data.dst_port = 80;
  data.seq_number = SeqNumber(1001);
  data.ack_number = synack->seq_number + 1;
  data.window_len = 60'000;
  const Bytes payload = counting(40'000);
  data.payload = payload;
  Bytes good = segment(data);
  Bytes bad = good;
  bad[20 + 16] ^= 0x01;  // the TCP checksum
  EXPECT_TRUE(rig.exchange(bad).empty());
  std::vector<std::uint8_t> read(65'536);
  EXPECT_FALSE(socket.recv_slice(read).value_or(0)) << "nothing of a segment with a bad checksum is taken";
  EXPECT_EQ(socket.state(), ipstack::socket::tcp::State::SynReceived);

  out = rig.exchange(good);
  rig.now = rig.now + kSecond;  // past any delay of the ACK
  rig.iface.poll(rig.now, rig.dev, rig.sockets);
  for (const auto& p : rig.dev.take_sent()) out.push_back(*ipstack_test::read_packet(p));
  ASSERT_FALSE(out.empty());
  auto ack = TcpRepr::parse(*TcpPacket::new_checked(out.back().payload), out.back().src, out.back().dst, {});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack_number, SeqNumber(1001 + 40'000));
  auto n = socket.recv_slice(read);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), read.begin()));
}

// A TCP checksum the device vouches for (it summed these very bytes itself) is not summed again,
// and nothing else is taken on trust: the IPv4 header checksum and a UDP datagram's checksum are
// checked all the same, and a device that cannot vouch (this double) has every segment checked.
TEST(Interface, OnlyAVouchedTcpChecksumGoesUnsummed) {
  Rig rig;
  auto h = rig.sockets.add(ipstack::socket::tcp::TcpSocket(ipstack::storage::RingBuffer(4096),
                                                           ipstack::storage::RingBuffer(4096)));
  auto& socket = rig.sockets.get<ipstack::socket::tcp::TcpSocket>(h);
  ASSERT_TRUE(socket.listen({kRemote4, 80}, {kDevice4, 40000}));
  TcpRepr syn;
  syn.src_port = 40000;
  syn.dst_port = 80;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(1000);
  syn.window_len = 1000;
  Bytes bad_tcp = ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice4, kRemote4, syn));
  bad_tcp[20 + 16] ^= 0x01;
  Bytes bad_ip = bad_tcp;
  bad_ip[10] ^= 0x01;  // the IPv4 header checksum
  Bytes bad_udp = ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Udp,
                                          ipstack_test::udp_bytes(kDevice4, kRemote4, 4000, 9, counting(100)));
  bad_udp[20 + 6] ^= 0x01;
  rig.iface.set_now(rig.now);

  EXPECT_TRUE(rig.exchange(bad_tcp).empty()) << "a double's packets come unvouched";
  EXPECT_FALSE(rig.iface.process_packet(bad_tcp, rig.sockets, false));
  EXPECT_FALSE(rig.iface.process_packet(bad_ip, rig.sockets, true)) << "the IP header is not vouched for";
  EXPECT_FALSE(rig.iface.process_packet(bad_udp, rig.sockets, true)) << "nor a UDP checksum (no port unreachable)";
  EXPECT_EQ(socket.state(), ipstack::socket::tcp::State::Listen);
  EXPECT_FALSE(rig.iface.process_packet(bad_tcp, rig.sockets, true)) << "the SYN-ACK leaves at egress";
  EXPECT_EQ(socket.state(), ipstack::socket::tcp::State::SynReceived) << "the vouched segment was taken";
}

// A device whose transmit slots take the mark of a TCP checksum left partial, as the bridge's do;
// it records the mark of each packet it was given.
struct MarkingDevice {
  FakeDevice inner;
  std::vector<bool> partial;
  struct Tx {
    FakeDevice::Tx slot;
    MarkingDevice* device;
    bool mark = false;
    void leave_tcp_checksum_partial() { mark = true; }
    template <typename Fill>
    void consume(std::size_t length, Fill&& fill) && {
      device->partial.push_back(mark);
      std::move(slot).consume(length, std::forward<Fill>(fill));
    }
  };
  struct Received {
    FakeDevice::Rx rx;
    Tx tx;
  };
  std::optional<Received> receive() {
    auto r = inner.receive();
    if (!r) return std::nullopt;
    return Received{std::move(r->rx), Tx{std::move(r->tx), this}};
  }
  std::optional<Tx> transmit() {
    auto t = inner.transmit();
    if (!t) return std::nullopt;
    return Tx{std::move(*t), this};
  }
};

// With TCP checksums left to the device, a device that takes the mark gets every TCP segment
// (an answer to a SYN and an RST alike, over both IP versions) with the pseudo-header's sum in
// the field and the mark, which the device's completion turns into the whole checksum; an ICMP
// answer is complete and unmarked; and a device that cannot carry the mark gets whole checksums.
TEST(Interface, TcpChecksumsLeftPartialOnlyWhereTheDeviceTakesTheMark) {
  Rig rig;
  rig.iface.leave_tcp_checksums_partial(true);
  rig.iface.set_now(rig.now);
  for (const auto& [device, remote] : {std::pair{kDevice4, kRemote4}, std::pair{kDevice6, kRemote6}}) {
    auto h = rig.sockets.add(ipstack::socket::tcp::TcpSocket(ipstack::storage::RingBuffer(4096),
                                                             ipstack::storage::RingBuffer(4096)));
    ASSERT_TRUE(rig.sockets.get<ipstack::socket::tcp::TcpSocket>(h).listen({remote, 80}, {device, 40000}));
  }
  const auto syn_to = [](const IpAddress& from, const IpAddress& to, std::uint16_t port) {
    TcpRepr syn;
    syn.src_port = 40000;
    syn.dst_port = port;
    syn.control = TcpControl::Syn;
    syn.seq_number = SeqNumber(1000);
    syn.window_len = 1000;
    return ipstack_test::ip_packet(from, to, IpProtocol::Tcp, ipstack_test::tcp_bytes(from, to, syn));
  };
  MarkingDevice marking;
  marking.inner.inbound.push_back(syn_to(kDevice4, kRemote4, 80));   // a SYN-ACK at egress
  marking.inner.inbound.push_back(syn_to(kDevice6, kRemote6, 80));
  marking.inner.inbound.push_back(syn_to(kDevice4, kRemote4, 81));   // an RST in reply
  marking.inner.inbound.push_back(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Icmp,
                                                          ipstack_test::echo_v4(0x77, 1, counting(33))));
  rig.iface.poll(rig.now, marking, rig.sockets);
  const auto sent = marking.inner.take_sent();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(marking.partial.size(), 4u);
  std::size_t tcp = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto read = ipstack_test::read_packet(sent[i]);
    ASSERT_TRUE(read);
    if (read->protocol != IpProtocol::Tcp) {
      EXPECT_FALSE(marking.partial[i]) << "only TCP is left partial";
      continue;
    }
    ++tcp;
    EXPECT_TRUE(marking.partial[i]);
    Bytes segment = read->payload;
    const std::uint16_t field = static_cast<std::uint16_t>(segment[16] << 8 | segment[17]);
    EXPECT_EQ(field, pseudo_header_sum(read->src, read->dst, IpProtocol::Tcp, segment.size()));
    EXPECT_FALSE(TcpRepr::parse(*TcpPacket::new_checked(segment), read->src, read->dst, {})) << "not yet whole";
    // What the device does for it: the sum from the TCP header on, the field included.
    const std::uint16_t whole = static_cast<std::uint16_t>(~common::internet_sum(segment));
    segment[16] = static_cast<std::uint8_t>(whole >> 8);
    segment[17] = static_cast<std::uint8_t>(whole);
    EXPECT_TRUE(TcpRepr::parse(*TcpPacket::new_checked(segment), read->src, read->dst, {}));
  }
  EXPECT_EQ(tcp, 3u);

  const auto out = rig.exchange(syn_to(kDevice4, kRemote4, 82));  // the plain double: an RST
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(TcpRepr::parse(*TcpPacket::new_checked(out[0].payload), out[0].src, out[0].dst, {}))
      << "a device without the mark gets the whole checksum";
}

// Every cut of a valid packet, and every single corrupted byte, is dropped or answered without
// harm; nothing reads outside the packet (the sanitizers watch).
TEST(Interface, PacketsCutShortOrCorruptedNeverHurt) {
  Rig rig;
  auto h = rig.sockets.add(UdpSocket({64, 65536}, {4, 1024}));
  ASSERT_TRUE(rig.sockets.get<UdpSocket>(h).bind({std::nullopt, 9}));
  auto icmp = rig.sockets.add(IcmpSocket({64, 65536}, {4, 1024}));
  ASSERT_TRUE(rig.sockets.get<IcmpSocket>(icmp).bind(IcmpSocket::Ident{0x1234}));
  TcpRepr syn;
  syn.src_port = 40000;
  syn.dst_port = 80;
  syn.control = TcpControl::Syn;
  syn.max_seg_size = 1460;
  syn.window_scale = 7;
  syn.sack_permitted = true;
  syn.timestamp = {{1, 0}};
  const Bytes data = counting(40);
  const std::vector<Bytes> packets = {
      ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice4, kRemote4, syn)),
      ipstack_test::ip_packet(kDevice6, kRemote6, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice6, kRemote6, syn)),
      ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Udp, ipstack_test::udp_bytes(kDevice4, kRemote4, 1, 9, data)),
      ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Icmp, ipstack_test::echo_v4(0x1234, 1, data)),
      ipstack_test::ip_packet(kDevice6, kRemote6, IpProtocol::Icmpv6, ipstack_test::echo_v6(kDevice6, kRemote6, 0x1234, 1, data)),
      hop_by_hop_udp(0x9E, kDevice6, kRemote6),
  };
  for (const auto& whole : packets) {
    for (std::size_t n = 0; n < whole.size(); ++n) (void)rig.exchange(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    for (std::size_t at = 0; at < whole.size(); ++at) {
      Bytes bent = whole;
      bent[at] ^= 0xA5;
      (void)rig.exchange(bent);
    }
  }
  EXPECT_TRUE(rig.dev.inbound.empty());
}

TEST(Interface, VersionNibbleAndEmptyPackets) {
  Rig rig;
  Capture capture;
  rig.dev.inbound.push_back(Bytes{});
  EXPECT_FALSE(rig.iface.poll(rig.now, rig.dev, rig.sockets)) << "an empty packet is not processed";
  Bytes v5 = ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Icmp, ipstack_test::echo_v4(1, 1, {}));
  v5[0] = 0x55;
  rig.dev.inbound.push_back(v5);
  EXPECT_TRUE(rig.iface.poll(rig.now, rig.dev, rig.sockets));
  EXPECT_TRUE(rig.dev.sent.empty());
  EXPECT_TRUE(capture.sink->records().empty()) << "version 5 is dropped without a line";
}

TEST(Interface, AnExhaustedDeviceEndsTheEgressPassAndKeepsThePacketQueued) {
  Rig rig;
  std::vector<SocketHandle> handles;
  for (std::uint16_t port : {5000, 5001}) {
    auto h = rig.sockets.add(UdpSocket({4, 1024}, {4, 1024}));
    auto& udp = rig.sockets.get<UdpSocket>(h);
    ASSERT_TRUE(udp.bind({kRemote4, port}));
    const Bytes data = counting(10);
    ASSERT_TRUE(udp.send_slice(data, {kDevice4, 40000}));
    handles.push_back(h);
  }
  EXPECT_EQ(rig.iface.poll_at(rig.now, rig.sockets), Instant{});
  Capture capture;
  rig.dev.free_slots = 1;
  EXPECT_TRUE(rig.iface.poll(rig.now, rig.dev, rig.sockets));
  ASSERT_EQ(rig.dev.sent.size(), 1u);
  EXPECT_TRUE(capture.saw("failed to transmit IP: device exhausted"));
  EXPECT_FALSE(rig.sockets.get<UdpSocket>(handles[0]).send_queued());
  EXPECT_TRUE(rig.sockets.get<UdpSocket>(handles[1]).send_queued()) << "the second waits for the next poll";
  rig.dev.free_slots = 1;
  rig.iface.poll(rig.now, rig.dev, rig.sockets);
  ASSERT_EQ(rig.dev.sent.size(), 2u);
  auto second = ipstack_test::read_packet(rig.dev.sent[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->src, kRemote4);
  EXPECT_EQ(rig.iface.poll_at(rig.now, rig.sockets), std::nullopt);
}

// A bridge-configured connection through the interface, the test playing the device's peer: the
// ACKs the interface emits for the data it is sent, poll by poll, on the test's clock.
struct AckRig {
  AckRig() {
    handle = rig.sockets.add(ipstack::socket::tcp::TcpSocket(ipstack::storage::RingBuffer(65'536),
                                                                ipstack::storage::RingBuffer(4096)));
    auto& s = socket();
    s.set_nagle_enabled(false);
    s.set_quick_ack_budget(16);
    EXPECT_TRUE(s.listen({kRemote4, 80}, {kDevice4, 40000}));
    TcpRepr syn = segment(SeqNumber(1000), {});
    syn.control = TcpControl::Syn;
    syn.ack_number.reset();
    syn.max_seg_size = 1460;
    auto out = acks(rig.exchange(packet(syn)));
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return;
    ours = out[0].seq_number + 1;
    EXPECT_TRUE(rig.exchange(packet(segment(SeqNumber(1001), {}))).empty());
    EXPECT_EQ(s.state(), ipstack::socket::tcp::State::Established);
    next = SeqNumber(1001);
  }
  ipstack::socket::tcp::TcpSocket& socket() { return rig.sockets.get<ipstack::socket::tcp::TcpSocket>(handle); }
  TcpRepr segment(SeqNumber seq, std::span<const std::uint8_t> payload) const {
    TcpRepr r;
    r.src_port = 40000;
    r.dst_port = 80;
    r.seq_number = seq;
    r.ack_number = ours;
    r.window_len = 65'535;
    r.payload = payload;
    return r;
  }
  Bytes packet(const TcpRepr& r) const {
    return ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Tcp, ipstack_test::tcp_bytes(kDevice4, kRemote4, r));
  }
  // Queues `count` segments of `size` bytes on the device, then polls once at the rig's clock.
  std::vector<TcpRepr> send_in_one_poll(std::size_t count, std::size_t size) {
    const Bytes data = counting(size);
    for (std::size_t i = 0; i < count; ++i) {
      rig.dev.inbound.push_back(packet(segment(next, data)));
      next += size;
    }
    return poll();
  }
  std::vector<TcpRepr> poll() {
    rig.iface.poll(rig.now, rig.dev, rig.sockets);
    std::vector<ipstack_test::Read> read;
    for (const auto& p : rig.dev.take_sent()) {
      auto r = ipstack_test::read_packet(p);
      EXPECT_TRUE(r);
      if (r) read.push_back(std::move(*r));
    }
    auto out = acks(read);
    (void)socket().recv_into([](std::span<const std::uint8_t> run) { return run.size(); });  // the reader keeps up
    return out;
  }
  static std::vector<TcpRepr> acks(const std::vector<ipstack_test::Read>& read) {
    std::vector<TcpRepr> out;
    for (const auto& r : read) {
      auto tcp = TcpPacket::new_checked(r.payload);
      EXPECT_TRUE(tcp);
      if (!tcp) continue;
      auto repr = TcpRepr::parse(*tcp, r.src, r.dst, {});
      EXPECT_TRUE(repr);
      if (!repr) continue;
      repr->payload = {};  // the view would dangle
      out.push_back(*repr);
    }
    return out;
  }

  Rig rig;
  SocketHandle handle{};
  SeqNumber ours;
  SeqNumber next;
};

// ACKs are coalesced: one per poll however many segments it took in (also while the first sixteen
// are answered at once), and past those one per two full segments' payload (in one segment or
// in several); a lone short segment is
// answered when its 10 ms delay has run out, not before.
TEST(Interface, AcksCoverEveryPollsSegmentsAndComeOncePerTwoFullSegmentsOrAfterTheDelay) {
  AckRig a;
  ASSERT_EQ(a.socket().state(), ipstack::socket::tcp::State::Established);
  // Quick ACKs: eight full segments in one poll draw one ACK of all of them.
  auto out = a.send_in_one_poll(8, 1460);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack_number, a.next);
  EXPECT_TRUE(out[0].payload.empty());
  // The budget counts segments, not ACKs: eight more are answered at once, one a poll.
  for (int i = 0; i < 8 && !HasFailure(); ++i) EXPECT_EQ(a.send_in_one_poll(1, 100).size(), 1u) << i;
  // Delayed ACKs: full segments one per poll are answered at every second one, each ACK covering
  // both; a poll of many is answered once.
  for (int pair = 0; pair < 4; ++pair) {
    EXPECT_TRUE(a.send_in_one_poll(1, 1460).empty()) << pair;
    out = a.send_in_one_poll(1, 1460);
    ASSERT_EQ(out.size(), 1u) << pair;
    EXPECT_EQ(out[0].ack_number, a.next);
  }
  out = a.send_in_one_poll(10, 1460);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack_number, a.next);
  // One segment of two full segments' payload and more (a receive offload's) is answered at
  // once, as two full segments one by one are.
  for (const std::size_t size : {2 * 1460 + 1, 20 * 1460}) {
    out = a.send_in_one_poll(1, size);
    ASSERT_EQ(out.size(), 1u) << size;
    EXPECT_EQ(out[0].ack_number, a.next);
  }
  // A lone short segment waits its 10 ms, on the test's clock.
  EXPECT_TRUE(a.send_in_one_poll(1, 100).empty());
  EXPECT_EQ(a.rig.iface.poll_at(a.rig.now, a.rig.sockets), std::optional<Instant>(a.rig.now + 10 * kMillisecond));
  a.rig.now += 10 * kMillisecond - kMicrosecond;
  EXPECT_TRUE(a.poll().empty());
  a.rig.now += kMicrosecond;
  out = a.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack_number, a.next);
}

TEST(Interface, AnIpv4PacketAboveTheMtuIsNotSentButCountsAsSent) {
  Rig rig;
  Capture capture;
  auto h = rig.sockets.add(UdpSocket({4, 4096}, {4, 4096}));
  auto& udp = rig.sockets.get<UdpSocket>(h);
  ASSERT_TRUE(udp.bind({kRemote4, 5000}));
  const Bytes big = counting(1500);
  ASSERT_TRUE(udp.send_slice(big, {kDevice4, 40000}));
  rig.iface.poll(rig.now, rig.dev, rig.sockets);
  EXPECT_TRUE(rig.dev.sent.empty());
  EXPECT_FALSE(udp.send_queued());
  EXPECT_EQ(rig.dev.free_slots, std::numeric_limits<std::size_t>::max()) << "the slot was given back";
  EXPECT_TRUE(capture.saw("Enable the `proto-ipv4-fragmentation` feature for fragmentation support."));
}

TEST(Interface, IcmpSocketsGetACopyAndEchoesAreStillAnswered) {
  Rig rig;
  auto mine = rig.sockets.add(IcmpSocket({4, 1024}, {4, 1024}));
  ASSERT_TRUE(rig.sockets.get<IcmpSocket>(mine).bind(IcmpSocket::Ident{0x1234}));
  auto other = rig.sockets.add(IcmpSocket({4, 1024}, {4, 1024}));
  ASSERT_TRUE(rig.sockets.get<IcmpSocket>(other).bind(IcmpSocket::Ident{0x9999}));
  auto out = rig.exchange(ipstack_test::ip_packet(kDevice4, kRemote4, IpProtocol::Icmp, ipstack_test::echo_v4(0x1234, 1, counting(8))));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(rig.sockets.get<IcmpSocket>(mine).can_recv());
  EXPECT_FALSE(rig.sockets.get<IcmpSocket>(other).can_recv());
}

TEST(Routes, DefaultRoutesReplaceTheirFamilysAndTheTableHoldsTwo) {
  Routes routes;
  EXPECT_EQ(routes.add_default_ipv4_route({{0, 0, 0, 1}}).value(), std::nullopt);
  auto replaced = routes.add_default_ipv4_route({{0, 0, 0, 9}});
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->via_router, (IpAddress{Ipv4Address{{0, 0, 0, 1}}}));
  EXPECT_EQ(routes.entries().size(), 1u);
  EXPECT_TRUE(routes.add_default_ipv6_route(kIpv6Loopback));
  EXPECT_EQ(routes.entries().size(), 2u);
  EXPECT_EQ(routes.lookup(kRemote4, Instant{}), (IpAddress{Ipv4Address{{0, 0, 0, 9}}}));
  EXPECT_EQ(routes.lookup(kRemote6, Instant{}), IpAddress{kIpv6Loopback});
  EXPECT_EQ(RouteTableFull{}.text(), "Route table full");
}

TEST(SourceSelection, Ipv6PrefersTheDestinationThenScopeThenTheLongestPrefix) {
  auto v6 = [](std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    Ipv6Address a{};
    std::size_t i = 0;
    for (auto b : head) a.octets[i++] = b;
    a.octets[15] = last;
    return a;
  };
  const Ipv6Address link_local = v6({0xfe, 0x80}, 1);
  const Ipv6Address global = v6({0x20, 0x01, 0x0d, 0xb8}, 1);
  const Ipv6Address ula = v6({0xfd, 0x00}, 1);
  Interface iface(1500, 1);
  iface.add_address(Cidr::v6(link_local, 64));
  iface.add_address(Cidr::v6(global, 64));
  EXPECT_EQ(iface.select_source(IpAddress{v6({0xfe, 0x80}, 9)}), IpAddress{link_local}) << "a link-local destination";
  EXPECT_EQ(iface.select_source(IpAddress{v6({0x20, 0x01, 0x0d, 0xb8}, 9)}), IpAddress{global}) << "scope";
  EXPECT_EQ(iface.select_source(IpAddress{global}), IpAddress{global}) << "the destination itself";
  EXPECT_EQ(iface.select_source(IpAddress{kIpv6Loopback}), IpAddress{kIpv6Loopback});
  Interface two_globals(1500, 1);
  two_globals.add_address(Cidr::v6(ula, 48));
  two_globals.add_address(Cidr::v6(global, 32));
  EXPECT_EQ(two_globals.select_source(IpAddress{v6({0x20, 0x01, 0x0d, 0xb8, 0xff}, 9)}), IpAddress{global})
      << "the longest common prefix";
  Interface v4_only(1500, 1);
  v4_only.add_address(Cidr::v4({{10, 0, 0, 1}}, 24));
  EXPECT_EQ(v4_only.select_source(kRemote6), IpAddress{kIpv6Loopback}) << "no IPv6 address";
  EXPECT_EQ(v4_only.select_source(kRemote4), (IpAddress{Ipv4Address{{10, 0, 0, 1}}}));
}

TEST(SocketSet, HandlesAreSlotsAndFreedSlotsAreReused) {
  SocketSet set;
  auto a = set.add(UdpSocket({1, 64}, {1, 64}));
  auto b = set.add(IcmpSocket({1, 64}, {1, 64}));
  EXPECT_EQ(a.to_string(), "#0");
  EXPECT_EQ(b.to_string(), "#1");
  (void)set.remove(a);
  EXPECT_FALSE(set.contains(a));
  auto c = set.add(UdpSocket({1, 64}, {1, 64}));
  EXPECT_EQ(c, a);
  EXPECT_DEATH((void)set.get<UdpSocket>(b), "handle refers to a socket of a wrong type");
  EXPECT_DEATH((void)set.get<UdpSocket>(SocketHandle{7}), "handle does not refer to a valid socket");
}

// A table sized by a thousand sockets gives its room back as they go: the empty slots at its end
// go, and its room shrinks once it stands mostly empty, while the sockets still held keep their
// handles. One held high up keeps the slots below it; the last one's going empties the table.
TEST(SocketSet, TheTableGivesItsRoomBackAsItsSocketsGo) {
  SocketSet set;
  std::vector<SocketHandle> handles;
  for (std::uint16_t i = 0; i < 1000; ++i) {
    handles.push_back(set.add(UdpSocket({1, 64}, {1, 64})));
    ASSERT_TRUE(set.get<UdpSocket>(handles.back()).bind({std::nullopt, static_cast<std::uint16_t>(1000 + i)}));
  }
  const std::size_t full = set.items().capacity();
  // Removed from the top down but for #3 and #700: the table ends at #700, with room for it.
  for (std::size_t i = 1000; i-- > 0;) {
    if (i != 3 && i != 700) (void)set.remove(handles[i]);
  }
  EXPECT_EQ(set.items().size(), 701u);
  EXPECT_EQ(set.items().capacity(), full) << "701 of 1024 slots stand: no move";
  (void)set.remove(handles[700]);
  EXPECT_EQ(set.items().size(), 4u) << "the empty tail went with the socket above it";
  EXPECT_LE(set.items().capacity(), 16u);
  EXPECT_EQ(set.get<UdpSocket>(handles[3]).endpoint().port, 1003) << "the socket left kept its handle";
  EXPECT_FALSE(set.contains(handles[700]));
  EXPECT_EQ(set.add(UdpSocket({1, 64}, {1, 64})), handles[0]) << "the lowest free slot is still the next";
  (void)set.remove(handles[0]);
  (void)set.remove(handles[3]);
  EXPECT_TRUE(set.items().empty());
  EXPECT_EQ(set.add(UdpSocket({1, 64}, {1, 64})), handles[0]);
}

}  // namespace ipstack_iface_test
