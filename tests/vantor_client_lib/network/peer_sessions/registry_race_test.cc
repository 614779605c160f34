// The registry under threads at the same moment (also run under ThreadSanitizer).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.h"
#include "vantor_client_lib/network/peer_sessions/registry.h"

namespace peer_sessions_registry_race_test {

namespace reg = vantor_client_lib::network::peer_sessions::registry;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
using Kind = reg::PeerSessionRegistryError::Kind;

// A fresh random request id at each call makes two keys of one owner two separate requests, which
// is what lets the second test open session after session for the same owner.
reg::SessionRequestKey key_of(const asym::IdentityKey& owner) {
  return {.binding = sa::peer_session_binding(), .owner = owner.bytes(), .request_id = common::random::bytes<32>()};
}

std::vector<std::uint8_t> establishment(const std::shared_ptr<const asym::LocalSigningKey>& owner,
                                        const asym::IdentityKey& local, const sa::Bytes32& challenge) {
  return sa::build_signed_challenge(owner, local, sa::peer_session_binding(), challenge, common::Duration::from_secs(590))
      .value()
      .establishment;
}

// The counts are read once into `c`, so the comparisons below are of a single reading; one call
// for each would mix moments while other threads write.
void expect_consistent(const reg::SessionRegistry& registry) {
  auto c = registry.counts();
  EXPECT_EQ(c.entries, c.entry_count);
  EXPECT_EQ(c.entries, c.owner_total);
  EXPECT_EQ(c.entries, c.indexed);
  EXPECT_EQ(c.established, c.sessions);
}

TEST(SessionRegistryRace, SixteenEstablishmentsOfOneRequestInstallOneSession) {
  auto [local_key, local] = asym::generate_signing_key();
  auto registry = reg::SessionRegistry::create(local_key, {}).value();
  auto [owner_key, owner] = asym::generate_signing_key();
  auto key = key_of(owner);
  auto bytes = establishment(owner_key, local, registry->issue_challenge(owner, key).value());

  std::atomic<int> ready{0}, succeeded{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // The threads gather here: each counts itself and yields until 16 have come, so the calls to
      // establish overlap instead of following the order in which the threads were started.
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      auto r = registry->establish(key, bytes);
      // Another kind of refusal is counted nowhere, so it would leave `already` below 15 and fail
      // the test.
      if (r) ++succeeded;
      else if (r.error().kind == Kind::AlreadyEstablished) ++already;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(already.load(), 15);
  EXPECT_EQ(registry->counts().established, 1u);
  expect_consistent(*registry);
}

TEST(SessionRegistryRace, OwnersOpeningReplacingAndExpiringKeepEveryEntryCountedOnce) {
  auto [local_key, local] = asym::generate_signing_key();
  // A small registry with short windows, so that capacity refusals, replacements and expiry meet.
  auto registry = reg::SessionRegistry::create(local_key, {.max_entries = 12,
                                                           .max_entries_per_owner = 3,
                                                           .response_window = common::Duration::from_millis(20),
                                                           .session_lifetime = common::Duration::from_millis(40)})
                      .value();
  std::vector<std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey>> owners;
  for (int i = 0; i < 6; ++i) owners.push_back(asym::generate_signing_key());

  std::atomic<int> running{8};
  std::atomic<int> established{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share six owners: threads 6 and 7 take owners 0 and 1 again (6 % 6 = 0, 7 %
      // 6 = 1), so these two have sessions replaced from two threads.
      const auto& [owner_key, owner] = owners[t % owners.size()];
      for (int round = 0; round < 12; ++round) {
        auto key = key_of(owner);
        auto challenge = registry->issue_challenge(owner, key);
        // With 12 entries for six owners who may hold three each, a refusal for capacity is an
        // expected outcome, so the round is skipped. A return here would leave `running` above
        // zero and the checker looping for good.
        if (!challenge) continue;
        auto done = registry->establish(key, establishment(owner_key, local, *challenge));
        if (done) {
          ++established;
          (void)registry->session(done->session->session_id());
        }
      }
      --running;
    });
  }
  // The bookkeeping is consistent at every moment the registry lets it be read.
  std::thread checker([&] {
    while (running.load() > 0) expect_consistent(*registry);
  });
  // The workers are joined before the checker, whose loop ends once the last of them has lowered
  // `running`; the check after both is of a registry nobody writes.
  for (auto& t : threads) t.join();
  checker.join();
  expect_consistent(*registry);
  // Guards against a run in which each round was refused and the other checks held for nothing.
  EXPECT_GT(established.load(), 0);
  // At most one live session per owner under the binding.
  EXPECT_LE(registry->counts().established, owners.size());
}

}  // namespace peer_sessions_registry_race_test
