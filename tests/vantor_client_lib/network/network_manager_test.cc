// The network manager: construction, diagnostics and events to the handlers, the identity
// registry, stale peers, the pending-ordered identities, relay candidates and the stop's wait
// for relay tasks.
#include "vantor_client_lib/network/network_manager.h"

#include <set>

#include "common/rt/notify.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/admin/announce_task.h"
#include "vantor_client_lib/network/notify.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace network_network_manager_test {

using namespace manager_fixture;
using network::IdentityEntry;
using common::Duration;

// An entry under a text the test chooses (registration derives the text from a key).
void put_entry(network::NetworkManager& m, const std::string& text, std::shared_ptr<RecordingHandler> handler) {
  m.identities.insert(text, IdentityEntry{.active = std::make_shared<common::rt::Watch<bool>>(true), .handler = std::move(handler)});
}

TEST(NetworkManager, FreshManagerHasNoRelaysAndItsOwnInstanceId) {
  ManagerBench a, b;
  EXPECT_EQ(a.manager->connected_relay_count(), 0u);
  EXPECT_TRUE(a.manager->connected_relays().empty());
  EXPECT_TRUE(a.manager->open_relay_list().empty());
  ASSERT_EQ(a.manager->instance_id.size(), 8u);
  EXPECT_EQ(a.manager->instance_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.manager->instance_id, b.manager->instance_id);
  a.manager->set_hop_range(0, 0);
  EXPECT_EQ(a.manager->circuits->hop_range(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

TEST(NetworkManager, DiagnosticsGoOnlyToTheSmallestIdentityAndNowhereWithoutOne) {
  ManagerBench bench;
  auto& m = *bench.manager;
  m.emit_diagnostic("nobody");
  m.broadcast_event({events::NetworkEvent::MaintenanceReport{1}});
  EXPECT_EQ(m.listener_counters()->discarded.load(), 0u);
  EXPECT_EQ(m.listener_counters()->failed.load(), 0u);

  auto small = std::make_shared<RecordingHandler>(), large = std::make_shared<RecordingHandler>();
  const std::string base(42, 'k');
  put_entry(m, base + "B", large);
  put_entry(m, base + "A", small);
  m.emit_diagnostic("one");
  m.emit_diagnostic("two");
  m.broadcast_event({events::NetworkEvent::RelayDisconnected{"r"}});
  ASSERT_TRUE(small->wait_for(3));
  ASSERT_TRUE(large->wait_for(1));
  // The event may run between the two lines: it never waits behind diagnostics.
  EXPECT_EQ(small->with("diag:"), (std::vector<std::string>{"diag:one", "diag:two"}));
  EXPECT_EQ(small->with("event:"), std::vector<std::string>{"event:4"});
  EXPECT_EQ(small->lines().size(), 3u);
  EXPECT_EQ(large->lines(), std::vector<std::string>{"event:4"});
  EXPECT_EQ(m.handlers_for(base + "A").size(), 1u);
  EXPECT_EQ(m.handlers_for("unknown").size(), 0u);
  EXPECT_EQ(m.handlers_for("").size(), 2u);
}

TEST(NetworkManager, StalePeersExpireAfterSevenWholeDays) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto handler = std::make_shared<RecordingHandler>();
  put_entry(m, "id", handler);
  const common::Instant now = m.now();
  m.peer_last_seen->insert("kept", now.saturating_sub(Duration::from_millis(604'800'900)));
  m.peer_last_seen->insert("gone", now.saturating_sub(Duration::from_secs(604'801)));
  m.expire_stale_peers();
  EXPECT_TRUE(m.peer_last_seen->contains(std::string_view("kept")));
  EXPECT_FALSE(m.peer_last_seen->contains(std::string_view("gone")));
  m.expire_stale_peers();  // nothing more expired: nothing reported
  ASSERT_TRUE(handler->wait_for(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"diag:[" + m.instance_id + "] Expired 1 stale peers (>7d unseen)"});
}

TEST(NetworkManager, RegistrationReplacesTheEntryAndTellsWhoWakes) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto key = new_identity();
  auto first = std::make_shared<RecordingHandler>(), second = std::make_shared<RecordingHandler>();
  const std::string id = m.register_identity(key, first);
  auto old = m.identities.get(id).value();
  EXPECT_EQ(m.register_identity(key, second), id);
  auto current = m.identities.get(id).value();
  EXPECT_FALSE(old.active->snapshot().first);
  EXPECT_TRUE(current.active->snapshot().first);
  EXPECT_EQ(current.handler, second);
  EXPECT_EQ(m.announced.size(), 1u);
  EXPECT_EQ(m.relay_wake->notifications.load(), 2u);  // no relay connected
  EXPECT_EQ(m.identity_ready->notifications.load(), 0u);
  EXPECT_EQ(current.access_policy, m.access_control);
  EXPECT_EQ(m.upload_pacing_snapshot(id), (std::pair<std::uint64_t, std::uint64_t>{7, 9}));
  EXPECT_EQ(m.stream_state->accounted(id), network::StreamUsage{});
  EXPECT_TRUE(m.stream_state->retain(id, "sender", "a", std::vector<std::uint8_t>(10)));

  auto policy = std::make_shared<const network::AccessControl>(network::AccessControl::create({}));
  EXPECT_TRUE(m.set_access_policy(id, policy));
  EXPECT_EQ(m.identities.get(id)->access_policy, policy);
  EXPECT_FALSE(m.set_live_sink("never-registered", nullptr, policy));
  EXPECT_FALSE(m.set_access_policy("never-registered", policy));
  EXPECT_EQ(policy.use_count(), 2);  // held by the entry and here: the refused calls kept nothing
  EXPECT_EQ(m.drop_peer_session("never-registered", "peer").error().text(), "Peer session state is unavailable");
  EXPECT_EQ(m.peer_session("never-registered", "peer").error().text(), "Peer session state is unavailable");
  EXPECT_EQ(m.drop_peer_session(id, "peer"), false);
  EXPECT_EQ(m.peer_session(id, "peer"), nullptr);

  m.unregister_identity(id);
  EXPECT_FALSE(current.active->snapshot().first);
  EXPECT_FALSE(m.is_registered(id));
  EXPECT_EQ(m.announced.size(), 0u);
  EXPECT_EQ(m.stream_state->total(), network::StreamUsage{});
  EXPECT_FALSE(m.upload_pacing_snapshot(id));
}

TEST(NetworkManager, TheUploadRateIsTheIdentitysEffectiveAssignment) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto budget = std::make_shared<vantor_client_lib::client::upload_pacing::UploadBudget>();
  m.identities.insert("id", IdentityEntry{.upload_pacing = budget, .active = std::make_shared<common::rt::Watch<bool>>(true)});
  EXPECT_EQ(m.upload_rate("id"), std::nullopt) << "no relay assigns a rate yet";
  budget->apply_assignment(1, vantor_client_lib::PacingPolicy{.bytes_per_second = 500'000, .work_quantum_bytes = 65'536});
  budget->apply_assignment(2, vantor_client_lib::PacingPolicy{.bytes_per_second = 300'000, .work_quantum_bytes = 65'536});
  EXPECT_EQ(m.upload_rate("id"), std::optional<std::uint64_t>(300'000));
  budget->apply_assignment(2, std::nullopt);
  EXPECT_EQ(m.upload_rate("id"), std::optional<std::uint64_t>(500'000));
  budget->apply_assignment(1, std::nullopt);
  EXPECT_EQ(m.upload_rate("id"), std::nullopt);
  EXPECT_EQ(m.upload_rate("never-registered"), std::nullopt);
}

TEST(NetworkManager, UnregisteringAnUnknownIdentityStillClearsItsTracesAndWakes) {
  ManagerBench bench;
  auto& m = *bench.manager;
  m.announced.insert("ghost", {});
  ASSERT_TRUE(m.stream_state->register_recipient("ghost"));
  auto waiter = m.identity_removed->waiter();
  m.unregister_identity("ghost");
  EXPECT_TRUE(waiter.notified());
  EXPECT_FALSE(m.announced.contains(std::string_view("ghost")));
  EXPECT_FALSE(m.stream_state->retain("ghost", "s", "a", std::vector<std::uint8_t>(1)));
}

TEST(NetworkManager, AStreamStateFailureLeavesNoEntryAndReportsToTheHandler) {
  ManagerBench bench;
  auto& m = *bench.manager;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(m.stream_state->register_recipient("filler" + std::to_string(i)));
  auto handler = std::make_shared<RecordingHandler>();
  const std::string id = m.register_identity(new_identity(), handler);
  EXPECT_FALSE(m.is_registered(id));
  EXPECT_FALSE(m.announced.contains(id));
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"error:Stream state initialization failed: Stream identity capacity reached"});
  EXPECT_FALSE(m.set_live_sink(id, nullptr, m.access_control));
}

TEST(NetworkManager, PendingIdentitiesComeFirstThenByteOrder) {
  ManagerBench bench;
  auto& m = *bench.manager;
  for (const char* id : {"id-1", "id-2", "id-3"}) put_entry(m, id, std::make_shared<RecordingHandler>());
  m.pending_deliveries.insert("msg", {.payload = std::string("hi"), .target = "peer", .local_identity = "id-2"});
  std::vector<std::string> order;
  for (auto& [id, handler] : m.identities_by_pending()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"id-2", "id-1", "id-3"}));
}

TEST(NetworkManager, RelayCandidatesAreTheListedAndKnownRelaysOnceInOrder) {
  network::NetworkManagerConfig config;
  config.listed_relays = {"relay-b", "relay-a", "relay-b"};
  ManagerBench bench(config);
  bench.manager->known_relays.insert("relay-c", {});
  bench.manager->known_relays.insert("relay-a", {});
  EXPECT_EQ(bench.manager->relay_candidates(), (std::vector<std::string>{"relay-a", "relay-b", "relay-c"}));
}

TEST(NetworkManager, MaintenanceWakeDropsOnlyPathFailures) {
  ManagerBench bench;
  auto& m = *bench.manager;
  m.relay_backoff->insert("path", {.failures = 3, .kind = vantor_client_lib::RelayFailureKind::Path});
  m.relay_backoff->insert("relay", {.failures = 2, .kind = vantor_client_lib::RelayFailureKind::Relay});
  m.wake_relay_maintenance();
  EXPECT_FALSE(m.relay_backoff->contains(std::string_view("path")));
  EXPECT_TRUE(m.relay_backoff->contains(std::string_view("relay")));
  EXPECT_EQ(m.relay_wake->notifications.load(), 1u);
}

// Counts the tasks it was asked to start.
struct CountingTasks : network::ManagerTasks {
  std::atomic<int> announcements{0}, refreshes{0};
  boost::asio::awaitable<void> announce_identity(std::shared_ptr<network::NetworkManager>, std::string) override {
    ++announcements;
    co_return;
  }
  boost::asio::awaitable<void> refresh_topology(std::shared_ptr<network::NetworkManager>,
                                                std::vector<network::RelayConnection>) override {
    ++refreshes;
    co_return;
  }
};

TEST(NetworkManager, TopologyRefreshStartsOnceAnnouncementStartsAlways) {
  auto tasks = std::make_shared<CountingTasks>();
  ManagerBench bench({}, tasks);
  auto& m = *bench.manager;
  m.refresh_relay_topology();
  m.refresh_relay_topology();
  auto handler = std::make_shared<RecordingHandler>();
  const std::string id = m.register_identity(new_identity(), handler);
  m.announce_identity(id);
  m.announce_identity("not-registered");
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"event:2"});
  for (int i = 0; i < 500 && (tasks->refreshes < 1 || tasks->announcements < 2); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks->refreshes.load(), 1);
  EXPECT_EQ(tasks->announcements.load(), 2);
  EXPECT_EQ(m.relay_wake->notifications.load(), 3u);  // two refreshes, one registration
}

// The stop gives the relay tasks 2 s from the start of its wait; what still runs then is aborted,
// and collected before the stop goes on.
TEST(NetworkManager, StopAbortsOnlyTheRelayTasksStillRunningAfterTwoSeconds) {
  ManagerBench bench;
  auto& m = *bench.manager;
  common::rt::Notify release_quick, never;
  std::atomic<bool> quick_done{false}, slow_done{false}, slow_gone{false};
  struct Gone {
    std::atomic<bool>* flag;
    ~Gone() { *flag = true; }
  };
  {
    std::lock_guard lock(m.relay_tasks.mutex);
    m.relay_tasks.set->spawn([](common::rt::Notify& n, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
      co_await n.notified();
      done = true;
    }(release_quick, quick_done));
    m.relay_tasks.set->spawn([](common::rt::Notify& n, std::atomic<bool>& done, std::atomic<bool>& gone) -> boost::asio::awaitable<void> {
      Gone g{&gone};
      co_await n.notified();
      done = true;
    }(never, slow_done, slow_gone));
  }
  const auto start = bench.clock->now();
  auto stopped = bench.start(m.shutdown_tasks());
  // The grace is measured from the start of the stop's wait: time moves once that wait has begun.
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + 2s));
  {
    std::lock_guard lock(m.relay_tasks.mutex);
    EXPECT_TRUE(m.relay_tasks.set->empty()) << "the stop took the running tasks";
  }
  bench.clock->advance(1'500ms);
  release_quick.notify_one();  // kept for its wait, should it not have begun yet
  for (int i = 0; i < 500 && !quick_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quick_done);
  bench.clock->advance(499ms);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(m.shutdown.is_cancelled());
  bench.clock->advance(1ms);
  ManagerBench::got(stopped);
  EXPECT_TRUE(slow_gone) << "aborted and collected before the stop returns";
  EXPECT_FALSE(slow_done);
  EXPECT_TRUE(m.stopping->snapshot().first);
  EXPECT_TRUE(m.shutdown.is_cancelled());
}

// After the relay tasks the stop closes the tracker and waits, without a deadline, for the
// tracked tasks: one that follows no stop signal holds it until it ends by itself. Nothing is
// tracked after the stop, not even a re-announcement.
TEST(NetworkManager, StopWaitsForEveryTrackedTaskAndRefusesTasksAfterIt) {
  auto tasks = std::make_shared<CountingTasks>();
  ManagerBench bench({}, tasks);
  auto& m = *bench.manager;
  common::rt::Notify release;
  std::atomic<bool> quick_done{false}, stubborn_done{false};
  ASSERT_TRUE(m.tracked_tasks.spawn([](std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    done = true;
    co_return;
  }(quick_done)));
  ASSERT_TRUE(m.tracked_tasks.spawn([](common::rt::Notify& n, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    co_await n.notified();
    done = true;
  }(release, stubborn_done)));
  const std::string id = m.register_identity(new_identity(), std::make_shared<RecordingHandler>());
  auto stopped = bench.start(m.shutdown_tasks());
  for (int i = 0; i < 500 && !m.tracked_tasks.closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(m.tracked_tasks.closed());
  for (int i = 0; i < 500 && m.tracked_tasks.size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quick_done);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the stubborn task holds the stop";
  EXPECT_TRUE(m.shutdown.is_cancelled());
  EXPECT_FALSE(network::admin::reannounce(bench.manager, id)) << "refused: the stop has closed the tracker";
  EXPECT_FALSE(m.announcing.contains(id)) << "a refused re-announcement gives its slot back";
  release.notify_one();
  ManagerBench::got(stopped);
  EXPECT_TRUE(stubborn_done);
  EXPECT_EQ(m.tracked_tasks.size(), 0u);
  m.announce_identity(id);  // refused as well: the announcement never runs
  m.refresh_relay_topology();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tasks->announcements.load(), 0);
  EXPECT_EQ(tasks->refreshes.load(), 0);
}

}  // namespace network_network_manager_test

namespace network_network_manager_test {

TEST(NetworkManager, NotificationsAskTheTargetsHandlersAndAnswerWhetherOneTookIt) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto no = std::make_shared<RecordingHandler>(), yes = std::make_shared<RecordingHandler>();
  yes->answer = true;
  put_entry(m, "id-1", no);
  put_entry(m, "id-2", yes);
  auto ask = [&](std::string target) {
    auto f = bench.start(network::notify::deliver(m, std::string("SIGNAL:x"), std::move(target), {}, "peer", 0));
    return ManagerBench::got(f);
  };
  EXPECT_FALSE(ask("id-1"));
  EXPECT_TRUE(ask("id-2"));
  EXPECT_TRUE(ask(""));  // every identity, one of them took it
  EXPECT_FALSE(ask("unknown"));
  EXPECT_EQ(no->lines(), (std::vector<std::string>{"notify:peer", "notify:peer"}));
  EXPECT_EQ(yes->lines(), (std::vector<std::string>{"notify:peer", "notify:peer"}));
}

TEST(NetworkManager, AnAcknowledgementRegistrationReleasesItsSenderCount) {
  ManagerBench bench;
  auto& senders = *bench.manager->ack.in_flight;
  std::optional<network::AckSenders::Registration> a(senders.register_sender("s")), b(senders.register_sender("s"));
  EXPECT_EQ(senders.count("s"), 2u);
  a.reset();
  EXPECT_EQ(senders.count("s"), 1u);
  b.reset();
  EXPECT_EQ(senders.senders(), 0u);
}

}  // namespace network_network_manager_test

namespace network_network_manager_test {

TEST(NetworkManager, CircuitSummariesCountRelayHopsInAscendingOrder) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto path = [](std::vector<std::string> names) {
    relay_lib::circuit::Path out;
    for (std::size_t i = 0; i < names.size(); ++i)
      out.push_back(relay_lib::dht::routing::new_entry(names[i], "0.0.0.0", 0, i > 0 ? 1 : 0));
    return out;
  };
  auto two = relay_lib::circuit::CircuitStorage::insert_circuit(*m.circuits, path({"owner", "r1", "r2"}),
                                                                  relay_lib::circuit::InsertMode::Add);
  auto one = relay_lib::circuit::CircuitStorage::insert_circuit(*m.circuits, path({"owner", "r3"}),
                                                                  relay_lib::circuit::InsertMode::Add);
  ASSERT_TRUE(two && one);
  m.circuits->circuits->with_mut(*two, [](relay_lib::circuit::CircuitRecord& r) { r.latency_us = 1'500; });
  EXPECT_EQ(m.circuit_summaries(), (std::vector<network::CircuitSummary>{{1, 0, std::nullopt}, {2, 0, 1'500}}));
}

}  // namespace network_network_manager_test
