// The renewal worker's decision at a timer wake-up and the instant it sleeps until, as a table;
// and the access watch that every Home client wait races.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/watch.h"
#include "mesh_vpn/service/home.h"
#include "mesh_vpn/service/renewal.h"
#include "mesh_vpn/status.h"

namespace renewal_decision_test {

using namespace std::chrono_literals;
using mesh_vpn::service::renewal::next_action;
using mesh_vpn::service::renewal::RenewalAction;
using mesh_vpn::service::renewal::RenewalTiming;
using mesh_vpn::service::renewal::wake_instant;

// Decisions take the current instant as an argument, so every case is an offset from this one
// value and nothing sleeps.
const RenewalTiming::Instant t0 = std::chrono::steady_clock::now();

// The watch's error as a value co_spawn can carry.
boost::asio::awaitable<std::optional<mesh_vpn::VpnError>> watch(std::shared_ptr<common::rt::Watch<bool>> flag) {
  // The flag is held by value in the coroutine's frame, so it outlives the caller's temporary
  // while the watch is suspended.
  co_return co_await mesh_vpn::service::home::watch_access_updates(std::move(flag));
}

// Started at t0, expiring at t0 + 300 s, next renewal at t0 + 10 s.
RenewalTiming started() {
  return {.next_renewal = t0 + 10s, .expiry = t0 + 300s, .last_acknowledgement = t0, .renewal_due = std::nullopt,
          .reconnecting = false};
}

// next_action both returns a decision and updates the timing it is given, so each row checks the
// action, the reconnecting flag and the next renewal.
TEST(RenewalDecision, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    RenewalTiming timing;
    std::chrono::seconds at;
    bool no_worker;
    // nullopt means this wake-up calls for nothing.
    std::optional<RenewalAction> action;
    bool reconnecting_after;
    std::optional<std::chrono::seconds> next_renewal_after;  // relative to t0
  };
  auto reconnecting = [] {
    auto t = started();
    t.reconnecting = true;
    return t;
  };
  auto due_early = [] {
    auto t = started();
    t.renewal_due = t0 + 4s;
    return t;
  };
  // A send moves the next renewal to 10 s after the current instant, not after the planned one:
  // sent at 4 s, it becomes 14 s. Starting to reconnect at 20 s sets it to 20 s, so a resend is
  // due at once. Rows that give no action, or expiry, leave it at 10 s even when that has passed.
  const Case cases[] = {
      {"before anything is due", started(), 9s, true, std::nullopt, false, 10s},
      {"the renewal 10 s after the start", started(), 10s, true, RenewalAction::Send, false, 20s},
      {"a running send holds the renewal back", started(), 10s, false, std::nullopt, false, 10s},
      {"20 s unacknowledged starts reconnecting, also with a task running", started(), 20s, false,
       RenewalAction::StartReconnecting, true, 20s},
      {"while reconnecting the renewal is a resend", reconnecting(), 10s, true, RenewalAction::SendReconnecting, true, 20s},
      {"reconnecting never starts twice", reconnecting(), 25s, false, std::nullopt, true, 10s},
      {"a renewal-due instant brings the renewal forward", due_early(), 4s, true, RenewalAction::Send, false, 14s},
      {"expiry wins over everything", reconnecting(), 300s, false, RenewalAction::Expired, true, 10s},
  };
  for (const auto& c : cases) {
    // A copy, because next_action changes it and the row's own values must stay as written.
    RenewalTiming timing = c.timing;
    EXPECT_EQ(next_action(timing, t0 + c.at, c.no_worker), c.action) << c.name;
    EXPECT_EQ(timing.reconnecting, c.reconnecting_after) << c.name;
    if (c.next_renewal_after) {
      EXPECT_EQ(timing.next_renewal, t0 + *c.next_renewal_after) << c.name;
    }
  }
  // The due instant must be cleared by the send; left at 4 s, it would make every later wake-up
  // look due again.
  RenewalTiming forward = due_early();
  ASSERT_EQ(next_action(forward, t0 + 4s, true), RenewalAction::Send);
  EXPECT_EQ(forward.renewal_due, std::nullopt) << "brought forward once";
}

TEST(RenewalDecision, TheWorkerSleepsUntilTheEarliestInstantThatCanChangeTheDecision) {
  auto t = started();
  // The earliest of the renewal at 10 s, the acknowledgement timeout at 20 s and the expiry at 300
  // s.
  EXPECT_EQ(wake_instant(t, true), t0 + 10s);
  EXPECT_EQ(wake_instant(t, false), t0 + 20s) << "a task runs: only the acknowledgement timeout";
  t.renewal_due = t0 + 3s;
  // The due instant at 3 s comes before the planned renewal at 10 s.
  EXPECT_EQ(wake_instant(t, true), t0 + 3s);
  t.reconnecting = true;
  // A running task rules out both renewal instants, and reconnecting rules out the acknowledgement
  // timeout, since it cannot start twice.
  EXPECT_EQ(wake_instant(t, false), t0 + 300s) << "reconnecting with a task: only the expiry";
  t.expiry = t0 + 1s;
  // Expiry at 1 s beats even the due instant at 3 s.
  EXPECT_EQ(wake_instant(t, true), t0 + 1s);
}

TEST(AccessWatch, CompletesOnlyOnceTheRelaysRevokeThisDevice) {
  boost::asio::io_context io;
  auto status = mesh_vpn::status::VpnRuntimeState::create();
  // Nothing runs until the context is polled; the first poll takes the watch up to its wait.
  auto watching =
      boost::asio::co_spawn(io, watch(status->watch_relay_revocation()),
                            boost::asio::use_future);
  io.poll();
  // Writing false must not complete the watch, even though the flag was set.
  status->set_relay_revoked(false);
  // An io_context that has run out of work stays stopped, and poll() then runs nothing until
  // restart() is called.
  io.restart();
  io.poll();
  EXPECT_EQ(watching.wait_for(0s), std::future_status::timeout);
  status->set_relay_revoked(true);
  io.restart();
  io.poll();
  // Asserted before get(), which would block forever on an unfinished watch because only this
  // thread polls the context.
  ASSERT_EQ(watching.wait_for(0s), std::future_status::ready);
  auto error = *watching.get();
  EXPECT_EQ(error.text(), "Home admission refused: Ostrevane no longer allows this device on this home");
  ASSERT_NE(error.reason(), nullptr);
  EXPECT_EQ(error.reason()->kind, mesh_vpn::HomeRefusalReason::Kind::AccessDenied);
  EXPECT_EQ(error.reason()->detail, 0);

  // A flag raised before the watch began completes it at once; no flag: the updates stopped.
  auto late = boost::asio::co_spawn(
      io, watch(status->watch_relay_revocation()), boost::asio::use_future);
  // A null flag yields an error of its own kind of text, so stopped updates are not mistaken for a
  // revocation.
  auto none = boost::asio::co_spawn(io, watch(nullptr), boost::asio::use_future);
  io.restart();
  io.poll();
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.get()->kind(), mesh_vpn::VpnError::Kind::HomeRejected);
  EXPECT_EQ(none.get()->text(), "service state error: Ostrevane access updates stopped");
}

}  // namespace renewal_decision_test
