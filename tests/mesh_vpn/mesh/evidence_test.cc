// Admission evidence over a real circuit manager, and the ring of recent refusals.
#include "mesh_vpn/mesh/evidence.h"

#include <future>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "support/test_clock.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace mesh_vpn::mesh::evidence {
namespace evidence_test {

using common::Duration;
using Record = common::log::CaptureSink::Record;

// Logging is installed process-wide, so only one of these may be alive at a time: a second would
// replace the first one's sink, and the first destructor to run would switch logging off for both.
struct Captured {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Captured() { common::log::install(*common::log::Filter::parse("debug"), {sink}); }
  ~Captured() { common::log::install(*common::log::Filter::parse("off"), {}); }
  // Matches the whole message text and returns copies in recording order, so a result keeps its
  // size when later calls log more.
  std::vector<Record> lines(std::string_view message) const {
    std::vector<Record> out;
    for (auto& r : sink->records())
      if (r.message == message) out.push_back(r);
    return out;
  }
};

// The engine's identity "owner" with one verified circuit through relay "r1".
struct Bench : pool_fixture::Pool {
  // Declared ahead of the other members, so capture is already on while the circuit is inserted
  // and the store is built, and it is torn down after them.
  Captured log;
  // The pool keeps ownership of the manager, hence the deleter that does nothing. The base class
  // is destroyed after the members, so the pointer stays valid for as long as the store holds it.
  std::shared_ptr<relay_lib::circuit::CircuitManager> shared{manager.get(), [](relay_lib::circuit::CircuitManager*) {}};
  std::string circuit = insert({"owner", "r1"});
  // The identity matches the first hop of the inserted circuit.
  AdmissionEvidence store{"owner", shared};
  Bench() { verify(circuit); }
  // Counts from the pool's clock, which these tests leave where it is, so two calls with the same
  // argument give equal instants that can be compared exactly.
  common::Instant later(std::int64_t seconds) const { return clock.now.saturating_add(Duration::from_secs(seconds)); }
  // What the circuit manager learnt of `peer`'s answers on the circuit.
  std::optional<relay_lib::circuit::TargetAckTracker> tracker(const std::string& peer) {
    // Stays empty when the circuit's health holds no tracker for the peer. Callers therefore check
    // the result before they dereference it.
    std::optional<relay_lib::circuit::TargetAckTracker> out;
    // The tracker is copied inside the callback, so the caller holds a snapshot and must call
    // again to see later changes.
    manager->health->with(circuit, [&](const relay_lib::circuit::CircuitHealth& h) {
      if (auto it = h.ack_trackers.find(peer); it != h.ack_trackers.end()) out = it->second;
    });
    return out;
  }
};

// The ledger here has room for one attempt. host-a takes the slot, and host-b is refused with a
// log line and no failure the caller could see.
TEST(AdmissionEvidence, OneAttemptPendsAndAnotherPeersIsNotRecorded) {
  Bench b;
  record_attempt(b.store, b.circuit, "host-a", b.clock.now, 1);
  record_attempt(b.store, b.circuit, "host-b", b.clock.now, 1);
  auto refused = b.log.lines("VPN admission evidence not recorded");
  // The assertion stops the test here if nothing was logged, since the next line indexes the first
  // record.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("error"), "route attempt ledger capacity is exhausted");
  EXPECT_TRUE(b.store.attempts().get("host-a"));
  EXPECT_FALSE(b.store.attempts().get("host-b"));
  // The same peer again: replaced, not refused.
  record_attempt(b.store, b.circuit, "host-a", b.later(1), 2);
  // The send instant moved from 0 s to 1 s, which shows that the second recording overwrote the
  // entry and did not merely leave the old one in place.
  EXPECT_EQ(b.store.attempts().get("host-a")->sent_at, b.later(1));
  EXPECT_EQ(b.log.lines("VPN admission evidence not recorded").size(), 1u);
}

TEST(AdmissionEvidence, OnlyTheExpectedPeersResponseTakesTheAttemptAndTellsTheCircuitBothInstants) {
  Bench b;
  admission_response(b.store, "host-a", b.later(1));  // nothing pending: nothing at all
  // Looks at the whole sink and not at one message, so inserting and verifying the circuit must
  // also log nothing at debug level or above.
  EXPECT_TRUE(b.log.sink->records().empty());

  record_attempt(b.store, b.circuit, "host-a", b.clock.now, 1);
  // Attacker: another peer answers for the pending attempt.
  admission_response(b.store, "intruder", b.later(1));
  EXPECT_EQ(b.log.lines("VPN admission response came from an unexpected peer").size(), 1u);
  EXPECT_TRUE(b.store.attempts().get("host-a")) << "kept for its own peer";
  // Holds both when the intruder has no tracker and when it has one without an acknowledgement;
  // only a recorded answer fails it.
  EXPECT_FALSE(b.tracker("intruder") && b.tracker("intruder")->last_ack_at);

  admission_response(b.store, "host-a", b.later(2));
  // The matching answer frees the slot, so the peer check has to come before the removal.
  EXPECT_EQ(b.store.attempts().size(), 0u);
  auto answered = b.tracker("host-a");
  ASSERT_TRUE(answered);
  // Sent at 0 s and answered at 2 s: the two instants go to separate fields, and swapping them
  // would claim that sends made up to 2 s were acknowledged.
  EXPECT_EQ(answered->acked_through, b.clock.now) << "the send instant";
  EXPECT_EQ(answered->last_ack_at, b.later(2)) << "the arrival instant";
  EXPECT_TRUE(answered->pending_sends.empty());
  // Answered once: a second response finds nothing.
  admission_response(b.store, "host-a", b.later(3));
  // Still 2 s and not 3 s, because without a pending attempt the response never reaches the
  // circuit's health.
  EXPECT_EQ(b.tracker("host-a")->last_ack_at, b.later(2));
}

TEST(AdmissionEvidence, TheKeepRuleSettlesALostRouteOrAnAttemptPastThirtySeconds) {
  struct Case {
    const char* name;
    bool drop_circuit;
    std::int64_t age;
    std::optional<Stale> settled;
  };
  // The limit is exclusive: an age of exactly 30 s is kept and 31 s is settled. A missing route
  // settles even at age 0, and it takes precedence when the attempt is also too old.
  const Case cases[] = {
      {"fresh, route known", false, 30, std::nullopt},
      {"past 30 s", false, 31, Stale::Expired},
      {"route gone", true, 0, Stale::RouteLost},
      {"route gone and old", true, 31, Stale::RouteLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case gives an empty ledger and an empty capture, so the counts below belong
    // to this case alone.
    Bench b;
    record_attempt(b.store, b.circuit, "host-a", b.clock.now, 1);
    if (c.drop_circuit) b.manager->circuits->remove(b.circuit);
    auto settled = sweep(b.store, b.later(c.age));
    auto lines = b.log.lines("VPN admission attempt settled without response");
    if (!c.settled) {
      EXPECT_TRUE(settled.empty());
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(b.store.attempts().get("host-a"));
      continue;
    }
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].peer, "host-a");
    EXPECT_EQ(settled[0].stale, *c.settled);
    ASSERT_EQ(lines.size(), 1u);
    // The field is true only for an attempt that expired; one that lost its route is logged as
    // false, although both are settled by the same sweep.
    EXPECT_EQ(*lines[0].field("stale"), *c.settled == Stale::Expired ? "true" : "false");
    EXPECT_EQ(b.store.attempts().size(), 0u);
  }
}

// The expiry task on a hand-moved clock: it sleeps until the one open attempt is more than 30 s
// old, a recording moves that instant, and the engine token ends it with the attempt still open.
TEST(AdmissionEvidenceTask, SleepsUntilTheEarliestExpiryAndWakesAnewForEveryRecording) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool route_goes_at_5s;
    bool recorded_anew_at_20s;
    // The expected text of the logged field, which tells expiry ("true") from a lost route
    // ("false").
    const char* stale;
  };
  const Case cases[] = {
      {"unanswered, route held", false, false, "true"},
      {"its route goes at 5 s", true, false, "false"},
      {"recorded anew at 20 s", false, true, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    auto runtime = common::rt::Runtime::create({.name = "evidence-test", .worker_threads = 1, .blocking_threads = 1}).value();
    // Starts at the bench's instant, so the send instants and the task's own reading of the time
    // share one base.
    auto clock = std::make_shared<support::TestClock>(b.clock.now.time_point());
    // Does not own the store, which is a member of the bench. The task must therefore have ended
    // before the bench goes out of scope, which the wait on the future at the end of each case
    // sees to.
    std::shared_ptr<AdmissionEvidence> store(&b.store, [](AdmissionEvidence*) {});
    common::rt::CancellationToken token;
    auto running = boost::asio::co_spawn(runtime->executor(), run(store, clock, token), boost::asio::use_future);
    const auto t0 = clock->now();
    // One clock unit past 30 s, because an attempt aged exactly 30 s is still kept. A task
    // sleeping only until 30 s would wake, settle nothing and have to sleep again.
    const auto due = [&](auto sent) { return sent + 30s + common::rt::Clock::Duration(1); };
    const auto settled = [&] { return b.log.lines("VPN admission attempt settled without response"); };

    // Nothing open: the task waits on the token and the change notice only.
    ASSERT_EQ(clock->sleepers(), 0u);
    record_attempt(b.store, b.circuit, "host-a", common::Instant(t0), 1);
    // Waiting for a sleeper with this exact deadline also synchronises with the worker thread: the
    // clock must not move before the task is asleep.
    ASSERT_TRUE(clock->wait_for_sleeper(due(t0)));
    auto sent = t0;
    if (c.route_goes_at_5s) {
      clock->advance(5s);
      b.manager->circuits->remove(b.circuit);
      ASSERT_TRUE(clock->wait_for_sleeper(due(t0))) << "a lost route wakes nothing: the next sweep is at the expiry";
    }
    if (c.recorded_anew_at_20s) {
      clock->advance(20s);
      sent = clock->now();
      record_attempt(b.store, b.circuit, "host-a", common::Instant(sent), 2);
      ASSERT_TRUE(clock->wait_for_sleeper(due(sent)));
      // Moves from 20 s to just past 30 s. The first attempt would be due now, but its replacement
      // is only about 10 s old.
      clock->advance(due(t0) - clock->now());
      EXPECT_TRUE(settled().empty()) << "the newer attempt is not due at the first one's expiry";
      EXPECT_TRUE(b.store.attempts().get("host-a"));
    }
    // Covers what is left until the deadline: about 30 s in the first case, 25 s after the lost
    // route, and 20 s after the new recording, which is due at 50 s.
    clock->advance(due(sent) - clock->now());
    // Swept (removed, then logged): the task goes back to waiting with nothing open.
    for (int i = 0; i < 10000 && settled().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b.store.attempts().size(), 0u);
    auto lines = settled();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("stale"), c.stale);

    // A later attempt stays open when the engine stops: no line, the task ends.
    record_attempt(b.store, b.circuit, "host-a", common::Instant(clock->now()), 1);
    // The clock has not moved since the recording, so this is the new attempt's own deadline. It
    // also proves that the task survived its first sweep.
    ASSERT_TRUE(clock->wait_for_sleeper(due(clock->now())));
    token.cancel();
    // The bound is in real time, so a task that ignores the token fails the test and does not hang
    // it.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // Rethrows an exception that ended the task, which the ready state alone would hide.
    running.get();
    EXPECT_TRUE(b.store.attempts().get("host-a"));
    EXPECT_EQ(settled().size(), 1u);
  }
}

// An attempt answered before it is due is gone before the task's sweep: no line for it.
TEST(AdmissionEvidenceTask, AnAnsweredAttemptIsNeverSwept) {
  using namespace std::chrono_literals;
  Bench b;
  auto runtime = common::rt::Runtime::create({.name = "evidence-test", .worker_threads = 1, .blocking_threads = 1}).value();
  auto clock = std::make_shared<support::TestClock>(b.clock.now.time_point());
  std::shared_ptr<AdmissionEvidence> store(&b.store, [](AdmissionEvidence*) {});
  common::rt::CancellationToken token;
  auto running = boost::asio::co_spawn(runtime->executor(), run(store, clock, token), boost::asio::use_future);
  const auto t0 = clock->now();
  const auto due = t0 + 30s + common::rt::Clock::Duration(1);
  record_attempt(b.store, b.circuit, "host-a", common::Instant(t0), 1);
  // Makes sure the task is already asleep on this attempt, so that the answer arrives during the
  // sleep and not before it.
  ASSERT_TRUE(clock->wait_for_sleeper(due));
  admission_response(b.store, "host-a", common::Instant(t0 + 1s));
  EXPECT_EQ(b.store.attempts().size(), 0u);
  // Passes the old deadline of just over 30 s, so a sweep working from remembered state would have
  // its chance to log.
  clock->advance(60s);
  token.cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  // Read only after the task has ended, so no late line can slip past the check.
  EXPECT_TRUE(b.log.lines("VPN admission attempt settled without response").empty());
}

// Seventeen refusals, numbered 0 to 16, go into a ring of sixteen: number 0 drops out and the rest
// stay, oldest first.
TEST(AdmissionHistory, KeepsTheSixteenMostRecentRefusalsWithShortenedIdentities) {
  AdmissionHistory history;
  const common::Instant t0 = common::Instant::now();
  for (int i = 0; i < 17; ++i)
    history.record("device-" + std::to_string(i), t0.saturating_add(Duration::from_secs(i)), static_cast<std::uint8_t>(i));
  auto entries = history.entries();
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.front().device, "device-1") << "the first pushed out";
  EXPECT_EQ(entries.back().device, "device-16");
  EXPECT_EQ(entries.back().reason, 16);
  EXPECT_EQ(entries.back().at, t0.saturating_add(Duration::from_secs(16)));

  history.record("abcdefghijklmnopqrstuvwxyz0123", t0, 3);  // 30 characters
  // Keeps the first 14 and the last 8 characters around an ellipsis, while the short "device-16"
  // above came back whole. The entry is last although its instant is the oldest, so the order is
  // that of recording and not of time.
  EXPECT_EQ(history.entries().back().device, "abcdefghijklmn\u2026wxyz0123");
}

}  // namespace evidence_test
}  // namespace mesh_vpn::mesh::evidence
