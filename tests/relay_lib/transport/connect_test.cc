// The connect race over real loopback relays: the order of the attempts, their 250 ms stagger, a
// failure that starts the next at once, the winner installed and the losers aborted, and the
// error of the attempt that failed last in time. The stagger runs on a clock the test moves once
// the race waits on it; relays that must answer later than others wait for the test's word.

#include "relay_lib/transport/quic_client/connect.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/deadline.h"
#include "quic/udp/imp.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/support.h"
#include "support/test_clock.h"
#include "support/test_relay.h"

namespace transport_connect_test {

using namespace relay_transport_test;
namespace core = quic::core;
namespace client_socket = relay_lib::transport::quic_client::client_socket;
namespace quic_client = relay_lib::transport::quic_client;
using quic_client::ConnectFailure;
using quic_client::QuicClient;
using support::RelayClock;
using support::TestRelay;
using support::UdpForwarder;
using Kind = ConnectFailure::Kind;

// The system's sockets, with the time, family and port of every socket bound, and the first IPv4
// opens refused when asked.
class RecordingSockets final : public client_socket::SocketApi {
 public:
  mutable int refuse_ipv4 = 0;
  struct Opened {
    RelayClock::time_point at;
    std::uint16_t port = 0;
    bool v4 = false;
  };
  std::vector<Opened> bound(bool v4) const {
    std::lock_guard lock(mutex_);
    std::vector<Opened> out;
    for (const auto& o : bound_)
      if (o.v4 == v4) out.push_back(o);
    return out;
  }

  common::Result<common::UniqueFd, common::IoError> open_udp(core::IpAddress::Family family) const override {
    if (family == core::IpAddress::Family::V4 && refuse_ipv4 > 0) {
      --refuse_ipv4;
      return std::unexpected(common::IoError(EAFNOSUPPORT));
    }
    return SocketApi::open_udp(family);
  }
  common::Result<void, common::IoError> bind(int fd, const core::SocketAddress& at) const override {
    auto bound = SocketApi::bind(fd, at);
    if (bound) {
      std::lock_guard lock(mutex_);
      bound_.push_back({RelayClock::now(), quic::udp::imp::local_address(fd).value().port, at.ip.is_v4()});
    }
    return bound;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Opened> bound_;
};

// What `ss -uapn` lists for this process.
std::string udp_sockets() {
  std::string out;
  if (FILE* p = ::popen("ss -uapn 2>/dev/null", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  return out;
}

double ms(RelayClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class ConnectRace : public RuntimeTest {
 protected:
  QuicClient& make_client() {
    client_.emplace(on_runtime([&] { return quic_client::build_client_config(compiled_in_quic(), sockets_); }).value());
    return *client_;
  }
  common::Result<void, ConnectFailure> connect(std::vector<core::SocketAddress> addresses,
                                              std::chrono::milliseconds limit = 10s) {
    return await(quic_client::connect_addresses(*client_, std::move(addresses)), limit);
  }
  // The connect on the test's clock, running while the test moves it; `abandon` ends it.
  using Racing = std::future<common::Result<common::Result<void, ConnectFailure>, common::rt::Cancelled>>;
  Racing start(std::vector<core::SocketAddress> addresses, common::rt::CancellationToken abandon = {}) {
    return boost::asio::co_spawn(
        runtime_->executor(),
        common::rt::until_cancelled(quic_client::connect_addresses(*client_, std::move(addresses), clock_), abandon),
        boost::asio::use_future);
  }
  static auto ended(Racing& racing) {
    if (racing.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the connect did not end in time");
    return racing.get();
  }
  // Once the race waits for the stagger, moves the clock past it: the next attempt starts.
  bool stagger_passes() {
    if (!clock_->wait_for_sleeper(clock_->now() + quic_client::kAttemptStagger)) return false;
    clock_->advance(quic_client::kAttemptStagger);
    return true;
  }
  static core::SocketAddress with_port(const char* ip, std::uint16_t port) {
    return {*core::IpAddress::parse(ip), port, 0, 0};
  }

  RecordingSockets sockets_;
  std::optional<QuicClient> client_;
  std::shared_ptr<support::TestClock> clock_ = std::make_shared<support::TestClock>();
};

bool arrived(const auto& relay) {
  return TestRelay::wait([&] { return !relay.initials().empty(); });
}

TEST_F(ConnectRace, StaggeredAttemptsTheFastestWinsTheRestAreAborted) {
  TestRelay silent({.bind = "::1", .silent = true});
  TestRelay slow({.bind = "127.0.0.1", .answer_after = 60s});  // later than the test lasts
  TestRelay fast_relay({.bind = "127.0.0.2"});
  UdpForwarder fast(fast_relay.address(), {.bind = core::IpAddress::parse("127.0.0.2")});
  fast.drop_to_client(true);  // its answers pass once every attempt has started
  QuicClient& client = make_client();
  auto& metrics = relay_lib::metrics::SendPhaseMetrics::global();
  const auto installed = metrics.installed_connections().load();

  // Tried .1, then .2 once 250 ms have passed, then ::1 after 250 ms more; the IPv6 endpoint was
  // made before any attempt.
  auto racing = start({silent.address(), slow.address(), fast.address()});
  ASSERT_TRUE(arrived(slow));
  EXPECT_TRUE(fast.initials().empty() && silent.initials().empty());
  ASSERT_TRUE(stagger_passes());
  ASSERT_TRUE(arrived(fast));
  EXPECT_TRUE(silent.initials().empty());
  ASSERT_TRUE(stagger_passes());
  ASSERT_TRUE(arrived(silent));
  fast.drop_to_client(false);
  auto connected = ended(racing);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(*connected) << connected->error().text();
  const auto opened = sockets_.bound(false);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_LT(opened[0].at, slow.initials()[0]);
  for (const TestRelay* relay : {&fast_relay, &silent}) {
    ASSERT_TRUE(TestRelay::wait([&] { return !relay->server_names().empty(); }));  // its ClientHello read
    EXPECT_EQ(relay->server_names().front(), "relay");
  }

  // .2 won: its connection and the client's own IPv4 endpoint are installed.
  ASSERT_TRUE(client.connection());
  EXPECT_EQ(client.connection()->remote_address(), fast.address());
  EXPECT_TRUE(client.endpoint().local_addr()->ip.is_v4());
  EXPECT_TRUE(quic_client::connection_is_open(client));
  EXPECT_EQ(metrics.installed_connections().load(), installed + 1);

  // The aborted IPv6 attempt's endpoint goes with its socket.
  const std::string port = ":" + std::to_string(opened[0].port) + " ";
  EXPECT_TRUE(TestRelay::wait([&] { return udp_sockets().find(port) == std::string::npos; }, 10s)) << udp_sockets();
  EXPECT_NE(udp_sockets().find(":" + std::to_string(client.endpoint().local_addr()->port) + " "), std::string::npos)
      << "ss lists this process's sockets";
}

// The stagger's clock never moves here: the next attempt can start from the failure only.
TEST_F(ConnectRace, AFailureWhileNothingElseRunsStartsTheNextAtOnce) {
  TestRelay refusing({.bind = "127.0.0.1", .protocol = "", .answer_after = 100ms});
  TestRelay answering({.bind = "127.0.0.2", .answer_after = 0ms});
  make_client();
  auto racing = start({refusing.address(), answering.address()});
  auto connected = ended(racing);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(*connected) << connected->error().text();
  ASSERT_FALSE(refusing.initials().empty());
  ASSERT_FALSE(answering.initials().empty());
  EXPECT_GT(ms(answering.initials()[0] - refusing.initials()[0]), 90) << "the next attempt came before the failure";
  EXPECT_EQ(client_->connection()->remote_address(), answering.address());
}

TEST_F(ConnectRace, AllFailTheErrorOfTheLastToFailInTimeAndTheClientIsUntouched) {
  TestRelay first({.bind = "127.0.0.1"});
  make_client();
  ASSERT_TRUE(connect({first.address()}));
  const auto before = client_->connection()->stable_connection_id();

  // The attempt on .1 is refused only once the one on the port-0 address, started when the
  // stagger has passed, has failed at once: the refusal came last. The refusal needs the client's
  // retransmitted Initial, the first one having been dropped.
  TestRelay refusing_relay({.bind = "127.0.0.1", .protocol = ""});
  UdpForwarder refusing(refusing_relay.address());
  refusing.drop_to_relay(true);
  auto racing = start({refusing.address(), with_port("127.0.0.2", 0)});
  ASSERT_TRUE(arrived(refusing));
  ASSERT_TRUE(stagger_passes());
  ASSERT_TRUE(TestRelay::wait([&] { return clock_->sleepers() == 0; }));  // the stagger's wait is over
  refusing.drop_to_relay(false);
  auto failed = ended(racing);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, Kind::Handshake) << failed->error().text();
  EXPECT_TRUE(TestRelay::wait([&] { return !refusing_relay.handshake_failures().empty(); })) << "the relay refused";
  EXPECT_EQ(client_->connection()->stable_connection_id(), before);
  EXPECT_TRUE(quic_client::connection_is_open(*client_));

  struct Case {
    std::vector<core::SocketAddress> addresses;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{}, Kind::NoAddress, "Could not connect to any address"},
      {{with_port("127.0.0.2", 0)}, Kind::Start, ""},
  };
  for (const auto& c : cases) {
    auto r = connect(c.addresses);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_EQ(client_->connection()->stable_connection_id(), before);
}

// [IPv6 a, IPv4 b, IPv6 c], none answering: an IPv4 endpoint tries b, a, c with a new IPv6
// endpoint for a and c; an IPv6 endpoint tries a, c, b with a new IPv4 endpoint for b. Each
// attempt starts once the stagger has passed; the connect abandoned aborts them all.
TEST_F(ConnectRace, TheEndpointsFamilyFirstAndEveryEndpointMadeBeforeTheFirstAttempt) {
  struct Case {
    bool ipv6_client;
    std::array<int, 3> order;  // a, b, c (0, 1, 2) in the order of their attempts
    std::size_t other_family_endpoints;
  };
  for (const Case c : {Case{false, {1, 0, 2}, 2}, Case{true, {0, 2, 1}, 1}}) {
    SCOPED_TRACE(c.ipv6_client ? "IPv6 endpoint" : "IPv4 endpoint");
    TestRelay a({.bind = "::1", .silent = true});
    TestRelay b({.bind = "127.0.0.1", .silent = true});
    TestRelay cc({.bind = "::1", .silent = true});
    sockets_.refuse_ipv4 = c.ipv6_client ? 1 : 0;
    make_client();
    const bool other_v4 = c.ipv6_client;
    const auto before = sockets_.bound(other_v4).size();
    ASSERT_EQ(client_->endpoint().local_addr()->ip.is_v4(), !c.ipv6_client);
    common::rt::CancellationToken abandon;
    auto racing = start({a.address(), b.address(), cc.address()}, abandon);
    const TestRelay* relays[] = {&a, &b, &cc};
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(arrived(*relays[c.order[k]])) << k;
      for (std::size_t later = k + 1; later < 3; ++later) {
        EXPECT_TRUE(relays[c.order[later]]->initials().empty()) << k;
      }
      if (k < 2) {
        ASSERT_TRUE(stagger_passes()) << k;
      }
    }
    const auto opened = sockets_.bound(other_v4);
    ASSERT_EQ(opened.size() - before, c.other_family_endpoints);
    EXPECT_LT(opened.back().at, relays[c.order[0]]->initials()[0]);
    abandon.cancel();
    auto abandoned = ended(racing);
    EXPECT_FALSE(abandoned);
    // Nothing more arrives once the connect is abandoned but the attempts' closes, which end the
    // relays' half-open handshakes.
    ASSERT_TRUE(TestRelay::wait([&] {
      return std::all_of(std::begin(relays), std::end(relays), [](auto* r) { return !r->handshake_failures().empty(); });
    }));
    const std::size_t seen = a.initials().size() + b.initials().size() + cc.initials().size();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(a.initials().size() + b.initials().size() + cc.initials().size(), seen);
    EXPECT_FALSE(client_->connection());
  }
}

TEST_F(ConnectRace, ByHostName) {
  TestRelay relay({.bind = "127.0.0.1"});
  make_client();
  const auto port = std::to_string(relay.address().port);
  auto connected = await(quic_client::connect(*client_, "127.0.0.1:" + port));
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(client_->connection()->remote_address(), relay.address());

  auto no_port = await(quic_client::connect(*client_, "127.0.0.1"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind, Kind::Resolve);
  EXPECT_EQ(no_port.error().text(), "invalid socket address");
}

}  // namespace transport_connect_test

namespace transport_connect_test {

// Answers every name with the addresses it was given, and records what it was asked.
class RecordingResolver final : public quic_client::Resolver {
 public:
  common::Result<std::vector<core::SocketAddress>, std::string> answer;
  std::vector<std::pair<std::string, std::string>> asked;

  boost::asio::awaitable<common::Result<std::vector<core::SocketAddress>, std::string>> resolve(std::string host,
                                                                                              std::string port) override {
    asked.emplace_back(std::move(host), std::move(port));
    co_return answer;
  }
};

TEST_F(ConnectRace, LiteralsNeedNoLookupNamesGoToTheResolver) {
  TestRelay v6({.bind = "::1"});
  TestRelay v4({.bind = "127.0.0.1"});
  make_client();
  RecordingResolver resolver;
  const auto v6_text = "[::1]:" + std::to_string(v6.address().port);
  auto by_literal = await(quic_client::connect(*client_, v6_text, resolver));
  ASSERT_TRUE(by_literal) << by_literal.error().text();
  EXPECT_EQ(client_->connection()->remote_address(), v6.address());
  ASSERT_TRUE(await(quic_client::connect(*client_, "127.0.0.1:" + std::to_string(v4.address().port), resolver)));
  EXPECT_EQ(client_->connection()->remote_address(), v4.address());
  EXPECT_TRUE(resolver.asked.empty());

  // A name: the resolver's addresses in its order; nothing, or its failure, ends the connect.
  resolver.answer = std::vector<core::SocketAddress>{v4.address()};
  ASSERT_TRUE(await(quic_client::connect(*client_, "relay.example:443", resolver)));
  EXPECT_EQ(client_->connection()->remote_address(), v4.address());
  resolver.answer = std::vector<core::SocketAddress>{};
  auto nothing = await(quic_client::connect(*client_, "relay.invalid:7000", resolver));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, Kind::NoAddress);
  EXPECT_EQ(nothing.error().text(), "Could not connect to any address for relay.invalid:7000");
  resolver.answer = std::unexpected(std::string("Host not found (authoritative)"));
  auto failed = await(quic_client::connect(*client_, "[relay.example]:443", resolver));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Resolve);
  EXPECT_EQ(failed.error().text(), "Host not found (authoritative)");
  EXPECT_EQ(resolver.asked, (std::vector<std::pair<std::string, std::string>>{
                                {"relay.example", "443"}, {"relay.invalid", "7000"}, {"relay.example", "443"}}));
}

TEST(AddressLiteral, OnlyAddressesWithTheirPort) {
  EXPECT_EQ(quic_client::address_literal("[::1]:443"), (core::SocketAddress{*core::IpAddress::parse("::1"), 443, 0, 0}));
  EXPECT_EQ(quic_client::address_literal("10.0.0.7:65535"),
            (core::SocketAddress{*core::IpAddress::parse("10.0.0.7"), 65535, 0, 0}));
  for (const char* text : {"::1:443", "[10.0.0.7]:443", "10.0.0.7", "10.0.0.7:", "10.0.0.7:65536", "10.0.0.7:+1",
                           "relay.example:443", "[::1]", "[::1]:44a"}) {
    EXPECT_FALSE(quic_client::address_literal(text)) << text;
  }
}

}  // namespace transport_connect_test
