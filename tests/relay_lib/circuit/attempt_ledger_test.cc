#include "relay_lib/circuit/attempt_ledger.h"

#include <vector>

#include <gtest/gtest.h>

namespace relay_lib::circuit::attempt_ledger {
namespace {

using namespace std::chrono_literals;

struct Attempt {
  int id;
  Instant recorded_at;
};

TEST(AttemptLedger, EarliestExpiryOfTheEntries) {
  const Instant zero{};
  const auto lifetime = 10s;
  EXPECT_EQ(next_expiry(std::vector<Attempt>{}, lifetime, &Attempt::recorded_at), std::nullopt);
  std::vector<Attempt> ledger{{1, zero + 500ms}, {2, zero + 200ms}, {3, zero + 900ms}};
  EXPECT_EQ(next_expiry(ledger, lifetime, &Attempt::recorded_at), zero + 10'200ms);
  std::vector<Attempt> tie{{1, zero + 200ms}, {2, zero + 200ms}};
  EXPECT_EQ(next_expiry(tie, lifetime, &Attempt::recorded_at), zero + 10'200ms);
  // An expiry beyond the clock's range saturates rather than wrapping into the past.
  std::vector<Instant> late{Instant::max() - 1s, zero + 1s};
  EXPECT_EQ(next_expiry(late, std::chrono::steady_clock::duration::max()), Instant::max());
}

}  // namespace
}  // namespace relay_lib::circuit::attempt_ledger
