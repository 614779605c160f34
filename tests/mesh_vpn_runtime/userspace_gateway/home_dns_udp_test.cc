// Guarded Home DNS steps on a hand-moved clock, and Home DNS over UDP against real resolvers in
// a home network of namespaces: dnsmasq, and a scripted resolver for replies a real one never
// sends (forged sources, wrong IDs, floods, oversized answers). Then the pieces of Home DNS over
// TCP that need no device stack: the pending query table, the frame writer, and the upstream
// reader over a loopback connection whose far end the test writes by hand.
#include "mesh_vpn/userspace_gateway/home_dns/udp.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns/frame.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/pending.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.h"
#include "mesh_vpn/userspace_stack/dns_message.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/home_lan.h"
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

// Revokes the device's authorization from the calling thread.
void revoke(Device& device) {
  asio::io_context io;
  auto revoked = asio::co_spawn(io, device.inner->revoke(), asio::use_future);
  io.run();
  revoked.get();
}

template <typename T>
std::string text_of(const common::Result<T, VpnError>& r) {
  return r ? "ok" : r.error().text();
}

struct Loop {
  asio::io_context io;
  // Made before the thread starts: a run that finds no work yet would end at once.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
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
  // The same query among a device's others: through a query scope whose sweep and guard run
  // beside it. The scope's cancellation ends the sweep once the query has ended.
  common::Result<std::optional<dns::Bytes>, VpnError> forward_scoped(Device& device, std::uint16_t port, dns::Bytes query,
                                                                     common::rt::CancellationToken cancel = {},
                                                                     bool resolve = false) {
    support::InNamespace inside(lan->host_ns());
    EXPECT_TRUE(inside.entered());
    asio::io_context io;
    auto scope = std::make_shared<QueryScope>(device.handle, cancel);
    auto running = asio::co_spawn(io, scope->run(), asio::use_future);
    auto done = asio::co_spawn(
        io,
        [](std::shared_ptr<QueryScope> scope, asio::ip::udp::endpoint to, dns::Bytes query,
           bool resolve) -> asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> {
          // (Awaited apart: g++ 12 mishandles a co_await inside a conditional expression.)
          common::Result<std::optional<dns::Bytes>, VpnError> answer = std::nullopt;
          if (resolve) {
            answer = co_await resolve_datagram(*scope, to, query, nullptr);
          } else {
            answer = co_await forward_udp(*scope, to, query);
          }
          scope->cancel().cancel();
          co_return answer;
        }(scope, resolver(port), std::move(query), resolve),
        asio::use_future);
    io.run_for(60s);
    if (done.wait_for(0s) != std::future_status::ready || running.wait_for(0s) != std::future_status::ready) {
      return std::unexpected(VpnError::state("the forwarding did not end within 60 s"));
    }
    return done.get();
  }
  // Many queries at once among one device's, each on a strand of its own over four threads (each
  // inside the host's namespace), as a device's queries run; `meanwhile` runs on the test's
  // thread once they have started. Each result, or a State error for a query not ended in 60 s.
  std::vector<common::Result<std::optional<dns::Bytes>, VpnError>> forward_many(
      Device& device, std::uint16_t port, const std::vector<dns::Bytes>& queries,
      const std::function<void()>& meanwhile = {}) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    common::rt::CancellationToken cancel;
    auto scope = std::make_shared<QueryScope>(device.handle, cancel);
    auto running = asio::co_spawn(asio::make_strand(io), scope->run(), asio::use_future);
    std::vector<std::future<common::Result<std::optional<dns::Bytes>, VpnError>>> done;
    for (const auto& query : queries) {
      done.push_back(asio::co_spawn(
          asio::make_strand(io),
          [](std::shared_ptr<QueryScope> scope, asio::ip::udp::endpoint to,
             dns::Bytes query) -> asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> {
            co_return co_await forward_udp(*scope, to, query);
          }(scope, resolver(port), query),
          asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        support::InNamespace inside(lan->host_ns());
        EXPECT_TRUE(inside.entered());
        if (inside.entered()) io.run();
      });
    }
    if (meanwhile) meanwhile();
    std::vector<common::Result<std::optional<dns::Bytes>, VpnError>> results;
    for (auto& one : done) {
      if (one.wait_for(60s) != std::future_status::ready) {
        results.emplace_back(std::unexpected(VpnError::state("the forwarding did not end within 60 s")));
      } else {
        results.push_back(one.get());
      }
    }
    cancel.cancel();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return results;
  }
  static std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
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
  // Alone, and among the device's queries (its socket watched by the scope's set).
  for (const bool scoped : {false, true}) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::install(*common::log::Filter::parse("mesh_vpn=debug"), {sink});
    auto script = responder({"forged", "5301"});
    Device device;
    auto answer = scoped ? forward_scoped(device, 5301, query_for("printer.example", 0x3333))
                         : forward_with(device, 5301, query_for("printer.example", 0x3333));
    common::log::install(*common::log::Filter::parse("off"), {});
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(*answer);
    EXPECT_EQ(last_address(**answer), "192.0.2.7") << scoped;
    // Neither the forged source nor the resolver's other port reached the connected socket; the
    // wrong ID was skipped in words.
    std::size_t ignored = 0;
    for (const auto& r : sink->records()) {
      if (r.message != "strict Home DNS ignored a non-matching UDP response") continue;
      ++ignored;
      ASSERT_NE(r.field("resolver"), nullptr);
      EXPECT_EQ(*r.field("resolver"), "192.168.77.53:5301");
    }
    EXPECT_EQ(ignored, 1u) << scoped;
  }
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

TEST_F(HomeDnsOverUdp, ARevocationWhileTheAnswerIsAwaitedEndsTheQuery) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("mesh_vpn=debug"), {sink});
  auto script = responder({"flood", "5303"});
  // A clock never moved: only the authorization can end the query, and only while the receive
  // loop, past its send, skips the flood.
  auto clock = std::make_shared<support::TestClock>();
  Device device(clock);
  std::thread revoker([&] {
    for (int i = 0; i < 200 && !sink->contains("strict Home DNS ignored a non-matching UDP response"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    revoke(device);
  });
  auto answer = forward_with(device, 5303, query_for("revoked.example", 0x5555));
  revoker.join();
  common::log::install(*common::log::Filter::parse("off"), {});
  EXPECT_EQ(text_of(answer), "Home authorization needs to be renewed");
}

// Among a device's other queries, under its query scope: the same answers and outcomes.
TEST_F(HomeDnsOverUdp, AScopedQueryAnswersSkipsTheFloodAndEndsWithTheAuthorization) {
  ASSERT_TRUE(lan->start_dnsmasq({"/example.test/192.0.2.7"}));
  {
    Device device;
    auto answer = forward_scoped(device, 53, query_for("www.example.test", 0x2323));
    ASSERT_TRUE(answer && *answer) << text_of(answer);
    EXPECT_EQ(last_address(**answer), "192.0.2.7");
    EXPECT_EQ(text_of(forward_scoped(device, 53, dns::Bytes{1, 2, 3})), "VPN protocol error: strict Home DNS query is malformed");
  }
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("mesh_vpn=debug"), {sink});
  // Waits until the query, past its send, skips the flood (each block starts with no such line).
  auto skipping = [&] {
    for (int i = 0; i < 200 && !sink->contains("strict Home DNS ignored a non-matching UDP response"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  };
  {
    auto script = responder({"flood", "5306"});  // one query's flood each
    // The flood is skipped until the deadline fixed after the send: no answer.
    auto clock = std::make_shared<support::TestClock>();
    Device device(clock);
    std::thread mover([&] {
      skipping();
      if (clock->wait_for_sleeper(clock->now() + 5s)) clock->advance(5s);
    });
    auto answer = forward_scoped(device, 5306, query_for("flood.example", 0x4545));
    mover.join();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(*answer);
  }
  sink->clear();
  {
    // On a clock never moved, only the authorization ends it.
    auto script = responder({"flood", "5307"});
    auto clock = std::make_shared<support::TestClock>();
    Device device(clock);
    std::thread revoker([&] {
      skipping();
      revoke(device);
    });
    auto answer = forward_scoped(device, 5307, query_for("revoked.example", 0x5656));
    revoker.join();
    EXPECT_EQ(text_of(answer), "Home authorization needs to be renewed");
  }
  sink->clear();
  {
    // Or the forwarding's cancellation.
    auto script = responder({"flood", "5308"});
    auto clock = std::make_shared<support::TestClock>();
    Device device(clock);
    common::rt::CancellationToken cancel;
    std::thread canceller([&] {
      skipping();
      cancel.cancel();
    });
    auto answer = forward_scoped(device, 5308, query_for("cancelled.example", 0x6767), cancel);
    canceller.join();
    EXPECT_EQ(text_of(answer), "service state error: Home DNS forwarding was cancelled");
  }
  common::log::install(*common::log::Filter::parse("off"), {});
}

// Many of a device's queries at once, from four threads: each gets the answer to its own ID and
// question, and every socket (and the scope's set) is closed once they are done.
TEST_F(HomeDnsOverUdp, ManyQueriesAtOnceEachGetTheirOwnAnswerAndLeaveNoDescriptor) {
  ASSERT_TRUE(lan->start_dnsmasq({"/example.test/192.0.2.7"}));
  std::vector<dns::Bytes> queries;
  for (std::uint16_t i = 0; i < 64; ++i) {
    queries.push_back(query_for("q" + std::to_string(i) + ".example.test", static_cast<std::uint16_t>(0x7000 + i)));
  }
  const std::size_t before = open_descriptors();
  Device device;
  const auto answers = forward_many(device, 53, queries);
  ASSERT_EQ(answers.size(), queries.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i] && *answers[i]) << i << ": " << text_of(answers[i]);
    EXPECT_TRUE(dns::validate_response(queries[i], **answers[i])) << i;
    EXPECT_EQ(last_address(**answers[i]), "192.0.2.7") << i;
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A resolver that takes every query and answers none: each query ends with no answer at the
// deadline fixed after its send, and leaves no socket behind.
TEST_F(HomeDnsOverUdp, AResolverThatNeverAnswersEndsEachQueryAtItsDeadlineAndLeavesNoDescriptor) {
  auto script = responder({"silent", "5309"});
  std::vector<dns::Bytes> queries;
  for (std::uint16_t i = 0; i < 16; ++i) {
    queries.push_back(query_for("s" + std::to_string(i) + ".example", static_cast<std::uint16_t>(0x7100 + i)));
  }
  const std::size_t before = open_descriptors();
  auto clock = std::make_shared<support::TestClock>();
  Device device(clock);
  const auto start = clock->now();
  const auto answers = forward_many(device, 5309, queries, [&] {
    // Every query has left (each entered its wait before its send), and the sweep sleeps until
    // their one deadline.
    EXPECT_TRUE(script->wait_for_line("got 16", 20s)) << script->output();
    EXPECT_TRUE(clock->wait_for_sleeper(start + 5s));
    clock->advance(5s);
  });
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(*answer);
  }
  EXPECT_EQ(open_descriptors(), before);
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
  // Alone, among the device's queries, and as a datagram resolved for the device (whose payload
  // size goes up as exactly 4,096): the query sent up as it was, or with its size changed.
  enum class Way { Alone, Scoped, Resolved };
  struct Row {
    Way way;
    int advertised, sent;
  };
  for (const auto& [way, advertised, sent] : {Row{Way::Alone, 8192, 4096}, Row{Way::Alone, 1232, 1232},
                                              Row{Way::Scoped, 8192, 4096}, Row{Way::Scoped, 1232, 1232},
                                              Row{Way::Resolved, 8192, 4096}, Row{Way::Resolved, 1232, 4096}}) {
    auto script = responder({"echo", "5305"});
    const auto query = query_for("edns.example", 0x5557, static_cast<std::uint16_t>(advertised));
    Device device;
    auto answer = way == Way::Alone ? forward(5305, query) : forward_scoped(device, 5305, query, {}, way == Way::Resolved);
    ASSERT_TRUE(answer && *answer) << text_of(answer);
    // The answer is the resolver's to the device's own query (its ID and question).
    EXPECT_TRUE(dns::validate_response(query, **answer)) << advertised;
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

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace home_dns_tcp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using home_dns_fixture::Device;
using home_dns_fixture::query;

std::shared_ptr<home_budget::HomeBudget> budget() {
  return *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
}

HomeDnsTcpQuery pending(const std::shared_ptr<home_budget::HomeBudget>& b, std::vector<std::uint8_t> body) {
  auto share = std::make_shared<home_budget::HomeDeviceShare>();
  return {*home_budget::HomeBudget::reserve_flow(b, home_budget::HomeReservationKind::ObservedDnsQuery, share, 0),
          std::move(body)};
}

TEST(PendingQueries, SixteenDistinctKeysEachTakenOnceInTheirOrders) {
  auto b = budget();
  PendingQueryTable table;
  const Instant now{};
  // IDs given high to low: the upstream set still runs lower ID first.
  for (std::uint16_t i = 0; i < 16; ++i) {
    auto added = table.register_query(pending(b, query("a.example.test", static_cast<std::uint16_t>(300 - i))), now + std::chrono::milliseconds(i));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->generation, i + 1u);
    table.mark_upstream(added->key);
  }
  const struct {
    const char* name;
    std::vector<std::uint8_t> body;
    const char* error;
  } refused[] = {
      {"a 17th", query("b.example.test", 7), "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound"},
      {"no question", {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VPN protocol error: strict Home DNS requires one complete question"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = table.register_query(pending(b, r.body), now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
  }
  EXPECT_EQ(table.size(), 16u);
  EXPECT_EQ(table.first_upstream()->id, 285);
  EXPECT_EQ(table.earliest()->id, 300) << "the first registered has the first deadline";
  EXPECT_EQ(*table.earliest_deadline(), now + 5s);
  auto first = table.take(*table.earliest());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_FALSE(table.take(*userspace_stack::dns_message::question_key(query("a.example.test", 300), false))) << "taken once";
  EXPECT_EQ(table.earliest()->id, 299);
  EXPECT_EQ(table.size(), 15u);
}

TEST(PendingQueries, AnEqualKeyIsAmbiguousAndTheGenerationEnds) {
  auto b = budget();
  PendingQueryTable table;
  ASSERT_TRUE(table.register_query(pending(b, query("a.example.test", 9)), Instant{}));
  // The same question in another letter case and the same ID is the same key.
  auto twin = table.register_query(pending(b, query("A.EXAMPLE.test", 9)), Instant{});
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().text(), "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound");
  EXPECT_TRUE(table.register_query(pending(b, query("a.example.test", 10)), Instant{})) << "another ID";
  table.set_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  auto spent = table.register_query(pending(b, query("c.example.test", 11)), Instant{});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "service state error: Home DNS query generation exhausted");
  EXPECT_EQ(table.size(), 2u);
}

// A taken query frees its key for the same question again, and generations go on rising by one
// across takes; a take of a key without an entry changes nothing.
TEST(PendingQueries, ATakenKeyMayComeAgainAndGenerationsGoOn) {
  auto b = budget();
  PendingQueryTable table;
  const auto key = *userspace_stack::dns_message::question_key(query("a.example.test", 9), false);
  auto first = table.register_query(pending(b, query("a.example.test", 9)), Instant{});
  ASSERT_TRUE(first);
  ASSERT_TRUE(table.register_query(pending(b, query("b.example.test", 10)), Instant{} + 1s));
  EXPECT_FALSE(table.register_query(pending(b, query("a.example.test", 9)), Instant{} + 2s)) << "pending still";
  ASSERT_TRUE(table.take(key));
  EXPECT_FALSE(table.take(key));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.earliest_deadline(), Instant{} + 6s) << "the taken entry's deadline went with it";
  auto again = table.register_query(pending(b, query("a.example.test", 9)), Instant{} + 3s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->generation, first->generation + 2);
  EXPECT_EQ(again->key, key);
  EXPECT_EQ(table.earliest()->id, 10) << "the older registration is due first";
}

// A reader over one loopback connection; the test holds the resolver's ends.
struct ReaderRig {
  asio::io_context io;
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  Device device{clock};
  common::rt::CancellationToken cancel;
  std::shared_ptr<upstream::ReadPacing> pacing = std::make_shared<upstream::ReadPacing>();
  std::optional<common::rt::Receiver<upstream::UpstreamRead>> rx;
  asio::ip::tcp::socket far{io};
  std::thread thread;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  ReaderRig() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto near = std::make_shared<asio::ip::tcp::socket>(io);
    near->connect(acceptor.local_endpoint());
    acceptor.accept(far);
    auto [tx, r] = common::rt::bounded_channel<upstream::UpstreamRead>(1);
    rx.emplace(std::move(r));
    asio::co_spawn(io,
                   upstream::read_responses({.authorization = device.handle, .generation = 7, .socket = near,
                                             .cancel = cancel, .pacing = pacing, .responses = std::move(tx)}),
                   asio::detached);
    thread = std::thread([this] { io.run_for(60s); });
  }
  ~ReaderRig() {
    cancel.cancel();
    work.reset();
    far.close();
    thread.join();
  }
  void send(const std::vector<std::uint8_t>& bytes) { asio::write(far, asio::buffer(bytes)); }
  // The next record, or nothing within 2 s (the receive then stays for the next call).
  std::optional<upstream::UpstreamRead> next(std::chrono::milliseconds within = 2s) {
    if (!waiting.valid()) waiting = asio::co_spawn(io, rx->receive(), asio::use_future);
    if (waiting.wait_for(within) != std::future_status::ready) return std::nullopt;
    return waiting.get();
  }
  std::future<std::optional<upstream::UpstreamRead>> waiting;
  bool pending_read() {
    // Nothing queued now, after the reader has had every chance to run.
    std::this_thread::sleep_for(50ms);
    auto got = asio::co_spawn(io, [this]() -> asio::awaitable<bool> { co_return rx->try_receive().has_value(); },
                              asio::use_future);
    return !got.get();
  }
};

std::string outcome_text(const upstream::UpstreamRead& read) {
  if (const auto* frame = std::get_if<upstream::Frame>(&read.outcome)) return "frame " + std::to_string(frame->size());
  if (std::holds_alternative<upstream::EndOfStream>(read.outcome)) return "end";
  return std::get<VpnError>(read.outcome).text();
}

TEST(UpstreamReader, ReadsOnlyWhatItIsAskedForAndStampsItsGeneration) {
  ReaderRig rig;
  // Two frames back to back, sent before any permit.
  rig.send({0, 3, 1, 2, 3, 0, 2, 9, 9});
  EXPECT_TRUE(rig.pending_read()) << "no permit, nothing read";
  rig.pacing->resume.notify_one();  // a resume given early is kept for later
  rig.pacing->admit();
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 7u);
  EXPECT_EQ(outcome_text(*first), "frame 3");
  rig.pacing->admit();  // the stored resume lets this permit through
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(outcome_text(*second), "frame 2");
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(200ms)) << "no resume after the second frame";
  rig.pacing->resume.notify_one();
  // A 65,535-byte frame, then the stream's end between frames.
  std::vector<std::uint8_t> big(65'537, 0x5a);
  big[0] = 0xff;
  big[1] = 0xff;
  rig.send(big);
  auto whole = rig.next();
  ASSERT_TRUE(whole);
  EXPECT_EQ(outcome_text(*whole), "frame 65535");
  rig.pacing->resume.notify_one();
  rig.pacing->admit();
  rig.far.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto end = rig.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->generation, 7u);
  EXPECT_EQ(outcome_text(*end), "end");
  rig.pacing->resume.notify_one();
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(200ms)) << "the reader ended";
}

TEST(UpstreamReader, BrokenFramesAndSilenceEndItWithTheirError) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool close;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"zero length", {0, 0}, false, "VPN protocol error: strict Home DNS TCP frame length is invalid"},
      {"one byte then the end", {0}, true, "VPN protocol error: strict Home DNS TCP length prefix is incomplete"},
      {"cut inside the payload", {0, 5, 1}, true, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRig rig;
    rig.pacing->admit();
    rig.send(c.bytes);
    if (c.close) rig.far.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto got = rig.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(outcome_text(*got), c.error);
  }
  // A permit and a silent resolver: the timeout after 10 s on the clock.
  ReaderRig rig;
  rig.pacing->admit();
  ASSERT_TRUE(rig.clock->wait_for_sleeper(rig.clock->now() + 10s));
  rig.clock->advance(10s);
  auto silent = rig.next();
  ASSERT_TRUE(silent);
  EXPECT_EQ(outcome_text(*silent), "connection to Home DNS resolver timed out");
}

TEST(UpstreamReader, AnAuthorizationThatEndsWhileWaitingForAPermitSendsNothing) {
  ReaderRig rig;
  ASSERT_TRUE(rig.pending_read());
  asio::co_spawn(rig.io, rig.device.inner->revoke(), asio::use_future).get();
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(300ms));
}

TEST(FrameWriter, PrefixesLengthsAndRefusesWhatCannotBeFramed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket near(io);
  asio::ip::tcp::socket far(io);
  near.connect(acceptor.local_endpoint());
  acceptor.accept(far);
  Device device;
  common::rt::CancellationToken cancel;
  auto write = [&](std::size_t size) {
    std::vector<std::uint8_t> message(size, 0x11);
    auto done = asio::co_spawn(io, write_frame(near, message, device.handle, cancel), asio::use_future);
    io.run_for(5s);
    io.restart();
    auto result = done.get();
    return result ? std::string("ok") : result.error().text();
  };
  EXPECT_EQ(write(300), "ok");
  EXPECT_EQ(write(0), "ok");
  EXPECT_EQ(write(65'536), "VPN protocol error: strict Home DNS TCP frame is too large");
  EXPECT_EQ(write(65'535), "ok");
  std::vector<std::uint8_t> got(2 + 300 + 2 + 2 + 65'535);
  asio::read(far, asio::buffer(got));
  EXPECT_EQ(got[0], 0x01);
  EXPECT_EQ(got[1], 0x2C);
  EXPECT_EQ(got[302], 0x00);
  EXPECT_EQ(got[303], 0x00);
  EXPECT_EQ(got[304], 0xFF);
  EXPECT_EQ(got[305], 0xFF);
  far.non_blocking(true);
  boost::system::error_code ec;
  std::array<std::uint8_t, 1> extra{};
  EXPECT_EQ(far.read_some(asio::buffer(extra), ec), 0u) << "nothing of the refused frame";
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace home_dns_tcp_test
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
