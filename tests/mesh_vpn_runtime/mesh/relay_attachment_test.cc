// The relay attachment policy over real loopback QUIC: relay addresses inside a requested tunnel
// route are refused, a prepared address list serves one attachment, and a running engine attaches
// its first relay at once but a second only once the first relay's assignment has settled the
// session (an attachment already dialling fails as soon as the first relay is published).
#include "mesh_vpn/mesh/relay_attachment.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/mesh/engine_start.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/mesh/transport_stop.h"
#include "mesh_vpn/status.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace mesh_vpn::mesh::engine {
namespace relay_attachment_test {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
using namespace std::chrono_literals;
using common::ip_network::IpNetwork;

constexpr std::string_view kHeld = "mesh transport error: relay attachment held until the mesh session settles";

IpNetwork net(std::string_view text) { return *common::ip_network::parse_network(text); }

relay_lib::config::QuicConfig quic_settings() {
  return relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value().quic;
}

// A relay that completes QUIC and the channel handshake, asking the cheapest proof of work (the
// compiled-in one's mining time grows with the machine's load past a proof's expiry).
struct Relay {
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(nullptr, support::cheapest_client_handshake());
  std::unique_ptr<support::TestRelay> relay;
  explicit Relay(bool silent = false)
      : relay(std::make_unique<support::TestRelay>(
            support::TestRelayOptions{.protocol = "vantorlink-session-v2", .silent = silent, .handshake = side})) {}
  std::string seed() const { return "127.0.0.1:" + std::to_string(relay->address().port); }
};

// Names resolve to the addresses the test gives, in its order.
class ScriptedResolver final : public quic_client::Resolver {
 public:
  explicit ScriptedResolver(std::vector<quic::core::SocketAddress> answer) : answer_(std::move(answer)) {}
  asio::awaitable<common::Result<std::vector<quic::core::SocketAddress>, std::string>> resolve(std::string,
                                                                                               std::string) override {
    co_return answer_;
  }

 private:
  std::vector<quic::core::SocketAddress> answer_;
};

struct Bench {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "attach-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  ~Bench() { runtime->shutdown(5s); }

  // A policy with no relay client behind it: nothing is connected, so nothing is held.
  std::shared_ptr<RelayAttachmentPolicy> policy(std::vector<IpNetwork> routes,
                                                std::shared_ptr<quic_client::Resolver> resolver = nullptr,
                                                UnderlayRegistration registration = nullptr) {
    return std::make_shared<RelayAttachmentPolicy>(RelayAttachmentPolicy::Parts{.tunnel_routes = std::move(routes),
                                                                                 .runtime = status,
                                                                                 .readiness = std::make_shared<RelayClientHandle>(),
                                                                                 .quic = quic_settings(),
                                                                                 .resolver = std::move(resolver),
                                                                                 .register_underlay = std::move(registration)});
  }
  // The task's value travels as an optional: co_spawn needs a default-constructible result.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto f = asio::co_spawn(runtime->executor(), wrapped(std::move(task)), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> task, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    f.get();
  }
  std::string prepare(RelayAttachmentPolicy& p, std::string relay) {
    auto r = run(p.resolve_underlay(std::move(relay)));
    return r ? "" : r.error().text();
  }
  common::Result<std::shared_ptr<quic_client::QuicClient>, VpnError> attach(RelayAttachmentPolicy& p, std::string relay) {
    return run(p.attach_relay(std::move(relay), quic_settings()));
  }
};

TEST(RelayAttachment, ARelayInsideATunnelRouteIsRefusedAndADefaultRouteExcludesNothing) {
  Relay relay;
  Bench bench;
  const std::string address = relay.seed();
  auto inside = bench.policy({net("127.0.0.0/8")});
  EXPECT_EQ(bench.prepare(*inside, address),
            "mesh transport error: no permitted underlay address for " + address +
                "; resolved addresses overlap a requested tunnel route");
  EXPECT_FALSE(inside->prepared(address));
  EXPECT_EQ(bench.attach(*inside, address).error().text(),
            "service state error: relay underlay for " + address + " was not prepared");

  auto outside = bench.policy({net("0.0.0.0/0"), net("::/0"), net("10.0.0.0/8")});
  ASSERT_EQ(bench.prepare(*outside, address), "");
  auto client = bench.attach(*outside, address);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->connection());
  EXPECT_EQ(outside->attached(address), (*client)->connection()->remote_address());
  EXPECT_EQ(outside->attached(address)->port, relay.relay->address().port);
  // The prepared list went with that attachment.
  EXPECT_EQ(bench.attach(*outside, address).error().text(),
            "service state error: relay underlay for " + address + " was not prepared");
  quic_client::log_transport_closing(**client);
}

TEST(RelayAttachment, ResolvedAddressesAreFilteredInOrderAndTheRegistrationSeesOnlyThePermitted) {
  Bench bench;
  const auto tunnel = quic::core::SocketAddress::v4({10, 0, 0, 5}, 443);
  const auto v6_tunnel = quic::core::SocketAddress::v6({0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 443);
  const auto lan = quic::core::SocketAddress::v4({192, 0, 2, 7}, 443);
  auto resolver = std::make_shared<ScriptedResolver>(std::vector{tunnel, lan, v6_tunnel});
  std::vector<std::vector<quic::core::SocketAddress>> registered;
  auto registration = [&](std::vector<quic::core::SocketAddress> permitted) -> asio::awaitable<common::Result<void, VpnError>> {
    registered.push_back(permitted);
    co_return common::Result<void, VpnError>{};
  };
  auto p = bench.policy({net("10.0.0.0/8"), net("fd77::/16")}, resolver, registration);
  ASSERT_EQ(bench.prepare(*p, "relay.example:443"), "");
  EXPECT_EQ(p->prepared("relay.example:443"), std::vector{lan});
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0], std::vector{lan});

  // Nothing left, or nothing resolved at all: the same refusal.
  for (auto answer : {std::vector{tunnel, v6_tunnel}, std::vector<quic::core::SocketAddress>{}}) {
    auto none = bench.policy({net("10.0.0.0/8"), net("fd77::/16")}, std::make_shared<ScriptedResolver>(answer));
    EXPECT_EQ(bench.prepare(*none, "relay.example:443"),
              "mesh transport error: no permitted underlay address for relay.example:443; resolved addresses overlap a "
              "requested tunnel route");
  }
  // A refused registration fails the preparation with its own error, and nothing is stored.
  auto refusing = bench.policy({}, resolver, [](std::vector<quic::core::SocketAddress>) -> asio::awaitable<common::Result<void, VpnError>> {
    co_return std::unexpected(VpnError::state("underlay route unavailable"));
  });
  EXPECT_EQ(bench.prepare(*refusing, "relay.example:443"), "service state error: underlay route unavailable");
  EXPECT_FALSE(refusing->prepared("relay.example:443"));
  EXPECT_EQ(bench.prepare(*p, "no port here"), "mesh transport error: invalid socket address");
}

// An attached relay's connection takes stream data only as its pacing can send it soon: writers
// held by the pacing budget (and by the relay's read hold) are each woken again and every byte
// arrives, on streams written at the same moment.
TEST(RelayAttachment, AnAttachedConnectionPacesItsStreamWritesAndWakesEveryHeldWriter) {
  Relay relay;
  Bench bench;
  const std::string address = relay.seed();
  auto policy = bench.policy({net("10.0.0.0/8")});
  ASSERT_EQ(bench.prepare(*policy, address), "");
  auto client = bench.attach(*policy, address);
  ASSERT_TRUE(client) << client.error().text();
  const auto connection = *(*client)->connection();
  auto before = connection.admission_snapshot();
  ASSERT_TRUE(before) << "stream pacing admission is on from the attachment";
  ASSERT_GT(before->pacing_quantum_bytes, 0u);
  // A write after the activation is no reason to refuse a second one.
  EXPECT_TRUE(connection.activate_pacing_admission());

  constexpr std::size_t kStreams = 6;
  constexpr std::size_t kBytes = 3 * 1024 * 1024;  // each well above the largest pacing quantum
  relay.relay->hold_reads(true);
  auto write = [](quic::runtime::Connection c, std::uint8_t fill) -> asio::awaitable<std::string> {
    auto send = co_await c.open_uni();
    if (!send) co_return "open failed";
    std::vector<std::uint8_t> payload(kBytes, fill);
    if (auto w = co_await send->write_all(payload); !w) co_return w.error().text();
    if (!send->finish()) co_return "finish failed";
    co_return "";
  };
  std::vector<std::future<std::string>> writers;
  for (std::size_t i = 0; i < kStreams; ++i)
    writers.push_back(asio::co_spawn(bench.runtime->executor(), write(connection, static_cast<std::uint8_t>(i + 1)),
                                     asio::use_future));
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto c = relay.relay->connections();
    return !c.empty() && c.back().streams.size() == kStreams;
  }));
  relay.relay->hold_reads(false);
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "a held writer was never woken";
    EXPECT_EQ(w.get(), "");
  }
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto c = relay.relay->connections();
    return std::all_of(c.back().streams.begin(), c.back().streams.end(), [](const support::RelayStream& s) { return s.fin; });
  }, 60s));
  const auto connections = relay.relay->connections();
  for (const auto& s : connections.back().streams) {
    EXPECT_EQ(s.received, kBytes);
    EXPECT_EQ(std::count(s.bytes.begin(), s.bytes.end(), s.bytes.front()), static_cast<std::ptrdiff_t>(kBytes));
  }
  auto after = connection.admission_snapshot();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->intact());
  EXPECT_GT(after->pacing_budget_blocked_writes + after->local_send_window_blocked_writes +
                after->peer_connection_credit_blocked_writes, 0u) << "no writer was ever held";
  EXPECT_GT(after->blocked_writer_index_pops, 0u);
  quic_client::log_transport_closing(**client);
}

// A running engine over test relays.
struct EngineBench : Bench {
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key =
      relay_lib::crypto::asymmetric::generate_signing_key().first;
  common::rt::CancellationToken token;
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  std::mutex mutex;
  std::vector<std::uint64_t> counts;  // the relay count at each observer call
  EngineBench() {
    common::log::install(*common::log::Filter::parse("warn,mesh_vpn::mesh::engine=debug"), {log});
    status->set_observer([this] {
      std::lock_guard lock(mutex);
      counts.push_back(status->snapshot().relays);
    });
  }
  ~EngineBench() { common::log::install(*common::log::Filter::parse("off"), {}); }
  // The relay client's diagnostic lines, as the engine logs them.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    for (auto& r : log->records())
      if (r.message == "VPN network engine" && r.field("message")) out.push_back(*r.field("message"));
    return out;
  }
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out = counts;
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::shared_ptr<MeshEngine> start(std::vector<std::string> seeds) {
    EngineInputs inputs{.seed_relays = std::move(seeds),
                        .client_routes = {net("10.77.0.0/16")},
                        .identity = key,
                        .access_policy = std::make_shared<const relay_lib::access_control::AccessControl>(
                            relay_lib::access_control::AccessControl::default_policy()),
                        .run_token = token,
                        .runtime = status};
    EngineServices services{.runtime = runtime.get(), .relay_configuration = support::cheapest_relay_configuration()};
    auto started = run(start_engine(std::move(inputs), std::move(services)), 60s);
    if (!started) throw std::runtime_error(started.error().text());
    return started->engine;
  }
};

TEST(RelayAttachment, TheSecondRelayWaitsForTheFirstRelaysAssignment) {
  Relay first, second, dialling(/*silent=*/true);
  EngineBench bench;
  auto engine = bench.start({first.seed()});
  auto& manager = *engine->network_manager();
  auto policy = std::dynamic_pointer_cast<RelayAttachmentPolicy>(manager.config.underlay_hook);
  ASSERT_TRUE(policy) << "the pool dials through the engine's policy";
  EXPECT_TRUE(policy->attached(first.seed())) << "the first relay attached while nothing had settled";
  EXPECT_FALSE(bench.status->session_settled());
  // The count is published from the relay's connected event, which may trail the start.
  EXPECT_TRUE(support::TestRelay::wait([&] { return bench.status->snapshot().relays == 1; }));
  EXPECT_TRUE(policy->held());

  // The second relay is held off, through the pool as directly.
  EXPECT_FALSE(bench.run(vantor_client_lib::network::pool::connect_relay(engine->network_manager(), second.seed())));
  auto held_line = [&] {
    for (const auto& line : bench.diagnostics())
      if (line.starts_with("Failed to connect " + second.seed() + " ") && line.ends_with(kHeld)) return true;
    return false;
  };
  EXPECT_TRUE(support::TestRelay::wait(held_line)) << ::testing::PrintToString(bench.diagnostics());
  EXPECT_EQ(bench.prepare(*policy, second.seed()), kHeld);
  EXPECT_EQ(manager.connected_relay_count(), 1u);

  // An attachment already dialling gives up once a connected relay is published unsettled.
  bench.status->set_session_settled(true);
  ASSERT_EQ(bench.prepare(*policy, dialling.seed()), "");
  auto racing = asio::co_spawn(bench.runtime->executor(), policy->attach_relay(dialling.seed(), quic_settings()), asio::use_future);
  ASSERT_TRUE(support::TestRelay::wait([&] { return !dialling.relay->initials().empty(); }));
  EXPECT_EQ(racing.wait_for(50ms), std::future_status::timeout);
  bench.status->set_session_settled(false);
  publish_relay_count(*bench.status, *engine->relay());
  ASSERT_EQ(racing.wait_for(10s), std::future_status::ready);
  auto raced = racing.get();
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().text(), kHeld);
  EXPECT_FALSE(policy->attached(dialling.seed()));

  // The registration's empty assignment was logged once, with zero rates.
  std::vector<common::log::CaptureSink::Record> empty;
  for (auto& r : bench.log->records())
    if (r.message == "VPN bandwidth assignment changed") empty.push_back(r);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(*empty[0].field("assigned_bytes_per_second"), "0");

  // The first relay's assignment settles the session; the second relay attaches then.
  first.side->push(first.side->update_frame(
      engine->registered_identity(),
      {.difficulty = {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 4, .hash_len_chars = 32},
       .total_bytes_per_second = 3'000,
       .upload_bytes_per_second = 1'000,
       .download_bytes_per_second = 2'000,
       .generation = 5,
       .valid_for_milliseconds = 30'000,
       .work_quantum_bytes = 4'096,
       .cooperative_pacing = true}));
  ASSERT_TRUE(support::TestRelay::wait([&] { return bench.status->session_settled(); }));
  EXPECT_FALSE(policy->held());
  manager.wake_relay_maintenance();  // the held attempt's back-off goes with the network path's
  // The woken scheduler may dial the second relay itself (this dial then finds that attempt under
  // way and gives up), and on a loaded machine a handshake can still outlast its proof's expiry:
  // what is shown here is the hold's end, so such a failure's back-off is dropped and the dial
  // repeated until the relay counts.
  EXPECT_TRUE(support::TestRelay::wait(
      [&] {
        if (bench.status->snapshot().relays == 2) return true;
        if (!manager.connecting_relays.contains(second.seed())) manager.relay_backoff->remove(second.seed());
        bench.run(vantor_client_lib::network::pool::connect_relay(engine->network_manager(), second.seed()));
        return bench.status->snapshot().relays == 2;
      },
      120s))
      << manager.connected_relay_count() << " connected; " << ::testing::PrintToString(bench.diagnostics());
  EXPECT_TRUE(policy->attached(second.seed()));
  EXPECT_EQ(bench.seen(), (std::vector<std::uint64_t>{0, 1, 2})) << "the observer was told of each count";

  bench.run(stop_transport(*engine));
  EXPECT_FALSE(policy->held()) << "a stopped engine holds nothing back";
  // With no relay left, a relay refresh waits until its token ends it.
  common::rt::CancellationToken refresh;
  refresh.cancel();
  auto waited = bench.run(wait_for_relay(engine->network_manager(), engine->relay(), refresh, RelayWait::Refresh));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "service state error: relay refresh cancelled");
}

}  // namespace relay_attachment_test
}  // namespace mesh_vpn::mesh::engine
