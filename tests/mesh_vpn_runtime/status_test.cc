#include "mesh_vpn/status.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.h"

namespace mesh_vpn_runtime_status_test {
using mesh_vpn::admission::home_authorization::HomeAuthorizationView;
using mesh_vpn::userspace_gateway::home_dns::HomeDnsObservation;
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

TEST(HostPairingState, PairingConfigurationTakesAbsoluteDirectoriesOnly) {
  status::HostPairingState pairing;
  EXPECT_EQ(mesh_vpn::pairing_configuration::lock(pairing), std::nullopt);
  ASSERT_TRUE(mesh_vpn::pairing_configuration::configure(pairing, "/var/lib/ostrevane"));
  auto relative = mesh_vpn::pairing_configuration::configure(pairing, "state");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), VpnError::Kind::State);
  EXPECT_EQ(relative.error().detail(), "pairing state directory must be absolute");
  EXPECT_EQ(mesh_vpn::pairing_configuration::lock(pairing), std::filesystem::path("/var/lib/ostrevane"))
      << "a refused directory leaves the previous one";
  ASSERT_TRUE(mesh_vpn::pairing_configuration::configure(pairing, "/srv/home"));
  EXPECT_EQ(mesh_vpn::pairing_configuration::lock(pairing), std::filesystem::path("/srv/home"));
}

// An authorization whose currency and observation stop are switched by the test.
class FakeAuthorization final : public HomeAuthorizationView {
 public:
  explicit FakeAuthorization(std::uint8_t tag) : tag_(tag) {}
  common::Result<void, VpnError> revalidate() const override {
    if (!current.load()) return std::unexpected(VpnError::home_readmission_required());
    return {};
  }
  bool home_dns_stopped() const override { return stopped.load(); }
  std::array<std::uint8_t, 16> session_id() const override {
    std::array<std::uint8_t, 16> id{};
    id.fill(tag_);
    return id;
  }
  std::uint64_t policy_generation() const override { return 100 + tag_; }

  std::atomic<bool> current{true};
  std::atomic<bool> stopped{false};

 private:
  std::uint8_t tag_;
};

HomeDnsObservation observation(std::uint64_t sequence, std::uint64_t age_seconds = 0, std::uint32_t age_nanos = 0) {
  HomeDnsObservation o;
  o.sequence = sequence;
  o.query_ordinal = 1;
  o.response_code = 0;
  o.age_seconds = age_seconds;
  o.age_nanos = age_nanos;
  return o;
}

class HomeDnsCell : public ::testing::Test {
 protected:
  void SetUp() override {
    state.set_observer([this] { ++calls; });
    calls = 0;
  }
  std::optional<std::uint64_t> shown_sequence() {
    auto view = state.snapshot().home_dns;
    return view ? std::optional(view->observation.sequence) : std::nullopt;
  }
  VpnRuntimeState::Clock::time_point t0 = VpnRuntimeState::Clock::now();
  VpnRuntimeState state{t0};
  int calls = 0;
  std::shared_ptr<FakeAuthorization> first = std::make_shared<FakeAuthorization>(1);
  std::shared_ptr<FakeAuthorization> second = std::make_shared<FakeAuthorization>(2);
};

TEST_F(HomeDnsCell, KeepsOnlyNewerObservationsOfTheBoundAuthorization) {
  auto unbound = state.record_home_dns(first, observation(1));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind(), VpnError::Kind::Security);
  EXPECT_EQ(unbound.error().detail(), "Home DNS telemetry authorization changed");

  ASSERT_TRUE(state.bind_home_dns(first));
  ASSERT_TRUE(state.bind_home_dns(first));  // already bound: no change, no notification
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(state.snapshot().home_dns) << "bound without an observation";

  EXPECT_EQ(state.record_home_dns(first, std::nullopt), false);
  EXPECT_EQ(state.record_home_dns(first, observation(5)), true);
  EXPECT_EQ(state.record_home_dns(first, observation(5)), false) << "equal sequence";
  EXPECT_EQ(state.record_home_dns(first, observation(4)), false) << "older sequence";
  EXPECT_EQ(calls, 2);
  auto view = state.snapshot().home_dns;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->observation.sequence, 5u);
  EXPECT_EQ(view->session_id, first->session_id());
  EXPECT_EQ(view->policy_generation, 101u);

  auto inconsistent = observation(6);
  inconsistent.query_ordinal = 0;
  auto refused = state.record_home_dns(first, inconsistent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "VPN protocol error: Home DNS observation is inconsistent");

  auto other = state.record_home_dns(second, observation(9));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), "Home DNS telemetry authorization changed");

  first->stopped = true;
  EXPECT_EQ(state.record_home_dns(first, observation(7)), false) << "the authorization takes no more observations";
  EXPECT_EQ(shown_sequence(), 5u);
}

TEST_F(HomeDnsCell, RebindingDropsTheObservationAndAFailedBindChangesNothing) {
  ASSERT_TRUE(state.bind_home_dns(first));
  ASSERT_TRUE(state.record_home_dns(first, observation(3)));
  second->current = false;
  auto refused = state.bind_home_dns(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_EQ(shown_sequence(), 3u);

  second->current = true;
  int before = calls;
  ASSERT_TRUE(state.bind_home_dns(second));
  EXPECT_EQ(calls, before + 1);
  EXPECT_FALSE(shown_sequence());
  EXPECT_FALSE(state.record_home_dns(first, observation(4)));
  EXPECT_EQ(state.record_home_dns(second, observation(1)), true) << "a new binding starts from no observation";
}

TEST_F(HomeDnsCell, ViewAgesWithTimeAndHidesWhenTheAuthorizationEnds) {
  ASSERT_TRUE(state.bind_home_dns(first));
  ASSERT_TRUE(state.record_home_dns_at(first, observation(2, 1, 600'000'000), t0 + 1s));
  auto view = state.snapshot_at(t0 + 3s + 500ms).home_dns;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->observation.age_seconds, 4u);
  EXPECT_EQ(view->observation.age_nanos, 100'000'000u);

  state.set_status_text(status::kRunning, "VPN running");
  first->current = false;  // expired
  auto s = state.snapshot();
  EXPECT_FALSE(s.home_dns);
  EXPECT_EQ(s.message, "VPN running");
  EXPECT_EQ(state.record_home_dns(first, observation(3)).error().kind(), VpnError::Kind::HomeReadmissionRequired);
  first->current = true;
  EXPECT_EQ(shown_sequence(), 2u) << "expiry hid the view without dropping the binding";
}

TEST_F(HomeDnsCell, ResetForRunEmptiesTheCell) {
  ASSERT_TRUE(state.bind_home_dns(first));
  ASSERT_TRUE(state.record_home_dns(first, observation(1)));
  state.reset_for_run();
  EXPECT_FALSE(state.snapshot().home_dns);
  EXPECT_EQ(state.record_home_dns(first, observation(2)).error().detail(), "Home DNS telemetry authorization changed");
}

TEST(HomeDnsCellRace, ConcurrentRecordsKeepTheLargestSequence) {
  auto state = VpnRuntimeState::create();
  std::atomic<int> calls{0};
  state->set_observer([&] { calls.fetch_add(1); });
  auto authorization = std::make_shared<FakeAuthorization>(7);
  ASSERT_TRUE(state->bind_home_dns(authorization));
  constexpr int kWriters = 4, kEach = 2'000;
  std::atomic<int> stored{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kEach; ++i) {
        auto r = state->record_home_dns(authorization, observation(std::uint64_t(i) * kWriters + w));
        if (r && *r) stored.fetch_add(1);
        if (i % 64 == 0) (void)state->bind_home_dns(authorization);
      }
    });
  }
  threads.emplace_back([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      auto view = state->snapshot().home_dns;
      if (view) {
        EXPECT_GE(view->observation.sequence, last) << "the shown sequence never goes back";
        last = view->observation.sequence;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();
  auto view = state->snapshot().home_dns;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->observation.sequence, std::uint64_t(kEach) * kWriters + kWriters - 1);
  EXPECT_EQ(calls.load(), 2 + stored.load()) << "registration, binding and every stored observation";
}

}  // namespace mesh_vpn_runtime_status_test
