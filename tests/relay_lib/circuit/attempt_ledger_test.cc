#include "relay_lib/circuit/attempt_ledger.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace relay_lib::circuit::attempt_ledger {
namespace {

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

}  // namespace
}  // namespace relay_lib::circuit::attempt_ledger
