// The UDP layer over real sockets on loopback: set-up per family, ECN and packet information
// round trips, segmentation offload and its fallback, and the send-error log.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/udp/error_kind.h"
#include "quic/udp/imp.h"
#include "quic/udp/socket_state.h"
#include "quic/udp/loopback.h"
#include "support/network_namespace.h"

namespace udp_socket_test {

using namespace quic_udp_test;
using quic::udp::EcnCodepoint;
using quic::udp::Transmit;
using quic::udp::UdpSocketState;
namespace imp = quic::udp::imp;

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

TEST(UdpSetUp, EachFamilyTheSocketServesGetsItsOptions) {
  struct Case {
    const char* name;
    const char* bind;
    bool v6only;
    bool ipv4_options;
    bool ipv6_options;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", false, true, false},
      {"dual-stack", "::", false, true, true},
      {"IPv6-only", "::1", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = bind_udp(address(c.bind), c.v6only);
    ASSERT_TRUE(imp::prepare_socket(fd.get()));
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    if (c.ipv4_options) {
      EXPECT_EQ(option(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
      EXPECT_EQ(option(fd.get(), IPPROTO_IP, IP_PKTINFO), 1);
      EXPECT_EQ(option(fd.get(), IPPROTO_IP, IP_RECVTOS), 1);
    } else {
      EXPECT_EQ(option(fd.get(), IPPROTO_IP, IP_PKTINFO), 0);
      EXPECT_EQ(option(fd.get(), IPPROTO_IP, IP_RECVTOS), 0);
    }
    if (c.ipv6_options) {
      EXPECT_EQ(option(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
      EXPECT_EQ(option(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
      EXPECT_EQ(option(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
    }
    EXPECT_EQ(option(fd.get(), SOL_UDP, UDP_GRO), 1);
  }
}

TEST(UdpSetUp, ANonSocketFailsWithItsOsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto prepared = imp::prepare_socket(read_end.get());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), ENOTSOCK);
}

// The sender, the receiver and the destination the sender addresses the receiver by.
struct Route {
  const char* name;
  const char* sender;
  bool sender_v6only;
  const char* receiver;
  bool receiver_v6only;
  const char* destination;
};

const Route kRoutes[] = {
    {"IPv4", "127.0.0.1", false, "127.0.0.1", false, "127.0.0.1"},
    {"IPv6", "::1", true, "::1", true, "::1"},
    {"dual-stack to a v4-mapped destination", "::", false, "127.0.0.1", false, "::ffff:127.0.0.1"},
    {"IPv4 to a dual-stack receiver", "127.0.0.1", false, "::", false, "127.0.0.1"},
};

TEST(UdpEcn, MarksRoundTripOnEveryRoute) {
  const std::optional<EcnCodepoint> marks[] = {EcnCodepoint::Ect0, EcnCodepoint::Ect1, EcnCodepoint::Ce, std::nullopt};
  const auto payload = pattern(100);
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    auto sender = prepared_udp(address(route.sender), route.sender_v6only);
    auto receiver = prepared_udp(address(route.receiver), route.receiver_v6only);
    const auto to = address(route.destination, port_of(receiver.get()));
    for (const auto& ecn : marks) {
      SCOPED_TRACE(ecn ? std::string(quic::udp::ecn_name(*ecn)) : "none");
      auto sent = imp::send(sender.get(), Transmit{.destination = to, .ecn = ecn, .contents = payload});
      ASSERT_TRUE(sent) << sent.error().text();
      auto got = receive(receiver.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, payload);
      EXPECT_EQ(got->meta.ecn, ecn);
      EXPECT_EQ(got->meta.stride, got->meta.len);
    }
  }
}

// One datagram from a wildcard sender with the source it chose for it: how the receiver saw its
// source and destination.
struct PacketInfoCase {
  const char* name;
  const char* sender;
  const char* receiver;
  bool v6only;
  const char* src_ip;
  const char* destination;
  const char* seen_source;
  const char* seen_destination;
};

// What differs from the case's expectations, in words; empty when nothing does.
std::string packet_info_mismatch(const PacketInfoCase& c) {
  auto sender = prepared_udp(address(c.sender), c.v6only);
  auto receiver = prepared_udp(address(c.receiver), c.v6only);
  const auto sender_port = port_of(sender.get());
  auto sent = imp::send(sender.get(), Transmit{.destination = address(c.destination, port_of(receiver.get())),
                                               .ecn = EcnCodepoint::Ect0,
                                               .contents = pattern(64),
                                               .src_ip = ip(c.src_ip)});
  if (!sent) return "send: " + std::string(sent.error().text());
  // The receiver listens on a wildcard address, so datagrams another test still sends to a port
  // the kernel has since handed to this receiver can arrive first, as many as that test sends:
  // skip whatever is not this send's until it arrives or the time is up.
  std::optional<Received> got;
  int strays = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    got = left.count() > 0 ? receive(receiver.get(), left) : std::nullopt;
    if (!got || got->bytes == pattern(64)) break;
    ++strays;
  }
  if (!got) return "nothing of this send's arrived (" + std::to_string(strays) + " foreign datagrams)";
  std::string out;
  if (got->meta.source != address(c.seen_source, sender_port)) out += " source " + got->meta.source.to_string();
  if (got->meta.dst_ip != ip(c.seen_destination)) out += " destination " + (got->meta.dst_ip ? got->meta.dst_ip->to_string() : "none");
  if (got->meta.ecn != EcnCodepoint::Ect0) out += " ECN lost";
  return out;
}

// True once a socket at `from` has a route to `to`. The kernel adds a new address's local route
// from its address work queue, after the command that added the address has returned: on a busy
// machine a datagram sent right after it found only the address's prefix route, was taken for one
// to forward and was dropped. The test's addresses have no prefix route, so until the local one is
// in place there is no route at all and this waits for it.
bool route_appears(const char* from, const char* to) {
  for (int tries = 0; tries < 500; ++tries) {
    auto probe = bind_udp(address(from), true);
    sockaddr_storage storage;
    const socklen_t length = imp::to_sockaddr(address(to, 9), storage);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
    if (errno != ENETUNREACH && errno != EHOSTUNREACH) return false;
    ::poll(nullptr, 0, 10);
  }
  return false;
}

TEST(UdpPacketInfo, SourceChosenPerDatagramAndDestinationReported) {
  const PacketInfoCase cases[] = {
      {"IPv4 wildcard", "0.0.0.0", "0.0.0.0", false, "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"},
      {"dual-stack wildcard, IPv4 datagram", "::", "::", false, "127.0.0.2", "::ffff:127.0.0.3", "::ffff:127.0.0.2",
       "127.0.0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_info_mismatch(c), "") << c.name;

  // IPv6 loopback has ::1 alone, which the kernel would choose by itself: the IPv6 row runs in a
  // network namespace of its own whose loopback also has two addresses of the test's.
  const PacketInfoCase v6{"IPv6 wildcard", "::", "::", true, "fd00:57::2", "fd00:57::3", "fd00:57::2", "fd00:57::3"};
  int status = support::status_in_own_namespace([&] {
    if (std::system("ip link set lo up && ip -6 address add fd00:57::2/128 dev lo nodad noprefixroute && "
                    "ip -6 address add fd00:57::3/128 dev lo nodad noprefixroute") != 0)
      return 1;
    if (!route_appears(v6.src_ip, v6.destination)) return 3;
    const auto mismatch = packet_info_mismatch(v6);
    if (mismatch.empty()) return 0;
    std::fprintf(stderr, "%s:%s\n", v6.name, mismatch.c_str());
    return 2;
  });
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0) << "1: the addresses could not be added; 2: the IPv6 row differs (its output above); 3: no route "
                          "between them after 5 s";
}

// The receiver takes the batch in one call, coalesced, with the segment size as its stride; a
// socket that does not ask for coalescing gets the segments one by one.
TEST(UdpGso, OneSendArrivesAsOneBatchOfItsSegmentsAndOffloadStaysOn) {
  auto sender = prepared_udp(address("127.0.0.1"));
  auto receiver = prepared_udp(address("127.0.0.1"));
  auto plain = prepared_udp(address("127.0.0.1"));
  int off = 0;
  ASSERT_EQ(::setsockopt(plain.get(), SOL_UDP, UDP_GRO, &off, sizeof off), 0);
  UdpSocketState state;
  ASSERT_EQ(imp::max_gso_segments(), 64u) << "the kernel refused UDP_SEGMENT";
  const auto payload = pattern(3000);
  for (int batch = 0; batch < 2; ++batch) {
    for (int fd : {receiver.get(), plain.get()}) {
      auto accepted = imp::try_send(state, sender.get(),
                                    Transmit{.destination = address("127.0.0.1", port_of(fd)),
                                             .ecn = EcnCodepoint::Ect1,
                                             .contents = payload,
                                             .segment_size = 1200});
      ASSERT_TRUE(accepted) << accepted.error().text();
      EXPECT_EQ(*accepted, 3000u);
    }
    auto got = receive(receiver.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
    EXPECT_EQ(got->meta.stride, 1200u);
    EXPECT_EQ(got->meta.ecn, EcnCodepoint::Ect1);
    EXPECT_FALSE(receive(receiver.get(), std::chrono::milliseconds(50)));
    std::vector<std::uint8_t> joined;
    for (std::size_t expected : {1200u, 1200u, 600u}) {
      auto one = receive(plain.get());
      ASSERT_TRUE(one);
      EXPECT_EQ(one->bytes.size(), expected);
      EXPECT_EQ(one->meta.stride, expected);
      EXPECT_EQ(one->meta.ecn, EcnCodepoint::Ect1);
      joined.insert(joined.end(), one->bytes.begin(), one->bytes.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_FALSE(receive(plain.get(), std::chrono::milliseconds(50)));
    EXPECT_FALSE(state.gso_unsupported());
    EXPECT_EQ(state.max_send_segments(), 64u);
  }
}

// A receive into several buffers takes what is queued, a batch a buffer with its own facts, in
// one call; fewer records than buffers means the queue was empty, and an empty queue is
// would-block.
TEST(UdpBatchedReceive, TakesWhatIsQueuedABatchABufferAndTellsWhenTheQueueRanDry) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::optional<std::size_t>>> sends;  // size, segment size
    std::size_t buffers;
    std::vector<std::pair<std::size_t, std::size_t>> first_call;  // len, stride of each record
  };
  const Case cases[] = {
      {"one datagram, two buffers", {{100, {}}}, 2, {{100, 100}}},
      {"two datagrams, two buffers", {{100, {}}, {300, {}}}, 2, {{100, 100}, {300, 300}}},
      {"an offloaded batch and a datagram", {{3000, 1200}, {50, {}}}, 2, {{3000, 1200}, {50, 50}}},
      {"more queued than buffers", {{10, {}}, {20, {}}, {30, {}}}, 2, {{10, 10}, {20, 20}}},
      {"one buffer takes one", {{10, {}}, {20, {}}}, 1, {{10, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = prepared_udp(address("127.0.0.1"));
    auto receiver = prepared_udp(address("127.0.0.1"));
    const auto to = address("127.0.0.1", port_of(receiver.get()));
    UdpSocketState state;
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      const auto payload = pattern(c.sends[i].first);
      ASSERT_TRUE(imp::try_send(state, sender.get(),
                                Transmit{.destination = to,
                                         .ecn = i % 2 == 0 ? EcnCodepoint::Ect0 : EcnCodepoint::Ce,
                                         .contents = payload,
                                         .segment_size = c.sends[i].second}));
      ++total;
    }
    pollfd p{receiver.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    // Loopback queues a datagram within its send, unless the softirq is put off: give it time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::vector<std::uint8_t>> storage(c.buffers, std::vector<std::uint8_t>(70000));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<ReceiveMeta> meta(c.buffers);
    auto n = imp::recv(receiver.get(), buffers, meta);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, c.first_call.size());
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(meta[i].len, c.first_call[i].first) << "record " << i;
      EXPECT_EQ(meta[i].stride, c.first_call[i].second) << "record " << i;
      EXPECT_EQ(meta[i].ecn, i % 2 == 0 ? EcnCodepoint::Ect0 : EcnCodepoint::Ce) << "record " << i;
      EXPECT_EQ(meta[i].source.port, port_of(sender.get()));
      EXPECT_EQ(meta[i].dst_ip, ip("127.0.0.1"));
      const auto expected = pattern(meta[i].len);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage[i].begin())) << "record " << i;
    }
    // The rest, then would-block.
    std::size_t taken = *n;
    while (taken < total) {
      auto more = imp::recv(receiver.get(), buffers, meta);
      ASSERT_TRUE(more) << more.error().text();
      taken += *more;
    }
    EXPECT_EQ(taken, total);
    auto empty = imp::recv(receiver.get(), buffers, meta);
    ASSERT_FALSE(empty);
    EXPECT_EQ(quic::udp::error_kind(empty.error()), quic::udp::ErrorKind::WouldBlock);
  }
}

TEST(UdpGso, AFailingOffloadFallsBackToOneSegmentPerSendForGood) {
  struct Case {
    const char* name;
    int protocol;
    bool no_checksum;
  };
  const Case cases[] = {
      {"no UDP checksum (EINVAL)", IPPROTO_UDP, true},
      {"UDP-Lite (EIO)", IPPROTO_UDPLITE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP-Lite is an optional kernel protocol: without it the row has no socket to fail on, and
    // the fall-back stays asserted by the other row.
    if (c.protocol != IPPROTO_UDP) {
      common::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, c.protocol));
      if (!probe && errno == EPROTONOSUPPORT) {
        std::cout << "[ SKIPPED  ] row \"" << c.name << "\": the kernel has no UDP-Lite\n";
        continue;
      }
    }
    auto sender = prepared_udp(address("127.0.0.1"), false, c.protocol);
    auto receiver = prepared_udp(address("127.0.0.1"), false, c.protocol);
    if (c.no_checksum) {
      int one = 1;
      ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    UdpSocketState state;
    const auto to = address("127.0.0.1", port_of(receiver.get()));
    const auto payload = pattern(3600);
    // The rest of a partly accepted transmit is sent again, as the connection driver does.
    std::size_t offset = 0;
    int sends = 0;
    while (offset < payload.size()) {
      auto accepted = imp::try_send(state, sender.get(),
                                    Transmit{.destination = to,
                                             .contents = std::span(payload).subspan(offset),
                                             .segment_size = 1200});
      ASSERT_TRUE(accepted) << accepted.error().text();
      EXPECT_EQ(*accepted, 1200u);
      EXPECT_TRUE(state.gso_unsupported());
      EXPECT_EQ(state.max_send_segments(), 1u);
      offset += *accepted;
      ++sends;
    }
    EXPECT_EQ(sends, 3);
    for (int i = 0; i < 3; ++i) {
      auto got = receive(receiver.get());
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), payload.begin() + 1200 * i));
      EXPECT_EQ(got->bytes.size(), 1200u);
    }
  }
}

TEST(UdpSend, RefusesASegmentSizeOfZero) {
  auto sender = prepared_udp(address("127.0.0.1"));
  UdpSocketState state;
  const auto payload = pattern(10);
  auto sent = imp::try_send(state, sender.get(),
                            Transmit{.destination = address("127.0.0.1", 9), .contents = payload, .segment_size = 0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(quic::udp::error_kind(sent.error()), quic::udp::ErrorKind::InvalidInput);
  EXPECT_FALSE(state.gso_unsupported());
}

class UdpSendLog : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(capture_);
  }
  void TearDown() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& r : capture_->records())
      if (r.target == "quic::udp" && r.level == common::log::Level::Warn) ++n;
    return n;
  }
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
};

TEST_F(UdpSendLog, AResponseThatCannotBeSentIsLoggedAndReportedSent) {
  auto sender = prepared_udp(address("127.0.0.1"));
  UdpSocketState state;
  const auto too_long = pattern(70000);
  auto sent = state.send(sender.get(), Transmit{.destination = address("127.0.0.1", 4433),
                                                .ecn = EcnCodepoint::Ect0,
                                                .contents = too_long});
  EXPECT_TRUE(sent);
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "sendmsg error: Message too long (os error 90), Transmit: { destination: 127.0.0.1:4433, src_ip: none, "
            "ecn: Ect0, len: 70000, segment_size: none }");
}

TEST_F(UdpSendLog, AtMostOneWarningPerMinute) {
  struct Case {
    std::chrono::seconds apart;
    std::size_t warnings;
  };
  for (const auto& c : {Case{std::chrono::seconds(30), 1}, Case{std::chrono::seconds(61), 2}}) {
    SCOPED_TRACE(c.apart.count());
    capture_->clear();
    const auto t0 = quic::udp::Clock::now();
    UdpSocketState state(t0);
    const auto payload = pattern(8);
    const Transmit t{.destination = address("2001:db8::1", 443), .contents = payload, .segment_size = 1200,
                     .src_ip = ip("2001:db8::2")};
    state.log_sendmsg_error(common::IoError(EHOSTUNREACH), t, t0);
    state.log_sendmsg_error(common::IoError(EHOSTUNREACH), t, t0 + c.apart);
    EXPECT_EQ(warnings(), c.warnings);
  }
  EXPECT_TRUE(capture_->contains(
      "sendmsg error: No route to host (os error 113), Transmit: { destination: [2001:db8::1]:443, src_ip: 2001:db8::2, "
      "ecn: none, len: 8, segment_size: 1200 }"));
}

TEST(UdpErrorKind, OsErrorsByKind) {
  using quic::udp::ErrorKind;
  struct Case {
    int code;
    ErrorKind kind;
    bool discardable;
  };
  const Case cases[] = {
      {EAGAIN, ErrorKind::WouldBlock, false},
      {ECONNRESET, ErrorKind::ConnectionReset, true},
      {ECONNREFUSED, ErrorKind::ConnectionRefused, true},
      {EHOSTUNREACH, ErrorKind::HostUnreachable, true},
      {ENETUNREACH, ErrorKind::NetworkUnreachable, true},
      {EPERM, ErrorKind::PermissionDenied, true},
      {ENOBUFS, ErrorKind::NoBufferSpace, true},
      {EINVAL, ErrorKind::InvalidInput, false},
      {EMSGSIZE, ErrorKind::Other, false},
      {EACCES, ErrorKind::Other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(quic::udp::error_kind(common::IoError(c.code)), c.kind);
    EXPECT_EQ(quic::udp::is_discardable_kind(c.kind), c.discardable);
  }
  EXPECT_TRUE(quic::udp::is_message_too_long(common::IoError(EMSGSIZE)));
  EXPECT_FALSE(quic::udp::is_message_too_long(common::IoError(EINVAL)));
}

}  // namespace udp_socket_test
