// Joining test relays on loopback: the start sequence, two relays, refused handshakes and the
// reconnect delays, a relay identity on a second port, and the end of a relay connection.
#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/pool/pool.h"
#include "vantor_client_lib/network/pool/transport.h"
#include "vantor_client_lib/network/join_fixture.h"

namespace network_pool_test {

using namespace join_fixture;
using common::Duration;
using vantor_client_lib::RelayFailureKind;

std::string diag(const std::string& text) { return "diag:" + text; }

// Where `line` sits in `lines`; lines.size() when absent.
std::size_t position(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(Pool, StartSequenceJoinsTheListedRelay) {
  auto relay = make_relay();
  relay.side->set_assignment(assignment());
  network::NetworkManagerConfig config;
  config.listed_relays = {relay.key()};
  JoinBench bench(config);
  auto handler = std::make_shared<Handler>();

  bench.manager->set_hop_range(1, 1);
  auto id = bench.register_identity(handler);
  // Announced before the scheduler runs: AnnounceStarted is queued before anything the dial raises.
  bench.manager->announce_identity(id);
  bench.manager->start_scheduler();
  ASSERT_TRUE(eventually([&] { return bench.manager->connected_relay_count() == 1; }));
  ASSERT_TRUE(handler->wait_for("bandwidth:"));
  // The lines come in their own lane, which an event does not wait behind.
  ASSERT_TRUE(handler->wait_for(diag("Relay " + relay.key() + " connected; 1 identity route(s) confirmed")));

  const auto lines = handler->lines();
  const std::size_t dialling = position(lines, diag("Connecting to relay: " + relay.key() + "..."));
  const std::size_t quic = position(lines, diag("QUIC connected to relay " + relay.key() + " in 0ms; confirming identity routes"));
  const std::size_t connected = position(lines, diag("Relay " + relay.key() + " connected; 1 identity route(s) confirmed"));
  EXPECT_LT(dialling, quic);
  EXPECT_LT(quic, connected);
  EXPECT_LT(connected, lines.size()) << ::testing::PrintToString(lines);
  // AnnounceStarted, then the route and the relay's assignment, once.
  EXPECT_EQ(handler->event_lines(),
            (std::vector<std::string>{"event:2", "route:" + relay.key(), "bandwidth:" + relay.key()}));
  // The pool clears it right after raising the events above.
  EXPECT_TRUE(eventually([&] { return !bench.manager->announced.contains(id); }));
  // Key text equal to the socket address: the relay identity and the key.
  std::vector<std::string> two{relay.identity(), relay.key()};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(bench.keys(), two);
  // The route graph: identity <-> relay.
  auto& topology = *bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  ASSERT_NE(topology.graph.links_of(id), nullptr);
  EXPECT_EQ(topology.graph.links_of(id)->at(0).peer, relay.identity());
  EXPECT_TRUE(topology.graph.has_usable_address(relay.identity()));
}

TEST(Pool, ANameKeyIsStoredUnderThreeKeysAndAConnectedKeyIsNotDialledAgain) {
  JoinBench bench;
  auto relay = bench.relay();
  ASSERT_TRUE(bench.join({relay.name_key()}).connected);
  std::vector<std::string> three{relay.key(), relay.identity(), relay.name_key()};
  std::sort(three.begin(), three.end());
  EXPECT_EQ(bench.keys(), three);
  const auto handshakes = relay.side->records().size();
  EXPECT_TRUE(bench.connect(relay.name_key()));
  EXPECT_EQ(relay.side->records().size(), handshakes);
  EXPECT_EQ(bench.manager->connected_relay_count(), 1u);
}

TEST(Pool, TwoRelaysAnnounceInKeyOrderAndOneRefusalLeavesOneLine) {
  JoinBench bench;
  auto a = bench.relay();
  auto b = bench.relay();
  auto [handler, id, joined] = bench.join({a.key(), b.key()});
  ASSERT_TRUE(joined);
  const std::string first = std::min(a.announced_name(), b.announced_name());
  const std::string second = std::max(a.announced_name(), b.announced_name());
  Relay& refusing = second == a.announced_name() ? a : b;

  // A second identity, refused by the relay whose announced name sorts last.
  auto other = std::make_shared<Handler>();
  auto second_id = bench.manager->register_identity(manager_fixture::new_identity(), other);
  refusing.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  auto confirmed = bench.run(network::announce::announce_identity_to_relays(bench.manager, second_id));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, 1u);
  const std::string refusal = "Relay " + second + " did not confirm identity route: channel handshake peer challenge mismatch";
  ASSERT_TRUE(eventually([&] { return handler->count(diag(refusal)) + other->count(diag(refusal)) == 1; }))
      << ::testing::PrintToString(handler->with("diag:")) << ::testing::PrintToString(other->with("diag:"));

  // The announcement task: both open relays in key order, whether or not a view was found.
  bench.manager->announce_identity(second_id);
  ASSERT_TRUE(eventually([&] { return other->count("route:") == 2; }));
  auto routes = other->with("route:");
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end())) << ::testing::PrintToString(routes);

  // Both refuse: the error of the relay whose name sorts last.
  (first == a.announced_name() ? a : b).side->set_fault(support::ReplyFault::WrongPeerChallenge);
  auto third = bench.manager->register_identity(manager_fixture::new_identity(), other);
  auto none = bench.run(network::announce::announce_identity_to_relays(bench.manager, third));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "relay " + second + " did not confirm identity route: channel handshake peer challenge mismatch");
}

TEST(Pool, ARefusedHandshakeIsARelayFailureThatBacksOff) {
  JoinBench bench;
  auto refusing = bench.relay();
  refusing.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);

  EXPECT_FALSE(bench.connect(refusing.key()));
  const std::string failure = "Failed to connect " + refusing.key() + " (Relay failure #1): channel handshake peer challenge mismatch";
  ASSERT_TRUE(handler->wait_for(diag(failure))) << ::testing::PrintToString(handler->lines());
  ASSERT_TRUE(handler->wait_for("failed:" + refusing.key() + ":channel handshake peer challenge mismatch"));
  EXPECT_EQ(bench.manager->relay_retry_delay(refusing.key()), Duration::from_secs(2));
  EXPECT_TRUE(bench.keys().empty());

  // In back-off: not dialled.
  const auto handshakes = refusing.side->records().size();
  EXPECT_FALSE(bench.connect(refusing.key()));
  EXPECT_EQ(refusing.side->records().size(), handshakes);

  // With another relay up a failure is only a line, no ConnectFailed.
  auto good = bench.relay();
  ASSERT_TRUE(bench.connect(good.key()));
  bench.clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(bench.connect(refusing.key()));
  ASSERT_TRUE(handler->wait_for(diag("Failed to connect " + refusing.key() + " (Relay failure #2)")));
  EXPECT_EQ(handler->count("failed:"), 1u);
}

TEST(Pool, ReconnectDelaysAfterOneToSevenFailures) {
  JoinBench bench;
  const std::uint64_t expected[] = {2, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(bench.manager->record_relay_failure("relay.example:443", RelayFailureKind::Path), i + 1);
    EXPECT_EQ(bench.manager->relay_retry_delay("relay.example:443"), Duration::from_secs(expected[i])) << i + 1;
  }
  bench.clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(bench.manager->relay_retry_delay("relay.example:443"), Duration::from_secs(1));
  bench.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(bench.manager->relay_retry_delay("relay.example:443"), std::nullopt);
  EXPECT_EQ(bench.manager->relay_retry_delay("never.example:443"), std::nullopt);
}

TEST(Pool, ReconnectDelayCapsByKindAndListing) {
  network::NetworkManagerConfig config;
  config.listed_relays = {"listed.example:443"};
  config.retry_cap_listed_path = Duration::from_secs(5);
  config.retry_cap_path = Duration::from_secs(7);
  config.retry_cap_relay = Duration::from_secs(9);
  JoinBench bench(config);
  for (int i = 0; i < 10; ++i) {
    (void)bench.manager->record_relay_failure("listed.example:443", RelayFailureKind::Path);
    (void)bench.manager->record_relay_failure("other.example:443", RelayFailureKind::Path);
    (void)bench.manager->record_relay_failure("relay.example:443", RelayFailureKind::Relay);
  }
  EXPECT_EQ(bench.manager->relay_retry_delay("listed.example:443"), Duration::from_secs(5));
  EXPECT_EQ(bench.manager->relay_retry_delay("other.example:443"), Duration::from_secs(7));
  EXPECT_EQ(bench.manager->relay_retry_delay("relay.example:443"), Duration::from_secs(9));
}

TEST(Pool, OneRelayIdentityOnASecondPortIsClosedAsADuplicate) {
  JoinBench bench;
  auto key = manager_fixture::new_identity();
  auto first = bench.relay(key);
  auto second = bench.relay(key);
  auto [handler, id, joined] = bench.join({first.key()});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(bench.connect(second.key()));
  ASSERT_TRUE(handler->wait_for(diag("Relay " + std::string(vantor_client_lib::short_id(first.identity())) + " at " + second.key() +
                                     " is already connected via " + first.key())));
  EXPECT_NE(handler->with("diag:Relay ").back().find("; closing the duplicate endpoint"), std::string::npos);
  EXPECT_EQ(bench.manager->connected_relay_count(), 1u);
  // The second endpoint names the first connection; the second connection is closed.
  auto under_second = bench.manager->relays->get(second.key());
  ASSERT_TRUE(under_second);
  EXPECT_EQ(under_second->client->transport, bench.manager->relays->get(first.key())->client->transport);
  EXPECT_TRUE(eventually([&] {
    auto c = second.relay->connections();
    return !c.empty() && c.back().closed.has_value();
  }));
}

// A circuit that starts through `relay`.
void add_circuit(network::NetworkManager& manager, const std::string& owner, const std::string& relay) {
  namespace routing = relay_lib::dht::routing;
  relay_lib::circuit::CircuitRecord record;
  record.id = "c-" + relay;
  record.path = {routing::new_entry(owner, "0.0.0.0", 0, 0), routing::new_entry(relay, "127.0.0.1", 1, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  manager.circuits->circuits->insert(record.id, record);
}

TEST(Pool, ARelayCloseRemovesItsDependentCircuitsAndCountsAFailure) {
  JoinBench bench;
  auto relay = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key()});
  ASSERT_TRUE(joined);
  add_circuit(*bench.manager, id, relay.identity());

  relay.relay->close_all(7, "going away");
  ASSERT_TRUE(handler->wait_for(
      diag("Relay " + std::string(vantor_client_lib::short_id(relay.identity())) + " disconnected; removed 1 dependent circuit(s)")));
  ASSERT_TRUE(handler->wait_for("disconnected:" + relay.key()));
  EXPECT_TRUE(bench.keys().empty());
  EXPECT_TRUE(bench.manager->circuits->circuits->empty());
  EXPECT_EQ(bench.tasks->sweeps.load(), 1);
  EXPECT_EQ(bench.manager->relay_backoff->get(relay.key())->failures, 1u);
  auto& topology = *bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  EXPECT_TRUE(topology.graph.links_of(id) == nullptr || topology.graph.links_of(id)->empty());
}

TEST(Pool, AnOrderlyCloseCountsNoFailureAndAnotherRelayRemains) {
  JoinBench bench;
  auto relay = bench.relay();
  auto other = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key(), other.key()});
  ASSERT_TRUE(joined);

  relay.relay->close_all(0, "bye");
  ASSERT_TRUE(handler->wait_for(diag("Relay " + relay.key() + " disconnected but 1 others remain")));
  EXPECT_EQ(handler->count(diag("Relay " + std::string(vantor_client_lib::short_id(relay.identity())) +
                                " disconnected; removed 0 dependent circuit(s)")),
            1u);
  EXPECT_FALSE(bench.manager->relay_backoff->contains(relay.key()));
  EXPECT_EQ(handler->count("disconnected:"), 0u);
  EXPECT_EQ(bench.manager->connected_relay_count(), 1u);
}

}  // namespace network_pool_test

namespace network_pool_test {

// An underlay preparation that never finishes.
class StuckHook final : public vantor_client_lib::RelayUnderlayHook {
 public:
  asio::awaitable<common::Result<void, std::string>> prepare(std::string) override {
    common::rt::Notify never;
    co_await never.notified();
    co_return common::Result<void, std::string>();
  }
  asio::awaitable<common::Result<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, std::string>> connect(
      std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
};

TEST(Pool, AStuckUnderlayIsAPathFailureAfterTheIdleTimeOut) {
  network::NetworkManagerConfig config;
  config.underlay_hook = std::make_shared<StuckHook>();
  JoinBench bench(config);
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);
  const auto start = bench.clock->now();
  auto attempt = asio::co_spawn(bench.runtime->executor(), network::pool::connect_relay(bench.manager, "relay.example:443"),
                                asio::use_future);
  // A second attempt for the key while the first runs: refused without dialling.
  ASSERT_TRUE(eventually([&] { return bench.manager->connecting_relays.contains(std::string("relay.example:443")); }));
  EXPECT_FALSE(bench.connect("relay.example:443"));
  EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout);
  // The idle time-out is counted from when its wait begins.
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(15)));
  bench.clock->advance(std::chrono::milliseconds(15'000));
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(attempt.get());
  EXPECT_TRUE(handler->wait_for(
      diag("Failed to connect relay.example:443 (Path failure #1): relay underlay preparation timed out after 15s")));
  EXPECT_FALSE(bench.manager->connecting_relays.contains(std::string("relay.example:443")));
}

TEST(Pool, ASilentRelayTimesOutAfterFiveSecondsOfItsAnswer) {
  JoinBench bench;
  auto silent = bench.relay();
  silent.side->set_fault(support::ReplyFault::Silent);
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);
  const auto start = bench.clock->now();
  auto attempt =
      asio::co_spawn(bench.runtime->executor(), network::pool::connect_relay(bench.manager, silent.key()), asio::use_future);
  ASSERT_TRUE(eventually([&] { return silent.side->streams() >= 1; }));
  // The answer is awaited 5 s from when the mined hello goes out; the handshake's own 15 s stay
  // far off.
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(5)));
  bench.clock->advance(std::chrono::seconds(5));
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(attempt.get());
  EXPECT_TRUE(handler->wait_for(
      diag("Failed to connect " + silent.key() + " (Relay failure #1): relay handshake response timed out")));
}

TEST(Pool, NoRegisteredIdentityDialsNothing) {
  JoinBench bench;
  auto relay = bench.relay();
  EXPECT_FALSE(bench.connect(relay.key()));
  EXPECT_TRUE(relay.relay->connections().empty());
}

}  // namespace network_pool_test

namespace network_pool_test {

TEST(Pool, TheSchedulerRedialsAListedRelayOnceItsDelayHasPassed) {
  auto relay = make_relay();
  relay.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  network::NetworkManagerConfig config;
  config.listed_relays = {relay.key()};
  JoinBench bench(config);
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);
  const auto start = bench.clock->now();
  bench.manager->start_scheduler();
  ASSERT_TRUE(handler->wait_for(diag("Connection to " + relay.key() + " failed or backed off")));
  relay.side->set_fault(support::ReplyFault::None);
  // With no relay connected the scheduler tries again 5 s later, past the relay's own delay.
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(5)));
  EXPECT_EQ(bench.manager->connected_relay_count(), 0u);
  bench.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return bench.manager->connected_relay_count() == 1; }));
  EXPECT_EQ(handler->count(diag("Connecting to relay: " + relay.key() + "...")), 2u);
  EXPECT_FALSE(bench.manager->relay_backoff->contains(relay.key()));
}

TEST(Pool, ARelayStillReachedOverAnotherConnectionKeepsItsCircuits) {
  JoinBench bench;
  auto key = manager_fixture::new_identity();
  auto first = bench.relay(key);
  auto second = bench.relay(key);
  auto [handler, id, joined] = bench.join({first.key()});
  ASSERT_TRUE(joined);
  // A second connection to the same relay identity, stored under a key of its own.
  auto inputs = network::announce::identity_inputs(*bench.manager, id).value();
  auto transport = bench.run(network::pool::connect_transport(bench.manager, second.key())).value();
  vantor_client_lib::client::Authentication authentication{.transport = transport,
                                                           .relay_address = second.key(),
                                                           .identity = inputs,
                                                           .circuits = bench.manager->circuits,
                                                           .runtime = &bench.manager->blocking_runtime(),
                                                           .clock = bench.clock};
  auto client = bench.run(vantor_client_lib::client::RelayClient::authenticate(std::move(authentication)));
  ASSERT_TRUE(client) << client.error();
  bench.manager->relays->insert(second.key(),
                                {.client = std::make_shared<vantor_client_lib::client::RelayClient>(*client),
                                 .views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>()});
  add_circuit(*bench.manager, id, first.identity());

  first.relay->close_all(7, "going away");
  ASSERT_TRUE(handler->wait_for(diag("Relay " + first.key() + " disconnected but 1 others remain")));
  EXPECT_EQ(handler->count(diag("Relay " + std::string(vantor_client_lib::short_id(first.identity())) + " disconnected; removed")), 0u);
  EXPECT_EQ(bench.manager->circuits->circuits->size(), 1u);
  auto under_identity = bench.manager->relays->get(first.identity());
  ASSERT_TRUE(under_identity);
  EXPECT_EQ(under_identity->client->transport, transport);
  auto& topology = *bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  ASSERT_NE(topology.graph.links_of(id), nullptr);
  EXPECT_FALSE(topology.graph.links_of(id)->empty());
}

}  // namespace network_pool_test

namespace network_pool_test {

TEST(Pool, AKeyWhoseConnectionClosedIsDialledAgain) {
  JoinBench bench;
  auto relay = bench.relay();
  ASSERT_TRUE(bench.join({relay.key()}).connected);
  auto record = bench.manager->relays->get(relay.key()).value();
  relay_lib::transport::quic_client::log_transport_closing(*record.client->transport);
  ASSERT_TRUE(eventually([&] { return bench.keys().empty(); }));
  EXPECT_FALSE(bench.manager->relay_backoff->contains(relay.key()));  // we closed it: in order
  // A closed record left under the key: removed, and the key dialled again.
  bench.manager->relays->insert(relay.key(), record);
  const auto handshakes = relay.side->records().size();
  ASSERT_TRUE(bench.connect(relay.key()));
  EXPECT_EQ(relay.side->records().size(), handshakes + 1);
  EXPECT_NE(bench.manager->relays->get(relay.key())->client->transport, record.client->transport);
  EXPECT_EQ(bench.manager->connected_relay_count(), 1u);
}

// After a network change every connection is probed at once: the one whose relay still answers
// stays, the one that now answers as another relay is reported dead and closed, and the refresh
// ends clearing its flag.
TEST(Pool, TheTopologyRefreshClosesAConnectionWhosePathIsDead) {
  JoinBench bench;
  auto alive = bench.relay();
  auto dead = bench.relay();
  auto [handler, id, joined] = bench.join({alive.key(), dead.key()});
  ASSERT_TRUE(joined);
  dead.side->set_signer(manager_fixture::new_identity());
  const auto before = alive.side->records().size();

  bench.manager->topology_refresh_started = true;
  EXPECT_TRUE(bench.run(network::pool::recheck_after_network_change(bench.manager, bench.manager->distinct_relay_connections())));
  EXPECT_FALSE(bench.manager->topology_refresh_started.load());
  EXPECT_EQ(alive.side->records().size(), before + 1);
  // The refresh returns once the dead connection is closed; the report reaches the handler through
  // the events channel, and the connection leaves the table when its relay task has cleaned up.
  // That clean-up's last line comes after the report, so once it is in every line before it is.
  ASSERT_TRUE(handler->wait_for(diag("Relay " + dead.key() + " disconnected but 1 others remain")))
      << ::testing::PrintToString(handler->lines());
  EXPECT_EQ(handler->with(diag("Relay " + dead.key() + " path is dead after network change: ")).size(), 1u);
  EXPECT_EQ(handler->count(diag("Relay " + alive.key() + " path is dead")), 0u);
  EXPECT_EQ(bench.manager->connected_relay_count(), 1u);
  const auto keys = bench.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), dead.key()), 0) << ::testing::PrintToString(keys);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), alive.key()), 1) << ::testing::PrintToString(keys);
}

// Three relays, one of which stops answering: its probe times out on the manager's clock, and
// only then, once the third probe has ended, does the re-check wake the route waiters. An empty
// list wakes them at once; a manager gone by the end ends the re-check in words.
TEST(Pool, TheRecheckReportsTheSilencedRelayAndWakesOnceAllProbesEnded) {
  JoinBench bench;
  auto first = bench.relay();
  auto second = bench.relay();
  auto silenced = bench.relay();
  auto [handler, id, joined] = bench.join({first.key(), second.key(), silenced.key()});
  ASSERT_TRUE(joined);
  silenced.side->set_fault(support::ReplyFault::Silent);
  const auto answered = first.side->records().size() + second.side->records().size();
  const auto generation = bench.manager->circuits->topology_generation->load();

  bench.manager->topology_refresh_started = true;
  auto rechecking = asio::co_spawn(
      bench.runtime->executor(),
      network::pool::recheck_after_network_change(bench.manager, bench.manager->distinct_relay_connections()),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return first.side->records().size() + second.side->records().size() == answered + 2; }));
  ASSERT_TRUE(bench.clock->wait_for_sleeper(bench.clock->now() + 3s));
  EXPECT_EQ(rechecking.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(bench.manager->circuits->topology_generation->load(), generation) << "no wake-up before the third probe ends";
  EXPECT_TRUE(bench.manager->topology_refresh_started.load());
  bench.clock->advance(3s);
  ASSERT_EQ(rechecking.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rechecking.get());
  EXPECT_FALSE(bench.manager->topology_refresh_started.load());
  EXPECT_GT(bench.manager->circuits->topology_generation->load(), generation);
  ASSERT_TRUE(handler->wait_for(diag("Relay " + silenced.key() + " path is dead after network change: relay path liveness probe timed out")));
  EXPECT_EQ(handler->count(diag("Relay " + silenced.key() + " path is dead")), 1u);
  EXPECT_EQ(handler->count(diag("Relay " + first.key() + " path is dead")), 0u);
  EXPECT_EQ(handler->count(diag("Relay " + second.key() + " path is dead")), 0u);

  // Nothing to probe: the flag is cleared and the waiters woken at once. The silenced relay's
  // clean-up, a state change of its own, is over first: its last line follows it.
  ASSERT_TRUE(handler->wait_for(diag("Relay " + silenced.key() + " disconnected but 2 others remain")))
      << ::testing::PrintToString(handler->lines());
  bench.manager->topology_refresh_started = true;
  const auto before_empty = bench.manager->circuits->topology_generation->load();
  EXPECT_TRUE(bench.run(network::pool::recheck_after_network_change(bench.manager, {})));
  EXPECT_FALSE(bench.manager->topology_refresh_started.load());
  EXPECT_EQ(bench.manager->circuits->topology_generation->load(), before_empty + 1);

  // The re-check never keeps the manager alive.
  std::weak_ptr<network::NetworkManager> gone;
  auto ended = bench.run(network::pool::recheck_after_network_change(gone, {}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "network manager stopped");
}

}  // namespace network_pool_test
