// Guarded Home DNS steps on a hand-moved clock, and Home DNS over UDP against real resolvers in
// a home network of namespaces: dnsmasq, and a scripted resolver for replies a real one never
// sends (forged sources, wrong IDs, floods, oversized answers).
#include "mesh_vpn/userspace_gateway/home_dns/udp.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"
#include "support/home_lan.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/paths.h"
#include "support/test_clock.h"

namespace mesh_vpn::userspace_gateway::home_dns {
namespace home_dns_udp_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
namespace dns = userspace_stack::dns_message;
using namespace std::chrono_literals;

using home_dns_fixture::Device;
using home_dns_fixture::last_address;

// A step that completes only when aborted.
IoStep<int> never(asio::steady_timer& timer) {
  timer.expires_after(1h);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::unexpected(common::IoError(ec ? ECANCELED : ETIMEDOUT));
}
IoStep<int> ready_value(int v) { co_return v; }
IoStep<int> failing() { co_return std::unexpected(common::IoError(ECONNREFUSED)); }

template <typename T>
std::string text_of(const common::Result<T, VpnError>& r) {
  return r ? "ok" : r.error().text();
}

struct Loop {
  asio::io_context io;
  std::thread thread;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
};

TEST(GuardedHomeDnsSteps, CancellationTimeoutsAndTheAuthorization) {
  Loop loop;
  auto clock = std::make_shared<support::TestClock>();
  Device device(clock);
  common::rt::CancellationToken cancel;
  asio::steady_timer timer(loop.io);

  EXPECT_EQ(loop.start(guarded_io<int>(device.handle, cancel, ready_value(4))).get().value(), 4);
  EXPECT_EQ(text_of(loop.start(guarded_io<int>(device.handle, cancel, failing())).get()), "Connection refused (os error 111)");

  // 5 s on the authorization's clock; a renewal meanwhile does not extend them.
  const auto start = clock->now();
  auto timing_out = loop.start(guarded_io<int>(device.handle, cancel, never(timer)));
  ASSERT_TRUE(clock->wait_for_sleeper(start + 5s));
  clock->advance(3s);
  ASSERT_TRUE(device.handle.touch());
  ASSERT_TRUE(clock->wait_for_sleeper(start + 5s));
  clock->advance(2s);
  EXPECT_EQ(text_of(timing_out.get()), "connection to Home DNS resolver timed out");

  // The expiry (60 s after the touch) passes before the step's own deadline.
  const auto late = clock->now() + 120s;
  auto expiring = loop.start(guarded_until<int>(device.handle, cancel, late, never(timer)));
  ASSERT_TRUE(clock->wait_for_sleeper(late));
  clock->advance(61s);
  EXPECT_EQ(text_of(expiring.get()), "Home authorization needs to be renewed");
}

TEST(GuardedHomeDnsSteps, CancelledFirstRevokedAndBroken) {
  Loop loop;
  auto clock = std::make_shared<support::TestClock>();
  asio::steady_timer timer(loop.io);
  {
    Device device(clock);
    common::rt::CancellationToken cancel;
    cancel.cancel();
    // A step ready at once still loses to a cancelled forwarding.
    EXPECT_EQ(text_of(loop.start(guarded_io<int>(device.handle, cancel, ready_value(1))).get()),
              "service state error: Home DNS forwarding was cancelled");
    common::rt::CancellationToken later;
    auto pending = loop.start(guarded_io<int>(device.handle, later, never(timer)));
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 5s));
    later.cancel();
    EXPECT_EQ(text_of(pending.get()), "service state error: Home DNS forwarding was cancelled");
  }
  {
    Device device(clock);
    common::rt::CancellationToken cancel;
    auto pending = loop.start(guarded_io<int>(device.handle, cancel, never(timer)));
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 5s));
    loop.start(device.inner->revoke()).get();
    EXPECT_EQ(text_of(pending.get()), "Home authorization needs to be renewed");
  }
  {
    Device device(clock);
    device.inner->poison_for_test();
    common::rt::CancellationToken cancel;
    EXPECT_EQ(text_of(loop.start(guarded_io<int>(device.handle, cancel, ready_value(1))).get()),
              "service state error: Home authorization state is unavailable");
  }
}

// ---- Home DNS over UDP ----

dns::Bytes query_for(const std::string& name, std::uint16_t id, std::optional<std::uint16_t> edns = std::nullopt) {
  return home_dns_fixture::query(name, id, dns::kTypeA, edns);
}

class HomeDnsOverUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::HomeLan::create();
    if (!made) GTEST_SKIP() << made.error();
    lan = std::move(*made);
  }
  // The scripted resolver in the LAN namespace, ready.
  std::unique_ptr<support::ChildProcess> responder(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"netns", "exec", lan->lan_ns(), "/usr/bin/python3",
                                     (support::source_dir() / "tests/mesh_vpn_runtime/userspace_gateway/home_dns_responder.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<support::ChildProcess>("/usr/sbin/ip", argv, support::child_environment({}));
    EXPECT_TRUE(child->wait_for_line("ready", 10s)) << child->errors();
    return child;
  }
  common::Result<std::optional<dns::Bytes>, VpnError> forward(std::uint16_t port, dns::Bytes query,
                                                             std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady()) {
    Device device(std::move(clock));
    return forward_with(device, port, std::move(query));
  }
  common::Result<std::optional<dns::Bytes>, VpnError> forward_with(Device& device, std::uint16_t port, dns::Bytes query) {
    support::InNamespace inside(lan->host_ns());
    EXPECT_TRUE(inside.entered());
    asio::io_context io;
    common::rt::CancellationToken cancel;
    auto done = asio::co_spawn(io, forward_udp(resolver(port), std::move(query), device.handle, cancel), asio::use_future);
    // Bounded: on a hand-moved clock that is never moved the forwarding's deadline never comes.
    io.run_for(60s);
    if (done.wait_for(0s) != std::future_status::ready) {
      return std::unexpected(VpnError::state("the forwarding did not end within 60 s"));
    }
    return done.get();
  }
  static asio::ip::udp::endpoint resolver(std::uint16_t port) {
    return {asio::ip::make_address("192.168.77.53"), port};
  }
  std::unique_ptr<support::HomeLan> lan;
};

TEST_F(HomeDnsOverUdp, DnsmasqAnswersAStrictQuery) {
  ASSERT_TRUE(lan->start_dnsmasq({"/example.test/192.0.2.7"}));
  auto answer = forward(53, query_for("www.Example.test", 0x2222));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(last_address(**answer), "192.0.2.7");
  EXPECT_TRUE(dns::validate_response(query_for("www.Example.test", 0x2222), **answer));
  EXPECT_NE(lan->dnsmasq_log().find("query[A] www.Example.test from 192.168.77.1"), std::string::npos)
      << lan->dnsmasq_log();
  // A query that fails the strict check never leaves the host.
  auto bad = forward(53, dns::Bytes{1, 2, 3});
  EXPECT_EQ(text_of(bad), "VPN protocol error: strict Home DNS query is malformed");
}

TEST_F(HomeDnsOverUdp, ForgedAndWrongIdRepliesLoseToTheRightAnswer) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("mesh_vpn=debug"), {sink});
  auto script = responder({"forged", "5301"});
  auto answer = forward(5301, query_for("printer.example", 0x3333));
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(last_address(**answer), "192.0.2.7");
  // The forged source never reached the connected socket; the wrong ID was skipped in words.
  std::size_t ignored = 0;
  for (const auto& r : sink->records()) {
    if (r.message != "strict Home DNS ignored a non-matching UDP response") continue;
    ++ignored;
    ASSERT_NE(r.field("resolver"), nullptr);
    EXPECT_EQ(*r.field("resolver"), "192.168.77.53:5301");
  }
  EXPECT_EQ(ignored, 1u);
}

TEST_F(HomeDnsOverUdp, AWrongIdFloodDoesNotHoldTheQueryPastFiveSeconds) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("mesh_vpn=debug"), {sink});
  auto script = responder({"flood", "5302"});
  auto clock = std::make_shared<support::TestClock>();
  Device device(clock);
  std::thread mover([&] {
    // Once the flood is being skipped, the receive waits on the deadline fixed after the send.
    for (int i = 0; i < 200 && !sink->contains("strict Home DNS ignored a non-matching UDP response"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (clock->wait_for_sleeper(clock->now() + 5s)) clock->advance(5s);
  });
  auto answer = forward_with(device, 5302, query_for("flood.example", 0x4444));
  mover.join();
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(*answer);
}

TEST_F(HomeDnsOverUdp, OversizedAnswersAndThePayloadSizeSentUp) {
  {
    auto script = responder({"size", "5303", "4096"});
    auto answer = forward(5303, query_for("big.example", 0x5555));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->size(), 4096u);
  }
  {
    auto script = responder({"size", "5304", "4097"});
    auto answer = forward(5304, query_for("big.example", 0x5556));
    EXPECT_EQ(text_of(answer), "VPN protocol error: strict Home DNS UDP response exceeds the UDP DNS limit");
  }
  for (auto [advertised, sent] : {std::pair{8192, 4096}, std::pair{1232, 1232}}) {
    auto script = responder({"echo", "5305"});
    auto answer = forward(5305, query_for("edns.example", 0x5557, static_cast<std::uint16_t>(advertised)));
    ASSERT_TRUE(answer && *answer) << text_of(answer);
    (void)script->wait(10s);
    const auto at = script->output().find("query ");
    ASSERT_NE(at, std::string::npos);
    const auto hex = script->output().substr(at + 6, script->output().find('\n', at) - at - 6);
    // The OPT record closes the query: its class (the payload size) stands 8 bytes before the end.
    const auto size_hex = hex.substr(hex.size() - 16, 4);
    EXPECT_EQ(std::stoi(size_hex, nullptr, 16), sent) << advertised;
  }
}

}  // namespace home_dns_udp_test
}  // namespace mesh_vpn::userspace_gateway::home_dns
