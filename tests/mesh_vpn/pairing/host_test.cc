/*
 * Drives the pairing host's functions directly, on a clock the tests advance by hand, and checks
 * the state, revision and wake-up signal left behind. Fixture writes an approved pairing straight
 * into the locked state, so that a test can spoil one field of it; the rig instead reaches its
 * states through a phone's begin and approve messages. From there a pairing is committed and
 * finished, or it is cancelled, declined, failed or left to expire. Waiters are taken before the
 * call they observe, and state guards are released before a host function that needs the state
 * runs.
 */
#include "mesh_vpn/pairing/host.h"

#include <functional>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/pairing/approved_pairing.h"
#include "mesh_vpn/pairing/pairing_rig.h"

namespace pairing_host_test {
namespace host = mesh_vpn::pairing::host;
using mesh_vpn::VpnError;

// The run's transport as the pairing sees it: a live endpoint, or the engine's refusal.
using Transport = pairing_testing::FakeTransport;

// The identity Fixture installs for the device; the commit must hand the same text back, and the
// case with another device's session differs from it.
constexpr std::string_view kDevice = "device-identity";

// Usable only while the pairing is comparing: in another state std::get throws
// std::bad_variant_access, which fails the test.
std::uint64_t comparing_millis(const host::PairingSnapshot& shown) {
  return std::get<host::Comparing>(shown.state).remaining_millis;
}

// A comparing pairing approved by the device, with its session bound, on a manual clock.
struct Fixture {
  // Declared before the pairing, whose initializer reads it. Both share one clock, so advancing it
  // here is what brings the pairing to its deadline.
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  std::shared_ptr<host::PairingHost> pairing = host::new_pairing_host(clock);
  // The case "transport gone" resets this pointer and expects the pairing to notice, which works
  // only while no other strong reference to the transport exists.
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  host::PairId pair_id{};

  Fixture() {
    // The ids get different fill bytes, 5 here and 4 for the invitation, so one taken for the
    // other would not match; the tests use 6 and 9 for foreign pair ids.
    pair_id.fill(5);
    host::InvitationId invitation;
    invitation.fill(4);
    // Held to the end of the constructor, so the pairing and the display name are set under one
    // lock, and free again before a test calls the host.
    auto guard = host::lock_state(*pairing);
    pairing_testing::install_approved(*guard, std::string(kDevice), pair_id, clock->now() + host::kInvitationLifetime,
                                      transport, std::nullopt, invitation);
    // Shown again in the Paired state, where CommitThenFinish expects it.
    guard->host_display_name = "Living room";
  }
  // The temporary guard lives until the return value has been copied, so the number is read under
  // the lock and the lock is not kept.
  std::uint64_t revision() { return host::lock_state(*pairing)->revision; }
};

// Every refusal of the commit, in its order, leaves the pairing as it was.
TEST(PairingHostTest, CommitRefusals) {
  // One way to spoil a pairing that would otherwise commit: `change` is applied to a fresh
  // Fixture, and `error` is the exact refusal text expected.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* error;
  };
  // Returns the guard itself. As a temporary it holds the lock for just the statement that uses
  // it, so the lock is free when commit_confirmed runs.
  const auto state = [](Fixture& f) { return host::lock_state(*f.pairing); };
  const Case cases[] = {
      {"no session bound", [&](Fixture& f) { state(f)->binding.reset(); }, "pairing endpoint unavailable"},
      {"transport gone", [](Fixture& f) { f.transport.reset(); }, "pairing transport stopped"},
      {"endpoint not live", [](Fixture& f) { f.transport->refusal = VpnError::mesh("peer session ended"); },
       "peer session ended"},
      {"no active pairing", [&](Fixture& f) { state(f)->active.reset(); }, "pairing expired"},
      {"deadline reached exactly", [](Fixture& f) { f.clock->advance(host::kInvitationLifetime); }, "pairing expired"},
      {"no client", [&](Fixture& f) { state(f)->active->client.reset(); }, "pairing comparison missing"},
      // Another device's live session must not stand in for the device being enrolled.
      {"session of another device", [&](Fixture& f) { state(f)->binding->device_identity = "intruder"; },
       "pairing endpoint unavailable"},
      {"session bound for another comparison", [&](Fixture& f) { state(f)->binding->pair_id.fill(9); },
       "pairing endpoint unavailable"},
      {"other pair id", [&](Fixture& f) { f.pair_id.fill(6); }, "pairing approvals are incomplete"},
      {"device has not approved", [&](Fixture& f) { state(f)->active->client->approved = false; },
       "pairing approvals are incomplete"},
      {"already committed", [&](Fixture& f) { state(f)->active->committed = true; },
       "pairing approvals are incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage can't cause another's refusal.
    Fixture f;
    c.change(f);
    // Read after the change, so that a difference later can come only from the commit.
    const auto before = f.revision();
    auto committed = host::commit_confirmed(*f.pairing, f.pair_id);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().detail(), c.error);
    // The clock then stands exactly at the deadline, which already counts as expired: the commit
    // turns the pairing into Expired and moves the revision by one. "no active pairing" gives the
    // same text but has nothing left to expire, so its revision stays.
    const bool expired = std::string_view(c.name) == "deadline reached exactly";
    EXPECT_EQ(f.revision(), before + (expired ? 1 : 0)) << "only the expiry check moves it";
    if (expired) {
      EXPECT_EQ(host::current_snapshot(*f.pairing).state, host::PairingAuthorizationState(host::Expired{}));
    }
  }
}

// A commit holds the pairing past its deadline until finish ends it; finish succeeds only for a
// committed pairing, a failure ends any comparing one; a stale pair id ends nothing.
TEST(PairingHostTest, CommitThenFinish) {
  Fixture f;
  // An empty third argument means success, a byte means a failure of that kind. The later commit
  // succeeding shows that this refused call did no harm.
  EXPECT_FALSE(host::finish(*f.pairing, f.pair_id, std::nullopt)) << "success before the commit changes nothing";
  const auto deadline = host::lock_state(*f.pairing)->active->deadline;
  // Taken before the commit, so that the commit's signal falls within what it observes.
  auto waiter = f.pairing->changed.waiter();
  auto committed = host::commit_confirmed(*f.pairing, f.pair_id);
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->client_identity, kDevice);
  EXPECT_EQ(committed->client_name, "Phone");
  EXPECT_EQ(committed->deadline, deadline);
  EXPECT_TRUE(waiter.notified()) << "the commit signals";
  EXPECT_TRUE(host::lock_state(*f.pairing)->active->committed);

  // The deadline is now one whole lifetime in the past, so the remaining time is clamped to 0
  // instead of going negative.
  f.clock->advance(host::kInvitationLifetime * 2);
  auto shown = host::current_snapshot(*f.pairing);
  ASSERT_TRUE(std::holds_alternative<host::Comparing>(shown.state)) << "a committed pairing does not expire";
  EXPECT_EQ(std::get<host::Comparing>(shown.state).remaining_millis, 0u);
  EXPECT_TRUE(std::get<host::Comparing>(shown.state).host_approved);

  host::PairId stale;
  stale.fill(6);
  // A failure is passed on purpose: it would need no commit, so the wrong pair id is the only
  // ground for this refusal.
  EXPECT_FALSE(host::finish(*f.pairing, stale, std::uint8_t{3}));
  // The finish must move the revision exactly once, so the number is taken right before it.
  const auto before = f.revision();
  EXPECT_TRUE(host::finish(*f.pairing, f.pair_id, std::nullopt));
  EXPECT_EQ(host::current_snapshot(*f.pairing),
            (host::PairingSnapshot{.revision = before + 1,
                                   .state = host::Paired{.client_identity = std::string(kDevice),
                                                         .host_display_name = "Living room",
                                                         .pair_id = f.pair_id}}));
  EXPECT_FALSE(host::finish(*f.pairing, f.pair_id, std::nullopt)) << "ended once";

  // A second fixture, because the first pairing has ended; this one is approved but never
  // committed.
  Fixture failing;
  EXPECT_TRUE(host::finish(*failing.pairing, failing.pair_id, std::uint8_t{4})) << "a failure needs no commit";
  EXPECT_EQ(host::current_snapshot(*failing.pairing).state, host::PairingAuthorizationState(host::Failed{.kind = 4}));
}

// Whole milliseconds from `now` to the deadline: 0 when it is reached or past, and fractions
// dropped, so 1'999'999 ns gives 1.
TEST(PairingHostTest, RemainingMillis) {
  const host::Instant now{};
  EXPECT_EQ(host::remaining_millis(now, now), 0u);
  EXPECT_EQ(host::remaining_millis(now - std::chrono::seconds(1), now), 0u);
  EXPECT_EQ(host::remaining_millis(now + std::chrono::nanoseconds(1'999'999), now), 1u) << "rounded down";
  EXPECT_EQ(host::remaining_millis(now + std::chrono::seconds(300), now), 300000u);
  // The distance between the two ends of a signed 64-bit nanosecond clock is 2^64 - 1, which a
  // signed subtraction can't hold. Taken as unsigned and divided by 1'000'000 it gives
  // 18'446'744'073'709.
  EXPECT_EQ(host::remaining_millis(host::Instant::max(), host::Instant::min()),
            std::numeric_limits<std::uint64_t>::max() / 1'000'000)
      << "the widest distance does not overflow";
}

// Starting: one pairing at a time, only with an enrollment queue, and a bad identity text is
// refused before any lock is taken.
TEST(PairingHostTest, StartingAnInvitation) {
  using pairing_rig::Rig;
  {
    // With false the rig starts no invitation of its own, which would otherwise be active already
    // and refuse the one under test.
    Rig<> rig(false);
    // Takes the enrollment queue away, which alone makes the start fail here: the next rig keeps
    // its queue and starts.
    host::attach_enrollment_queue(*rig.pairing, std::nullopt);
    auto started = host::start_invitation(*rig.pairing, rig.host_identity);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail(), "pairing is unavailable on this host");
  }
  Rig<> rig(false);
  auto sink = std::make_shared<common::log::CaptureSink>();
  // The log setup is global to the process, so it is switched off again below; otherwise later
  // tests would go on writing to this sink.
  common::log::install(*common::log::Filter::parse("info"), {sink});
  auto waiter = rig.pairing->changed.waiter();
  auto first = host::start_invitation(*rig.pairing, rig.host_identity);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(waiter.notified());
  EXPECT_EQ(first->lifetime_millis, 300'000u);
  EXPECT_EQ(rig.shown(), (host::PairingSnapshot{.revision = 1,
                                                .state = host::Inviting{.invitation_id = first->invitation_id,
                                                                        .remaining_millis = 300'000}}));
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].message, "Home pairing code created");
  EXPECT_EQ(*sink->records()[0].field("lifetime_seconds"), "300");
  auto second = host::start_invitation(*rig.pairing, rig.host_identity);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail(), "another pairing is already active");
  // At its deadline exactly the pairing expires first, and the next one starts.
  rig.clock->advance(host::kInvitationLifetime);
  auto third = host::start_invitation(*rig.pairing, rig.host_identity);
  ASSERT_TRUE(third);
  EXPECT_NE(third->invitation_id, first->invitation_id);
  EXPECT_NE(third->secret.bytes(), first->secret.bytes());
  EXPECT_TRUE(sink->contains("Home pairing code expired"));
  // The first start, its expiry and the third start make 3; the refused second start adds nothing.
  EXPECT_EQ(rig.revision(), 3u);
  common::log::install(*common::log::Filter::parse("off"), {});

  // A text that is no canonical identity: refused while another thread holds the state.
  auto held = host::lock_state(*rig.pairing);
  // Run on another thread because this one holds the lock: if the call did wait for it, the test
  // would time out after 10 s and not hang here.
  auto refused = std::async(std::launch::async, [&] { return host::start_invitation(*rig.pairing, "not an identity"); });
  const bool ready = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT returns at once, and the destructor of a
  // std::async future waits for its thread, which would then be waiting for a lock still held
  // here.
  held.unlock();
  ASSERT_TRUE(ready) << "the refusal waited for the state lock";
  EXPECT_EQ(refused.get().error().detail(), "invalid pairing identity");
}

// The administration's cancel, decision, deadline limit and failure, in every state they meet:
// each refusal leaves the pairing as it was, and a committed pairing is beyond all of them.
TEST(PairingHostTest, AdministrationOperations) {
  using pairing_rig::Rig;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool comparing = false;  // a device began (and approved)
    // Read only when `comparing` is set as well, since a commit needs a device that has approved.
    bool committed = false;
    // The operation; its refusal text, or "" for success.
    std::function<std::string(Rig<>&, const host::PairId& pair_id)> operation;
    // Also tells the loop which outcome to check: an empty text means the operation must succeed
    // and lead to `after`.
    std::string refusal;
    host::PairingAuthorizationState after;  // for a refusal: left as it was
  };
  // Generic because the operations return results with different value types; a success becomes
  // the empty text.
  const auto text = [](const auto& result) { return result ? std::string() : result.error().detail(); };
  const auto id = [](Rig<>& rig) { return rig.invitation->invitation_id; };
  const Case cases[] = {
      {"cancel", false, false, [&](Rig<>& r, const host::PairId&) { return text(host::cancel_invitation(*r.pairing, id(r))); }, "",
       host::Rejected{}},
      {"cancel another invitation", false, false,
       [&](Rig<>& r, const host::PairId&) { return text(host::cancel_invitation(*r.pairing, host::InvitationId{7})); },
       "pairing invitation changed", {}},
      {"cancel a committed pairing", true, true,
       [&](Rig<>& r, const host::PairId&) { return text(host::cancel_invitation(*r.pairing, id(r))); },
       "pairing invitation changed", {}},
      {"decline", true, false,
       [&](Rig<>& r, const host::PairId& p) { return text(host::decide(*r.pairing, p, host::DeclineDecision{})); }, "",
       host::Rejected{}},
      {"decide with no device", false, false,
       [&](Rig<>& r, const host::PairId& p) { return text(host::decide(*r.pairing, p, host::DeclineDecision{})); },
       "no client is pairing", {}},
      {"decide another comparison", true, false,
       [&](Rig<>& r, const host::PairId&) { return text(host::decide(*r.pairing, host::PairId{9}, host::DeclineDecision{})); },
       "pairing changed", {}},
      {"decide a committed pairing", true, true,
       [&](Rig<>& r, const host::PairId& p) { return text(host::decide(*r.pairing, p, host::DeclineDecision{})); },
       "pairing changed", {}},
      {"approve another transcript", true, false,
       [&](Rig<>& r, const host::PairId& p) {
         // The pair id is the right one, so the random digest, which can't be expected to equal
         // the transcript's, is what gets refused.
         return text(host::decide(*r.pairing, p, host::ApproveDecision{.digest = common::random::bytes<32>()}));
       },
       "pairing transcript changed", {}},
      {"limit past its deadline", false, false,
       [&](Rig<>& r, const host::PairId&) { return text(host::limit_invitation(*r.pairing, id(r), r.clock->now())); },
       "pairing invitation changed or expired", {}},
      {"limit another invitation", false, false,
       [&](Rig<>& r, const host::PairId&) {
         // Ten seconds ahead would be a valid limit, so only the foreign id is at fault; the case
         // before has the right id but a limit of exactly now.
         return text(host::limit_invitation(*r.pairing, host::InvitationId{7}, r.clock->now() + 10s));
       },
       "pairing invitation changed or expired", {}},
      {"fail", false, false,
       [&](Rig<>& r, const host::PairId&) {
         host::fail_invitation(*r.pairing, id(r), 5);
         // The call has no result to report; the empty text sends the case to the success checks,
         // which show whether the failure took effect.
         return std::string();
       },
       "", host::Failed{.kind = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    host::PairId pair_id{};
    if (c.comparing) {
      auto phone = rig.device();
      ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
      ASSERT_EQ(rig.answer(phone, phone.approve()), "comparing");
      // Cases without a device keep the all-zero id; "decide with no device" is refused for the
      // missing client, not for its id.
      pair_id = phone.challenge().pair_id;
      if (c.committed) {
        ASSERT_TRUE(host::commit_confirmed(*rig.pairing, pair_id));
      }
    }
    const auto before = rig.shown();
    // Taken after the setup, whose own begin, approval and commit must not count as the
    // operation's signal.
    auto waiter = rig.pairing->changed.waiter();
    EXPECT_EQ(c.operation(rig, pair_id), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(rig.shown(), (host::PairingSnapshot{.revision = before.revision + 1, .state = c.after}));
      EXPECT_TRUE(waiter.notified());
    } else {
      // Whole snapshots can be compared, remaining time included, because the clock stands still
      // between the two.
      EXPECT_EQ(rig.shown(), before);
      EXPECT_FALSE(waiter.notified());
    }
  }
  // With nothing active.
  Rig<> idle(false);
  // The ids matter no more once nothing is active: each operation has a text of its own for that,
  // different from the one for a wrong id.
  EXPECT_EQ(text(host::cancel_invitation(*idle.pairing, host::InvitationId{7})), "pairing invitation is no longer active");
  EXPECT_EQ(text(host::decide(*idle.pairing, host::PairId{7}, host::DeclineDecision{})), "pairing is no longer active");
  EXPECT_EQ(text(host::limit_invitation(*idle.pairing, host::InvitationId{7}, idle.clock->now() + 10s)),
            "pairing invitation expired");
}

// An approval of the current transcript changes nothing; a limit lowers the deadline, never
// raises it, and moves the revision either way; a failure leaves a committed pairing alone.
TEST(PairingHostTest, ApproveLimitAndFailLeaveWhatTheyMust) {
  using pairing_rig::Rig;
  using namespace std::chrono_literals;
  Rig<> rig;
  auto phone = rig.device();
  ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
  const auto pair_id = phone.challenge().pair_id;
  const auto before = rig.shown();
  // The digest is the phone's own, so this succeeds only if both sides arrived at the same
  // transcript.
  auto approved = host::decide(*rig.pairing, pair_id, host::ApproveDecision{.digest = phone.digest()});
  ASSERT_TRUE(approved);
  EXPECT_EQ(*approved, before);
  EXPECT_EQ(rig.revision(), before.revision);

  // One hour exceeds the 300 s left, so the deadline stays and the result is the time that
  // remains, yet the revision still moves by one.
  auto later = host::limit_invitation(*rig.pairing, rig.invitation->invitation_id, rig.clock->now() + 1h);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, host::kInvitationLifetime) << "never raised";
  EXPECT_EQ(rig.revision(), before.revision + 1);
  auto sooner = host::limit_invitation(*rig.pairing, rig.invitation->invitation_id, rig.clock->now() + 20s);
  ASSERT_TRUE(sooner);
  EXPECT_EQ(*sooner, 20s);
  EXPECT_EQ(comparing_millis(rig.shown()), 20'000u);

  // The device's approval is still needed: the administrator's approval above does not stand in
  // for it, and the commit refuses without it.
  ASSERT_EQ(rig.answer(phone, phone.approve()), "comparing");
  ASSERT_TRUE(host::commit_confirmed(*rig.pairing, pair_id));
  const auto committed = rig.shown();
  // On an uncommitted invitation the same call ends in Failed; here even the revision must stay.
  host::fail_invitation(*rig.pairing, rig.invitation->invitation_id, 5);
  EXPECT_EQ(rig.shown(), committed);
  rig.clock->advance(1h);
  EXPECT_TRUE(std::holds_alternative<host::Comparing>(rig.shown().state)) << "a committed pairing does not expire";
}

}  // namespace pairing_host_test
