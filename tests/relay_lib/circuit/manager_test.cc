#include "relay_lib/circuit/manager.h"

#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/task_set.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/state_change.h"

namespace circuit_manager_test {

namespace circuit = relay_lib::circuit;
namespace identity_difficulty = relay_lib::circuit::identity_difficulty;
using pool_fixture::Pool;
using pool_fixture::hop_session;

TEST(CircuitManager, HopRangeAndCapacityKeepTheirFloors) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {capture});
  Pool p;
  EXPECT_EQ(p.manager->hop_range(), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  p.manager->set_hop_range(0, 0);
  EXPECT_EQ(p.manager->hop_range(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  p.manager->set_hop_range(3, 1);
  EXPECT_EQ(p.manager->hop_range(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_TRUE(capture->contains("CircuitManager: Updated hop range to 1 - 1"));
  EXPECT_TRUE(capture->contains("CircuitManager: Updated hop range to 3 - 3"));
  common::log::install(*common::log::Filter::parse("off"), {});

  EXPECT_EQ(p.manager->capacity(), 10u);
  EXPECT_EQ(p.manager->setup_margin(), 8u);  // the compiled-in setting
  EXPECT_EQ(p.manager->raise_capacity(0), 10u);
  EXPECT_EQ(p.manager->raise_capacity(25), 25u);
  EXPECT_EQ(p.manager->raise_capacity(3), 10u);
  Pool zero(0);
  EXPECT_EQ(zero.manager->capacity(), 1u);
  EXPECT_EQ(zero.manager->raise_capacity(0), 1u);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const relay_lib::pow::policy::PowPolicy>>(p.manager->command_difficulty));
}

TEST(CircuitManager, InvalidCommandRulesLeaveTheirTextAndAWorkingManager) {
  auto config = pool_fixture::compiled_in_config();
  config->difficulty.cmd_difficulty = std::map<std::string, relay_lib::pow::policy::DifficultyRule>{{"x", {}}};
  circuit::CircuitManager manager(circuit::manager_settings(*config));
  ASSERT_TRUE(std::holds_alternative<std::string>(manager.command_difficulty));
  EXPECT_EQ(std::get<std::string>(manager.command_difficulty),
            "invalid configured proof-of-work policy: command key 'x' is not a valid u16");
  EXPECT_TRUE(circuit::CircuitStorage::insert_circuit(manager, pool_fixture::path({"o", "r"}), circuit::InsertMode::Add));
}

// A stored session that no longer holds is invalidated by the lookup: it answers none, the
// revision goes up by one, the verified identities are cleared and waiters are woken.
TEST(CircuitManager, SessionLookupInvalidatesWhatNoLongerHolds) {
  struct Case {
    const char* name;
    bool newer_revision;
    bool no_hops;
    std::uint64_t uses;
    std::int64_t deadline_after_secs;
  };
  const Case cases[] = {
      {"valid", false, false, 4'194'303, 1},
      {"newer revision", true, false, 0, 60},
      {"no hop sessions", false, true, 0, 60},
      {"use counter exhausted", false, false, 4'194'304, 60},
      {"deadline is now", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    Pool p;
    auto id = p.insert({"owner", "r1", "r2"});
    p.verify(id);
    auto revision = p.manager->circuit_revision(id);
    ASSERT_EQ(revision, 0u) << c.name;
    if (c.newer_revision) p.manager->revisions.with_mut(id, [](std::uint64_t& r) { ++r; });
    auto deadline = *p.clock.now.checked_add(common::Duration::from_secs(c.deadline_after_secs));
    std::vector<std::shared_ptr<pool_fixture::LiveSession>> hops;
    if (!c.no_hops) hops = {hop_session(deadline), hop_session(deadline, c.uses)};
    auto session = std::make_shared<circuit::CircuitSession>(p.record(id).path, hops, 0);
    ASSERT_TRUE(p.manager->install_session(id, session));
    auto waiter = circuit::subscribe_state_change(*p.manager);
    auto found = circuit::session_lookup(*p.manager, id);
    bool valid = std::string_view(c.name) == "valid";
    EXPECT_EQ(found != nullptr, valid) << c.name;
    EXPECT_EQ(p.manager->has_live_session(id), valid) << c.name;
    EXPECT_EQ(waiter.notified(), !valid) << c.name;
    EXPECT_EQ(session->active.load(), valid) << c.name;
    EXPECT_EQ(p.manager->revisions.get(id), std::uint64_t(valid ? 0 : (c.newer_revision ? 2 : 1))) << c.name;
    EXPECT_EQ(p.record(id).verified_identities->empty(), !valid) << c.name;
    EXPECT_EQ(p.manager->topology_generation_value(), 1u) << c.name;  // invalidation does not raise it
    std::lock_guard lock(p.manager->session_deadlines.mutex);
    EXPECT_EQ(p.manager->session_deadlines.by_deadline.empty(), !valid) << c.name;
  }
}

TEST(CircuitManager, SessionChecksRefuseDrainingAndReplacedSessions) {
  Pool p;
  auto id = p.insert({"owner", "r1"});
  auto later = *p.clock.now.checked_add(common::Duration::from_secs(60));
  auto session = std::make_shared<circuit::CircuitSession>(p.record(id).path,
                                                           std::vector{hop_session(later)}, 0);
  ASSERT_TRUE(p.manager->install_session(id, session));
  EXPECT_TRUE(p.manager->check_session_fresh(id, session));
  // Invalidating a circuit without a session changes nothing and wakes nobody.
  auto other = p.insert({"owner", "r2"});
  auto waiter = circuit::subscribe_state_change(*p.manager);
  p.manager->invalidate_session(other);
  EXPECT_FALSE(waiter.notified());
  EXPECT_FALSE(p.manager->revisions.contains(other));
  // A stale handle does not invalidate the session that replaced it.
  auto replacement = std::make_shared<circuit::CircuitSession>(p.record(id).path, std::vector{hop_session(later)}, 0);
  ASSERT_TRUE(p.manager->install_session(id, replacement));
  EXPECT_FALSE(p.manager->check_session_fresh(id, session));  // retired by the replacement
  auto expiring = std::make_shared<circuit::CircuitSession>(p.record(id).path, std::vector{hop_session(p.clock.now)}, 0);
  EXPECT_FALSE(p.manager->check_session_fresh(id, expiring));
  EXPECT_TRUE(circuit::session_lookup(*p.manager, id));
  p.drain(id);
  EXPECT_FALSE(p.manager->check_session_fresh(id, replacement));
  EXPECT_FALSE(circuit::session_lookup(*p.manager, id));
  EXPECT_FALSE(p.manager->circuit_revision(id));
}

// The deadline index holds each circuit once, under the earliest deadline of its current set.
TEST(CircuitManager, SessionDeadlineIndexFollowsTheCurrentSets) {
  Pool p;
  auto a = p.insert({"owner", "r1"});
  auto b = p.insert({"owner", "r2"});
  const auto at = *p.clock.now.checked_add(common::Duration::from_secs(60));
  const auto later = *at.checked_add(common::Duration::from_secs(1));
  auto set = [&](const std::string& id, common::Instant deadline) {
    return std::make_shared<circuit::CircuitSession>(p.record(id).path, std::vector{hop_session(deadline)}, 0);
  };
  auto index = [&] {
    std::lock_guard lock(p.manager->session_deadlines.mutex);
    return p.manager->session_deadlines.by_deadline;
  };
  using Index = std::map<common::Instant, std::set<std::string>>;

  // Two circuits expiring at one instant share one entry.
  ASSERT_TRUE(p.manager->install_session(a, set(a, at)));
  ASSERT_TRUE(p.manager->install_session(b, set(b, at)));
  EXPECT_EQ(index(), (Index{{at, {a, b}}}));
  // A set replaced by one with the same earliest deadline keeps the circuit indexed; one with
  // another deadline moves it.
  auto first = p.manager->sessions.get(a).value();
  ASSERT_TRUE(p.manager->install_session(a, set(a, at)));
  EXPECT_FALSE(first->active.load());
  EXPECT_EQ(index(), (Index{{at, {a, b}}}));
  ASSERT_TRUE(p.manager->install_session(a, set(a, later)));
  EXPECT_EQ(index(), (Index{{at, {b}}, {later, {a}}}));
  ASSERT_TRUE(p.manager->install_session(a, set(a, at)));
  EXPECT_EQ(index(), (Index{{at, {a, b}}}));

  // A commit refused after installing (the verification's activation): neither set nor deadline
  // of that circuit is left; the other's entry stays.
  p.drain(a);
  ASSERT_FALSE(p.manager->commit_setup(a, "owner", 0));
  ASSERT_TRUE(p.manager->retire_sessions(a));
  EXPECT_FALSE(p.manager->sessions.contains(a));
  EXPECT_EQ(index(), (Index{{at, {b}}}));
  ASSERT_TRUE(p.manager->retire_sessions(b));
  EXPECT_TRUE(index().empty());
}

TEST(CircuitManager, UsabilityIdentitiesAndCountersOfTheTable) {
  Pool p;
  auto a = p.insert({"owner", "r1", "r2"});
  auto b = p.insert({"owner", "r3"});
  p.verify(a, "peer");
  p.verify(b, "peer");
  EXPECT_TRUE(p.manager->circuit_usable_for(a, "peer", "target"));  // no health record
  EXPECT_FALSE(p.manager->circuit_usable_for(a, "stranger", "target"));
  circuit::CircuitHealth rerouted;
  rerouted.rerouted_targets["target"] = {p.clock.now, 0};
  p.manager->health->insert(a, rerouted);
  EXPECT_FALSE(p.manager->circuit_usable_for(a, "peer", "target"));
  EXPECT_TRUE(p.manager->circuit_usable_for(a, "peer", "elsewhere"));
  circuit::CircuitHealth quarantined;
  quarantined.retry_at = p.clock.now;
  p.manager->health->insert(a, quarantined);
  EXPECT_FALSE(p.manager->circuit_usable_for(a, "peer", "elsewhere"));
  p.drain(b);
  EXPECT_FALSE(p.manager->circuit_usable_for(b, "peer", "target"));

  auto quality = p.manager->quality_generation.load();
  p.manager->forget_identity("nobody");
  EXPECT_EQ(p.manager->quality_generation.load(), quality);
  p.manager->forget_identity("peer");  // listed by both, draining one included
  EXPECT_EQ(p.manager->quality_generation.load(), quality + 1);
  EXPECT_TRUE(p.record(b).verified_identities->empty());

  p.manager->circuits->with_mut(a, [](circuit::CircuitRecord& r) { r.emitted_blocks = std::numeric_limits<std::uint64_t>::max(); });
  p.clock.advance(common::Duration::from_secs(3));
  p.manager->record_emission(a);
  EXPECT_EQ(p.record(a).emitted_blocks, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.record(a).last_used_at, p.clock.now);

  EXPECT_EQ(p.manager->collect_circuits().size(), 1u);  // the draining one is left out
  EXPECT_EQ(p.manager->collect_routes().front().first, a);
  EXPECT_FALSE(p.manager->has_circuit_from("owner"));
  p.manager->relay_difficulty_policies->insert("r1", {.work_quantum = 7, .difficulty = {}});
  EXPECT_TRUE(p.manager->has_circuit_from("owner"));
  EXPECT_EQ(identity_difficulty::difficulty_for(*p.manager, "r1", "owner")->work_quantum, 7u);
  p.manager->identity_difficulty->insert("r1", {{"owner", {.generation = 1, .epoch = 1, .work_quantum = 9, .difficulty = {}}}});
  EXPECT_EQ(identity_difficulty::difficulty_for(*p.manager, "r1", "owner")->work_quantum, 9u);
  EXPECT_EQ(identity_difficulty::difficulty_for(*p.manager, "r1", "other")->work_quantum, 7u);
  EXPECT_FALSE(identity_difficulty::difficulty_for(*p.manager, "r9", "owner"));

  p.manager->abort_tasks();  // no probe was ever started: nothing to abort

  auto waiter = circuit::subscribe_state_change(*p.manager);
  circuit::notify_state_change(*p.manager);
  EXPECT_TRUE(waiter.notified());
  EXPECT_EQ(p.manager->topology_generation_value(), 3u);
}

// The background probes are tasks of one set: abort_tasks stops each where it waits, and the
// set takes new ones afterwards.
TEST(CircuitManager, AbortTasksStopsTheRunningProbes) {
  Pool p;
  boost::asio::io_context io;
  auto forever = [](boost::asio::io_context& io, int& ended) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++ended;  // never reached: the abort ends the wait with an exception
  };
  int ended = 0;
  {
    std::lock_guard lock(p.manager->verification_tasks.mutex);
    p.manager->verification_tasks.set = std::make_unique<common::rt::TaskSet<void>>(io.get_executor());
    p.manager->verification_tasks.set->spawn(forever(io, ended));
    p.manager->verification_tasks.set->spawn(forever(io, ended));
  }
  io.poll();
  p.manager->abort_tasks();
  p.manager->abort_tasks();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ended, 0);
  auto& set = *p.manager->verification_tasks.set;
  for (int i = 0; i < 2; ++i) {
    auto joined = set.try_join_next();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind, common::rt::TaskFailure::Kind::Aborted);
  }
  EXPECT_TRUE(set.empty());
}

}  // namespace circuit_manager_test
