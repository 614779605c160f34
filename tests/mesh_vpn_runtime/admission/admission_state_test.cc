#include "mesh_vpn/admission/admission_state.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/admission/home_admission/refusal.h"
#include "mesh_vpn/admission/home_admission/route_set.h"

namespace mesh_vpn::admission {
namespace admission_state_test {

using namespace std::chrono_literals;
using testing::bytes16;
using testing::net;
namespace lifecycle = home_admission::lifecycle;

struct Leases : ::testing::Test, testing::AdmissionFixture {
  Leases() { make_state(); }
  std::uint64_t changes() const { return state->second_watch.snapshot().first; }
};

TEST_F(Leases, ARetiredClassicLeaseGivesItsAddressBackAndAReplacedLeaseLeavesTheNewOneIndexed) {
  auto pool = state->leases.try_read().value()->pool;
  auto taken = pool->take();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->address().to_string(), "10.77.0.2");
  (*taken)->consume();
  auto classic = lease("classic", 2, /*home=*/false);
  index(classic);
  {
    auto table = state->leases.try_write();
    retire_session(**table, classic);
    EXPECT_TRUE((*table)->by_identity.empty());
    EXPECT_TRUE((*table)->by_address.empty());
  }
  auto again = pool->take();
  EXPECT_EQ((*again)->address().to_string(), "10.77.0.2") << "the retired lease's address is the lowest free one";

  auto old_lease = lease("device", 9, true, 0x51);
  index(old_lease);
  auto newer = lease("device", 9, true, 0x52);
  index(newer);
  auto table = state->leases.try_write();
  retire_session(**table, old_lease);
  EXPECT_EQ((*table)->by_identity.at("device"), newer);
  EXPECT_TRUE((*table)->home_clients.contains("device"));
  EXPECT_EQ((*table)->by_address.size(), 2u) << "the addresses moved to the newer lease";
  EXPECT_TRUE(old_lease->home->authorization()->revocation().is_cancelled());
  EXPECT_TRUE((*table)->retired_sessions.contains(bytes16(0x51)));
}

TEST_F(Leases, AHomeLeaseIsLiveForJustUnderAMinuteAndAClassicOneForHalf) {
  auto home = lease("home", 9);
  auto classic = lease("classic", 10, /*home=*/false);
  index(home);
  index(classic);
  clock->advance(29'999ms);
  EXPECT_EQ(run(leases::live_lease(*state, "classic")), classic);
  clock->advance(1ms);
  const auto before = changes();
  EXPECT_EQ(run(leases::live_lease(*state, "classic")), nullptr) << "30,000 ms idle";
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(run(leases::live_lease(*state, "classic")), nullptr) << "retired: found no more";

  clock->advance(29'999ms);
  EXPECT_EQ(run(leases::live_lease(*state, "home")), home) << "59,999 ms idle";
  auto touched = run(leases::lease_for_sender(*state, home));
  EXPECT_TRUE(touched) << "a refresh at 59,999 ms";
  clock->advance(60'000ms);
  EXPECT_EQ(run(leases::live_lease(*state, "home")), nullptr) << "60,000 ms after the refresh";
  EXPECT_EQ(changes(), before + 2);
  EXPECT_TRUE(home->home->authorization()->revocation().is_cancelled());
  EXPECT_TRUE(state->leases.try_read().value()->retired_sessions.contains(bytes16(0x51)));
  auto refused = run(leases::lease_for_sender(*state, home));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "security validation failed: client lease has expired");
}

// The forms that do not wait answer as the waiting ones do where they can, and leave the rest to
// them: a lease table held by a writer, and an idle lease, whose expiry needs the write lock.
TEST_F(Leases, TheLookupsWithoutAWaitAnswerInPlaceOrLeaveItToTheWaitingOnes) {
  auto home = lease("home", 9);
  index(home);
  EXPECT_EQ(leases::live_lease_now(*state, "home"), std::optional(home));
  EXPECT_EQ(leases::live_lease_now(*state, "nobody"), std::optional(LeaseHandle{})) << "none held: no wait needed";
  clock->advance(30'000ms);
  auto refreshed = leases::lease_for_sender_now(*state, home);
  ASSERT_TRUE(refreshed && *refreshed);
  {
    auto writing = state->leases.try_write();
    ASSERT_TRUE(writing);
    EXPECT_EQ(leases::live_lease_now(*state, "home"), std::nullopt);
    EXPECT_EQ(leases::lease_for_sender_now(*state, home), std::nullopt);
  }
  clock->advance(60'000ms);
  const auto before = changes();
  EXPECT_EQ(leases::live_lease_now(*state, "home"), std::nullopt) << "idle: its expiry is the waiting form's";
  EXPECT_EQ(changes(), before) << "and nothing was retired here";
  EXPECT_EQ(run(leases::live_lease(*state, "home")), nullptr);
  auto refused = leases::lease_for_sender_now(*state, home);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().text(), "security validation failed: client lease has expired");
}

TEST_F(Leases, ExpiryRequeuesALeaseRefreshedAfterItWasQueued) {
  auto home = lease("home", 9);
  index(home);
  clock->advance(30s);
  ASSERT_TRUE(run(leases::lease_for_sender(*state, home)));
  clock->advance(30s);
  {
    auto table = state->leases.try_write();
    EXPECT_FALSE(expire_idle_leases(**table, state->clock_millis()));
    EXPECT_EQ(home->queued_deadline.load(), 90'000u) << "requeued at its last activity plus the window";
  }
  clock->advance(30s);
  auto table = state->leases.try_write();
  EXPECT_TRUE(expire_idle_leases(**table, state->clock_millis()));
  EXPECT_EQ(home->last_activity.load(), kNoActivity);
}

TEST_F(Leases, WaitUntilDueEndsAtTheEarlierOfTheLeaseAndPolicyDeadlines) {
  auto home = lease("home", 9);
  index(home);
  const auto t = clock->now();
  {
    auto policy = state->host_access_policy.try_write();
    **policy = HostAccessPolicy{.valid_until = t + 70s, .approved = {"home"}, .confirmed = true};
  }
  clock->advance(55s);  // the lease is due at t + 60 s, the policy at t + 70 s
  auto waiting = spawn(lifecycle::wait_until_due(*state));
  ASSERT_TRUE(clock->wait_for_sleeper(t + 60s));
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  clock->advance(5s);
  poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);

  auto second = lease("second", 10, true, 0x52);
  index(second);
  auto pending = run(lifecycle::retire_expired(*state));
  EXPECT_EQ(pending.size(), 1u) << "the idle lease waits for its packet-device retirement";
  clock->advance(10s);  // the policy lapses
  pending = run(lifecycle::retire_expired(*state));
  EXPECT_EQ(pending.size(), 2u) << "a lapsed policy retires every Home lease";
  EXPECT_FALSE(state->host_access_policy.try_read().value()->has_value());
  EXPECT_TRUE(second->home->authorization()->revocation().is_cancelled());
  run(lifecycle::forget_retired(*state, home));
  EXPECT_EQ(run(lifecycle::retire_expired(*state)).size(), 1u);
  auto at_once = spawn(lifecycle::wait_until_due(*state));
  EXPECT_EQ(at_once.wait_for(0s), std::future_status::ready) << "retirement work is waiting";
}

TEST_F(Leases, ALeaseIsNoLongerCurrentOnceItsIdentityWasReadmitted) {
  auto old_lease = lease("home", 9, true, 0x51);
  index(old_lease);
  EXPECT_TRUE(run(lifecycle::check_lease_current(*state, old_lease)));
  auto newer = lease("home", 10, true, 0x52);
  {
    auto table = state->leases.try_write();
    retire_session(**table, old_lease);
    index_lease(**table, newer);
  }
  auto stale = run(lifecycle::check_lease_current(*state, old_lease));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "security validation failed: Home lease is no longer current");
}

TEST_F(Leases, ForwardingVerdicts) {
  config.host_access = config::HostAccessMode::LanOnly;
  make_state();
  auto home = lease("home", 9);
  index(home);
  clock->advance(2min);  // expired
  EXPECT_EQ(run(leases::forwarding_verdict(*state, home, true)), ForwardingVerdict::NotAuthorized)
      << "Internet traffic on a LAN-only host is refused before the lease is looked at";
  EXPECT_EQ(run(leases::forwarding_verdict(*state, home, false)), ForwardingVerdict::Expired);

  config.host_access = config::HostAccessMode::Internet;
  make_state();
  ASSERT_TRUE(password_access::install_verifier(*password, "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$ZGlnZXN0ZGlnZXN0ZGlnZXN0ZGlnZXN0ZGlnZXN0"));
  auto by_password = lease("pw", 11, true, 0x53, /*password_admitted=*/true, password->verifier()->generation);
  auto paired = lease("paired", 12, true, 0x54);
  index(by_password);
  index(paired);
  EXPECT_EQ(run(leases::forwarding_verdict(*state, paired, true)), ForwardingVerdict::NotAuthorized) << "no policy yet";
  {
    auto policy = state->host_access_policy.try_write();
    **policy = HostAccessPolicy{.valid_until = clock->now() + 1h, .approved = {"paired"}, .confirmed = true};
  }
  EXPECT_EQ(run(leases::forwarding_verdict(*state, paired, true)), ForwardingVerdict::Authorized);
  EXPECT_EQ(run(leases::forwarding_verdict(*state, by_password, true)), ForwardingVerdict::Authorized);
  ASSERT_TRUE(password_access::install_verifier(*password, "$argon2id$v=19$m=19456,t=2,p=1$b3RoZXJzYWx0$ZGlnZXN0ZGlnZXN0ZGlnZXN0ZGlnZXN0ZGlnZXN0"));
  auto refused = run(leases::require_forwarding(*state, by_password, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "security validation failed: client is not authorized for Ostrevane forwarding");
  EXPECT_EQ(run(leases::authorize_forwarding(*state, *common::ip_network::parse_address("10.77.0.12"), true)), paired);
  EXPECT_EQ(run(leases::internet_availability(*state)), InternetAvailability::Available);
}

TEST_F(Leases, ThePrecheckSendsACurrentRenewalToItsOwnLaneEvenForARefusedDevice) {
  config.whitelist_enabled = true;
  config.whitelist = {};
  make_state();
  auto home = lease("home", 9, true, 0x51);
  index(home);
  HomeAdmissionRequest renew{.attempt_id = *HomeAttemptId::create(bytes16(1)),
                             .operation = HomeOperation::Renew,
                             .session_id = *HomeSessionId::create(bytes16(0x51))};
  EXPECT_EQ(run(home_admission::precheck_request(*state, "home", renew)), AdmissionPrecheck::CurrentSession);
  renew.session_id = *HomeSessionId::create(bytes16(0x52));
  EXPECT_EQ(run(home_admission::precheck_request(*state, "home", renew)), AdmissionPrecheck::DeviceRefused);
}

// --- route sets -------------------------------------------------------------------------------

std::string texts(const std::vector<common::ip_network::IpNetwork>& routes) {
  std::string out;
  for (const auto& r : routes) out += (out.empty() ? "" : " ") + r.to_string();
  return out;
}

TEST(RouteSet, InternetModeIsExactlyTheTwoDefaultRoutesAndStrictHomeOnlyAddsTheVirtualDnsHosts) {
  auto policy = testing::home_policy();
  auto internet = home_admission::build_route_set(policy, true, true, {}, true);
  ASSERT_TRUE(internet) << internet.error().text();
  EXPECT_EQ(texts(internet->admitted.routes), "0.0.0.0/0 ::/0");
  EXPECT_EQ(texts(internet->admitted.home_networks), "192.168.1.0/24");
  auto home_only = home_admission::build_route_set(policy, false, true, {}, true);
  ASSERT_TRUE(home_only) << home_only.error().text();
  EXPECT_EQ(texts(home_only->admitted.routes), "192.168.1.0/24 10.77.0.1/32 fd77:a7c1:5e3b::1/128");
  auto lenient = home_admission::build_route_set(policy, false, false, {}, true);
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(texts(lenient->admitted.routes), "192.168.1.0/24");
  EXPECT_TRUE(lenient->admitted.virtual_dns.empty());
}

TEST(RouteSet, LimitsAndResolverRules) {
  auto policy = testing::home_policy();
  policy.approved_networks.clear();
  for (int i = 0; i < 62; ++i) policy.approved_networks.push_back(net(fmt::format("192.168.{}.0/24", i)));
  EXPECT_TRUE(home_admission::build_route_set(policy, false, true, {}, true)) << "62 approved networks pass";
  policy.approved_networks.push_back(net("192.168.62.0/24"));
  auto too_many = home_admission::build_route_set(policy, false, true, {}, true);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().detail(), "Home approved networks exceed the route limit");

  policy = testing::home_policy();
  std::vector<config::SocketAddress> fallback;
  for (int i = 1; i <= 65; ++i) fallback.push_back(*config::SocketAddress::parse(fmt::format("192.168.1.{}:53", i)));
  struct Case {
    std::vector<config::SocketAddress> resolvers;
    std::string text;
  } cases[] = {
      {{}, "Home fallback DNS resolver set is invalid"},
      {fallback, "Home fallback DNS resolver set is invalid"},
      {{*config::SocketAddress::parse("192.168.1.1:0")}, "Home resolver address requires explicit valid scope"},
      {{*config::SocketAddress::parse("224.0.0.1:53")}, "Home resolver address requires explicit valid scope"},
      {{*config::SocketAddress::parse("192.168.1.1:53"), *config::SocketAddress::parse("192.168.1.1:53")},
       "Home fallback DNS resolvers contain duplicates"},
  };
  for (const auto& c : cases) {
    auto built = home_admission::build_route_set(policy, true, false, c.resolvers, true);
    ASSERT_FALSE(built) << c.text;
    EXPECT_EQ(built.error().detail(), c.text);
  }
  fallback.resize(64);
  EXPECT_TRUE(home_admission::build_route_set(policy, true, false, fallback, true));
  policy.allow_home_internet = false;
  auto refused = home_admission::build_route_set(policy, true, true, {}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Home host does not allow internet forwarding");
}

// --- refusals ---------------------------------------------------------------------------------

TEST(Refusals, EveryTextWithItsReasonAndDetail) {
  using Kind = HomeRefusalReason::Kind;
  using home_admission::Refusal;
  constexpr std::uint8_t kNone = HomeRefusalReason::kNone;
  const auto denied = [](HomeAccessDenial d) { return static_cast<std::uint8_t>(d); };
  struct Row {
    Refusal refusal;
    Kind kind;
    std::uint8_t detail;
    std::string_view text;
  } rows[] = {
      {Refusal::ProtocolUpdate, Kind::UpdateRequired, kNone, "Home protocol capabilities require an update"},
      {Refusal::HostNotReady, Kind::AccessDenied, denied(HomeAccessDenial::PolicyPending), "This home host is not ready. Start the host and retry."},
      {Refusal::HostNotLinked, Kind::AccessDenied, denied(HomeAccessDenial::HostNotLinked),
       "This home host is not linked to a Ostrevane account. Open the host administration and link it, then retry."},
      {Refusal::HostLanOnly, Kind::HomeInternetRefused, 0, "This home host allows only home network access"},
      {Refusal::ConfirmationPending, Kind::AccessDenied, denied(HomeAccessDenial::PolicyPending),
       "The home host is still confirming this device with Ostrevane"},
      {Refusal::DeviceNotAllowed, Kind::AccessDenied, denied(HomeAccessDenial::DeviceNotAllowed), "This device is not allowed"},
      {Refusal::PasswordNotAccepted, Kind::AccessDenied, denied(HomeAccessDenial::DeviceNotAllowed),
       "This home host does not accept an access password"},
      {Refusal::PasswordSessionExpired, Kind::StaleSession, kNone, "Home session expired"},
      {Refusal::PasswordRequired, Kind::PasswordRequired, kNone, "Enter the access password for this home"},
      {Refusal::PasswordBusy, Kind::Busy, kNone, "Too many wrong access passwords. Wait a minute and try again"},
      {Refusal::PasswordRejected, Kind::PasswordRejected, kNone, "The access password for this home is not correct"},
      {Refusal::PolicyMissing, Kind::UpdateRequired, kNone, "Home policy is not configured"},
      {Refusal::NetworkReview, Kind::InvalidPolicy, kNone, "Home network requires review"},
      {Refusal::SessionExpired, Kind::StaleSession, kNone, "Home session expired"},
      {Refusal::PolicyGenerationChanged, Kind::StalePolicy, kNone, "Home policy generation changed"},
      {Refusal::LegacyLease, Kind::StaleSession, kNone, "A legacy lease must expire before Home admission"},
      {Refusal::AttemptReused, Kind::InvalidRenewal, kNone, "Home attempt was reused with different input"},
      {Refusal::PolicyChanged, Kind::StalePolicy, kNone, "Home policy changed"},
      {Refusal::ReconnectRequired, Kind::ReconnectRequired, kNone, "Reconnect to the current Home session"},
      {Refusal::SessionChanged, Kind::StaleSession, kNone, "Home session changed"},
      {Refusal::RenewalChangesPolicy, Kind::InvalidRenewal, kNone, "Home renewal cannot change policy"},
      {Refusal::ReplacementNeedsFreshEndpoint, Kind::InvalidRenewal, kNone, "Home replacement requires a fresh endpoint"},
      {Refusal::AddressCapacity, Kind::AddressCapacity, kNone, "Home address capacity is exhausted"},
  };
  ASSERT_EQ(home_admission::refusal_table().size(), std::size(rows));
  HomeAdmissionRequest request{.attempt_id = *HomeAttemptId::create(bytes16(0x7e))};
  for (const auto& r : rows) {
    auto refusal = home_admission::refuse(r.refusal, request);
    EXPECT_EQ(refusal.message, r.text);
    EXPECT_EQ(refusal.reason.kind, r.kind) << r.text;
    EXPECT_EQ(refusal.reason.detail, r.detail) << r.text;
    EXPECT_EQ(refusal.attempt_id, request.attempt_id);
    EXPECT_FALSE(refusal.current_session_id) << r.text;
    EXPECT_EQ(refusal.policy_generation, 0u) << r.text;
  }
  auto reconnect = home_admission::reconnect_required(request, *HomeSessionId::create(bytes16(0x51)), 7);
  EXPECT_EQ(reconnect.current_session_id, HomeSessionId::create(bytes16(0x51)).value());
  EXPECT_EQ(reconnect.policy_generation, 7u);
  EXPECT_TRUE(wire::control::encode_home_rejected(reconnect));
}

}  // namespace admission_state_test
}  // namespace mesh_vpn::admission
