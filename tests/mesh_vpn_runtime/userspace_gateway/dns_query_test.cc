// The gateway's DNS race over real UDP sockets (servers on this machine's own address): the most
// useful response wins, a silent server never holds back an answer, and a query to the gateway's
// DNS address through the UDP sessions is answered from the configured servers, within 32 at once.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/network_namespace.h"

namespace mesh_vpn::userspace_gateway {
namespace dns_query_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::optional<asio::ip::address_v4> host_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) != 127) found = asio::ip::address_v4(a);
  }
  ::freeifaddrs(list);
  return found;
}

// example.com A, ID 0x4242, RD set.
Bytes query() {
  Bytes q{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0, 1, 0, 1};
  return q;
}

// The response to `q` with a response code and, when `address` is given, one A record.
Bytes response(const Bytes& q, std::uint8_t rcode, std::optional<std::uint8_t> address = std::nullopt,
               std::uint16_t id = 0x4242) {
  Bytes r = q;
  r[0] = std::uint8_t(id >> 8);
  r[1] = std::uint8_t(id);
  r[2] = 0x81;
  r[3] = std::uint8_t(0x80 | rcode);
  if (address) {
    r[7] = 1;
    r.insert(r.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, *address});
  }
  return r;
}

// A UDP server on the host address that answers each query after `delay` with `reply` (or never).
asio::ip::udp::endpoint serve(asio::io_context& io, asio::ip::address_v4 at, std::optional<Bytes> reply,
             std::chrono::milliseconds delay = 0ms) {
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(at, 0));
  auto endpoint = socket.local_endpoint();
  auto shared = std::make_shared<asio::ip::udp::socket>(std::move(socket));
  asio::co_spawn(
      io,
      [shared, reply, delay]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65535);
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await shared->async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          if (!reply) continue;
          asio::steady_timer wait(shared->get_executor(), delay);
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)co_await shared->async_send_to(asio::buffer(*reply), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  return endpoint;  // the server task holds the socket
}

class DnsRace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = host_address();
    if (!address) GTEST_SKIP() << "no non-loopback IPv4 address";
    at = *address;
  }
  // Runs the race and gives its result and how long it took.
  std::pair<std::optional<Bytes>, std::chrono::steady_clock::duration> race(
      std::vector<asio::ip::udp::endpoint> servers, Bytes q = query()) {
    std::optional<std::optional<Bytes>> result;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     result = co_await UserspaceGateway::query_dns_endpoints(std::move(servers), q, 1500, token);
                   },
                   asio::detached);
    while (!result && std::chrono::steady_clock::now() - start < 20s) {
      io.restart();
      io.run_for(5ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    return {result.value_or(std::nullopt), took};
  }
  asio::io_context io;
  common::rt::CancellationToken token;
  asio::ip::address_v4 at;
};

TEST_F(DnsRace, AnAnswerWinsAtOnceWhileAnotherServerStaysSilent) {
  auto silent = serve(io, at, std::nullopt);
  auto answering = serve(io, at, response(query(), 0, 7), 50ms);
  auto [result, took] = race({silent, answering});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, response(query(), 0, 7));
  EXPECT_LT(took, 4s) << "the silent server's 5 s are not waited for";
}

TEST_F(DnsRace, WithoutAnAnswerTheUnusableResponseBeatsTheNegativeOne) {
  auto nxdomain = serve(io, at, response(query(), 3));
  auto servfail = serve(io, at, response(query(), 2), 20ms);
  auto [result, took] = race({nxdomain, servfail});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, response(query(), 2));

  auto alone = serve(io, at, response(query(), 3));
  EXPECT_EQ(race({alone}).first, response(query(), 3));
  EXPECT_EQ(race({}).first, std::nullopt);
}

TEST_F(DnsRace, ResponsesThatDoNotMatchTheQueryAreDropped) {
  auto wrong_id = serve(io, at, response(query(), 0, 1, 0x1111));
  auto right = serve(io, at, response(query(), 0, 2), 30ms);
  EXPECT_EQ(race({wrong_id, right}).first, response(query(), 0, 2));
  // An unparsable query can match nothing, whatever the servers say.
  Bytes broken = query();
  broken.push_back(0);  // a trailing byte
  auto any = serve(io, at, response(query(), 0, 3));
  EXPECT_EQ(race({any}, broken).first, std::nullopt);
}

TEST_F(DnsRace, TheExchangeTakesOneDatagramIntoTheTunnelsRoomAndGivesUpAfterFiveSeconds) {
  Bytes big(1500, 0xab);
  auto large = serve(io, at, big);
  auto exchange = [&](asio::ip::udp::endpoint server, std::uint16_t mtu) {
    std::optional<common::Result<Bytes, common::IoError>> got;
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     got = co_await UserspaceGateway::dns_udp_exchange(server, query(), mtu, token);
                   },
                   asio::detached);
    const auto start = std::chrono::steady_clock::now();
    while (!got && std::chrono::steady_clock::now() - start < 20s) {
      io.restart();
      io.run_for(5ms);
    }
    return got;
  };
  auto full = exchange(large, 1500);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->size(), 1452u);
  auto tiny = exchange(large, 60);
  ASSERT_TRUE(tiny && *tiny);
  EXPECT_EQ((*tiny)->size(), 12u);

  auto silent = serve(io, at, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = exchange(silent, 1500);
  ASSERT_TRUE(timed_out && !*timed_out);
  EXPECT_EQ((*timed_out).error().code(), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);

  auto loopback = exchange(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53), 1500);
  ASSERT_TRUE(loopback && !*loopback) << "host loopback is never a gateway destination";
}

// In a namespace of its own (port 53 of an address there): a device's query to 10.77.0.1:53
// through the UDP sessions comes back as the server's answer from 10.77.0.1:53; with 32 queries
// held by a silent server the 33rd is refused at once. Exit status 0, else the failed step.
int gateway_dns_steps() {
  if (std::system("ip link set lo up && ip link add gwd type veth peer name gwdp && ip link set gwd up && "
                  "ip addr add 192.168.77.1/24 dev gwd") != 0) {
    return 2;
  }
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  asio::io_context io;
  common::rt::CancellationToken token;
  const auto server_address = asio::ip::make_address_v4("192.168.77.1");
  // Answers the query of ID 1 only; the rest stay unanswered.
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(server_address, 53));
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
  if (!built || !built->udp) return 3;
  auto [reader, writer] = std::move(*built->udp).split();
  ForwardingCheck leases = [](common::ip_network::IpAddress, bool) -> asio::awaitable<std::shared_ptr<void>> {
    co_return std::make_shared<int>(0);
  };
  UdpSessionInputs inputs{.reader = std::move(reader),
                          .writer = std::move(writer),
                          .dns_servers = {server_address},
                          .leases = std::move(leases),
                          .cancel = token,
                          .tunnel_mtu = 1500,
                          .ipv6_egress = nullptr,
                          .clock = nullptr,
                          .local_lookup = nullptr};
  asio::co_spawn(io, UserspaceGateway::udp_sessions(std::move(inputs)), asio::detached);
  auto& stack = built->stack;
  auto send = [&](std::uint16_t port, std::uint16_t id) {
    Bytes q = query();
    q[0] = std::uint8_t(id >> 8);
    q[1] = std::uint8_t(id);
    ipstack_bridge::udp::Datagram d{q, {wire::Ipv4Address{{10, 77, 0, 2}}, port}, {wire::Ipv4Address{{10, 77, 0, 1}}, 53}};
    ipstack_bridge::device::Packet packet(ipstack_bridge::udp::reply_length(d));
    ipstack_bridge::udp::build_reply(d, packet);
    return stack.sink.start_send(std::move(packet)) && stack.sink.poll_flush();
  };
  auto run_until = [&](auto done) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() - start < 10s) {
      io.restart();
      io.run_for(5ms);
    }
    return ok;
  };
  std::vector<std::uint8_t> buffer(2048);
  auto answer_first = [&] {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    server.non_blocking(true);
    const std::size_t n = server.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return false;
    Bytes got(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (got[0] == 0 && got[1] == 1) server.send_to(asio::buffer(response(got, 0, 9, 1)), from);
    return true;
  };

  if (!send(4000, 1)) return 4;
  if (!run_until(answer_first)) return 5;
  std::optional<ipstack_bridge::device::Packet> reply;
  if (!run_until([&] { return (reply = stack.stream.try_next()).has_value(); })) return 6;
  Bytes expected = query();
  expected[1] = 1;
  expected = response(expected, 0, 9, 1);
  const auto& p = *reply;
  if (p.size() != 28 + expected.size()) return 7;
  if (!std::equal(expected.begin(), expected.end(), p.begin() + 28)) return 8;
  const std::uint8_t gateway[4] = {10, 77, 0, 1};
  const std::uint8_t device[4] = {10, 77, 0, 2};
  if (!std::equal(gateway, gateway + 4, p.begin() + 12) || !std::equal(device, device + 4, p.begin() + 16)) return 9;
  if (p[20] != 0 || p[21] != 53 || p[22] != 4000 >> 8 || p[23] != (4000 & 0xff)) return 10;

  // 32 queries the server never answers hold every permit; the 33rd is refused.
  for (std::uint16_t i = 0; i < 32; ++i) {
    if (!send(static_cast<std::uint16_t>(4100 + i), static_cast<std::uint16_t>(100 + i))) return 11;
  }
  int seen = 0;
  if (!run_until([&] {
        while (answer_first()) ++seen;
        return seen == 32;
      })) {
    return 12;
  }
  if (!log.named("DNS query capacity reached").empty()) return 13;
  if (!send(4200, 200)) return 14;
  if (!run_until([&] { return log.named("DNS query capacity reached").size() == 1; })) return 15;
  token.cancel();
  io.run_for(100ms);
  return 0;
}

TEST(GatewayDnsSessions, AQueryToTheGatewayIsAnsweredAndTheThirtyThirdAtOnceIsRefused) {
  const int status = support::status_in_own_namespace(gateway_dns_steps);
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0);
}

// One query task of the gateway with the host's name lookup as a seam: what it answers and
// whether it asked the lookup.
struct LocalQueryRun {
  std::optional<Bytes> reply;
  std::vector<std::string> looked_up;
};

LocalQueryRun run_query(Bytes payload, bool ipv6_egress,
                        common::Result<std::vector<common::ip_network::IpAddress>, common::IoError> found) {
  asio::io_context io;
  LocalQueryRun run;
  common::rt::Semaphore permits(1);
  auto [tx, rx] = common::rt::bounded_channel<UdpReply>(1);
  GatewayDnsQuery query{
      .datagram = {.payload = std::move(payload),
                   .source = {wire::Ipv4Address{{10, 77, 0, 2}}, 4000},
                   .destination = {wire::Ipv4Address{{10, 77, 0, 1}}, 53}},
      .permit = *permits.try_acquire(),
      .servers = {},
      .responses = std::move(tx),
      .leases = [](common::ip_network::IpAddress, bool) -> asio::awaitable<std::shared_ptr<void>> {
        co_return std::make_shared<int>(1);
      },
      .cancel = {},
      .tunnel_mtu = 1280,
      .ipv6_egress = std::make_shared<std::atomic<bool>>(ipv6_egress),
      .local_lookup = [&run, found](std::string name)
          -> asio::awaitable<common::Result<std::vector<common::ip_network::IpAddress>, common::IoError>> {
        run.looked_up.push_back(name);
        co_return found;
      }};
  asio::co_spawn(io, UserspaceGateway::resolve_mdns_or_dns(std::move(query)), asio::detached);
  io.run_for(5s);
  if (auto got = rx.try_receive()) run.reply = std::move(got->payload);
  return run;
}

// A standard query (RD set, class IN) for `name`.
Bytes name_query(const std::string& name, std::uint16_t type) { return home_dns_fixture::query(name, 7, type); }

TEST(GatewayLocalNameQueries, ALocalNameIsAnsweredByTheHostAndAnAaaaWithoutEgressAtOnce) {
  const auto printer = *common::ip_network::parse_address("192.0.2.5");
  const auto link = *common::ip_network::parse_address("fe80::1");
  auto local = run_query(name_query("PRINTER.LOCAL", 1), true, std::vector{link, printer});
  EXPECT_EQ(local.looked_up, std::vector<std::string>{"PRINTER.LOCAL"});
  ASSERT_TRUE(local.reply);
  const Bytes a_record{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 5};
  const auto query_size = name_query("PRINTER.LOCAL", 1).size();
  ASSERT_EQ(local.reply->size(), query_size + a_record.size());
  EXPECT_EQ(Bytes(local.reply->begin() + static_cast<std::ptrdiff_t>(query_size), local.reply->end()), a_record);
  EXPECT_EQ((*local.reply)[7], 1) << "one answer";

  // Without IPv6 egress an ordinary AAAA query is answered empty, never looked up or sent on.
  auto aaaa = run_query(name_query("www.example.test", 28), false, std::vector<common::ip_network::IpAddress>{});
  EXPECT_TRUE(aaaa.looked_up.empty());
  ASSERT_TRUE(aaaa.reply);
  EXPECT_EQ((*aaaa.reply)[7], 0);

  // A failed lookup: DEBUG, then the configured servers (none here: no reply).
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto failed = run_query(name_query("printer.local", 28), false, std::unexpected(common::IoError(EIO, "no resolver")));
  EXPECT_FALSE(failed.reply);
  EXPECT_EQ(log.named("mDNS resolution failed; using configured DNS").size(), 1u);
}

}  // namespace dns_query_test
}  // namespace mesh_vpn::userspace_gateway
