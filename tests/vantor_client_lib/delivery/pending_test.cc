// The pending-delivery table: claims, the back-off after each outcome, and removals that need the
// entry's stamp (and receipt token).
#include "vantor_client_lib/delivery/pending.h"

#include <limits>

#include <gtest/gtest.h>

namespace delivery_pending_test {

namespace pending = vantor_client_lib::delivery::pending;
using common::Duration;
using common::Instant;

const Instant t0 = Instant::now();
Instant at(std::uint64_t ms) { return t0.saturating_add(Duration::from_millis(ms)); }

pending::PendingDelivery entry(Instant stamp, std::optional<pending::ReceiptToken> token = std::nullopt) {
  return {.payload = std::string("hi"), .target = "peer", .local_identity = "me", .first_queued = stamp,
          .acknowledged = token.has_value(), .receipt_token = token};
}

TEST(PendingDeliveries, AClaimedEntryWaitsForItsOutcome) {
  pending::PendingDeliveries table;
  table.insert("k", entry(t0));
  auto first = table.claim("k", t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempts, 1u);
  EXPECT_TRUE(first->in_progress);
  EXPECT_FALSE(table.claim("k", t0));
  table.record_outcome("k", t0, pending::kSendFailed, at(0));
  EXPECT_FALSE(table.claim("k", at(999)));  // due after 1 s
  EXPECT_TRUE(table.claim("k", at(1'000)));
  EXPECT_FALSE(table.claim("missing", t0));
}

TEST(PendingDeliveries, BackoffByAttemptsAndOutcome) {
  const std::pair<std::uint32_t, std::uint64_t> backoff[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}};
  for (auto [attempts, secs] : backoff) EXPECT_EQ(pending::retry_backoff(attempts), Duration::from_secs(secs)) << attempts;
  for (std::uint8_t outcome : {1, 2, 3, 4, 0}) {
    pending::PendingDeliveries table;
    auto e = entry(t0);
    e.attempts = 3;
    e.in_progress = true;
    e.next_attempt = at(50);
    table.insert("k", e);
    table.record_outcome("k", t0, outcome, at(100));
    auto after = table.snapshot().at(0).second;
    EXPECT_FALSE(after.in_progress);
    EXPECT_EQ(after.last_outcome, outcome);
    const Instant expected = outcome == 0 ? at(50) : outcome == 4 ? at(100) : at(4'100);
    EXPECT_EQ(after.next_attempt, expected) << int(outcome);
  }
}

TEST(PendingDeliveries, AttemptsSaturateAndAnotherStampChangesNothing) {
  pending::PendingDeliveries table;
  auto e = entry(t0);
  e.attempts = std::numeric_limits<std::uint32_t>::max();
  table.insert("k", e);
  EXPECT_EQ(table.claim("k", t0)->attempts, std::numeric_limits<std::uint32_t>::max());
  table.record_outcome("k", at(1), pending::kSendFailed, t0);
  EXPECT_TRUE(table.snapshot()[0].second.in_progress);
  EXPECT_FALSE(table.remove_completed("k", at(1)));  // an earlier entry's stamp
  EXPECT_TRUE(table.remove_completed("k", t0));
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingDeliveries, AcknowledgedRemovalNeedsStampAndToken) {
  pending::PendingDeliveries table;
  const pending::ReceiptToken token{1, 2, 3}, other{9};
  table.insert("with", entry(t0, token));
  table.insert("without", entry(t0));
  EXPECT_FALSE(table.remove_acknowledged("without", t0, token));
  EXPECT_FALSE(table.remove_acknowledged("with", t0, other));
  EXPECT_FALSE(table.remove_acknowledged("with", at(1), token));
  EXPECT_TRUE(table.remove_acknowledged("with", t0, token));
  EXPECT_EQ(table.size(), 1u);
}

TEST(PendingDeliveries, SnapshotByStampThenKeyBytes) {
  pending::PendingDeliveries table;
  table.insert("b", entry(at(1)));
  table.insert("ab", entry(at(0)));
  table.insert("a", entry(at(0)));
  table.insert("c", entry(at(2)));
  std::vector<std::string> keys;
  for (auto& [k, e] : table.snapshot()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "c"}));
}

}  // namespace delivery_pending_test

namespace delivery_pending_test {

// What the routable retry applies after asking the circuit manager without the mutex: only the
// entries still as they were copied (same stamp, not claimed since, still waiting after outcome 1).
TEST(PendingDeliveries, MakeDueChangesOnlyEntriesUnchangedSinceTheCopy) {
  pending::PendingDeliveries table;
  auto waiting = [](Instant stamp) {
    auto e = entry(stamp);
    e.last_outcome = pending::kNotAttempted;
    e.next_attempt = at(5'000);
    return e;
  };
  for (const char* key : {"unchanged", "replaced", "claimed", "other-outcome", "removed"}) table.insert(key, waiting(t0));
  table.insert("replaced", waiting(at(1)));                        // a new entry under the key
  table.record_outcome("claimed", t0, pending::kNotAttempted, at(4'000));  // still outcome 1 ...
  auto c = table.claim("claimed", at(5'000));                      // ... then claimed again
  ASSERT_TRUE(c);
  table.record_outcome("other-outcome", t0, pending::kSendFailed, at(0));
  (void)table.remove_completed("removed", t0);

  std::vector<std::pair<std::string, Instant>> copied;
  for (const char* key : {"unchanged", "replaced", "claimed", "other-outcome", "removed"}) copied.emplace_back(key, t0);
  EXPECT_EQ(table.make_due_if_waiting(copied, at(100)), 1u);
  for (const auto& [key, e] : table.snapshot()) {
    if (key == "unchanged") EXPECT_EQ(e.next_attempt, at(100));
    else EXPECT_NE(e.next_attempt, at(100)) << key;
  }
  EXPECT_EQ(table.make_due_if_waiting(copied, at(100)), 0u);  // due already: not waiting past now
}

// The scheduler's next wake-up: an entry's expiry 120 s after it was queued, or its next attempt
// when earlier, but only while no attempt is in progress.
TEST(PendingDeliveries, TheNextDueInstantIsTheEarliestExpiryOrIdleNextAttempt) {
  pending::PendingDeliveries table;
  EXPECT_EQ(table.next_due(), std::nullopt);
  table.insert("old", entry(at(0)));
  EXPECT_EQ(table.next_due(), at(120'000));
  ASSERT_TRUE(table.claim("old", at(0)));
  table.record_outcome("old", at(0), pending::kSendFailed, at(10'000));  // next attempt at 11 s
  EXPECT_EQ(table.next_due(), at(11'000));
  ASSERT_TRUE(table.claim("old", at(11'000)));  // in progress: only its expiry counts
  EXPECT_EQ(table.next_due(), at(120'000));
  table.insert("young", entry(at(5'000)));
  EXPECT_EQ(table.next_due(), at(120'000));
  table.record_outcome("old", at(0), pending::kSent, at(12'000));  // in_progress cleared, next attempt kept
  EXPECT_EQ(table.next_due(), at(11'000));
}

}  // namespace delivery_pending_test
