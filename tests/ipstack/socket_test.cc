// The datagram sockets: the UDP socket (bind, queues, accepts, process, dispatch) and the ICMP
// socket (echo identifier or UDP port binding, re-emitted storage, dispatch with a re-parse).
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "ipstack/socket/icmp.h"
#include "ipstack/socket/udp.h"

namespace ipstack_socket_test {

using namespace ipstack::socket;
using namespace ipstack::wire;
using Bytes = std::vector<std::uint8_t>;

// The tests use the kHost addresses as the receiving side and the kPeer addresses as the remote.
// kOther4 is a second local address that differs from kHost4, so a test can tell which of the two
// the code used.
const IpAddress kHost4 = Ipv4Address{{10, 0, 0, 1}};
const IpAddress kOther4 = Ipv4Address{{10, 0, 0, 9}};
const IpAddress kPeer4 = Ipv4Address{{10, 0, 0, 2}};
const IpAddress kHost6 = Ipv6Address{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const IpAddress kPeer6 = Ipv6Address{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// The bytes count up from `from`, so a swapped or shifted payload compares unequal. Values are
// modulo 256; the longest call here takes 101 bytes from 1 and does not wrap.
Bytes seq(std::size_t n, std::uint8_t from = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// Swaps in a trace-level log setup for the lifetime of the object. Declare it before the calls
// whose messages are counted. The destructor installs a "warn" filter without sinks, not whatever
// setup was there before.
struct Capture {
  Capture() { common::log::install(*common::log::Filter::parse("trace"), {sink}); }
  ~Capture() { common::log::install(*common::log::Filter::parse("warn"), {}); }
  // Compares the whole message text, not a part of it, so the expected strings must match the log
  // format to the letter, and a message logged twice counts as 2.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : sink->records()) n += r.message == message;
    return n;
  }
  // The default initializer runs before the constructor body, which is why the body can already
  // pass `sink` to install().
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
};

auto no_source = [](const IpAddress&) -> std::optional<IpAddress> { return std::nullopt; };

// What one transmit saw: the IP header and the emitted payload bytes.
struct Sent {
  std::optional<IpRepr> ip;
  // Holds the whole UDP datagram as IP carries it, 8 header bytes included, not just the user's
  // data.
  Bytes payload;
};

// One socket runs through both tables, so the order of the rows is part of the test: a refused
// call must leave the state as it was for the next row. The send side has 2 metadata entries and
// 64 payload bytes.
TEST(UdpSocket, BindAndSendRefusals) {
  UdpSocket udp({4, 64}, {2, 64});
  struct Case {
    const char* name;
    BoundEndpoint endpoint;
    int error;  // 0: bound
  };
  // The first two refusals must leave the socket unbound, or the third row could not succeed. The
  // fourth has a valid port and fails because the socket is already bound.
  const Case binds[] = {
      {"port 0", {std::nullopt, 0}, EINVAL},
      {"multicast address", {IpAddress{Ipv4Address{{224, 0, 0, 251}}}, 53}, EADDRNOTAVAIL},
      {"any address", {kHost4, 5000}, 0},
      {"second bind", {std::nullopt, 5001}, EINVAL},
  };
  const Bytes data = seq(10);
  // An unbound socket sends nothing.
  EXPECT_EQ(udp.send_slice(data, {kPeer4, 9}).error().code(), EINVAL);
  for (const auto& c : binds) {
    SCOPED_TRACE(c.name);
    auto r = udp.bind(c.endpoint);
    if (c.error == 0) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error().code(), c.error);
    }
  }
  // The refused second bind did not replace the address or port of the successful one.
  EXPECT_EQ(udp.endpoint(), (BoundEndpoint{kHost4, 5000}));

  struct Send {
    const char* name;
    Bytes data;
    IpEndpoint remote;
    std::optional<IpAddress> local;
    int error;
  };
  // The refusals must not use up space: the 64-byte row needs the whole buffer. The empty datagram
  // after it needs a metadata entry but no bytes, and takes the second of 2. The last row finds
  // none left and gets EAGAIN, a full queue that can drain, where 65 bytes give EINVAL because
  // they exceed the capacity itself.
  const Send sends[] = {
      {"remote port 0", data, {kPeer4, 0}, std::nullopt, EINVAL},
      {"unspecified remote", data, {kIpv4Unspecified, 9}, std::nullopt, EINVAL},
      {"bound IPv4, remote IPv6", data, {kPeer6, 9}, std::nullopt, EINVAL},
      {"local IPv6, remote IPv4", data, {kPeer4, 9}, kHost6, EINVAL},
      {"larger than the send buffer", seq(65), {kPeer4, 9}, std::nullopt, EINVAL},
      {"fills the buffer", seq(64), {kPeer4, 9}, std::nullopt, 0},
      {"no payload space left", Bytes{}, {kPeer4, 9}, std::nullopt, 0},
      {"metadata ring full", Bytes{}, {kPeer4, 9}, std::nullopt, EAGAIN},
  };
  for (const auto& c : sends) {
    SCOPED_TRACE(c.name);
    auto r = udp.send_slice(c.data, c.remote, c.local);
    if (c.error == 0) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error().code(), c.error);
    }
  }
  EXPECT_FALSE(udp.can_send());
}

// Compares a socket bound to a port on any address, one bound to kHost4 and one not bound, all
// against the same datagrams.
TEST(UdpSocket, AcceptsByPortAndAddress) {
  UdpSocket any({1, 8}, {1, 8});
  UdpSocket bound({1, 8}, {1, 8});
  UdpSocket unbound({1, 8}, {1, 8});
  ASSERT_TRUE(any.bind({std::nullopt, 53}));
  ASSERT_TRUE(bound.bind({kHost4, 53}));
  struct Case {
    const char* name;
    IpAddress dst;
    std::uint16_t port;
    bool any, bound;
  };
  // A bound address filters unicast destinations. Broadcast and multicast pass it, even IPv6
  // multicast on the socket bound to an IPv4 address, so the address families are not compared
  // there. The port must match in any case.
  const Case cases[] = {
      {"own address", kHost4, 53, true, true},
      {"other address", kOther4, 53, true, false},
      {"IPv4 broadcast", IpAddress{kIpv4Broadcast}, 53, true, true},
      {"IPv4 multicast", IpAddress{Ipv4Address{{224, 0, 0, 251}}}, 53, true, true},
      {"IPv6 multicast", IpAddress{kIpv6LinkLocalAllNodes}, 53, true, true},
      {"IPv6 unicast", kHost6, 53, true, false},
      {"other port", kHost4, 54, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are source port, then destination port; the second is the one compared with the
    // bound port.
    const UdpRepr repr{1000, c.port};
    EXPECT_EQ(any.accepts(kPeer4, c.dst, repr), c.any);
    EXPECT_EQ(bound.accepts(kPeer4, c.dst, repr), c.bound);
    EXPECT_FALSE(unbound.accepts(kPeer4, c.dst, repr));
  }
  // An unbound socket's port 0 never matches a datagram to port 0.
  EXPECT_FALSE(unbound.accepts(kPeer4, kHost4, UdpRepr{1000, 0}));
}

// The receive side has 3 metadata entries and 100 payload bytes, and the datagrams are chosen to
// run out of each in turn. Payload use goes 40, then 80 after the second stored one; the 30-byte
// datagram needs more than the 20 left, while an empty one still fits.
TEST(UdpSocket, ReceiveKeepsOrderAndDropsWhatDoesNotFit) {
  Capture capture;
  UdpSocket udp({3, 100}, {1, 8});
  ASSERT_TRUE(udp.bind({std::nullopt, 5000}));
  // The stored payloads hold 1..40 and 50..89, with no value in common, so delivery in the wrong
  // order would show in the bytes.
  const Bytes a = seq(40, 1), b = seq(40, 50), huge = seq(101);
  udp.process(kPeer4, kHost4, {1111, 5000}, a);
  udp.process(kPeer4, kHost4, {1112, 5000}, huge);  // larger than the whole buffer
  udp.process(kPeer6, kHost6, {1113, 5000}, b);
  udp.process(kPeer4, kHost4, {1114, 5000}, seq(30));  // payload left: 20 bytes
  udp.process(kPeer4, kHost4, {1115, 5000}, Bytes{});  // the third metadata entry
  udp.process(kPeer4, kHost4, {1116, 5000}, Bytes{});  // metadata ring full
  // Still taken while full: the datagram is dropped, never answered as if no socket listened.
  EXPECT_TRUE(udp.accepts(kPeer4, kHost4, {1117, 5000}));
  // The star in the log prefix is the unspecified local address. The three drops have three
  // causes, too large, too few bytes left and no metadata entry, but log the same message.
  EXPECT_EQ(capture.count("udp:*:5000:10.0.0.2:1112: buffer full, dropped incoming packet"), 1u);
  EXPECT_EQ(capture.count("udp:*:5000:10.0.0.2:1114: buffer full, dropped incoming packet"), 1u);
  EXPECT_EQ(capture.count("udp:*:5000:10.0.0.2:1116: buffer full, dropped incoming packet"), 1u);
  EXPECT_EQ(capture.count("udp:*:5000:10.0.0.2:1111: receiving 40 octets"), 1u);

  // A receive buffer too small for the head datagram refuses and keeps it.
  Bytes small(39);
  // The buffer is one byte short of the 40-byte head datagram. Nothing is cut off or consumed: the
  // next call with more room returns the same datagram whole.
  EXPECT_EQ(udp.recv_slice(small).error().code(), EINVAL);
  Bytes out(200);
  auto first = udp.recv_slice(out);
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + first->first), a);
  EXPECT_EQ(first->second.remote, (IpEndpoint{kPeer4, 1111}));
  // The metadata keeps the destination address of the datagram, which a socket bound to any
  // address could not know otherwise.
  EXPECT_EQ(first->second.local, kHost4);
  auto second = udp.recv_slice(out);
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + second->first), b);
  EXPECT_EQ(second->second.remote, (IpEndpoint{kPeer6, 1113}));
  auto third = udp.recv_slice(out);
  ASSERT_TRUE(third);
  // An empty datagram is a successful receive of length 0, distinct from the EAGAIN that reports
  // an empty queue.
  EXPECT_EQ(third->first, 0u);
  // Port 1115 directly after 1113 shows that the dropped 1114 left no entry behind.
  EXPECT_EQ(third->second.remote.port, 1115);
  EXPECT_EQ(udp.recv_slice(out).error().code(), EAGAIN);
}

TEST(UdpSocket, DispatchChoosesTheSourceAndKeepsWhatTheDeviceCannotTake) {
  Capture capture;
  UdpSocket udp({1, 8}, {4, 256});
  ASSERT_TRUE(udp.bind({std::nullopt, 5000}));
  ASSERT_TRUE(udp.set_hop_limit(20));
  // The refused 0 must leave the limit at 20, which the sent headers are checked for below.
  EXPECT_EQ(udp.set_hop_limit(0).error().code(), EINVAL);
  const Bytes data = seq(33);
  // The selector below would pick kHost4 for this remote, so seeing kOther4 in the header proves
  // that the datagram's own address wins.
  ASSERT_TRUE(udp.send_slice(data, {kPeer4, 9}, kOther4));  // the datagram's own local address
  ASSERT_TRUE(udp.send_slice(data, {kPeer4, 9}));            // by source selection
  ASSERT_TRUE(udp.send_slice(data, {kPeer6, 9}));            // no source: dropped

  std::vector<Sent> sent;
  // Plays the device's transmit slot. While it is false, transmit refuses and dispatch has to keep
  // the datagram at the head of the queue.
  bool slot = false;
  auto select = [](const IpAddress& remote) -> std::optional<IpAddress> {
    if (std::holds_alternative<Ipv4Address>(remote)) return kHost4;
    return std::nullopt;
  };
  auto transmit = [&](const IpRepr& ip, const UdpRepr& repr, std::span<const std::uint8_t> payload) {
    if (!slot) return false;
    Bytes out(UdpRepr::header_len() + payload.size());
    repr.emit(out, ip.src_addr(), ip.dst_addr(), payload, ChecksumModes{});
    sent.push_back({ip, out});
    return true;
  };
  // Called twice to show that a refusal can repeat without losing the datagram or moving on to the
  // next one.
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Exhausted);
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Exhausted);
  slot = true;
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Sent);
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Sent);
  // No source address means the datagram is removed, not kept for a retry; otherwise it would
  // block the queue and the next call would not return Empty.
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Dropped);
  EXPECT_EQ(udp.dispatch(select, transmit), Dispatched::Empty);
  EXPECT_EQ(capture.count("udp:*:5000:fd00::2:9: cannot find suitable source address, dropping."), 1u);
  // The message comes before transmit is asked, so refused attempts count too: 2 exhausted plus 2
  // sent make 4.
  EXPECT_EQ(capture.count("udp:*:5000:10.0.0.2:9: sending 33 octets"), 4u);

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip->src_addr(), kOther4);
  EXPECT_EQ(sent[1].ip->src_addr(), kHost4);
  for (const auto& s : sent) {
    EXPECT_EQ(s.ip->dst_addr(), kPeer4);
    EXPECT_EQ(s.ip->hop_limit(), 20);
    // 8 header bytes plus 33 data bytes.
    EXPECT_EQ(s.ip->payload_len(), 41u);
    auto packet = UdpPacket::new_checked(s.payload);
    ASSERT_TRUE(packet);
    // The UDP checksum also covers the IP addresses, so the parse takes them from the header that
    // was handed to transmit.
    auto repr = UdpRepr::parse(*packet, s.ip->src_addr(), s.ip->dst_addr(), ChecksumModes{});
    ASSERT_TRUE(repr);
    EXPECT_EQ(*repr, (UdpRepr{5000, 9}));
    EXPECT_EQ(Bytes(packet->payload().begin(), packet->payload().end()), data);
  }
}

// A UDP datagram from `port` to 10.0.0.2:53, as an ICMPv4 or ICMPv6 error would quote it.
Bytes quoted_udp(std::uint16_t port, const Bytes& payload) {
  Bytes out(8 + payload.size());
  // An ICMP error quotes a datagram this host sent, so the quote runs from kHost4 to kPeer4 and
  // the local socket's port is its source port.
  UdpRepr{port, 53}.emit(out, kHost4, kPeer4, payload, ChecksumModes{});
  return out;
}

// Builds a destination unreachable error with code 3, port unreachable. `proto` changes just the
// quoted IP header, so the same quoted bytes can be labelled as TCP.
IcmpRepr unreachable_v4(const Bytes& quoted, IpProtocol proto = IpProtocol::Udp) {
  const Ipv4Repr header{std::get<Ipv4Address>(kHost4), std::get<Ipv4Address>(kPeer4), proto, quoted.size(), 64};
  return Icmpv4Repr{Icmpv4Error{false, 3, header, quoted}};
}

TEST(IcmpSocket, BindRefusals) {
  IcmpSocket icmp({1, 64}, {1, 64});
  // The monostate stands for an unbound socket and is no valid target for bind.
  EXPECT_EQ(icmp.bind(std::monostate{}).error().code(), EINVAL);
  EXPECT_EQ(icmp.bind(BoundEndpoint{std::nullopt, 0}).error().code(), EINVAL);
  EXPECT_FALSE(icmp.is_open());
  EXPECT_TRUE(icmp.bind(IcmpSocket::Ident{7}));
  EXPECT_EQ(icmp.bind(IcmpSocket::Ident{8}).error().code(), EINVAL);
  EXPECT_EQ(icmp.set_hop_limit(0).error().code(), EINVAL);
  // A message needs at least the 8-byte ICMP header and at most the 64 bytes of the send buffer.
  // Sizes 7 and 65 are just outside both ends.
  EXPECT_EQ(icmp.send_slice(seq(7), kPeer4).error().code(), EINVAL);
  EXPECT_EQ(icmp.send_slice(seq(65), kPeer4).error().code(), EINVAL);
  EXPECT_EQ(icmp.send_slice(seq(8), kIpv4Unspecified).error().code(), EINVAL);
  // Sending checks the length, not the content: bytes 1..8 are no message the stack speaks, yet
  // they are queued. Parsing waits until dispatch. This takes the single metadata entry, so the
  // next send gets EAGAIN.
  EXPECT_TRUE(icmp.send_slice(seq(8), kPeer4));
  EXPECT_EQ(icmp.send_slice(seq(8), kPeer4).error().code(), EAGAIN);
}

TEST(IcmpSocket, AcceptsEchoByIdentifierAndErrorsByQuotedPort) {
  IcmpSocket echo({4, 512}, {1, 8}), port5000({4, 512}, {1, 8}), port5001({4, 512}, {1, 8}),
      other_addr({4, 512}, {1, 8}), unbound({4, 512}, {1, 8});
  ASSERT_TRUE(echo.bind(IcmpSocket::Ident{0x1234}));
  ASSERT_TRUE(port5000.bind(BoundEndpoint{std::nullopt, 5000}));
  ASSERT_TRUE(port5001.bind(BoundEndpoint{std::nullopt, 5001}));
  ASSERT_TRUE(other_addr.bind(BoundEndpoint{kOther4, 5000}));
  const Bytes data = seq(12);
  const Bytes from5000 = quoted_udp(5000, data), from5001 = quoted_udp(5001, data);
  // Keeps the UDP header alone: its length field says 20 bytes while 8 are left.
  Bytes cut = from5000;
  cut.resize(8);  // the length field now points past the quote
  const Ipv6Repr header6{std::get<Ipv6Address>(kHost6), std::get<Ipv6Address>(kPeer6), IpProtocol::Udp,
                         from5000.size(), 64};
  struct Case {
    const char* name;
    IcmpRepr repr;
    bool echo, port5000, port5001;
  };
  // A socket bound to an identifier takes echo requests and replies of both IP versions but no
  // errors; one bound to a port takes errors but no echoes. The TCP row carries the same port
  // bytes, so the protocol in the quoted header must decide. Packet too big quotes the right port
  // and still is not delivered.
  const Case cases[] = {
      {"echo request, own identifier", Icmpv4Repr{IcmpEcho{false, 0x1234, 1, data}}, true, false, false},
      {"echo reply, own identifier", Icmpv6Repr{IcmpEcho{true, 0x1234, 1, data}}, true, false, false},
      {"echo, other identifier", Icmpv4Repr{IcmpEcho{false, 0x1235, 1, data}}, false, false, false},
      {"unreachable quoting port 5000", unreachable_v4(from5000), false, true, false},
      {"time exceeded quoting port 5000",
       Icmpv4Repr{Icmpv4Error{true, 0, std::get<Icmpv4Error>(std::get<Icmpv4Repr>(unreachable_v4(from5000)).message).header,
                              from5000}},
       false, true, false},
      {"unreachable quoting port 5001", unreachable_v4(from5001), false, false, true},
      {"quoted TCP from port 5000", unreachable_v4(from5000, IpProtocol::Tcp), false, false, false},
      {"quote cut inside the datagram", unreachable_v4(cut), false, false, false},
      {"ICMPv6 unreachable quoting 5000", Icmpv6Repr{Icmpv6Error{1, 4, 0, header6, from5000}}, false, true, false},
      {"ICMPv6 packet too big quoting 5000", Icmpv6Repr{Icmpv6Error{2, 0, 1280, header6, from5000}}, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echo.accepts(kPeer4, kHost4, c.repr), c.echo);
    EXPECT_EQ(port5000.accepts(kPeer4, kHost4, c.repr), c.port5000);
    EXPECT_EQ(port5001.accepts(kPeer4, kHost4, c.repr), c.port5001);
    EXPECT_FALSE(other_addr.accepts(kPeer4, kHost4, c.repr));
    EXPECT_FALSE(unbound.accepts(kPeer4, kHost4, c.repr));
  }
  // The bound address is compared with the destination of the ICMP message itself. The quote still
  // names kHost4 as its source here, and that does not matter.
  EXPECT_TRUE(other_addr.accepts(kPeer4, kOther4, unreachable_v4(from5000)));
}

TEST(IcmpSocket, StoresMessagesReEmittedWithTheirChecksum) {
  Capture capture;
  // Room for 2 messages and 128 bytes. The first two take 48 + 68 = 116.
  IcmpSocket icmp({2, 128}, {1, 8});
  ASSERT_TRUE(icmp.bind(BoundEndpoint{std::nullopt, 5000}));
  const Bytes from5000 = quoted_udp(5000, seq(12));
  icmp.process(kPeer4, kHost4, unreachable_v4(from5000));
  const Ipv6Repr header6{std::get<Ipv6Address>(kHost6), std::get<Ipv6Address>(kPeer6), IpProtocol::Udp,
                         from5000.size(), 64};
  icmp.process(kPeer6, kHost6, Icmpv6Repr{Icmpv6Error{1, 4, 0, header6, from5000}});
  icmp.process(kPeer4, kHost4, unreachable_v4(from5000));  // metadata ring full
  // The count includes the message dropped afterwards, because the size is logged before the space
  // is claimed.
  EXPECT_EQ(capture.count("icmp: receiving 48 octets"), 2u);
  EXPECT_EQ(capture.count("icmp: receiving 68 octets"), 1u);
  EXPECT_EQ(capture.count("icmp: buffer full, dropped incoming packet"), 1u);

  Bytes out(200);
  auto v4 = icmp.recv_slice(out);
  ASSERT_TRUE(v4);
  // The stored message is the ICMP header, the quoted 20-byte IPv4 header and the 20-byte quote:
  // 48 bytes. The outer IP header is not part of it.
  EXPECT_EQ(v4->first, 8u + 20 + from5000.size());
  EXPECT_EQ(v4->second, kPeer4);
  // Summing a message together with its correct checksum gives 0xFFFF. ICMPv4 covers no IP
  // addresses, so the bytes suffice.
  EXPECT_EQ(common::internet_sum(std::span(out).first(v4->first)), 0xFFFF);
  auto reparsed = Icmpv4Repr::parse(*Icmpv4Packet::new_checked(std::span(out).first(v4->first)), ChecksumModes{});
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(std::get<Icmpv4Error>(reparsed->message).header.src_addr, std::get<Ipv4Address>(kHost4));

  Bytes small(10);
  // 10 bytes cannot hold the 68-byte message, which must stay queued for the next call.
  EXPECT_EQ(icmp.recv_slice(small).error().code(), EINVAL);
  auto v6 = icmp.recv_slice(out);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, 48u + from5000.size());
  EXPECT_EQ(v6->second, kPeer6);
  auto packet6 = Icmpv6Packet::new_checked(std::span(out).first(v6->first));
  ASSERT_TRUE(packet6);
  // Unlike ICMPv4, the ICMPv6 checksum covers the source and destination, so parsing needs the
  // same addresses that process was given.
  EXPECT_TRUE(Icmpv6Repr::parse(*packet6, kPeer6, kHost6, ChecksumModes{}));
}

TEST(IcmpSocket, DispatchSourcesReparsesAndKeepsWhatTheDeviceCannotTake) {
  Capture capture;
  IcmpSocket icmp({1, 8}, {8, 512});
  ASSERT_TRUE(icmp.bind(IcmpSocket::Ident{0x1234}));
  // An echo request written by its user, with a wrong checksum (re-parsed with checks off).
  const Bytes request = {8, 0, 0xde, 0xad, 0x12, 0x34, 0, 1, 'h', 'i'};
  const Bytes timestamp = {13, 0, 0, 0, 0, 0, 0, 0};  // a type the stack does not speak
  const Bytes request6 = {128, 0, 0, 0, 0x12, 0x34, 0, 2};
  // The queue order sets up the dispatch results below: one request to send and one to drop for
  // each IP version, with the unparsable timestamp in between.
  ASSERT_TRUE(icmp.send_slice(request, kPeer4));
  ASSERT_TRUE(icmp.send_slice(request, kPeer4));
  ASSERT_TRUE(icmp.send_slice(timestamp, kPeer4));
  ASSERT_TRUE(icmp.send_slice(request6, kPeer6));
  ASSERT_TRUE(icmp.send_slice(request6, kPeer6));

  std::vector<std::pair<IpRepr, Bytes>> sent;
  bool slot = false;
  std::optional<IpAddress> v6_source = kHost6;
  // Captures by reference, so resetting v6_source later takes the source away from the message
  // still queued.
  auto select = [&](const IpAddress&) { return v6_source; };
  auto transmit = [&](const IpRepr& ip, const IcmpRepr& repr) {
    if (!slot) return false;
    // The buffer is sized from the IP header, so the payload length dispatch computed must match
    // what emit writes.
    Bytes out(ip.payload_len());
    if (const auto* v4 = std::get_if<Icmpv4Repr>(&repr)) {
      v4->emit(out, ChecksumModes{});
    } else {
      std::get<Icmpv6Repr>(repr).emit(out, ip.src_addr(), ip.dst_addr(), ChecksumModes{});
    }
    sent.emplace_back(ip, out);
    return true;
  };
  const auto first_ipv4 = std::get<Ipv4Address>(kHost4);
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Exhausted);
  slot = true;
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Sent);
  // For IPv4 the source is the address passed as first argument. `select` would still return
  // kHost6 here but does not help.
  EXPECT_EQ(icmp.dispatch(std::nullopt, select, transmit), Dispatched::Dropped);  // no own IPv4 address
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Dropped);    // malformed in queue
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Sent);
  v6_source.reset();
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Dropped);
  // Empty shows that the three dropped messages were removed, not left for another attempt.
  EXPECT_EQ(icmp.dispatch(first_ipv4, select, transmit), Dispatched::Empty);
  EXPECT_EQ(capture.count("icmp:10.0.0.2: not find suitable source address, dropping"), 1u);
  EXPECT_EQ(capture.count("icmp:10.0.0.2: malformed packet in queue, dropping"), 1u);
  EXPECT_EQ(capture.count("icmp:fd00::2: not find suitable source address, dropping"), 1u);
  // One exhausted attempt, one sent and one dropped for lack of a source: the size is logged
  // before the source is looked up.
  EXPECT_EQ(capture.count("icmp:10.0.0.2: sending 10 octets"), 3u);

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first.src_addr(), kHost4);
  EXPECT_EQ(sent[0].first.next_header(), IpProtocol::Icmp);
  EXPECT_EQ(sent[0].first.hop_limit(), kDefaultHopLimit);
  // The checksum goes out recomputed.
  EXPECT_EQ(common::internet_sum(sent[0].second), 0xFFFF);
  // Bytes 2 and 3 hold the checksum, 0xdead on input, so the comparison starts at byte 4:
  // identifier, sequence number and data must go out unchanged.
  EXPECT_EQ(Bytes(sent[0].second.begin() + 4, sent[0].second.end()), Bytes(request.begin() + 4, request.end()));
  EXPECT_EQ(sent[1].first.src_addr(), kHost6);
  EXPECT_EQ(sent[1].first.next_header(), IpProtocol::Icmpv6);
  // The user left the checksum at 0; the parse with the real addresses succeeds because it was
  // filled in on the way out.
  EXPECT_TRUE(Icmpv6Repr::parse(*Icmpv6Packet::new_checked(sent[1].second), kHost6, kPeer6, ChecksumModes{}));
}

}  // namespace ipstack_socket_test
