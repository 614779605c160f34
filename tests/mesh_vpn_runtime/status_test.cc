#include "mesh_vpn/status.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
using mesh_vpn::HomeRefusalReason;
using mesh_vpn::VpnError;
using mesh_vpn::status::VpnRuntimeState;
namespace status = mesh_vpn::status;
using namespace std::chrono_literals;

TEST(VpnRuntimeState, ActivityFromManyThreadsIsCountedAndThrottled) {
  auto state = VpnRuntimeState::create();
  std::atomic<std::uint64_t> calls{0};
  state->set_observer([&] { calls.fetch_add(1); });
  constexpr int kThreads = 8, kEach = 200'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) state->record_activity();
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = VpnRuntimeState::Clock::now() - state->started_at();
  EXPECT_EQ(state->snapshot().dropped_packets, std::uint64_t(kThreads) * kEach);
  auto periods = std::uint64_t(elapsed / 250ms);
  EXPECT_GE(calls.load(), 1u);
  EXPECT_LE(calls.load(), 1 + periods);
}

TEST(VpnRuntimeState, ThrottleAllowsOneCallPer250Milliseconds) {
  auto t0 = VpnRuntimeState::Clock::now();
  VpnRuntimeState state(t0);
  int calls = 0;
  state.notify_activity_at(t0 + 300ms);  // no observer registration yet: never notifies
  state.set_observer([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  state.notify_activity_at(t0 + 100ms);
  EXPECT_EQ(calls, 1) << "below 250 ms since creation";
  state.notify_activity_at(t0 + 260ms);
  state.notify_activity_at(t0 + 360ms);
  EXPECT_EQ(calls, 2);
  state.notify_activity_at(t0 + 510ms);
  EXPECT_EQ(calls, 3);
  state.notify_activity_at(t0 + 200ms);  // a clock reading before the last notification
  EXPECT_EQ(calls, 3);
}

TEST(VpnRuntimeState, OnlyChangesAdvanceTheRevisionAndNotify) {
  auto state = VpnRuntimeState::create();
  int calls = 0;
  state->set_observer([&] { ++calls; });
  auto initial = state->snapshot();
  EXPECT_EQ(initial.phase, status::kStopped);
  EXPECT_EQ(initial.message, "Ready");
  EXPECT_EQ(initial.revision, 0u);

  state->set_status_text(status::kRunning, "VPN running");
  state->set_status_text(status::kRunning, "VPN running");
  EXPECT_EQ(state->snapshot().revision, 1u);
  EXPECT_EQ(calls, 2);
  state->set_status_text(status::kRunning, "VPN running again");
  EXPECT_EQ(state->snapshot().revision, 2u);

  HomeRefusalReason busy{HomeRefusalReason::Kind::Busy};
  state->set_status_error(VpnError::home_rejected(busy, "busy"));
  auto rejected = state->snapshot();
  EXPECT_EQ(rejected.phase, status::kError);
  EXPECT_EQ(rejected.message, "Home admission refused: busy");
  ASSERT_TRUE(rejected.refusal_reason);
  EXPECT_EQ(rejected.refusal_reason->kind, HomeRefusalReason::Kind::Busy);
  state->set_status_error(VpnError::mesh("down"));
  EXPECT_FALSE(state->snapshot().refusal_reason);

  int before = calls;
  state->set_identity("id");
  state->set_identity("id");
  state->set_relays(2);
  state->set_relays(2);
  EXPECT_EQ(calls, before + 2);
}

TEST(VpnRuntimeState, ResetForRunKeepsTheStatusBlock) {
  auto state = VpnRuntimeState::create();
  state->set_status_text(status::kStarting, "Preparing VPN connection");
  state->set_identity("id");
  state->set_home_session_text("home");
  state->packets_sent += 5;
  state->set_relays(3);
  state->set_without_home_routes(true);
  state->reset_for_run();
  auto s = state->snapshot();
  EXPECT_EQ(s.phase, status::kStarting);
  EXPECT_EQ(s.message, "Preparing VPN connection");
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.identity, "");
  EXPECT_EQ(s.home_session_text, "");
  EXPECT_EQ(s.packets_sent, 0u);
  EXPECT_EQ(s.relays, 0u);
  EXPECT_FALSE(s.without_home_routes);
}

TEST(HostPairingState, PendingRequestExpiresAtItsDeadline) {
  status::HostPairingState pairing;
  auto now = std::chrono::system_clock::now();
  status::PendingAccountPairing request;
  request.display_name = "Laptop";
  request.deadline = now;
  pairing.set_pending_account_pairing(request);
  EXPECT_FALSE(pairing.pending_account_pairing(now)) << "equality counts as expired";
  EXPECT_TRUE(pairing.pending_account_pairing(now - 1ns));
}

}  // namespace
