#include "relay_lib/circuit/attempt_ledger.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace relay_lib::circuit::attempt_ledger {
namespace circuit_attempt_ledger_test {

using namespace std::chrono_literals;
using common::Duration;

struct Attempt {
  int id;
  Instant recorded_at;
};

Instant at(std::chrono::steady_clock::duration d) { return Instant(std::chrono::steady_clock::time_point(d)); }

TEST(AttemptLedger, EarliestExpiryOfTheEntries) {
  const auto lifetime = Duration::from_secs(10);
  EXPECT_EQ(next_expiry(std::vector<Attempt>{}, lifetime, &Attempt::recorded_at), std::nullopt);
  std::vector<Attempt> ledger{{1, at(500ms)}, {2, at(200ms)}, {3, at(900ms)}};
  EXPECT_EQ(next_expiry(ledger, lifetime, &Attempt::recorded_at), at(10'200ms));
  std::vector<Attempt> tie{{1, at(200ms)}, {2, at(200ms)}};
  EXPECT_EQ(next_expiry(tie, lifetime, &Attempt::recorded_at), at(10'200ms));
  // An expiry beyond the clock's range saturates rather than wrapping into the past.
  const Instant last(std::chrono::steady_clock::time_point::max());
  std::vector<Instant> late{at(std::chrono::steady_clock::duration::max() - 1s), at(1s)};
  EXPECT_EQ(next_expiry(late, Duration::max()), last);
}

// A circuit of "owner" through relay "r1" verified for the owner, and ledgers over its manager.
struct LedgerPool : pool_fixture::Pool {
  std::shared_ptr<CircuitManager> shared{manager.get(), [](CircuitManager*) {}};
  std::string circuit = insert({"owner", "r1"});
  LedgerPool() { verify(circuit); }
  AttemptRecord sent(Instant at, std::string target = "t") {
    return {.circuit_key = circuit, .local_identity = "owner", .target = std::move(target), .sent_at = at};
  }
  // Sends filed with the circuit manager for `target`.
  std::uint64_t filed(const std::string& target = "t") {
    std::uint64_t n = 0;
    manager->health->with(circuit, [&](const CircuitHealth& h) {
      if (auto it = h.ack_trackers.find(target); it != h.ack_trackers.end())
        for (auto& [when, count] : it->second.pending_sends) n += count;
    });
    return n;
  }
};

Token token(std::uint8_t n) { return Token{n}; }

TEST(AttemptLedger, CapacityRefusesNewTokensButReplacesTrackedOnes) {
  LedgerPool p;
  AttemptLedger<Token> ledger(p.shared, 256, Duration::from_secs(30));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ledger.track(token(static_cast<std::uint8_t>(i)), p.sent(p.clock.now)));
  EXPECT_EQ(p.filed(), 256u);
  Token fresh{1, 1};
  auto refused = ledger.track(fresh, p.sent(p.clock.now));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "route attempt ledger capacity is exhausted");
  const Instant later = p.clock.now.saturating_add(Duration::from_secs(1));
  EXPECT_TRUE(ledger.track(token(7), p.sent(later)));  // replaced: the former send is withdrawn
  EXPECT_EQ(ledger.size(), 256u);
  EXPECT_EQ(p.filed(), 256u);
  EXPECT_EQ(ledger.get(token(7))->sent_at, later);
}

TEST(AttemptLedger, WithdrawOnlyTheAttemptSentAtThatInstant) {
  LedgerPool p;
  AttemptLedger<Token> ledger(p.shared, 256, Duration::from_secs(30));
  ASSERT_TRUE(ledger.track(token(1), p.sent(p.clock.now)));
  EXPECT_FALSE(ledger.withdraw(token(1), p.clock.now.saturating_add(Duration::from_secs(1))));
  EXPECT_EQ(p.filed(), 1u);
  EXPECT_TRUE(ledger.withdraw(token(1), p.clock.now));
  EXPECT_EQ(p.filed(), 0u);
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(AttemptLedger, StaleAttemptsAreTheExpiredAndThoseWhoseCircuitWentAway) {
  LedgerPool p;
  AttemptLedger<Token> ledger(p.shared, 256, Duration::from_secs(30));
  const Instant t0 = p.clock.now;
  ASSERT_TRUE(ledger.track(token(1), p.sent(t0)));
  ASSERT_TRUE(ledger.track(token(2), p.sent(t0.saturating_add(Duration::from_secs(5)))));
  EXPECT_EQ(ledger.next_expiry(), t0.saturating_add(Duration::from_secs(30)));
  EXPECT_TRUE(ledger.take_stale(t0.saturating_add(Duration::from_secs(30))).empty());  // 30 s is still fresh
  auto expired = ledger.take_stale(t0.saturating_add(Duration::from_millis(30'001)));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].key, token(1));
  EXPECT_TRUE(expired[0].route_usable);
  p.drain(p.circuit);
  auto gone = ledger.take_stale(t0.saturating_add(Duration::from_secs(6)));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_FALSE(gone[0].route_usable);
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_EQ(p.filed(), 0u);
  EXPECT_EQ(ledger.next_expiry(), std::nullopt);
}

TEST(AttemptLedger, EvidenceByIdentityPairRemovedOnlyWhileFresh) {
  LedgerPool p;
  AttemptLedger<IdentityPair> evidence(p.shared, 32, Duration::from_secs(10));
  const Instant t0 = p.clock.now;
  auto record = [&](std::string local, std::string peer) {
    return AttemptRecord{.local_identity = std::move(local), .target = std::move(peer), .sent_at = t0};
  };
  ASSERT_TRUE(evidence.track({"ab", "c"}, record("ab", "c")));
  ASSERT_TRUE(evidence.track({"a", "bc"}, record("a", "bc")));  // another pair, though the texts join alike
  EXPECT_EQ(evidence.size(), 2u);
  EXPECT_EQ(IdentityPair("a", "bc").local(), "a");
  EXPECT_EQ(IdentityPair("a", "bc").peer(), "bc");
  EXPECT_FALSE(evidence.remove_if_fresh({"ab", "c"}, t0.saturating_add(Duration::from_millis(10'001))));
  EXPECT_TRUE(evidence.remove_if_fresh({"ab", "c"}, t0.saturating_add(Duration::from_secs(10))));
  EXPECT_TRUE(evidence.remove({"a", "bc"}));
  EXPECT_EQ(evidence.size(), 0u);
}

}  // namespace circuit_attempt_ledger_test
}  // namespace relay_lib::circuit::attempt_ledger
