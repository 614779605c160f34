#include "mesh_vpn/pairing/host.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/pairing/approved_pairing.h"

namespace pairing_host_test {
namespace host = mesh_vpn::pairing::host;
using mesh_vpn::VpnError;

// The run's transport as the pairing sees it: a live endpoint, or the engine's refusal.
using Transport = pairing_testing::FakeTransport;

constexpr std::string_view kDevice = "device-identity";

// A comparing pairing approved by the device, with its session bound, on a manual clock.
struct Fixture {
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  std::shared_ptr<host::PairingHost> pairing = host::new_pairing_host(clock);
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  host::PairId pair_id{};

  Fixture() {
    pair_id.fill(5);
    host::InvitationId invitation;
    invitation.fill(4);
    auto guard = host::lock_state(*pairing);
    pairing_testing::install_approved(*guard, std::string(kDevice), pair_id, clock->now() + host::kInvitationLifetime,
                                      transport, std::nullopt, invitation);
    guard->host_display_name = "Living room";
  }
  std::uint64_t revision() { return host::lock_state(*pairing)->revision; }
};

// Every refusal of the commit, in its order, leaves the pairing as it was.
TEST(PairingHostTest, CommitRefusals) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* error;
  };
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
    Fixture f;
    c.change(f);
    const auto before = f.revision();
    auto committed = host::commit_confirmed(*f.pairing, f.pair_id);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().detail(), c.error);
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
  EXPECT_FALSE(host::finish(*f.pairing, f.pair_id, std::nullopt)) << "success before the commit changes nothing";
  const auto deadline = host::lock_state(*f.pairing)->active->deadline;
  auto waiter = f.pairing->changed.waiter();
  auto committed = host::commit_confirmed(*f.pairing, f.pair_id);
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->client_identity, kDevice);
  EXPECT_EQ(committed->client_name, "Phone");
  EXPECT_EQ(committed->deadline, deadline);
  EXPECT_TRUE(waiter.notified()) << "the commit signals";
  EXPECT_TRUE(host::lock_state(*f.pairing)->active->committed);

  f.clock->advance(host::kInvitationLifetime * 2);
  auto shown = host::current_snapshot(*f.pairing);
  ASSERT_TRUE(std::holds_alternative<host::Comparing>(shown.state)) << "a committed pairing does not expire";
  EXPECT_EQ(std::get<host::Comparing>(shown.state).remaining_millis, 0u);
  EXPECT_TRUE(std::get<host::Comparing>(shown.state).host_approved);

  host::PairId stale;
  stale.fill(6);
  EXPECT_FALSE(host::finish(*f.pairing, stale, std::uint8_t{3}));
  const auto before = f.revision();
  EXPECT_TRUE(host::finish(*f.pairing, f.pair_id, std::nullopt));
  EXPECT_EQ(host::current_snapshot(*f.pairing),
            (host::PairingSnapshot{.revision = before + 1,
                                   .state = host::Paired{.client_identity = std::string(kDevice),
                                                         .host_display_name = "Living room",
                                                         .pair_id = f.pair_id}}));
  EXPECT_FALSE(host::finish(*f.pairing, f.pair_id, std::nullopt)) << "ended once";

  Fixture failing;
  EXPECT_TRUE(host::finish(*failing.pairing, failing.pair_id, std::uint8_t{4})) << "a failure needs no commit";
  EXPECT_EQ(host::current_snapshot(*failing.pairing).state, host::PairingAuthorizationState(host::Failed{.kind = 4}));
}

TEST(PairingHostTest, RemainingMillis) {
  const host::Instant now{};
  EXPECT_EQ(host::remaining_millis(now, now), 0u);
  EXPECT_EQ(host::remaining_millis(now - std::chrono::seconds(1), now), 0u);
  EXPECT_EQ(host::remaining_millis(now + std::chrono::nanoseconds(1'999'999), now), 1u) << "rounded down";
  EXPECT_EQ(host::remaining_millis(now + std::chrono::seconds(300), now), 300000u);
  EXPECT_EQ(host::remaining_millis(host::Instant::max(), host::Instant::min()),
            std::numeric_limits<std::uint64_t>::max() / 1'000'000)
      << "the widest distance does not overflow";
}

}  // namespace pairing_host_test
