// The route maintenance passes over a manager on the hand-moved clock: refreshes, verification
// and pings go to a recording probe double; the live relay is a real QUIC connection to the test
// relay on loopback.
#include "vantor_client_lib/network/maintenance.h"

#include <atomic>
#include <mutex>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/schema/circuit_verification.h"
#include "support/test_relay_setup.h"
#include "vantor_client_lib/network/relay_connection_fixture.h"

namespace network_maintenance_test {

using namespace manager_fixture;
namespace circuit = relay_lib::circuit;
namespace pending = vantor_client_lib::delivery::pending;
namespace ledger = relay_lib::circuit::attempt_ledger;
using common::Duration;
using support::TestRelay;

class RecordingProbes final : public network::CircuitProbes {
 public:
  void verification_probe(network::NetworkManager&, const network::LiveRelay& relay, std::string circuit_id,
                          network::ProbeOwner owner) override {
    std::lock_guard lock(mutex_);
    verifications.push_back(circuit_id + "@" + relay.snapshot.relay_identity.value_or("?") + " for " + owner.identity);
  }
  void ping_targets(network::NetworkManager&, network::PingBatch batch) override {
    std::lock_guard lock(mutex_);
    batches.push_back(std::move(batch));
  }
  std::vector<std::string> verifications;
  std::vector<network::PingBatch> batches;

 private:
  std::mutex mutex_;
};

class MaintenanceTest : public ::testing::Test {
 protected:
  network::NetworkManager& m() { return *bench_.manager; }
  std::string prefix() const { return "diag:[" + bench_.manager->instance_id + "] "; }

  std::string register_identity() {
    auto id = m().register_identity(new_identity(), handler_);
    return id;
  }
  // A circuit of `owner` through `relays`, optionally verified for it.
  std::string circuit_of(const std::string& owner, std::vector<std::string> relays, bool verified = false) {
    circuit::Path path{relay_lib::dht::routing::new_entry(owner, "0.0.0.0", 0, 0)};
    for (auto& r : relays) path.push_back(relay_lib::dht::routing::new_entry(r, "203.0.113.9", 443, 1));
    auto id = circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add);
    EXPECT_TRUE(id);
    if (id && verified) m().circuits->add_verified_identity(*id, owner);
    return id.value_or("");
  }
  // A record of only its owner, put into the table as it stands (circuit storage refuses it).
  std::string owner_only(const std::string& owner) {
    circuit::CircuitRecord r;
    r.id = "owner-only";
    r.created_at = m().now();
    r.path = {relay_lib::dht::routing::new_entry(owner, "0.0.0.0", 0, 0)};
    r.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    m().circuits->circuits->insert(r.id, r);
    return r.id;
  }
  void live_relay(const std::string& relay_identity) {
    auto client = relay_connection_fixture::connect(bench_, relay_, relay_identity);
    m().relays->insert(relay_identity, {.client = client,
                                        .views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>(),
                                        .connect_millis = 1});
  }
  // The diagnostics so far (the dispatcher runs them in order; `n` lines are awaited).
  std::vector<std::string> diagnostics(std::size_t n) {
    EXPECT_TRUE(handler_->wait_for(n));
    std::vector<std::string> out;
    for (auto& l : handler_->lines())
      if (l.rfind("diag:", 0) == 0) out.push_back(l);
    return out;
  }
  void advance(Duration d) { bench_.clock->advance(d.to_chrono()); }

  ManagerBench bench_;
  TestRelay relay_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  RecordingProbes probes_;
};

TEST_F(MaintenanceTest, RefreshesWithin100MillisecondsVerifyOnce) {
  const std::string a = register_identity();
  live_relay("relay-1");
  const std::string c = circuit_of(a, {"relay-1"});
  circuit_of(a, {"relay-gone"});  // no live first hop: never probed

  network::refresh_identity_circuits(m(), a, probes_);
  advance(Duration::from_millis(50));
  network::refresh_identity_circuits(m(), a, probes_);
  EXPECT_EQ(probes_.verifications, std::vector<std::string>{c + "@relay-1 for " + a});
  advance(Duration::from_millis(100));  // 150 ms after the first
  network::refresh_identity_circuits(m(), a, probes_);
  EXPECT_EQ(probes_.verifications.size(), 2u);
  auto lines = diagnostics(2);
  EXPECT_EQ(lines, std::vector<std::string>(2, prefix() + "Verifying 1 circuit(s) awaiting authentication or re-test"));

  // A circuit another run is verifying is left to that run.
  ASSERT_TRUE(relay_lib::circuit::verification::reserve(*m().circuits, c));
  advance(Duration::from_millis(200));
  network::refresh_identity_circuits(m(), a, probes_);
  EXPECT_EQ(probes_.verifications.size(), 2u);
  m().circuits->verification_reservations->remove(c);

  // A verified circuit that nobody asked a probe of awaits nothing.
  m().circuits->add_verified_identity(c, a);
  advance(Duration::from_millis(200));
  network::refresh_identity_circuits(m(), a, probes_);
  EXPECT_EQ(probes_.verifications.size(), 2u);
}

TEST_F(MaintenanceTest, RefreshOfAnUnregisteredIdentityLeavesNoCacheEntry) {
  const std::string a = register_identity();
  live_relay("relay-1");
  const std::string unknown = relay_lib::crypto::asymmetric::encode_identity(new_identity()->identity());
  circuit_of(unknown, {"relay-1"});
  network::refresh_identity_circuits(m(), unknown, probes_);
  EXPECT_TRUE(probes_.verifications.empty());
  EXPECT_FALSE(m().recent_route_refreshes.contains(unknown));
  (void)a;
}

TEST_F(MaintenanceTest, SweepGivesALateAcknowledgementOutcome3AndAGoneCircuitOutcome4) {
  const std::string a = register_identity();
  const std::string usable = circuit_of(a, {"relay-1"}, true);
  const common::Instant t0 = m().now();
  auto queue = [&](const std::string& key) {
    m().pending_deliveries.insert(key, {.target = "peer", .local_identity = a, .first_queued = t0, .in_progress = true});
  };
  queue("message-late-1");
  queue("message-gone-1");
  ASSERT_TRUE(m().attempt_ledger.track(ledger::Token{1}, {.circuit_key = usable, .local_identity = a, .target = "peer",
                                                          .message_key = "message-late-1", .first_queued = t0, .sent_at = t0}));
  ASSERT_TRUE(m().attempt_ledger.track(ledger::Token{2}, {.circuit_key = "no-such-circuit", .local_identity = a,
                                                          .target = "peer", .message_key = "message-gone-1",
                                                          .first_queued = t0, .sent_at = t0}));

  // Fresh: only the gone circuit's attempt leaves, whatever its age.
  EXPECT_EQ(network::sweep_pending(m()), 1u);
  auto gone = m().pending_deliveries.snapshot();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].first, "message-gone-1");
  EXPECT_EQ(gone[0].second.last_outcome, pending::kCircuitGone);
  EXPECT_FALSE(gone[0].second.in_progress);
  EXPECT_TRUE(gone[1].second.in_progress);

  advance(Duration::from_secs(31));
  EXPECT_EQ(network::sweep_pending(m()), 0u);
  auto late = m().pending_deliveries.snapshot();
  EXPECT_EQ(late[1].second.last_outcome, pending::kAckExpired);
  EXPECT_EQ(late[1].second.next_attempt, m().now().saturating_add(Duration::from_secs(1)));
  EXPECT_EQ(m().attempt_ledger.size(), 0u);
  EXPECT_EQ(diagnostics(2),
            (std::vector<std::string>{prefix() + "Rerouting 1 in-flight message(s) whose circuit is no longer usable",
                                      prefix() + "ACK attempt expired after 30s for message-; durable retry remains active"}));
}

// The manager's own sweep after circuits went (no background tasks given) is the same sweep.
TEST_F(MaintenanceTest, TheManagersPendingSweepReroutesAnAttemptWhoseCircuitWent) {
  const std::string a = register_identity();
  const common::Instant t0 = m().now();
  m().pending_deliveries.insert("message-gone-1",
                                {.target = "peer", .local_identity = a, .first_queued = t0, .in_progress = true});
  ASSERT_TRUE(m().attempt_ledger.track(ledger::Token{1}, {.circuit_key = "no-such-circuit", .local_identity = a,
                                                          .target = "peer", .message_key = "message-gone-1",
                                                          .first_queued = t0, .sent_at = t0}));
  m().sweep_pending_deliveries();
  auto swept = m().pending_deliveries.snapshot();
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].second.last_outcome, pending::kCircuitGone);
  EXPECT_EQ(m().attempt_ledger.size(), 0u);
}

TEST_F(MaintenanceTest, TheReportShowsTwoFailuresThenZero) {
  register_identity();
  m().probe_sequence->fetch_add(2);
  network::report_maintenance(m());
  network::report_maintenance(m());
  ASSERT_TRUE(handler_->wait_for(4));
  // Each report is a line and an event; the events never wait behind the lines.
  EXPECT_EQ(handler_->with("diag:"),
            (std::vector<std::string>{prefix() + "Maintenance: 0 active authenticated circuits, 2 failed verification(s) since last report",
                                      prefix() + "Maintenance: 0 active authenticated circuits, 0 failed verification(s) since last report"}));
  EXPECT_EQ(handler_->with("event:"), (std::vector<std::string>{"event:6", "event:6"}));
  EXPECT_EQ(handler_->lines().size(), 4u);
}

TEST_F(MaintenanceTest, PruningRemovesOnlyCircuitsWithoutALiveFirstHop) {
  const std::string a = register_identity();
  live_relay("relay-1");
  const std::string kept = circuit_of(a, {"relay-1"});
  circuit_of(a, {"relay-2"});
  circuit_of(a, {"relay-2", "relay-1"});
  owner_only(a);  // no first hop: never removed
  network::prune_dead_first_hops(m());
  auto left = m().circuits->collect_circuits();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(m().circuits->circuits->contains(kept));
  EXPECT_TRUE(m().circuits->circuits->contains(std::string_view("owner-only")));
  network::prune_dead_first_hops(m());  // nothing more to remove: no line
  EXPECT_EQ(diagnostics(1), std::vector<std::string>{prefix() + "Removed 2 circuit(s) without a live first-hop relay"});
}

TEST_F(MaintenanceTest, ASuspectWithoutAlternativeKeepsItsRouteAndReverifies) {
  const std::string a = register_identity();
  const std::string c = circuit_of(a, {"relay-1"});
  const std::string target = "target-identity";
  record_send(*m().circuits, c, target, m().now());
  network::reverify_route(m());  // not late yet: no line
  advance(Duration::from_secs(3));
  network::reverify_route(m());
  EXPECT_EQ(diagnostics(1),
            std::vector<std::string>{prefix() + "ROUTE SUSPECT: circuit " + c.substr(0, 8) +
                                     " to target-i exceeded its acknowledgement timeout; no verified alternative; "
                                     "keeping the route and re-verifying it"});
}

// The retry pass asks the circuit manager without the table's mutex and changes only entries
// that are still waiting after outcome 1 as they were copied.
TEST_F(MaintenanceTest, RetryRoutableMakesOnlyWaitingOutcome1EntriesDueWhenARouteExists) {
  const std::string a = register_identity();
  // "peer" hangs off relay-1, which a verified circuit of the identity reaches.
  {
    std::unique_lock lock(m().circuits->topology_graph->lock);
    m().circuits->topology_graph->graph.upsert_node_address(relay_lib::dht::routing::new_entry("relay-1", "203.0.113.9", 443, 1));
    m().circuits->topology_graph->graph.add_link("peer", "relay-1", 1'000'000, 1);
  }
  m().circuits->relay_difficulty_policies->insert("relay-1", {.work_quantum = 1, .difficulty = {}});
  circuit_of(a, {"relay-1"}, true);
  ASSERT_TRUE(has_eligible_circuit(*m().circuits, a, "peer"));

  const common::Instant t0 = m().now(), later = t0.saturating_add(Duration::from_secs(8));
  auto entry = [&](std::string target, std::uint8_t outcome, bool in_flight) {
    return pending::PendingDelivery{.target = std::move(target), .local_identity = a, .first_queued = t0,
                                    .next_attempt = later, .in_progress = in_flight, .last_outcome = outcome};
  };
  m().pending_deliveries.insert("waiting", entry("peer", pending::kNotAttempted, false));
  m().pending_deliveries.insert("failed-send", entry("peer", pending::kSendFailed, false));
  m().pending_deliveries.insert("in-flight", entry("peer", pending::kNotAttempted, true));
  m().pending_deliveries.insert("no-route", entry("elsewhere", pending::kNotAttempted, false));
  network::retry_routable(m());
  for (const auto& [key, e] : m().pending_deliveries.snapshot())
    EXPECT_EQ(e.next_attempt, key == "waiting" ? t0 : later) << key;
  EXPECT_EQ(diagnostics(1), std::vector<std::string>{prefix() + "Retrying 1 queued message(s) whose route became available"});
}

TEST_F(MaintenanceTest, RetryAttemptsAndAcknowledgementsSettleEntries) {
  const std::string a = register_identity();
  const common::Instant t0 = m().now();
  const pending::ReceiptToken token{7};
  pending::PendingDelivery plain{.target = "peer", .local_identity = a, .first_queued = t0, .in_progress = true};
  pending::PendingDelivery receipted = plain;
  receipted.receipt_token = token;
  m().pending_deliveries.insert("plain", plain);
  m().pending_deliveries.insert("receipted", receipted);

  EXPECT_FALSE(network::finish_retry_attempt(m(), "plain", plain, pending::kSendFailed));
  EXPECT_EQ(m().identity_ready->notifications.load(), 1u);
  EXPECT_FALSE(network::finish_retry_attempt(m(), "plain", plain, 9));  // another failure: outcome 1
  EXPECT_EQ(m().pending_deliveries.snapshot()[0].second.last_outcome, pending::kNotAttempted);
  // Sent with a receipt token: settled by its acknowledgement, not here.
  EXPECT_TRUE(network::finish_retry_attempt(m(), "receipted", receipted, pending::kSent));
  EXPECT_EQ(m().pending_deliveries.size(), 2u);
  EXPECT_TRUE(network::finish_retry_attempt(m(), "plain", plain, pending::kSent));
  ASSERT_TRUE(m().attempt_ledger.track(token, {.local_identity = a, .message_key = "receipted", .first_queued = t0, .sent_at = t0}));
  network::complete_acknowledged(m(), "receipted", receipted);
  network::complete_acknowledged(m(), "receipted", receipted);  // already settled: nothing
  EXPECT_EQ(m().pending_deliveries.size(), 0u);
  EXPECT_EQ(m().attempt_ledger.size(), 0u);
  ASSERT_TRUE(handler_->wait_for(2));
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{"status:plain:0", "status:receipted:2"}));
}

TEST_F(MaintenanceTest, PingPassBatchesCircuitsWhoseFirstHopIsInTheSnapshot) {
  const std::string a = register_identity();
  const std::string pinged = circuit_of(a, {"relay-1"});
  circuit_of(a, {"relay-2"});  // first hop not in the snapshot: skipped silently
  circuit_of("someone-else", {"relay-1"});
  owner_only(a);  // neither pinged nor counted
  auto client = std::make_shared<vantor_client_lib::client::RelayClient>();
  std::map<std::string, network::RelayConnection, std::less<>> snapshot{{"relay-1", {.client = client}}};
  network::ProbeOwner owner{.identity = a, .signing = nullptr, .entry = relay_lib::dht::routing::new_entry(a, "0.0.0.0", 0, 0)};
  network::ping_verification_pass(m(), owner, snapshot, probes_);
  network::ProbeOwner nobody = owner;
  nobody.identity = "nobody";
  network::ping_verification_pass(m(), nobody, {}, probes_);

  ASSERT_EQ(probes_.batches.size(), 2u);
  ASSERT_EQ(probes_.batches[0].targets.size(), 1u);
  EXPECT_EQ(probes_.batches[0].targets[0].circuit_id, pinged);
  EXPECT_EQ(probes_.batches[0].targets[0].relay_key, "relay-1");
  EXPECT_EQ(probes_.batches[0].targets[0].client, client);
  EXPECT_EQ(probes_.batches[0].setup_margin, Duration::from_secs(m().circuits->setup_margin()));
  EXPECT_TRUE(probes_.batches[1].targets.empty());
  EXPECT_EQ(diagnostics(2),
            (std::vector<std::string>{prefix() + "PING verification: 1 circuit(s) staggered, 0 carrying live traffic left undisturbed",
                                      prefix() + "PING verification: 0 circuit(s) staggered, 0 carrying live traffic left undisturbed"}));
}

}  // namespace network_maintenance_test

// The relay-side probe over a real connection: the test relay plays the circuit's relay and
// answers the set-up; the test hands its answers to the client's acceptance.
namespace network_maintenance_test {

namespace cv = relay_lib::schema::circuit_verification;

TEST(CircuitProbes, ARefreshVerifiesTheCircuitOverItsFirstRelayAndAPingReverifiesIt) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto relay_key = new_identity();
  const std::string relay_text = relay_lib::crypto::asymmetric::encode_identity(relay_key->identity());
  auto setup = std::make_shared<support::RelaySetupSide>(
      std::vector<std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>>{relay_key});
  std::weak_ptr<network::NetworkManager> weak = bench.manager;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  setup->on_answer([weak, accepted](const support::SetupAnswer& answer) {
    auto manager = weak.lock();
    if (manager && relay_lib::circuit::verification::complete(*manager->circuits->pending_exchanges, answer.block, answer.response)) accepted->fetch_add(1);
  });
  auto relay = std::make_unique<TestRelay>(support::TestRelayOptions{.setup = setup});

  auto handler = std::make_shared<RecordingHandler>();
  const std::string a = m.register_identity(new_identity(), handler);
  auto client = relay_connection_fixture::connect(bench, *relay, relay_text);
  m.relays->insert(relay_text, {.client = client,
                                .views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>(),
                                .connect_millis = 1});
  circuit::Path path{relay_lib::dht::routing::new_entry(a, "0.0.0.0", 0, 0),
                     relay_lib::dht::routing::new_entry(relay_text, "0.0.0.0", 0, 1)};
  auto id = circuit::CircuitStorage::insert_circuit(*m.circuits, std::move(path), circuit::InsertMode::Add);
  ASSERT_TRUE(id);

  auto probes = network::circuit_probes();
  network::refresh_identity_circuits(m, a, *probes);
  EXPECT_TRUE(TestRelay::wait([&] { return m.circuits->circuit_has_key(*id, a); }));
  EXPECT_TRUE(m.circuits->has_live_session(*id));
  EXPECT_EQ(m.probe_sequence->load(), 0u);
  EXPECT_TRUE(TestRelay::wait([&] { return accepted->load() == 2; }));  // the offer's answer and the finish's
  // The run holds the circuit until it has ended, and a ping leaves a held circuit to its run.
  EXPECT_TRUE(TestRelay::wait([&] { return !m.circuits->verification_reservations->contains(*id); }));

  // The ping pass re-verifies it: no live traffic is on it.
  std::map<std::string, network::RelayConnection, std::less<>> snapshot{{relay_text, *m.relays->get(relay_text)}};
  network::ping_verification_pass(
      m, {.identity = a, .signing = m.identities.get(a)->identity, .entry = relay_lib::dht::routing::new_entry(a, "0.0.0.0", 0, 0)},
      snapshot, *probes);
  EXPECT_TRUE(TestRelay::wait([&] { return accepted->load() == 4; }));
  EXPECT_TRUE(TestRelay::wait([&] { return !m.circuits->verification_reservations->contains(*id); }));
  EXPECT_TRUE(m.circuits->circuit_has_key(*id, a));
  EXPECT_EQ(m.probe_sequence->load(), 0u);
  EXPECT_TRUE(setup->errors().empty()) << setup->errors().front();
  relay.reset();
}

}  // namespace network_maintenance_test
