#include "relay_lib/circuit/session_verification.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/storage.h"
#include "setup_fixture.h"

namespace circuit_session_verification_test {

using namespace setup_fixture;
using Verify = SetupBench;
using namespace std::chrono_literals;

TEST(CircuitSetupVerification, OneAndThreeRelayCircuitsInstallSessionsEqualToTheRelays) {
  for (std::size_t relays : {1u, 3u}) {
    SCOPED_TRACE(relays);
    Verify v(relays);
    v.start();
    ASSERT_TRUE(v.out);
    EXPECT_TRUE(*v.out);
    ASSERT_EQ(v.relay->sent.size(), 2u);  // offer, then finish
    auto set = v.m->sessions.get(v.id);
    ASSERT_TRUE(set && *set);
    ASSERT_EQ((*set)->hops.size(), relays);
    for (std::size_t i = 0; i < relays; ++i) {
      // The owner's session with each relay has the keys the relay derived.
      EXPECT_EQ((*set)->hops[i]->recipient(), v.hops[i].key.key->identity());
      EXPECT_EQ((*set)->hops[i]->session_id(), v.hops[i].accepted->session_id());
      EXPECT_EQ((*set)->hops[i]->mac_key(), v.hops[i].accepted->mac_key());
    }
    EXPECT_TRUE(v.m->has_live_session(v.id));
    EXPECT_TRUE(v.m->circuit_has_key(v.id, v.owner.text));
    EXPECT_FALSE(v.reserved());
    EXPECT_EQ(v.m->pending_exchanges->size(), 0u);
    EXPECT_EQ(v.recorder->events, (std::vector<std::string>{"success circuit-1 new"}));
    EXPECT_FALSE(v.recorder->insertion_lock_held_at_success);
    auto done = v.event("circuit verification completed");
    ASSERT_TRUE(done);
    std::vector<std::string> names;
    for (const auto& f : done->fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"circuit_id", "is_reverify", "offer_proof_us", "offer_round_trip_us",
                                               "finish_proof_us", "finish_round_trip_us", "total_us"}));
  }
}

TEST(CircuitSetupVerification, SixRelaysAreTheLongestPathAccepted) {
  Verify v(6);
  v.start();
  ASSERT_TRUE(v.out);
  EXPECT_TRUE(*v.out);
  EXPECT_EQ(v.m->sessions.get(v.id).value()->hops.size(), 6u);
}

TEST(CircuitSetupVerification, RecipientCountOutsideOneToSixSendsNothing) {
  for (std::size_t relays : {0u, 7u}) {
    Verify v(relays);
    v.start();
    ASSERT_TRUE(v.out);
    EXPECT_FALSE(*v.out);
    EXPECT_TRUE(v.relay->sent.empty());
    ASSERT_TRUE(v.event("Circuit session establishment failed"));
    EXPECT_EQ(*v.event("Circuit session establishment failed")->field("error"), "Invalid setup recipient count");
  }
}

TEST(CircuitSetupVerification, FailuresNameTheirCauseAndWhetherThePathFailed) {
  struct Case {
    const char* name;
    std::function<void(Verify&)> arrange;
    std::string error;
    bool path_failure;
  };
  const std::vector<Case> cases = {
      {"an offer answer short", [](Verify& v) { v.offer_answer = Answer::OneShort; }, "Circuit challenge set is incomplete", true},
      {"a repeated request id", [](Verify& v) { v.offer_answer = Answer::RepeatedId; }, "Circuit challenge is missing", false},
      {"revision raised mid-offer",
       [](Verify& v) { v.during_offer = [&v] { v.m->revisions.with_mut(v.id, [](std::uint64_t& r) { ++r; }); }; },
       "Circuit changed during challenge exchange", false},
      {"drained mid-offer",
       [](Verify& v) {
         v.during_offer = [&v] { v.m->circuits->with_mut(v.id, [](circuit::CircuitRecord& r) { r.draining = 1; }); };
       },
       "Circuit changed during challenge exchange", false},
      {"a challenge signed by a key other than the relay's", [](Verify& v) { v.offer_answer = Answer::ForeignSigner; },
       "Signature verification failed", false},
      {"a 31-byte receipt", [](Verify& v) { v.finish_answer = Answer::ShortReceipt; }, "Invalid session setup token length", false},
      // 7,200 s less the 8 s setup time gone by before the establishments: no lifetime is left.
      {"the session lifetime used up",
       [](Verify& v) { v.during_offer = [&v] { v.now = *v.now.checked_add(common::Duration::from_secs(7'192)); }; },
       "Circuit setup exceeded session lifetime", false},
      {"revision raised mid-finish",
       [](Verify& v) { v.during_finish = [&v] { v.m->revisions.with_mut(v.id, [](std::uint64_t& r) { ++r; }); }; },
       "Circuit changed during activation", false},
      {"drained mid-finish",
       [](Verify& v) {
         v.during_finish = [&v] { v.m->circuits->with_mut(v.id, [](circuit::CircuitRecord& r) { r.draining = 1; }); };
       },
       "Circuit changed during activation", false},
      {"an activation answer short", [](Verify& v) { v.finish_answer = Answer::OneShort; }, "Circuit activation set is incomplete",
       true},
      {"owner is not the local identity", [](Verify& v) { v.owner.key = key().key; },
       "Circuit setup owner does not match local identity", false},
      {"a relay that is not a key",
       [](Verify& v) { v.m->circuits->with_mut(v.id, [](circuit::CircuitRecord& r) { r.path[1].identity = asymmetric::encode_key_text(Bytes(31, 1)); }); },
       "Invalid key length", false},
      {"the circuit gone", [](Verify& v) { v.m->circuits->remove(v.id); }, "Circuit revision is unavailable", false},
      // The offer was registered as awaiting its answer before the send failed: the guard takes
      // the waiter back (checked below with every case).
      {"the offer's send failed", [](Verify& v) { v.relay->send_error = "send_message (uni) timed out after 5s"; },
       "send_message (uni) timed out after 5s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verify v(3);
    // An earlier session of the circuit, which a failure before activation leaves alone.
    auto old = std::make_shared<circuit::CircuitSession>(*v.m->circuit_path(v.id),
                                                         std::vector<std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession>>{},
                                                         0);
    v.m->sessions.insert(v.id, old);
    c.arrange(v);
    v.start();
    ASSERT_TRUE(v.out);
    EXPECT_FALSE(*v.out);
    auto warn = v.event("Circuit session establishment failed");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, common::log::Level::Warn);
    EXPECT_EQ(*warn->field("error"), c.error);
    EXPECT_EQ(*warn->field("path_failure"), c.path_failure ? "true" : "false");
    EXPECT_EQ(v.recorder->events,
              (std::vector<std::string>{std::string(c.path_failure ? "failure " : "miss ") + v.id}));
    EXPECT_FALSE(v.reserved());
    EXPECT_EQ(v.m->pending_exchanges->size(), 0u);
    EXPECT_TRUE(old->active.load());
    EXPECT_EQ(v.m->sessions.get(v.id).value_or(nullptr), old);
  }
}

TEST(CircuitSetupVerification, AnOfferPhaseWithoutAnswerTimesOutAsAPathFailure) {
  Verify v(2);
  v.offer_answer = Answer::Hold;
  v.start();
  ASSERT_FALSE(v.out);
  v.loop.advance(v.relay->clock_, 8s);  // the compiled-in setup time
  ASSERT_TRUE(v.out);
  EXPECT_FALSE(*v.out);
  EXPECT_TRUE(v.event("Circuit session establishment failed")->field("error")->starts_with("Circuit setup response timed out on path "));
  EXPECT_EQ(*v.event("Circuit session establishment failed")->field("path_failure"), "true");
  EXPECT_EQ(v.m->pending_exchanges->size(), 0u);  // the guard removed the waiter
  EXPECT_FALSE(v.reserved());
}

TEST(CircuitSetupVerification, CancelledMidPhaseReleasesEverythingAndRecordsNothing) {
  Verify v(2);
  v.offer_answer = Answer::Hold;
  asio::cancellation_signal cancel;
  auto waiter = v.m->topology_changed->waiter();
  v.start(cancel.slot());
  ASSERT_TRUE(v.reserved());
  ASSERT_EQ(v.m->pending_exchanges->size(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  v.loop.poll();
  EXPECT_FALSE(v.out);  // ended by its abort, not with a result
  EXPECT_FALSE(v.reserved());
  EXPECT_EQ(v.m->pending_exchanges->size(), 0u);
  EXPECT_TRUE(v.recorder->events.empty());
  EXPECT_FALSE(v.event("Circuit session establishment failed"));
  // The waiter registered before was woken.
  bool woke = false;
  asio::co_spawn(v.loop.io, [](common::rt::Notify::Waiter w, bool& flag) -> asio::awaitable<void> {
    co_await w.wait();
    flag = true;
  }(std::move(waiter), woke), asio::detached);
  v.loop.poll();
  EXPECT_TRUE(woke);
}

// A poisoned insertion lock refuses the activation before anything changes; a poisoned deadline
// lock refuses it after the old set was detached, which leaves the circuit without a set and its
// stale key in the index. Both refusals are the run's failure text, and no reservation is left.
TEST(CircuitSetupVerification, PoisonedActivationLocksFailWithTheirTexts) {
  struct Case {
    const char* name;
    bool insertion;
    std::string error;
    bool old_kept;
  };
  for (const auto& c : {Case{"insertion", true, "Circuit insertion lock is unavailable", true},
                        Case{"deadlines", false, "Circuit session deadline state unavailable", false}}) {
    SCOPED_TRACE(c.name);
    Verify v(1);
    const auto expiry = *v.now.checked_add(common::Duration::from_secs(600));
    auto old = std::make_shared<circuit::CircuitSession>(
        *v.m->circuit_path(v.id), std::vector{pool_fixture::hop_session(expiry)}, 0);
    ASSERT_TRUE(v.m->install_session(v.id, old));
    // Poisoned while the relays finish, after the reservation was taken.
    v.during_finish = [&v, &c] {
      if (c.insertion) {
        v.m->insertion_lock->poison();
      } else {
        v.m->session_deadlines.mutex.poison();
      }
    };
    v.start();
    ASSERT_TRUE(v.out);
    EXPECT_FALSE(*v.out);
    EXPECT_EQ(*v.event("Circuit session establishment failed")->field("error"), c.error);
    EXPECT_FALSE(v.reserved());
    EXPECT_EQ(old->active.load(), c.old_kept);
    EXPECT_EQ(v.m->sessions.get(v.id).value_or(nullptr), c.old_kept ? old : nullptr);
    EXPECT_FALSE(v.m->circuit_has_key(v.id, v.owner.text));
    std::lock_guard lock(v.m->session_deadlines.mutex);
    EXPECT_EQ(v.m->session_deadlines.by_deadline, (std::map<common::Instant, std::set<std::string>>{{expiry, {v.id}}}));
  }
}

TEST(CircuitSetupVerification, APoisonedInsertionLockRefusesReservationsAndPoolChangesWithWarnings) {
  Verify v(1);
  v.m->insertion_lock->poison();
  EXPECT_FALSE(circuit::verification::reserve(*v.m, v.id));
  EXPECT_TRUE(v.event("Circuit insertion lock unavailable; refusing verification reservation"));
  EXPECT_FALSE(circuit::CircuitStorage::insert_circuit(*v.m, path_of({v.owner, key()}), circuit::InsertMode::Add));
  EXPECT_TRUE(v.event("Circuit insertion lock poisoned; refusing to mutate circuit pool"));
  EXPECT_EQ(v.m->circuits->size(), 1u);
}

TEST(CircuitSetupVerification, ReservationIsOnePerCircuitUntilItsGuardGoes) {
  Verify v(1);
  EXPECT_TRUE(circuit::verification::reserve(*v.m, v.id));
  EXPECT_FALSE(circuit::verification::reserve(*v.m, v.id));
  EXPECT_TRUE(circuit::verification::reserve(*v.m, "another"));
  { sv::CircuitVerificationGuard guard(*v.m, v.id); }
  EXPECT_TRUE(circuit::verification::reserve(*v.m, v.id));
}

TEST(CircuitVerificationBookkeeping, CommitNeedsTheSameRevisionAndALiveCircuit) {
  Verify v(1);
  EXPECT_EQ(v.m->circuit_revision(v.id), 0u);  // created on first read
  EXPECT_FALSE(v.m->verify_setup(v.id, "x", 1, 0));
  EXPECT_FALSE(v.m->circuit_has_key(v.id, "x"));
  EXPECT_TRUE(v.m->verify_setup(v.id, "x", 0, 0));
  EXPECT_TRUE(v.m->verify_setup(v.id, "x", 0, 0));
  EXPECT_EQ(v.recorder->events, (std::vector<std::string>{"success circuit-1 new", "success circuit-1 known"}));
  EXPECT_TRUE(v.m->circuit_has_key(v.id, "x"));
  EXPECT_FALSE(v.m->verify_setup("unknown", "x", 0, 0));
  v.m->circuits->with_mut(v.id, [](circuit::CircuitRecord& r) { r.draining = 1; });
  EXPECT_FALSE(v.m->verify_setup(v.id, "y", 0, 0));
  EXPECT_FALSE(v.m->circuit_has_key(v.id, "x"));
  EXPECT_FALSE(v.m->circuit_revision(v.id));
  EXPECT_FALSE(v.m->retire_sessions(v.id));  // nothing installed
}

// Background probes: the bench's io_context runs the probe tasks.
struct Probes : Verify {
  Probes() : Verify(2) {}
  sv::Establish request(bool reverify = true) {
    return {.circuit_id = id, .relay = relay, .manager = m, .local = owner.key, .owner = owner.text, .is_reverify = reverify};
  }
  bool probe() { return sv::start_probe(loop.io.get_executor(), request()); }
  // Every verification permit, held by the test.
  std::vector<common::rt::Semaphore::Permit> hold_permits() {
    std::vector<common::rt::Semaphore::Permit> held;
    while (auto p = m->verification_permits->try_acquire()) held.push_back(std::move(*p));
    return held;
  }
  std::size_t tasks() {
    std::lock_guard lock(m->verification_tasks.mutex);
    return m->verification_tasks.set ? m->verification_tasks.set->size() : 0;
  }
};

TEST(CircuitVerificationProbes, AProbeWaitingForAPermitReservesNothingSoAnOnDemandRunGoesAhead) {
  Probes p;
  auto held = p.hold_permits();
  ASSERT_FALSE(held.empty());
  EXPECT_TRUE(p.probe());
  p.loop.poll();
  EXPECT_FALSE(p.reserved());
  EXPECT_TRUE(p.relay->sent.empty());
  p.start();  // its own reservation and exchange
  ASSERT_TRUE(p.out);
  EXPECT_TRUE(*p.out);
  EXPECT_EQ(p.relay->sent.size(), 2u);
  held.clear();  // the probe now verifies the circuit once more
  p.loop.poll();
  EXPECT_EQ(p.relay->sent.size(), 4u);
  EXPECT_EQ(p.tasks(), 1u);  // ended, reaped at the next start
}

TEST(CircuitVerificationProbes, AProbeOfACircuitUnderVerificationEndsNotRun) {
  Probes p;
  ASSERT_TRUE(circuit::verification::reserve(*p.m, p.id));
  std::optional<sv::ProbeOutcome> outcome;
  p.loop.start(sv::verify_with_permit(p.request()), outcome);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, sv::ProbeOutcome::NotRun);
  EXPECT_TRUE(p.reserved());  // the other run's reservation is left alone
  EXPECT_TRUE(p.relay->sent.empty());
  EXPECT_FALSE(p.event("Circuit session establishment failed"));
  // The permit went back.
  EXPECT_EQ(p.hold_permits().size(), std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency()));
}

// Aborted just as its permit came, the probe is gone before its verification ever started: the
// reservation it took goes with it, so the circuit can still be verified.
TEST(CircuitVerificationProbes, AProbeAbortedAsItsPermitArrivesGivesTheCircuitBack) {
  Probes p;
  auto held = p.hold_permits();
  asio::cancellation_signal abort;
  bool ended = false;
  asio::co_spawn(p.loop.io, sv::verify_with_permit(p.request()),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr, sv::ProbeOutcome) { ended = true; }));
  p.loop.poll();
  EXPECT_FALSE(ended);
  // The abort is on its way (the spawn hands it to the probe's executor) when the permit goes to
  // the oldest waiter, the probe: the probe resumes with its permit, already aborted.
  abort.emit(asio::cancellation_type::terminal);
  held.pop_back();
  p.loop.poll();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(p.relay->sent.empty());
  EXPECT_FALSE(p.reserved());
  held.clear();
  p.start();
  ASSERT_TRUE(p.out);
  EXPECT_TRUE(*p.out);
}

TEST(CircuitVerificationProbes, OneProbePerCircuitHoweverOftenItIsAskedFor) {
  Probes p;
  auto held = p.hold_permits();
  std::size_t started = 0;
  for (int i = 0; i < 1'000; ++i) started += p.probe() ? 1 : 0;
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(p.tasks(), 1u);
  // A batch takes only its circuits that no probe holds.
  std::vector<std::string> given;
  EXPECT_TRUE(sv::start_probe(p.loop.io.get_executor(), *p.m,
                              {.circuits = {p.id, "other"},
                               .make = [&given](std::vector<std::string> circuits) -> asio::awaitable<void> {
                                 given = std::move(circuits);
                                 return []() -> asio::awaitable<void> { co_return; }();
                               }}));
  EXPECT_EQ(given, (std::vector<std::string>{"other"}));
  // Once the probe ended, the circuit may be probed again.
  held.clear();
  p.loop.poll();
  EXPECT_TRUE(p.probe());
}

TEST(CircuitVerificationProbes, AProbeThatThrewIsReportedAtTheNextStart) {
  Probes p;
  auto throwing = [](std::vector<std::string>) -> asio::awaitable<void> {
    return []() -> asio::awaitable<void> {
      throw std::runtime_error("probe broke");
      co_return;
    }();
  };
  ASSERT_TRUE(sv::start_probe(p.loop.io.get_executor(), *p.m, {.circuits = {"a"}, .make = throwing}));
  p.loop.poll();
  EXPECT_FALSE(p.event("circuit verification task panicked"));
  // A cancelled probe is reaped without a word.
  ASSERT_TRUE(sv::start_probe(p.loop.io.get_executor(), *p.m,
                              {.circuits = {"b"}, .make = [](std::vector<std::string>) -> asio::awaitable<void> {
                                 return []() -> asio::awaitable<void> {
                                   auto ex = co_await asio::this_coro::executor;
                                   asio::steady_timer t(ex, std::chrono::hours(1));
                                   co_await t.async_wait(asio::use_awaitable);
                                 }();
                               }}));
  auto panicked = p.event("circuit verification task panicked");
  ASSERT_TRUE(panicked);
  EXPECT_EQ(panicked->level, common::log::Level::Warn);
  EXPECT_EQ(*panicked->field("error"), "task failed: probe broke");
  p.m->abort_tasks();
  p.loop.poll();
  EXPECT_TRUE(p.probe());
  auto records = p.logs->records();
  EXPECT_EQ(std::ranges::count_if(records, [](const auto& r) { return r.message == "circuit verification task panicked"; }), 1);
  // The aborted probe gave its circuit back.
  EXPECT_TRUE(sv::start_probe(p.loop.io.get_executor(), *p.m,
                              {.circuits = {"b"}, .make = [](std::vector<std::string>) -> asio::awaitable<void> {
                                 return []() -> asio::awaitable<void> { co_return; }();
                               }}));
}

TEST(CircuitVerificationProbes, APoisonedTaskSetStartsNothing) {
  Probes p;
  p.m->verification_tasks.mutex.poison();
  EXPECT_FALSE(p.probe());
  EXPECT_TRUE(p.event("verification task set is unavailable; probe not started"));
  EXPECT_EQ(p.tasks(), 0u);
}

}  // namespace circuit_session_verification_test
