#include "platform/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/unique_fd.h"
#include "support/network_namespace.h"

namespace platform_tun_test {
namespace asio = boost::asio;
using platform::tun::TunDevice;
using platform::tun::TunError;

// Runs `task` on `io` to its end, at most 10 s.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  return out;
}

// An IPv4 UDP packet from 10.99.0.2:9 to 10.99.0.1:`port` carrying `payload`.
std::vector<std::uint8_t> udp_reply(std::uint16_t port, const std::vector<std::uint8_t>& payload) {
  const std::size_t udp_len = 8 + payload.size();
  std::vector<std::uint8_t> p(20 + udp_len);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::array<std::uint8_t, 4> src{10, 99, 0, 2}, dst{10, 99, 0, 1};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const std::uint16_t ip_sum = common::internet_sum(std::span(p).first(20)) ^ 0xFFFF;
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  p[21] = 9;
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  common::ChecksumAccumulator acc;
  acc.add_ipv4_pseudo_header(src, dst, 17, static_cast<std::uint16_t>(udp_len));
  acc.add(std::span(p).subspan(20));
  p[26] = static_cast<std::uint8_t>(acc.checksum() >> 8);
  p[27] = static_cast<std::uint8_t>(acc.checksum());
  return p;
}

// Whether the UDP (or, given 6, the TCP) checksum of an IPv4 packet (no options) holds.
bool checksum_holds(std::span<const std::uint8_t> p, std::uint8_t protocol = 17) {
  common::ChecksumAccumulator acc;
  acc.add_ipv4_pseudo_header({p[12], p[13], p[14], p[15]}, {p[16], p[17], p[18], p[19]}, protocol,
                             static_cast<std::uint16_t>(p.size() - 20));
  acc.add(p.subspan(20));
  return acc.sum() == 0xFFFF;
}
// A TCP SYN from 10.99.0.2:`port` to 10.99.0.1:7001 (where nothing listens), its checksum field
// holding only the pseudo-header's sum: what a stack leaves for the device to complete.
std::vector<std::uint8_t> syn_left_partial(std::uint16_t port) {
  std::vector<std::uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  const std::array<std::uint8_t, 4> src{10, 99, 0, 2}, dst{10, 99, 0, 1};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  common::write_ipv4_header_checksum(std::span(p).first(20));
  p[20] = static_cast<std::uint8_t>(port >> 8);
  p[21] = static_cast<std::uint8_t>(port);
  p[22] = 7001 >> 8;
  p[23] = 7001 & 0xFF;
  p[27] = 1;     // sequence number 1
  p[32] = 0x50;  // a 20-byte header
  p[33] = 0x02;  // SYN
  p[34] = 0x10;  // window 4096
  common::ChecksumAccumulator pseudo;
  pseudo.add_ipv4_pseudo_header(src, dst, 6, 20);
  p[36] = static_cast<std::uint8_t>(pseudo.sum() >> 8);
  p[37] = static_cast<std::uint8_t>(pseudo.sum());
  return p;
}


// How the device is opened, and whether it is to move large segments then.
struct Opening {
  bool large_segments = false;
  unsigned extra_offload_bits = 0;
  bool offloads = false;
  bool leave_partial = false;  // reads leave the kernel's partial TCP checksums unsummed
};

// The steps in the namespace; each failure has its own status.
int tun_steps(Opening how) {
  // No IPv6 on the new link: its own solicitations would be the only other packets on it.
  if (std::system("sysctl -qw net.ipv6.conf.default.disable_ipv6=1") != 0) return 9;
  asio::io_context io;
  auto too_long = platform::tun::open_tun(io.get_executor(), {.name = "name-of-16-bytes", .mtu = 1400});
  if (too_long || too_long.error().kind != TunError::Kind::Create) return 10;
  auto opened = platform::tun::open_tun(io.get_executor(), {.name = "tunt0",
                                                             .mtu = 1400,
                                                             .large_segments = how.large_segments,
                                                             .extra_offload_bits = how.extra_offload_bits,
                                                             .leave_tcp_checksums_partial = how.leave_partial});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 11;
  }
  std::shared_ptr<TunDevice> tun = *opened;
  if (tun->name() != "tunt0" || tun->interface_index() == 0 || tun->offloads() != how.offloads) return 12;
  if (std::system("ip address add 10.99.0.1/24 dev tunt0 && "
                  "ip link show tunt0 | grep -q 'UP.*mtu 1400'") != 0) return 13;

  // The kernel's datagram to 10.99.0.2 leaves through the device as one IP packet.
  common::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{.sin_family = AF_INET, .sin_port = htons(40'000), .sin_addr = {htonl(0x0A630001)}, .sin_zero = {}};
  sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {htonl(0x0A630002)}, .sin_zero = {}};
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 14;
  auto send_one = [&](std::size_t n) {
    std::vector<std::uint8_t> data(n, 0x5A);
    return ::sendto(sock.get(), data.data(), n, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == ssize_t(n);
  };
  // The kernel may send its own packets (router solicitations): read until our datagram comes.
  auto read_udp = [&](std::span<std::uint8_t> buffer) -> asio::awaitable<common::Result<std::size_t, TunError>> {
    for (;;) {
      auto n = co_await tun->read_packet(buffer);
      if (!n || (*n >= 20 && buffer[0] == 0x45 && buffer[9] == 17)) co_return n;
    }
  };
  std::vector<std::uint8_t> buffer(1500);
  if (!send_one(100)) return 15;
  auto got = run(io, read_udp(buffer));
  if (!got || !*got || **got != 128 || buffer[16] != 10 || buffer[19] != 2) return 16;
  // With checksum offload the kernel leaves the UDP checksum for the device; the read completes it.
  if (!checksum_holds(std::span(buffer).first(**got))) return 24;

  // The kernel's TCP SYN: with checksum offload its checksum came partial, and completed at the
  // read it is vouched for; a plain device vouches for nothing, and the UDP datagram was not TCP.
  common::UniqueFd stream(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (::connect(stream.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 || errno != EINPROGRESS) return 27;
  auto read_tcp = [&]() -> asio::awaitable<common::Result<platform::tun::PacketRead, TunError>> {
    for (;;) {
      auto n = co_await tun->read_packet_marked(buffer);
      if (!n || (n->length >= 40 && buffer[0] == 0x45 && buffer[9] == 6)) co_return n;
      if (n->length >= 20 && buffer[9] == 17 && (n->tcp_checksum_completed || n->tcp_checksum_left_partial)) {
        co_return std::unexpected(TunError{});
      }
    }
  };
  auto syn = run(io, read_tcp());
  const bool left = how.offloads && how.leave_partial;
  if (!syn || !*syn || (*syn)->tcp_checksum_completed != (how.offloads && !left)) return 28;
  if ((*syn)->tcp_checksum_left_partial != left) return 33;
  if (left) {
    // Left as the kernel made it: the field holds the pseudo-header's sum, which the sum over the
    // segment completes to the checksum (a field that held the whole checksum would come out 0).
    const auto tcp = std::span(buffer).subspan(20, (*syn)->length - 20);
    const std::uint16_t sum = static_cast<std::uint16_t>(~common::internet_sum(tcp));
    buffer[36] = static_cast<std::uint8_t>(sum >> 8);
    buffer[37] = static_cast<std::uint8_t>(sum);
  }
  if (!checksum_holds(std::span(buffer).first((*syn)->length), 6)) return 29;
  stream.reset();

  // A SYN whose checksum was left partial reaches the kernel's TCP only when it is said to be so:
  // completed by the kernel (offloading) or on the way out (plain); unmarked it has a bad checksum
  // and is dropped. Both go in one call, the unmarked one first: the first RST the kernel sends
  // back answers the marked one.
  const auto unmarked = syn_left_partial(5001), marked = syn_left_partial(5000);
  const std::array<std::span<const std::uint8_t>, 2> syns{unmarked, marked};
  const std::array<bool, 2> partial{false, true};
  auto sent_syns = run(io, tun->write_packets(syns, partial));
  if (!sent_syns || !*sent_syns || **sent_syns != 2) return 30;
  auto read_rst = [&]() -> asio::awaitable<common::Result<std::size_t, TunError>> {
    for (;;) {
      auto n = co_await tun->read_packet(buffer);
      if (!n || (*n >= 40 && buffer[0] == 0x45 && buffer[9] == 6 && buffer[20] == 7001 >> 8 &&
                 buffer[21] == (7001 & 0xFF) && (buffer[33] & 0x04) != 0)) {
        co_return n;
      }
    }
  };
  auto rst = run(io, read_rst());
  if (!rst || !*rst) return 31;
  if (buffer[22] != 5000 >> 8 || buffer[23] != (5000 & 0xFF)) return 32;

  // A packet longer than the buffer is dropped with its own error; the next one reads whole.
  if (!send_one(300) || !send_one(40)) return 17;
  std::vector<std::uint8_t> small(100);
  auto dropped = run(io, tun->read_packet(small));
  if (!dropped || *dropped || (*dropped).error().text() != "destination buffer too small") return 18;
  auto next = run(io, read_udp(buffer));
  if (!next || !*next || **next != 68) return 19;

  // A packet written to the device reaches the kernel's socket.
  const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
  auto written = run(io, tun->write_packet(udp_reply(40'000, payload)));
  if (!written || !*written) return 20;
  pollfd pfd{sock.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 5000) != 1) return 21;
  std::vector<std::uint8_t> in(64);
  if (::recv(sock.get(), in.data(), in.size(), 0) != 5 || !std::equal(payload.begin(), payload.end(), in.begin())) return 22;
  // Several packets in one call: on a device not opened for UDP segments, each datagram is its
  // own write.
  const auto first = udp_reply(40'000, {7}), second = udp_reply(40'000, {8, 9});
  const std::array<std::span<const std::uint8_t>, 2> both{first, second};
  auto writes = run(io, tun->write_packets(both));
  if (!writes || !*writes || **writes != 2) return 25;
  for (std::size_t expected : {1, 2}) {
    if (::poll(&pfd, 1, 5000) != 1 || ::recv(sock.get(), in.data(), in.size(), 0) != ssize_t(expected)) return 26;
  }

  // A read nobody feeds waits; abandoning it (a timer wins the race) ends it at once.
  using namespace asio::experimental::awaitable_operators;
  auto abandoned = run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    auto first = co_await (tun->read_packet(buffer) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  }());
  if (!abandoned || !*abandoned) return 23;
  return 0;
}

// The same steps on a plain device, on one opened for large segments, and on one whose kernel
// refuses the offload asked for (bits it does not know), which falls back to plain packets.
TEST(Tun, PacketsBothWaysOversizeReadsAndAbandonedWaits) {
  const std::array<std::pair<const char*, Opening>, 5> openings{{
      {"plain", {}},
      {"large segments", {.large_segments = true, .offloads = true}},
      {"large segments refused", {.large_segments = true, .extra_offload_bits = 0x8000'0000u, .offloads = false}},
      {"large segments, TCP checksums left partial",
       {.large_segments = true, .offloads = true, .leave_partial = true}},
      {"left partial on a plain device", {.leave_partial = true}},
  }};
  for (const auto& [name, how] : openings) {
    int status = support::status_in_own_namespace([&] { return tun_steps(how); });
    if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
    if (status == 11) GTEST_SKIP() << "no TUN device can be made here (needs /dev/net/tun and CAP_NET_ADMIN)";
    EXPECT_EQ(status, 0) << name << ": the failed step's number (tun_test.cc)";
  }
}

// A UDP datagram from 10.98.0.2:`source_port` (or fd98::2) to 10.98.0.1:9000 (or fd98::1), its
// payload bytes counting up from `seed`; `options` adds four NOP options to the IPv4 header.
std::vector<std::uint8_t> datagram(std::size_t payload, std::uint8_t seed, bool v6 = false,
                                   std::uint16_t source_port = 40'000, bool options = false) {
  const std::size_t ip = v6 ? 40 : (options ? 24 : 20);
  const std::size_t udp_len = 8 + payload;
  std::vector<std::uint8_t> p(ip + udp_len);
  common::ChecksumAccumulator acc;
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(udp_len >> 8);
    p[5] = static_cast<std::uint8_t>(udp_len);
    p[6] = 17;
    p[7] = 64;
    std::array<std::uint8_t, 16> src{0xfd, 0x98}, dst{0xfd, 0x98};
    src[15] = 2, dst[15] = 1;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    acc.add_ipv6_pseudo_header(src, dst, 17, static_cast<std::uint32_t>(udp_len));
  } else {
    p[0] = options ? 0x46 : 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[5] = seed;  // an identification of its own
    p[8] = 64;
    p[9] = 17;
    const std::array<std::uint8_t, 4> src{10, 98, 0, 2}, dst{10, 98, 0, 1};
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    if (options) std::fill(p.begin() + 20, p.begin() + 24, 1);
    common::write_ipv4_header_checksum(std::span(p).first(ip));
    acc.add_ipv4_pseudo_header(src, dst, 17, static_cast<std::uint16_t>(udp_len));
  }
  p[ip] = static_cast<std::uint8_t>(source_port >> 8);
  p[ip + 1] = static_cast<std::uint8_t>(source_port);
  p[ip + 2] = 9000 >> 8;
  p[ip + 3] = 9000 & 0xFF;
  p[ip + 4] = static_cast<std::uint8_t>(udp_len >> 8);
  p[ip + 5] = static_cast<std::uint8_t>(udp_len);
  for (std::size_t i = 0; i < payload; ++i) p[ip + 8 + i] = static_cast<std::uint8_t>(seed * 7 + i);
  acc.add(std::span(p).subspan(ip));
  p[ip + 6] = static_cast<std::uint8_t>(acc.checksum() >> 8);
  p[ip + 7] = static_cast<std::uint8_t>(acc.checksum());
  return p;
}

struct UdpOpening {
  bool large_segments = false;
  unsigned extra_udp_offload_bits = 0;
  bool joins = false;
};

// The steps in the namespace; each failure has its own status.
int udp_run_steps(UdpOpening how) {
  asio::io_context io;
  auto opened = platform::tun::open_tun(io.get_executor(), {.name = "tunu0",
                                                             .mtu = 1500,
                                                             .large_segments = how.large_segments,
                                                             .udp_segments = true,
                                                             .extra_udp_offload_bits = how.extra_udp_offload_bits});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 11;
  }
  std::shared_ptr<TunDevice> tun = *opened;
  if (tun->joins_udp() != how.joins || tun->offloads() != how.large_segments) return 12;
  if (std::system("ip address add 10.98.0.1/24 dev tunu0 && ip address add fd98::1/64 dev tunu0 nodad") != 0) return 13;

  auto bound = [](bool v6) {
    common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int buffer = 4 << 20;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    int ok = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(9000);
      ::inet_pton(AF_INET6, "fd98::1", &a.sin6_addr);
      ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(9000), .sin_addr = {htonl(0x0A620001)}, .sin_zero = {}};
      ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok != 0) fd.reset();
    return fd;
  };
  common::UniqueFd v4 = bound(false), v6 = bound(true);
  if (!v4 || !v6) return 14;
  // What arrives at `sock`, in order, is exactly the payloads of `sent` (their UDP parts).
  auto arrived_as_sent = [](int sock, const std::vector<std::vector<std::uint8_t>>& sent) {
    std::vector<std::uint8_t> in(70'000);
    for (const auto& packet : sent) {
      const std::size_t ip = packet[0] >> 4 == 6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0F) * 4;
      pollfd pfd{sock, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) return false;
      const ssize_t n = ::recv(sock, in.data(), in.size(), 0);
      if (n != static_cast<ssize_t>(packet.size() - ip - 8) || !std::equal(packet.begin() + ip + 8, packet.end(), in.begin()))
        return false;
    }
    pollfd pfd{sock, POLLIN, 0};
    return ::poll(&pfd, 1, 100) == 0;  // and nothing more
  };

  // One flow's run (the last datagram shorter), then runs broken by another flow, a larger
  // datagram, IPv4 options and a packet that is not UDP (a SYN to a closed port).
  std::vector<std::vector<std::uint8_t>> sent = {
      datagram(1200, 1), datagram(1200, 2), datagram(1200, 3), datagram(1200, 4), datagram(500, 5),
      datagram(1200, 6, false, 40'001),
      datagram(1200, 7), datagram(1200, 8),
      datagram(1300, 9),
      datagram(1300, 10, false, 40'000, true),
      datagram(1300, 11),
  };
  auto batch = sent;
  batch.push_back(syn_left_partial(5000));
  for (auto& b : batch) {
    if (b[9] == 6) {  // the SYN: its checksum completed, from 10.98.0.2 to 10.98.0.1
      b[14] = b[18] = 98;
      common::write_ipv4_header_checksum(std::span(b).first(20));
      common::ChecksumAccumulator pseudo;
      pseudo.add_ipv4_pseudo_header({10, 98, 0, 2}, {10, 98, 0, 1}, 6, 20);
      b[36] = b[37] = 0;
      pseudo.add(std::span(b).subspan(20));
      b[36] = static_cast<std::uint8_t>(pseudo.checksum() >> 8);
      b[37] = static_cast<std::uint8_t>(pseudo.checksum());
    }
  }
  const std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
  auto writes = run(io, tun->write_packets(views));
  if (!writes || !*writes) return 15;
  // Joined: the run of five, the other flow, the two, and each of the last four alone.
  if (**writes != (how.joins ? 7u : batch.size())) {
    std::fprintf(stderr, "%zu writes\n", **writes);
    return 16;
  }
  if (!arrived_as_sent(v4.get(), sent)) return 17;

  // IPv6: a run of four and a shorter last.
  const std::vector<std::vector<std::uint8_t>> sent6 = {datagram(1200, 1, true), datagram(1200, 2, true),
                                                        datagram(1200, 3, true), datagram(1200, 4, true),
                                                        datagram(20, 5, true)};
  const std::vector<std::span<const std::uint8_t>> views6(sent6.begin(), sent6.end());
  auto writes6 = run(io, tun->write_packets(views6));
  if (!writes6 || !*writes6 || **writes6 != (how.joins ? 1u : sent6.size())) return 18;
  if (!arrived_as_sent(v6.get(), sent6)) return 19;

  // The reads take no UDP segments: the kernel's own segmented send reaches the device as its
  // datagrams, one per read.
  constexpr int kUdpSegment = 103;  // UDP_SEGMENT
  const int segment = 1000;
  if (::setsockopt(v4.get(), IPPROTO_UDP, kUdpSegment, &segment, sizeof segment) != 0) return 20;
  sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {htonl(0x0A620002)}, .sin_zero = {}};
  const std::vector<std::uint8_t> data(2500, 0x33);
  if (::sendto(v4.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 2500) return 21;
  std::vector<std::uint8_t> buffer(1500);
  for (std::size_t expected : {1028u, 1028u, 528u}) {
    auto read = run(io, [&]() -> asio::awaitable<common::Result<std::size_t, TunError>> {
      for (;;) {
        auto n = co_await tun->read_packet(buffer);
        if (!n || (*n >= 28 && buffer[0] == 0x45 && buffer[9] == 17)) co_return n;
      }
    }());
    if (!read || !*read || **read != expected) return 22;
    if (!checksum_holds(std::span(buffer).first(**read))) return 23;
  }
  return 0;
}

// Runs of UDP datagrams written as one where the kernel knows UDP segmentation (with TCP large
// segments or without), each written alone where it refuses it (bits it does not know).
TEST(Tun, UdpRunsReachTheKernelsSocketsAsTheirDatagramsInOrder) {
  const std::array<std::pair<const char*, UdpOpening>, 4> openings{{
      {"udp segments", {.joins = true}},
      {"udp and large segments", {.large_segments = true, .joins = true}},
      {"udp segments refused", {.extra_udp_offload_bits = 0x8000'0000u, .joins = false}},
      {"udp refused beside large segments", {.large_segments = true, .extra_udp_offload_bits = 0x8000'0000u, .joins = false}},
  }};
  for (const auto& [name, how] : openings) {
    int status = support::status_in_own_namespace([&] { return udp_run_steps(how); });
    if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
    if (status == 11) GTEST_SKIP() << "no TUN device can be made here (needs /dev/net/tun and CAP_NET_ADMIN)";
    EXPECT_EQ(status, 0) << name << ": the failed step's number (tun_test.cc)";
  }
}

}  // namespace platform_tun_test
