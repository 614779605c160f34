// The network scheduler: its policy as a machine driven by instants, then the task over a
// manager with two test relays on a hand-moved clock.
#include <gtest/gtest.h>

#include <future>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "vantor_client_lib/events/dispatcher.h"

#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/scheduler.h"

namespace network_scheduler_test {

using namespace join_fixture;
using common::Duration;
using common::Instant;
namespace scheduler = network::scheduler;
using scheduler::Action;
using scheduler::Event;
using scheduler::SchedulerState;

const Instant kStart(std::chrono::steady_clock::time_point(std::chrono::hours(1)));
Instant at(std::chrono::milliseconds since) { return kStart.saturating_add(Duration::from_chrono(since)); }
Instant at_s(std::uint64_t secs) { return kStart.saturating_add(Duration::from_secs(secs)); }

scheduler::Timing embedded() { return {.maintenance_interval_secs = 5, .first_ping_delay_secs = 15, .ping_interval_secs = 300}; }

// Runs the ticks the timer gives up to `until`, answering what `each` asks of every one; the
// instants of the ticks.
template <typename Each>
std::vector<std::uint64_t> ticks_until(SchedulerState& state, std::uint64_t until_secs, Each each) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const Instant next = state.deadlines(kStart, std::nullopt, std::nullopt).tick;
    if (next > at_s(until_secs)) return out;
    EXPECT_EQ(state.on_event(Event::Tick, next), Action::Tick);
    state.begin_tick(next);
    out.push_back(next.saturating_duration_since(kStart).secs());
    each(next);
  }
}

TEST(SchedulerState, RelayAttemptsBackOffFiveSecondsWithoutARelayAndSixtyWithOne) {
  SchedulerState state(kStart, embedded());
  // No identity: never, and no attempt is promised.
  EXPECT_FALSE(state.relay_attempt_due(kStart, false, 0, 2));
  EXPECT_FALSE(state.next_relay_attempt());
  std::vector<std::uint64_t> attempts;
  auto connected = [](Instant t) -> std::size_t { return t < at_s(20) ? 0 : 1; };
  ticks_until(state, 150, [&](Instant t) {
    if (state.relay_attempt_due(t, true, connected(t), 2)) attempts.push_back(t.saturating_duration_since(kStart).secs());
  });
  // One relay connected from 20 s on: the next attempt 60 s after the last one (15 s).
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{0, 5, 10, 15, 75, 135}));
  // Enough relays: nothing, and the promise is dropped.
  EXPECT_FALSE(state.relay_attempt_due(at_s(200), true, 2, 2));
  EXPECT_FALSE(state.next_relay_attempt());
  // A relay maintenance signal right after an attempt forgets the back-off.
  ASSERT_TRUE(state.relay_attempt_due(at_s(201), true, 1, 2));
  EXPECT_EQ(state.on_event(Event::RelayMaintenance, at_s(202)), Action::Tick);
  EXPECT_TRUE(state.relay_attempt_due(at_s(202), true, 1, 2));
}

TEST(SchedulerState, RequestsWithinASecondOfATickPromiseOneTickASecondAfterIt) {
  SchedulerState state(kStart, embedded());
  EXPECT_EQ(state.on_event(Event::MaintenanceRequest, kStart), Action::Tick);  // none ran yet
  state.begin_tick(kStart);
  EXPECT_EQ(state.on_event(Event::MaintenanceRequest, at(300ms)), Action::Nothing);
  EXPECT_EQ(state.on_event(Event::CircuitHealth, at(300ms)), Action::Nothing);
  EXPECT_EQ(state.on_event(Event::MaintenanceRequest, at(900ms)), Action::Nothing);
  EXPECT_EQ(state.deadlines(at(900ms), std::nullopt, std::nullopt).deferred, at(1000ms));
  EXPECT_TRUE(state.take_health_retry());
  EXPECT_FALSE(state.take_health_retry());
  EXPECT_EQ(state.on_event(Event::DeferredDeadline, at(1000ms)), Action::Tick);
  state.begin_tick(at(1000ms));
  EXPECT_FALSE(state.deadlines(at(1000ms), std::nullopt, std::nullopt).deferred);
  EXPECT_EQ(state.on_event(Event::MaintenanceRequest, at(2000ms)), Action::Tick);
  EXPECT_EQ(state.on_event(Event::RouteAvailable, at(2000ms)), Action::DeliveryWork);
  EXPECT_EQ(state.on_event(Event::Schedule, at(2000ms)), Action::Nothing);
  EXPECT_EQ(state.on_event(Event::Shutdown, at(2000ms)), Action::Stop);
}

TEST(SchedulerState, DeadlinesKeepTheirFloors) {
  SchedulerState state(kStart, embedded());
  // Before any tick or circuit work: the due instants as they are.
  auto d = state.deadlines(kStart, at(10ms), at(20ms));
  EXPECT_EQ(d.circuit, at(10ms));
  EXPECT_EQ(d.delivery, at(20ms));
  EXPECT_FALSE(d.relay);
  state.begin_tick(kStart);
  state.circuit_work(kStart);
  // A circuit deadline always due runs circuit work at most every 50 ms, deliveries and relays a
  // second after the last tick at the earliest.
  ASSERT_TRUE(state.relay_attempt_due(kStart, true, 0, 2));
  d = state.deadlines(kStart, at(0ms), at(0ms));
  EXPECT_EQ(d.circuit, at(50ms));
  EXPECT_EQ(d.delivery, at(1000ms));
  EXPECT_EQ(d.relay, at(5000ms));
  std::size_t passes = 0;
  for (Instant now = kStart; now < at(1000ms);) {
    now = *state.deadlines(now, now, std::nullopt).circuit;
    if (now >= at(1000ms)) break;
    ASSERT_EQ(state.on_event(Event::CircuitDeadline, now), Action::CircuitWork);
    state.circuit_work(now);
    ++passes;
  }
  EXPECT_EQ(passes, 19u);  // 50 ms to 950 ms: at most 20 in a second
}

TEST(SchedulerState, PingCyclesAfterTheFirstDelayThenEveryInterval) {
  struct Case {
    std::string name;
    scheduler::Timing timing;
    std::uint64_t until;
    std::vector<std::uint64_t> pings;
  };
  const std::vector<Case> cases{
      {"embedded values", embedded(), 700, {15, 315, 615}},
      {"interval 0: one cycle", {.maintenance_interval_secs = 5, .first_ping_delay_secs = 15, .ping_interval_secs = 0}, 700, {15}},
      {"first delay between ticks", {.maintenance_interval_secs = 5, .first_ping_delay_secs = 12, .ping_interval_secs = 0}, 100, {15}},
      {"period 0 counts as 1 s", {.maintenance_interval_secs = 0, .first_ping_delay_secs = 3, .ping_interval_secs = 2}, 7, {3, 5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerState state(kStart, c.timing);
    std::vector<std::uint64_t> pings;
    auto ticks = ticks_until(state, c.until, [&](Instant t) {
      if (!state.ping_due(t)) return;
      state.pinged(t);
      pings.push_back(t.saturating_duration_since(kStart).secs());
    });
    EXPECT_EQ(pings, c.pings);
    EXPECT_EQ(ticks.at(1), std::max<std::uint64_t>(c.timing.maintenance_interval_secs, 1));
  }
}

TEST(SchedulerState, TheDiscoveryReportComesEveryTenthTickUntilTargetAndThreeCircuits) {
  SchedulerState state(kStart, embedded());
  std::vector<std::uint64_t> reported;
  ticks_until(state, 5 * 40, [&](Instant) {
    const bool reached = state.tick_count() > 25;
    if (state.discovery_report_due(reached ? 2 : 1, 2, reached ? 3 : 1)) reported.push_back(state.tick_count());
  });
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{10, 20}));
}

TEST(SchedulerState, TheTickTurnsSteadyWhenReadyAndBackWhenNot) {
  auto timing = embedded();
  timing.steady_interval = Duration::from_secs(30);
  SchedulerState state(kStart, timing);
  state.begin_tick(kStart);
  EXPECT_EQ(state.deadlines(kStart, std::nullopt, std::nullopt).tick, at_s(5));
  state.settle_period(kStart, true);
  EXPECT_TRUE(state.steady());
  // A new timer: its first tick at once, then every 30 s.
  EXPECT_EQ(state.deadlines(kStart, std::nullopt, std::nullopt).tick, kStart);
  state.begin_tick(at_s(1));
  EXPECT_EQ(state.deadlines(kStart, std::nullopt, std::nullopt).tick, at_s(30));
  // Missed ticks are skipped.
  state.begin_tick(at_s(95));
  EXPECT_EQ(state.deadlines(kStart, std::nullopt, std::nullopt).tick, at_s(120));
  state.settle_period(at_s(95), false);
  EXPECT_FALSE(state.steady());
  EXPECT_EQ(state.tick_period(), Duration::from_secs(5));
  timing.steady_interval = Duration::zero();
  SchedulerState zero(kStart, timing);
  zero.settle_period(kStart, true);
  EXPECT_EQ(zero.tick_period(), Duration::from_secs(1));
}

// Reported once per connection; one whose report was not queued is offered again.
TEST(SchedulerState, ConnectivityIsReportedOncePerReconnectionAndOnlyOnceQueued) {
  SchedulerState state(kStart, embedded());
  using List = std::vector<std::string>;
  EXPECT_EQ(state.unreported({{"a", true}, {"b", false}}), (List{"a"}));
  state.mark_reported("a");
  EXPECT_EQ(state.unreported({{"a", true}, {"b", true}}), (List{"b"}));
  // b's report could not be queued: not marked, so asked again.
  EXPECT_EQ(state.unreported({{"a", true}, {"b", true}}), (List{"b"}));
  state.mark_reported("b");
  EXPECT_EQ(state.unreported({{"a", true}, {"b", true}}), List{});
  // a loses its relays, then regains them; b is unregistered and registered again.
  EXPECT_EQ(state.unreported({{"a", false}}), List{});
  EXPECT_EQ(state.unreported({{"a", true}, {"b", true}}), (List{"a", "b"}));
}

// ---- the task over a manager ----

struct SchedulerBench {
  Relay a = make_relay();
  Relay b = make_relay();
  JoinBench bench{config()};
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  const std::chrono::steady_clock::time_point start = bench.clock->now();

  network::NetworkManagerConfig config() {
    network::NetworkManagerConfig c;
    c.listed_relays = {a.key(), b.key()};
    c.target_relays = 2;
    return c;
  }
  std::string label() const { return bench.manager->instance_id; }
};

TEST(Scheduler, DialsOnlyWithAnIdentityAndReportsARefusedDial) {
  SchedulerBench s;
  s.b.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  s.bench.manager->start_scheduler();
  // The first tick ran at once: without an identity it dialled nothing.
  ASSERT_TRUE(s.bench.clock->wait_for_sleeper(s.start + std::chrono::seconds(5)));
  EXPECT_EQ(s.a.side->sessions() + s.b.side->sessions(), 0u);
  EXPECT_EQ(s.bench.manager->connecting_relays.size(), 0u);

  // The registration wakes the relay maintenance: both are dialled at once.
  s.bench.register_identity(s.handler);
  ASSERT_TRUE(s.handler->wait_for("diag:[" + s.label() + "] Relays: 0/2. Connecting 2 available relay(s)"));
  ASSERT_TRUE(s.handler->wait_for("diag:Connection to " + s.b.key() + " failed or backed off"));
  ASSERT_TRUE(eventually([&] { return s.bench.manager->connected_relay_count() == 1; }));
  EXPECT_EQ(s.handler->count("diag:Connecting to relay: " + s.a.key() + "..."), 1u);
  EXPECT_EQ(s.handler->count("diag:Connecting to relay: " + s.b.key() + "..."), 1u);
  EXPECT_EQ(s.handler->count("diag:Connection to " + s.a.key()), 0u);
}

TEST(Scheduler, EndsQuietlyOnStopOrWithoutAManager) {
  JoinBench bench;
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);
  auto ended = asio::co_spawn(bench.runtime->executor(), scheduler::run(bench.manager, bench.relay_config), asio::use_future);
  // Sleeping until its next tick, it ends on the stop flag alone.
  ASSERT_TRUE(bench.clock->wait_for_sleepers(1));
  bench.manager->stopping->store(true);
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto gone = asio::co_spawn(bench.runtime->executor(), scheduler::run({}, bench.relay_config), asio::use_future);
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handler->count("diag:"), 0u);
}

}  // namespace network_scheduler_test

namespace network_scheduler_test {

// The application's handler is stuck and 4,096 callbacks wait: the connectivity reports of the
// ticks meanwhile cannot be queued, so none counts as made; the report comes on a tick after the
// queue drained, once.
TEST(Scheduler, AConnectivityReportThatCouldNotBeQueuedComesOnTheFirstTickAfterTheDrain) {
  JoinBench bench;
  auto relay = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key()});
  ASSERT_TRUE(joined);
  ASSERT_TRUE(eventually([&] { return !bench.manager->announced.contains(id); }));
  namespace routing = relay_lib::dht::routing;
  relay_lib::circuit::CircuitRecord record;
  record.id = "c-1";
  record.path = {routing::new_entry(id, "0.0.0.0", 0, 0), routing::new_entry(relay.identity(), "127.0.0.1", 1, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  record.verified_identities->insert(id, {});  // verified: no probe of it runs
  bench.manager->circuits->circuits->insert(record.id, record);
  ASSERT_TRUE(bench.manager->circuits->has_circuit_from(id));

  // The dispatcher held in one callback, the channel full behind it.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> holding{false};
  ASSERT_TRUE(bench.manager->queue([opened, &holding] {
    holding = true;
    opened.wait();
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::size_t queued = 0;
  while (bench.manager->queue([] {})) ++queued;
  EXPECT_EQ(queued, vantor_client_lib::events::kEventsCapacity);
  const auto dropped = bench.manager->listener_counters()->discarded.load();

  // With a relay and a circuit the tick turns steady (the manager's period: 1 s).
  const auto start = bench.clock->now();
  bench.manager->start_scheduler();
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(1)));
  EXPECT_GT(bench.manager->listener_counters()->discarded.load(), dropped);
  gate.set_value();
  // Drained once a marker queued after the release has run.
  std::atomic<bool> drained{false};
  ASSERT_TRUE(eventually([&] { return bench.manager->queue([&drained] { drained = true; }); }));
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
  // The next tick (the steady one, or one a signal asks for) brings the report, then no other.
  bench.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(handler->wait_for("event:0"));
  for (int second = 2; second <= 3; ++second) {
    ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(second)));
    bench.clock->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(4)));
  EXPECT_EQ(handler->count("event:0"), 1u);
}

}  // namespace network_scheduler_test

namespace network_scheduler_test {

// The tick plans the circuit pool for the registered identities: with a relay joined, a circuit
// from the identity through it appears without anything sent.
TEST(Scheduler, ATickPlansCircuitsForTheRegisteredIdentities) {
  JoinBench bench;
  auto relay = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key()});
  ASSERT_TRUE(joined);
  EXPECT_FALSE(bench.manager->circuits->has_circuit_from(id));
  const auto generation = bench.manager->circuits->planning_generation.load();
  bench.manager->start_scheduler();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : bench.manager->circuits->collect_circuits())
      if (r.path.size() >= 2 && r.path[0].identity == id && r.path[1].identity == relay.identity()) return true;
    return false;
  }));
  EXPECT_GT(bench.manager->circuits->planning_generation.load(), generation);
}

}  // namespace network_scheduler_test

namespace network_scheduler_test {

// A manager dropped while its scheduler sleeps: the scheduler holds it only weakly, so the
// manager goes, and the next unit of work ends the task without a word.
TEST(Scheduler, EndsQuietlyOnceItsManagerIsDroppedWhileItWaits) {
  JoinBench bench;
  auto clock = std::make_shared<TestClock>(bench.clock->now());
  network::NetworkManagerConfig config;
  config.relay_config = bench.relay_config;
  auto manager = network::NetworkManager::create(std::move(config), *bench.runtime,
                                                 {.pacing = std::make_shared<manager_fixture::TestPacing>(),
                                                  .tasks = bench.tasks,
                                                  .clock = clock,
                                                  .resolver = std::make_shared<LoopbackResolver>()});
  auto handler = std::make_shared<Handler>();
  manager->register_identity(manager_fixture::new_identity(), handler);
  std::weak_ptr<network::NetworkManager> weak = manager;
  auto ended = asio::co_spawn(bench.runtime->executor(), scheduler::run(weak, bench.relay_config), asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + std::chrono::seconds(5)));
  const auto lines = handler->count("diag:");
  manager->close_relay_connections();
  manager.reset();
  // The waiting scheduler does not hold its manager alive. (It may see the drop before its
  // wake-up: closing the relay connections can wake it at once, so no expectation is placed on
  // whether it has ended yet.)
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handler->count("diag:"), lines);
}

// With one of two relays connected the other is dialled again 60 s after the last attempt, not
// sooner, over the injected clock.
TEST(Scheduler, WithOneRelayConnectedTheOtherIsRedialledSixtySecondsLater) {
  SchedulerBench s;
  s.b.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  s.bench.register_identity(s.handler);
  s.bench.manager->start_scheduler();
  ASSERT_TRUE(s.handler->wait_for("diag:Connection to " + s.b.key() + " failed or backed off"));
  ASSERT_TRUE(eventually([&] { return s.bench.manager->connected_relay_count() == 1; }));
  const std::string dial_b = "diag:Connecting to relay: " + s.b.key() + "...";
  // Whatever ticks run meanwhile, the next attempt waits for the 60 s back-off.
  ASSERT_TRUE(s.bench.clock->wait_for_sleepers(1));
  s.bench.clock->advance(std::chrono::seconds(59));
  ASSERT_TRUE(s.bench.clock->wait_for_sleeper(s.start + std::chrono::seconds(60)));
  EXPECT_EQ(s.handler->count(dial_b), 1u);
  s.bench.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return s.handler->count(dial_b) == 2; }));
  EXPECT_TRUE(s.handler->wait_for("diag:[" + s.label() + "] Relays: 1/2. Connecting 1 available relay(s)"));
}

// With neither relay reachable both are dialled again on every tick 5 s apart: at 0, 5 and 10 s,
// each one announced by the count of relays still wanted, none sooner.
TEST(Scheduler, WithNoRelayConnectedBothAreRedialledEveryFiveSeconds) {
  SchedulerBench s;
  s.a.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  s.b.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  s.bench.register_identity(s.handler);
  s.bench.manager->start_scheduler();
  const std::string connecting = "diag:[" + s.label() + "] Relays: 0/2. Connecting 2 available relay(s)";
  const std::string dial_a = "diag:Connecting to relay: " + s.a.key() + "...";
  const std::string dial_b = "diag:Connecting to relay: " + s.b.key() + "...";
  const std::string failed_a = "diag:Connection to " + s.a.key() + " failed or backed off";
  const std::string failed_b = "diag:Connection to " + s.b.key() + " failed or backed off";
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return s.handler->count(failed_a) == round && s.handler->count(failed_b) == round; }));
    EXPECT_EQ(s.handler->count(connecting), round);
    EXPECT_EQ(s.handler->count(dial_a), round);
    EXPECT_EQ(s.handler->count(dial_b), round);
    EXPECT_EQ(s.bench.manager->connected_relay_count(), 0u);
    const auto next = s.start + std::chrono::seconds(5 * round);
    ASSERT_TRUE(s.bench.clock->wait_for_sleeper(next));
    s.bench.clock->advance(next - s.bench.clock->now() - std::chrono::milliseconds(1));
    ASSERT_TRUE(s.bench.clock->wait_for_sleeper(next));
    EXPECT_EQ(s.handler->count(dial_a), round) << "dialled before 5 s";
    s.bench.clock->advance(std::chrono::milliseconds(1));
  }
}

}  // namespace network_scheduler_test

