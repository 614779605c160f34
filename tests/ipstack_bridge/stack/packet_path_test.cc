// The stack's packet path without a device: the build and its refusals, the sink's checks,
// filters and routing with its backpressure, the virtual device's tokens and the UDP bridge.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "ipstack/wire/address.h"
#include "ipstack/wire/udp.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "support/log_clock.h"

namespace ipstack_bridge_packet_path_test {
namespace wire = ipstack::wire;
namespace stack = ipstack_bridge::stack;
namespace udp = ipstack_bridge::udp;
namespace log = common::log;
using ipstack_bridge::device::Packet;
using ipstack_bridge::device::PacketPool;
using ipstack_bridge::device::VirtDevice;
using ipstack_bridge::tcp::socket_pool::TcpSocketPool;

wire::Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }
wire::Ipv6Address v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
  wire::Ipv6Address out{};
  std::copy(head.begin(), head.end(), out.octets.begin());
  out.octets[15] = last;
  return out;
}

// An IP packet with `payload` behind a plain header of either family and protocol `protocol`.
Packet ip_packet(const wire::IpAddress& src, const wire::IpAddress& dst, std::uint8_t protocol,
                 std::span<const std::uint8_t> payload) {
  const auto ip = wire::IpRepr::make(src, dst, static_cast<wire::IpProtocol>(protocol), payload.size(), 64);
  Packet p(ip.buffer_len());
  ip.emit(std::span(p).first(ip.header_len()), wire::ChecksumModes{});
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ip.header_len()));
  return p;
}

Packet udp_packet(const wire::IpEndpoint& src, const wire::IpEndpoint& dst, std::vector<std::uint8_t> data) {
  udp::Datagram d{std::move(data), src, dst};
  Packet p(udp::reply_length(d));
  udp::build_reply(d, p);
  return p;
}

// A whole UDP packet turned into a fragment: flags and offset (in 8-byte units) as given, the
// header checksum made right again. Its bytes behind the header still read as a sound UDP header.
Packet as_fragment(Packet p, bool more, std::uint16_t offset) {
  wire::write_u16(p, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset));
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

const wire::IpEndpoint kDevice{v4(10, 0, 0, 2), 5000};
const wire::IpEndpoint kRemote{v4(198, 51, 100, 7), 9};

stack::StackOptions udp_tcp_options() {
  auto o = stack::default_options();
  o.enable_udp = o.enable_tcp = true;
  return o;
}

struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  explicit Capture(const char* filter) { log::install(*log::Filter::parse(filter), {sink}); }
  ~Capture() { log::install(*log::Filter::parse(""), {}); }
};

TEST(StackBuild, RefusalsInTheirOrder) {
  auto pool = *TcpSocketPool::create(400, 4, 25, 100);
  struct Case {
    const char* name;
    std::function<void(stack::StackOptions&)> change;
    const char* refusal;  // nullptr: built
  };
  const std::size_t two_61 = std::size_t{1} << 61;
  const Case cases[] = {
      {"ICMP without TCP, UDP on", [](auto& o) { o.enable_udp = true; o.enable_icmp = true; }, "ICMP requires TCP"},
      {"limit 2^61 comes first", [&](auto& o) { o.tcp_socket_limit = two_61; o.enable_icmp = true; o.packet_queue_capacity = 0; },
       "TCP socket limit exceeds semaphore capacity"},
      {"limit 2^61 - 1", [&](auto& o) { o.enable_tcp = true; o.tcp_socket_limit = two_61 - 1; }, nullptr},
      {"receive staging 32,768, send staging 0",
       [](auto& o) { o.enable_tcp = true; o.tcp_staging = stack::TcpStaging{32'768, 0}; },
       "TCP buffer capacity must be nonzero and addressable"},
      {"windows 0 with staging given",
       [](auto& o) { o.enable_tcp = true; o.receive_window_bytes = 0; o.tcp_staging = stack::TcpStaging{1, 1}; },
       "TCP buffer capacity must be nonzero and addressable"},
      {"send window 0", [](auto& o) { o.enable_tcp = true; o.send_window_bytes = 0; },
       "TCP buffer capacity must be nonzero and addressable"},
      {"TCP off: zero sizes are not looked at",
       [](auto& o) { o.enable_udp = true; o.receive_window_bytes = o.send_window_bytes = 0; o.tcp_staging = stack::TcpStaging{0, 0}; },
       nullptr},
      {"packet queue of 0", [](auto& o) { o.packet_queue_capacity = 0; }, "stack queue capacity must be nonzero"},
      {"UDP queue of 0 with UDP on", [](auto& o) { o.enable_udp = true; o.udp_queue_capacity = 0; },
       "stack queue capacity must be nonzero"},
      {"UDP queue of 0 with UDP off", [](auto& o) { o.udp_queue_capacity = 0; }, nullptr},
      {"TCP queue of 0 with TCP on", [](auto& o) { o.enable_tcp = true; o.tcp_queue_capacity = 0; },
       "stack queue capacity must be nonzero"},
      {"a leased stack refused", [&](auto& o) { o.with_shared_tcp_pool(*pool->reserve_lease()); o.enable_icmp = true; },
       "ICMP requires TCP"},
  };
  for (const auto& c : cases) {
    auto options = stack::default_options();
    c.change(options);
    auto built = stack::build(std::move(options));
    if (c.refusal) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().code(), EINVAL) << c.name;
      EXPECT_EQ(built.error().text(), c.refusal) << c.name;
    } else {
      EXPECT_TRUE(built) << c.name << ": " << built.error().text();
    }
    EXPECT_EQ(pool->leases_in_use(), 0u) << c.name << ": the options are consumed with their lease";
  }
}

TEST(StackBuild, PartsFollowTheOptions) {
  auto pool = *TcpSocketPool::create(400, 4, 25, 100);
  auto options = udp_tcp_options();
  options.with_shared_tcp_pool(*pool->reserve_lease());
  options.tcp_socket_limit = 512;
  options.tcp_staging = stack::TcpStaging{32'768, 16'384};
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->udp && built->tcp);
  EXPECT_EQ(built->tcp->runner.settings.socket_limit, 100u) << "the lease caps the limit";
  EXPECT_EQ(built->tcp->runner.settings.receive_staging_bytes, 32'768u);
  EXPECT_EQ(built->tcp->runner.settings.send_staging_bytes, 16'384u);
  EXPECT_EQ(built->tcp->runner.settings.receive_window_bytes, 327'660u);
  EXPECT_EQ(pool->leases_in_use(), 1u) << "the lease moved into the TCP part";
  built = std::unexpected(common::IoError(EIO));
  EXPECT_EQ(pool->leases_in_use(), 0u) << "dropping the handles releases it";

  // Staging defaults to the windows.
  auto plain = stack::build(udp_tcp_options());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tcp->runner.settings.receive_staging_bytes, 327'660u);
  EXPECT_EQ(plain->tcp->runner.settings.socket_limit, 512u);

  const auto gateway = stack::gateway_options(300, 1400);
  EXPECT_TRUE(gateway.enable_udp && gateway.enable_tcp && !gateway.enable_icmp);
  EXPECT_EQ(gateway.tcp_queue_capacity, 300u);
  EXPECT_EQ(stack::gateway_options(4096, 1400).tcp_queue_capacity, 512u);
  EXPECT_EQ(gateway.send_window_bytes, 819'200u);
}

TEST(StackBuild, DefaultOptionsDropEveryPacketAndTheStreamEndsAtOnce) {
  auto built = stack::build(stack::default_options());
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->udp || built->tcp);
  auto& sink = built->stack.sink;
  EXPECT_TRUE(sink.start_send(udp_packet(kDevice, kRemote, {1, 2, 3})));
  EXPECT_TRUE(*sink.poll_flush());
  EXPECT_FALSE(sink.has_pending());
  EXPECT_TRUE(built->stack.stream.finished());
  boost::asio::io_context io;
  auto next = boost::asio::co_spawn(io, built->stack.stream.next(), boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(next.get(), std::nullopt);
}

// Where one packet ends up: an error text, a queue, or dropped with the log line it gave.
TEST(PacketSink, ChecksFiltersAndRoutingOfOnePacket) {
  support::LogClock log_clock;  // a second of the per-text limit of its own, even when repeated
  enum class Where { Udp, Tcp, Dropped };
  struct Case {
    const char* name;
    Packet packet;
    Where where;
    const char* error = nullptr;    // start_send's error text
    const char* line = nullptr;     // the one log line expected
    Packet then{};                  // a second packet into the same stack, as the first goes
  };
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  Packet trailing = udp_packet(kDevice, kRemote, data);
  trailing.insert(trailing.end(), {9, 9, 9});
  Packet short_total = udp_packet(kDevice, kRemote, data);
  short_total[3] = static_cast<std::uint8_t>(short_total.size() + 1);
  Packet v6_short = ip_packet(v6({0xfd}, 2), v6({0xfd}, 1), 17, data);
  v6_short.pop_back();
  Packet nibble5 = udp_packet(kDevice, kRemote, data);
  nibble5[0] = 0x55;
  std::vector<Case> cases;
  cases.push_back({"0 bytes", {}, Where::Dropped});
  cases.push_back({"19 bytes of IPv4", Packet(19, 0x45), Where::Dropped, "invalid IP packet: wire::Error"});
  cases.back().packet[0] = 0x45;
  cases.push_back({"IPv4 total length past the bytes", short_total, Where::Dropped, "invalid IP packet: wire::Error"});
  cases.push_back({"IPv6 payload length past the bytes", v6_short, Where::Dropped, "invalid IP packet: wire::Error"});
  cases.push_back({"first nibble 5", nibble5, Where::Dropped, "invalid IP packet: wire::Error"});
  cases.push_back({"IPv4 with trailing bytes", trailing, Where::Udp});
  cases.push_back({"IPv6 UDP", udp_packet({v6({0xfd}, 2), 5000}, {v6({0xfd}, 1), 53}, data), Where::Udp});
  cases.push_back({"to 224.0.0.251", udp_packet(kDevice, {v4(224, 0, 0, 251), 5353}, data), Where::Dropped, nullptr,
                   "IP packet 10.0.0.2 -> 224.0.0.251 (allowed? false) throwing away"});
  cases.push_back({"IPv6 hop-by-hop first", ip_packet(v6({0xfd}, 2), v6({0xfd}, 1), 0, data), Where::Dropped, nullptr,
                   "tun IP packet ignored (protocol: HopByHop)"});
  cases.push_back({"GRE", ip_packet(kDevice.addr, kRemote.addr, 47, data), Where::Dropped, nullptr,
                   "tun IP packet ignored (protocol: Unknown(47))"});
  cases.push_back({"TCP", ip_packet(kDevice.addr, kRemote.addr, 6, data), Where::Tcp});
  cases.push_back({"IPv4 carrying ICMPv6", ip_packet(kDevice.addr, kRemote.addr, 58, data), Where::Tcp});
  cases.push_back({"ICMP", ip_packet(kDevice.addr, kRemote.addr, 1, data), Where::Tcp});
  // Nothing reassembles: each fragment would leave as a datagram of its own, a later one with its
  // payload bytes taken for ports. Dropped without a line.
  const std::vector<std::uint8_t> sixteen(16, 0x61);
  cases.push_back({"UDP with More Fragments set", as_fragment(udp_packet(kDevice, kRemote, data), true, 0),
                   Where::Dropped});
  cases.push_back({"UDP at offset 8", as_fragment(udp_packet(kDevice, kRemote, data), false, 1), Where::Dropped});
  cases.push_back({"overlapping pair: offset 0 with More Fragments, then offset 8 inside it",
                   as_fragment(udp_packet(kDevice, kRemote, sixteen), true, 0), Where::Dropped, nullptr, nullptr,
                   as_fragment(udp_packet(kDevice, kRemote, data), false, 1)});
  for (auto& c : cases) {
    auto options = udp_tcp_options();
    options.enable_icmp = true;
    auto built = stack::build(std::move(options));
    ASSERT_TRUE(built);
    Capture capture("trace");
    auto started = built->stack.sink.start_send(std::move(c.packet));
    if (c.error) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().text(), c.error) << c.name;
      EXPECT_EQ(started.error().code(), EINVAL) << c.name;
    } else {
      EXPECT_TRUE(started) << c.name;
    }
    EXPECT_TRUE(*built->stack.sink.poll_flush()) << c.name;
    if (!c.then.empty()) {
      EXPECT_TRUE(built->stack.sink.start_send(std::move(c.then))) << c.name;
      EXPECT_TRUE(*built->stack.sink.poll_flush()) << c.name;
    }
    auto records = capture.sink->records();
    if (c.line) {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].message, c.line) << c.name;
      EXPECT_EQ(records[0].target, "ipstack_bridge::stack");
      EXPECT_EQ(records[0].level, std::string_view(c.line).starts_with("tun") ? log::Level::Debug : log::Level::Trace);
    } else {
      EXPECT_TRUE(records.empty()) << c.name << ": " << records[0].message;
    }
    EXPECT_EQ(built->udp->reader.try_next().has_value(), c.where == Where::Udp) << c.name;
    EXPECT_EQ(built->tcp->runner.queue.try_receive().has_value(), c.where == Where::Tcp) << c.name;
  }
}

TEST(PacketSink, UnicastOnlyAndAnEmptyFilterList) {
  const wire::IpAddress refused[] = {v4(0, 0, 0, 0), v4(255, 255, 255, 255), v4(224, 0, 0, 251), v4(239, 1, 1, 1),
                                     wire::kIpv6Unspecified, v6({0xff, 0x02}, 0xfb)};
  const wire::IpAddress allowed4[] = {v4(10, 0, 0, 255), v4(240, 0, 0, 1), v4(127, 0, 0, 1), v4(169, 254, 1, 1)};
  const auto filter = stack::unicast_only();
  const wire::IpAddress peer4 = v4(10, 0, 0, 2), peer6 = v6({0xfd}, 2);
  for (const auto& a : refused) {
    const auto& peer = std::holds_alternative<wire::Ipv4Address>(a) ? peer4 : peer6;
    EXPECT_FALSE(filter(a, peer)) << wire::to_string(a);
    EXPECT_FALSE(filter(peer, a)) << wire::to_string(a);
  }
  for (const auto& a : allowed4) EXPECT_TRUE(filter(peer4, a) && filter(a, peer4)) << wire::to_string(a);
  EXPECT_TRUE(filter(peer6, v6({0xfe, 0x80}, 1)));

  auto options = udp_tcp_options();
  options.ip_filters.clear();
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->stack.sink.start_send(udp_packet(kDevice, {v4(224, 0, 0, 251), 5353}, {1})));
  ASSERT_TRUE(*built->stack.sink.poll_flush());
  EXPECT_TRUE(built->udp->reader.try_next());
}

TEST(PacketSink, UdpOffDropsUdpSilently) {
  auto options = stack::default_options();
  options.enable_tcp = true;
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  Capture capture("trace");
  ASSERT_TRUE(built->stack.sink.start_send(udp_packet(kDevice, kRemote, {1})));
  EXPECT_TRUE(*built->stack.sink.poll_flush());
  EXPECT_TRUE(capture.sink->records().empty());
  EXPECT_FALSE(built->tcp->runner.queue.try_receive());
}

// A full UDP queue holds the device back: the fifth packet stays pending until the reader takes
// one, nothing is lost and the order holds; once the reader is gone, delivery fails and the next
// TCP packet still passes.
TEST(PacketSink, FullQueuePendsInOrderAndAClosedOneFails) {
  auto options = udp_tcp_options();
  options.udp_queue_capacity = 4;
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto [sink, stream] = std::move(built->stack).split();
  auto reader = std::move(built->udp->reader);
  for (std::uint8_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(sink.start_send(udp_packet(kDevice, kRemote, {i})));
    ASSERT_TRUE(sink.poll_flush());
  }
  ASSERT_TRUE(sink.start_send(udp_packet(kDevice, kRemote, {4})));
  EXPECT_FALSE(sink.poll_flush()) << "pending while the queue is full";
  EXPECT_TRUE(sink.has_pending());

  // A waiting flush completes when the reader makes room.
  boost::asio::io_context io;
  auto flushed = boost::asio::co_spawn(io, sink.flush(), boost::asio::use_future);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto first = reader.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, std::vector<std::uint8_t>{0});
  io.restart();
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  for (std::uint8_t i = 1; i <= 4; ++i) {
    auto d = reader.try_next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, std::vector<std::uint8_t>{i});
  }

  { auto gone = std::move(reader); }
  ASSERT_TRUE(sink.start_send(udp_packet(kDevice, kRemote, {5})));
  auto closed = sink.poll_flush();
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().text(), "channel is closed");
  EXPECT_EQ(closed->error().code(), EPIPE);
  ASSERT_TRUE(sink.start_send(ip_packet(kDevice.addr, kRemote.addr, 6, std::vector<std::uint8_t>(20))));
  EXPECT_TRUE(*sink.poll_flush());
  EXPECT_TRUE(built->tcp->runner.queue.try_receive());
}

// Input cut at every length, and a 65,575-byte buffer whose header claims IHL 15: whatever the
// sink lets through, the reader reads inside it (the sanitizer sees any read past the end).
TEST(PacketSink, CutAndOversizedInputIsReadInsideItsBytes) {
  auto options = udp_tcp_options();
  options.ip_filters.clear();
  options.udp_queue_capacity = 128;
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto& sink = built->stack.sink;
  Packet whole4 = udp_packet(kDevice, kRemote, std::vector<std::uint8_t>(32, 7));
  Packet whole6 = udp_packet({v6({0xfd}, 2), 5000}, {v6({0xfd}, 1), 53}, std::vector<std::uint8_t>(12, 7));
  for (const Packet* whole : {&whole4, &whole6}) {
    for (std::size_t n = 0; n <= 60 && n <= whole->size(); ++n) {
      // An exact copy on the heap, so that the sanitizer knows where it ends.
      auto started = sink.start_send(Packet(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(n)));
      (void)started;
      ASSERT_TRUE(*sink.poll_flush());
      while (built->udp->reader.try_next()) {
      }
    }
  }
  Packet huge(65'575, 0);
  huge[0] = 0x4F;  // IHL 15: a 60-byte header
  huge[2] = 0xFF;
  huge[3] = 0xFF;  // total length 65,535
  huge[9] = 17;
  huge[12] = 10;
  huge[16] = 10;
  ASSERT_TRUE(sink.start_send(std::move(huge)));
  ASSERT_TRUE(*sink.poll_flush());
  EXPECT_FALSE(built->udp->reader.try_next()) << "UDP length 0 is refused";
}

TEST(VirtDevice, ReceiveNeedsRoomForTheReplyAndTokensGiveTheirSlotsBack) {
  auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(2);
  auto pool = std::make_shared<PacketPool>(8);
  auto [device, feed] = VirtDevice::create(out_tx, 4, 1504, pool);
  EXPECT_EQ(device.mtu(), 1504u);
  ASSERT_TRUE(feed.inbound.try_send(Packet{1, 2, 3}));
  feed.pending->store(true);
  auto tx1 = device.transmit();
  auto tx2 = device.transmit();
  ASSERT_TRUE(tx1 && tx2);
  EXPECT_FALSE(device.transmit()) << "the output queue has two slots";
  EXPECT_FALSE(device.receive()) << "no slot for a reply: no input either";
  EXPECT_TRUE(device.inbound_pending());
  { auto unused = std::move(*tx1); }
  tx1.reset();
  auto got = device.receive();
  ASSERT_TRUE(got);
  std::move(got->rx).consume([](std::span<const std::uint8_t> p) { EXPECT_EQ(p.size(), 3u); });
  std::move(got->tx).consume(5, [](std::span<std::uint8_t> out) {
    EXPECT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; })) << "zero-filled";
    out[0] = 0x45;
  });
  got.reset();
  EXPECT_EQ(out_rx.try_receive(), (Packet{0x45, 0, 0, 0, 0}));
  // Nothing inbound: nothing received, the pending flag cleared, the slot given back.
  tx2.reset();
  auto tx3 = device.transmit();
  ASSERT_TRUE(tx3);
  EXPECT_FALSE(device.receive());
  EXPECT_FALSE(device.inbound_pending());
  EXPECT_TRUE(device.transmit()) << "the empty receive gave its slot back";
}

// The mark that a device completed a packet's TCP checksum itself goes with those bytes through
// the sink, the TCP queue and the virtual device to the interface, and never to other bytes: a
// moved-from packet and every buffer the pool hands out again come unmarked.
TEST(Packet, ItsChecksumMarkGoesWithItsBytesAndNoReusedBufferKeepsIt) {
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  auto built = stack::build(udp_tcp_options());
  ASSERT_TRUE(built);
  for (const bool vouched : {true, false}) {
    Packet marked = ip_packet(kDevice.addr, kRemote.addr, 6, data);
    marked.set_tcp_checksum_vouched(vouched);
    ASSERT_TRUE(built->stack.sink.start_send(std::move(marked)));
    EXPECT_FALSE(marked.tcp_checksum_vouched()) << "a moved-from packet";
    EXPECT_TRUE(*built->stack.sink.poll_flush());
    auto queued = built->tcp->runner.queue.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->tcp_checksum_vouched(), vouched);

    auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(2);
    auto pool = std::make_shared<PacketPool>(8);
    auto [device, feed] = VirtDevice::create(out_tx, 4, 1504, pool);
    ASSERT_TRUE(feed.inbound.try_send(std::move(*queued)));
    auto got = device.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rx.tcp_checksum_vouched(), vouched);
    got.reset();  // the buffer goes back to the pool with its mark
    ASSERT_EQ(pool->pooled(), 1u);
    EXPECT_FALSE(pool->take_copy(data).tcp_checksum_vouched());
    Packet again = ip_packet(kDevice.addr, kRemote.addr, 6, data);
    again.set_tcp_checksum_vouched(true);
    pool->give_back(std::move(again));
    EXPECT_FALSE(pool->take(40).tcp_checksum_vouched());
  }
  Packet assigned;
  Packet source{1, 2};
  source.set_tcp_checksum_vouched(true);
  assigned = std::move(source);
  EXPECT_TRUE(assigned.tcp_checksum_vouched());
  EXPECT_FALSE(source.tcp_checksum_vouched());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_FALSE(Packet(std::vector<std::uint8_t>{1, 2}).tcp_checksum_vouched());
}

// A slot whose packet the interface left with a partial TCP checksum hands it on marked, and only
// that packet: the next slot's packet, a moved-from packet and a reused buffer come unmarked.
// A read buffer handed over whole comes back among its own kind: the next read takes it again
// (the same bytes, not a fresh 64 KB), and no small packet is built in it while another buffer
// waits (with none, it serves rather than an allocation); at most `keep` of them wait, apart from
// the other buffers.
TEST(PacketPool, ThePartialMarkStaysWithItsPacketAndReadBuffersComeBackToReads) {
  auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(4);
  auto pool = std::make_shared<PacketPool>(128, 1504);
  auto [device, feed] = VirtDevice::create(out_tx, 4, 1504, pool);
  auto tx = device.transmit();
  ASSERT_TRUE(tx);
  tx->leave_tcp_checksum_partial();
  std::move(*tx).consume(40, [](std::span<std::uint8_t> out) { out[0] = 0x45; });
  auto plain = device.transmit();
  ASSERT_TRUE(plain);
  std::move(*plain).consume(40, [](std::span<std::uint8_t> out) { out[0] = 0x45; });
  auto marked = out_rx.try_receive();
  auto unmarked = out_rx.try_receive();
  ASSERT_TRUE(marked && unmarked);
  EXPECT_TRUE(marked->tcp_checksum_partial());
  EXPECT_FALSE(unmarked->tcp_checksum_partial());
  Packet moved = std::move(*marked);
  EXPECT_TRUE(moved.tcp_checksum_partial());
  EXPECT_FALSE(marked->tcp_checksum_partial());  // NOLINT(bugprone-use-after-move): what a move leaves
  pool->give_back(std::move(moved));
  EXPECT_FALSE(pool->take(40).tcp_checksum_partial());

  Packet read = pool->take_for_read(PacketPool::kReadRoom);
  ASSERT_EQ(read.size(), PacketPool::kReadRoom);
  const auto* bytes = read.data();
  read[0] = 0x45;
  read.resize(40'000);  // handed over with the packet's length
  pool->give_back(std::move(read));
  pool->give_back(Packet(1504));
  Packet small = pool->take(52);
  EXPECT_LT(small.capacity(), PacketPool::kReadRoom) << "no small packet in a read buffer while another waits";
  Packet again = pool->take_for_read(PacketPool::kReadRoom);
  EXPECT_EQ(again.data(), bytes) << "the read buffer was taken again";
  EXPECT_EQ(again.size(), PacketPool::kReadRoom);
  EXPECT_EQ(again[0], 0x45) << "only the bytes beyond its last length are zeroed";
  pool->give_back(std::move(small));
  EXPECT_NE(pool->take_for_read(100).data(), again.data()) << "a small buffer is never a read buffer";
  pool->give_back(std::move(again));
  const Packet drained = pool->take(52);  // the small buffer
  EXPECT_EQ(pool->take(52).data(), bytes) << "with no other waiting, a read buffer rather than an allocation";

  PacketPool bounded(4, 1504);
  std::vector<Packet> reads;
  for (int i = 0; i < 6; ++i) reads.push_back(bounded.take_for_read(PacketPool::kReadRoom));
  for (auto& r : reads) bounded.give_back(std::move(r));
  bounded.give_back(Packet(1504));
  EXPECT_EQ(bounded.pooled(), 5u) << "four read buffers kept, apart from the one small buffer";
}

// A batch given back under one lock keeps what the same packets given back one by one would: at
// most `keep` of each kind, nothing of a buffer without capacity. What it keeps it takes (the
// packet left empty); what it does not keep stays with the caller, bytes and all.
TEST(PacketPool, ABatchGivenBackKeepsWhatOneByOneWould) {
  PacketPool pool(2, 1504);
  std::vector<Packet> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(pool.take_for_read(PacketPool::kReadRoom));
  for (std::uint8_t i = 0; i < 3; ++i) batch.push_back(Packet(1500, i));
  batch.emplace_back();  // no buffer at all
  const auto* first_read = batch[0].data();
  pool.give_back(std::span(batch));
  EXPECT_EQ(pool.pooled(), 4u) << "two read buffers and two others";
  EXPECT_TRUE(batch[0].empty() && batch[1].empty() && batch[3].empty() && batch[4].empty());
  EXPECT_EQ(batch[2].size(), PacketPool::kReadRoom) << "a third read buffer is over the bound";
  EXPECT_EQ(batch[5], Packet(1500, 2)) << "a third small buffer is over the bound";
  EXPECT_EQ(batch[6].capacity(), 0u);
  const Packet again = pool.take_for_read(PacketPool::kReadRoom);
  const Packet other = pool.take_for_read(PacketPool::kReadRoom);
  EXPECT_TRUE(again.data() == first_read || other.data() == first_read) << "the kept read buffers serve reads again";
  EXPECT_EQ(pool.pooled(), 2u);
}

TEST(UdpReader, DatagramsAndSkippedPackets) {
  support::LogClock log_clock;  // a second of the per-text limit of its own, even when repeated
  auto options = udp_tcp_options();
  options.udp_queue_capacity = 16;
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto& sink = built->stack.sink;
  auto feed = [&](Packet p) {
    ASSERT_TRUE(sink.start_send(std::move(p)));
    ASSERT_TRUE(*sink.poll_flush());
  };
  auto with_udp_length = [](Packet p, std::uint16_t len) {
    p[24] = static_cast<std::uint8_t>(len >> 8);
    p[25] = static_cast<std::uint8_t>(len);
    return p;
  };
  const std::vector<std::uint8_t> four{1, 2, 3, 4};
  feed(with_udp_length(udp_packet(kDevice, kRemote, four), 8));        // empty datagram
  const Packet short_len = with_udp_length(udp_packet(kDevice, kRemote, four), 7);  // below the header
  feed(short_len);
  feed(with_udp_length(udp_packet(kDevice, kRemote, four), 20));       // past the 12 bytes there
  Packet bad_sum = with_udp_length(udp_packet(kDevice, kRemote, four), 10);  // 2 bytes; the rest ignored
  bad_sum[26] ^= 0xFF;
  feed(bad_sum);
  Capture capture("error");
  auto empty = built->udp->reader.try_next();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_EQ(empty->source, kDevice);
  EXPECT_EQ(empty->destination, kRemote);
  auto next = built->udp->reader.try_next();  // the same poll steps over the two bad ones
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, (std::vector<std::uint8_t>{1, 2})) << "a wrong checksum is not looked at";
  auto records = capture.sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, fmt::format("invalid err: wire::Error, src_ip: 10.0.0.2, dst_ip: 198.51.100.7, payload: [{}]",
                                            fmt::join(std::span(short_len).subspan(20), ", ")));
  EXPECT_TRUE(records[0].message.ends_with(", 1, 2, 3, 4]"));
  EXPECT_EQ(records[0].target, "ipstack_bridge::udp");
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_FALSE(built->udp->reader.try_next());
  EXPECT_FALSE(built->udp->reader.finished());
  { auto sink_gone = std::move(built->stack.sink); }
  EXPECT_TRUE(built->udp->reader.finished()) << "the sink's end is the reader's end";
}

TEST(UdpWriter, RepliesOfBothFamiliesAndTheirRefusals) {
  auto built = stack::build(udp_tcp_options());
  ASSERT_TRUE(built);
  auto& writer = built->udp->writer;
  auto& stream = built->stack.stream;
  auto send = [&](const udp::Datagram& d) {
    auto ready = writer.poll_ready();
    EXPECT_TRUE(ready && *ready);
    return writer.start_send(d);
  };
  // 192.0.2.1:53 to 10.77.0.2:5000 with 4 bytes: 32 bytes, TTL 20, DF, identification 0.
  ASSERT_TRUE(send({{1, 2, 3, 4}, {v4(192, 0, 2, 1), 53}, {v4(10, 77, 0, 2), 5000}}));
  auto p = stream.try_next();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 32u);
  EXPECT_EQ((*p)[0], 0x45);
  EXPECT_EQ(wire::read_u16(*p, 2), 32);
  EXPECT_EQ(wire::read_u16(*p, 4), 0);
  EXPECT_EQ(wire::read_u16(*p, 6), 0x4000);
  EXPECT_EQ((*p)[8], 20);
  EXPECT_EQ((*p)[9], 17);
  EXPECT_EQ(common::internet_sum(std::span(*p).first(20)), 0xFFFF);
  EXPECT_EQ(wire::read_u16(*p, 20), 53);
  EXPECT_EQ(wire::read_u16(*p, 22), 5000);
  EXPECT_EQ(wire::read_u16(*p, 24), 12);
  EXPECT_EQ(wire::upper_layer_sum(v4(192, 0, 2, 1), v4(10, 77, 0, 2), wire::IpProtocol::Udp, std::span(*p).subspan(20)),
            0xFFFF);

  ASSERT_TRUE(send({{9}, {v6({0xfd, 0x77}, 1), 53}, {v6({0xfd, 0x77}, 2), 5000}}));
  p = stream.try_next();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 49u);
  EXPECT_EQ((*p)[0] >> 4, 6);
  EXPECT_EQ(wire::read_u16(*p, 4), 9);
  EXPECT_EQ((*p)[7], 20);

  auto mixed = send({{1}, {v4(192, 0, 2, 1), 53}, {v6({0xfd}, 2), 5000}});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "src or destination type unmatch");
  EXPECT_EQ(mixed.error().code(), EBADMSG);
  EXPECT_TRUE(send({{}, kRemote, kDevice})) << "an empty reply sends nothing";
  auto too_long4 = send({std::vector<std::uint8_t>(65'508), kRemote, kDevice});
  ASSERT_FALSE(too_long4);
  EXPECT_EQ(too_long4.error().code(), EIO);
  EXPECT_TRUE(send({std::vector<std::uint8_t>(65'507), kRemote, kDevice}));
  auto longest = stream.try_next();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 65'535u);
  const wire::IpEndpoint r6{v6({0xfd}, 1), 9}, d6{v6({0xfd}, 2), 9};
  EXPECT_FALSE(send({std::vector<std::uint8_t>(65'528), r6, d6}));
  EXPECT_TRUE(send({std::vector<std::uint8_t>(65'527), r6, d6}));
  longest = stream.try_next();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 40u + 65'535u);
  EXPECT_FALSE(stream.try_next()) << "the refused and empty replies left nothing";

  // The stream gone: poll_ready fails; a reservation taken before fails at the send.
  auto held = writer.poll_ready();
  ASSERT_TRUE(held && *held);
  { auto gone = std::move(built->stack.stream); }
  auto late = writer.start_send({{1}, kRemote, kDevice});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "send error: channel closed");
  auto closed = writer.poll_ready();
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().text(), "channel closed");
  EXPECT_EQ(closed->error().code(), EIO);
}

// Any number of malformed datagrams in a second give at most 11 lines, each short.
TEST(UdpReader, BadPacketsAreLoggedUnderThePerTextLimit) {
  support::LogClock log_clock;  // a second of the per-text limit of its own, even when repeated
  auto options = udp_tcp_options();
  options.udp_queue_capacity = 64;
  auto built = stack::build(std::move(options));
  ASSERT_TRUE(built);
  Capture capture("warn");
  std::vector<std::uint8_t> data(1472);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Packet bad = udp_packet(kDevice, kRemote, data);
  bad[24] = 0xFF;  // a UDP length past the packet
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(built->stack.sink.start_send(Packet(bad)));
    ASSERT_TRUE(*built->stack.sink.poll_flush());
    EXPECT_FALSE(built->udp->reader.try_next());
  }
  const auto records = capture.sink->records();
  if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    EXPECT_LE(records.size(), 10u);
  }
  EXPECT_LE(records.size(), 11u * (1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start).count())));
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    const auto line = log::format_plain({r.level, r.target, r.message, r.fields});
    EXPECT_LT(line.size(), 400u) << line;
  }
  EXPECT_NE(records[0].message.find("53, 54, 55, ...] (1480 bytes)"), std::string::npos)
      << records[0].message;
}

}  // namespace ipstack_bridge_packet_path_test
