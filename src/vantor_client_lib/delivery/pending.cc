/*
 * Keeps sent messages in a hash map behind one mutex until they are settled, and works out when
 * each may be tried again. A message enters through `insert`; `claim` marks it busy and hands out
 * a copy, so the slow send runs without the lock, and `record_outcome` frees it again. Because the
 * lock is released in between, the later steps name an entry by key and `first_queued` together
 * and do nothing when that pair no longer matches. Two messages under one key therefore need
 * different stamps to be told apart.
 */
#include "vantor_client_lib/delivery/pending.h"

#include "vantor_client_lib/network/delivery_tables.h"

#include <algorithm>
#include <limits>

namespace vantor_client_lib::delivery::pending {

common::Duration retry_backoff(std::uint32_t attempts) {
  // The inner max keeps 0 from wrapping round when 1 is subtracted, and the cap of 5 keeps the
  // shift in range however large the count grows. For 4 attempts the exponent is 3, giving 8 s;
  // from 6 attempts on it is 5, and 32 is cut to 30 s.
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempts, 1) - 1, 5);
  return common::Duration::from_secs(std::min<std::uint64_t>(std::uint64_t{1} << exponent, 30));
}

void PendingDeliveries::insert(std::string key, PendingDelivery entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<PendingDelivery> PendingDeliveries::claim(const std::string& key, common::Instant now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  PendingDelivery& e = it->second;
  // An entry without a next attempt is due at once.
  if (e.in_progress || (e.next_attempt && *e.next_attempt > now)) return std::nullopt;
  e.in_progress = true;
  // Raised before the copy is made, so the caller and the later back-off both count this try: the
  // first claim returns 1. Wrapping to 0 would drop the back-off to 1 s again.
  if (e.attempts != std::numeric_limits<std::uint32_t>::max()) ++e.attempts;
  return e;
}

std::vector<std::pair<std::string, PendingDelivery>> PendingDeliveries::snapshot() const {
  std::vector<std::pair<std::string, PendingDelivery>> copies;
  {
    std::lock_guard lock(mutex_);
    copies.assign(entries_.begin(), entries_.end());
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (a.second.first_queued != b.second.first_queued) return a.second.first_queued < b.second.first_queued;
    return a.first < b.first;
  });
  return copies;
}

std::optional<PendingDelivery> PendingDeliveries::remove_completed(const std::string& key, common::Instant stamp) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.first_queued != stamp) return std::nullopt;
  // Moved out before the erase, which destroys the stored entry and invalidates the iterator.
  std::optional<PendingDelivery> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

std::optional<PendingDelivery> PendingDeliveries::remove_acknowledged(const std::string& key, common::Instant stamp,
                                                                      const ReceiptToken& token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An entry without a receipt token compares unequal to every token, so it is not removed here.
  if (it == entries_.end() || it->second.first_queued != stamp || it->second.receipt_token != token) return std::nullopt;
  std::optional<PendingDelivery> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

void PendingDeliveries::record_outcome(const std::string& key, common::Instant stamp, std::uint8_t outcome,
                                       common::Instant now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.first_queued != stamp) return;
  PendingDelivery& e = it->second;
  e.in_progress = false;
  e.last_outcome = outcome;
  if (outcome >= kNotAttempted && outcome <= kAckExpired) {
    // `claim` has already counted this attempt, so a second failure recorded at 10 s has attempts
    // 2 and is due again at 12 s.
    e.next_attempt = now.saturating_add(retry_backoff(e.attempts));
  } else if (outcome != kSent) {
    e.next_attempt = now;
  }
}

std::size_t PendingDeliveries::make_due_if_waiting(const std::vector<std::pair<std::string, common::Instant>>& copied,
                                                  common::Instant now) {
  std::size_t changed = 0;
  std::lock_guard lock(mutex_);
  for (const auto& [key, stamp] : copied) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    PendingDelivery& e = it->second;
    // Only a wait after an attempt that never reached the send is cut short; after a failed send
    // the back-off runs its full course.
    if (e.first_queued != stamp || e.in_progress || e.last_outcome != kNotAttempted || !e.next_attempt ||
        *e.next_attempt <= now)
      continue;
    e.next_attempt = now;
    ++changed;
  }
  return changed;
}

common::Result<AckMatch, AckRefusal> PendingDeliveries::match_ack(const ReceiptToken& token, std::string_view sender,
                                                                   std::string_view local_identity,
                                                                   common::Instant now) const {
  std::lock_guard lock(mutex_);
  // A linear scan: the table holds the local identities' own messages of the last 120 s.
  for (const auto& [key, e] : entries_) {
    if (e.receipt_token != token || e.local_identity != local_identity) continue;
    if (e.target != sender) return std::unexpected(AckRefusal::UnexpectedIdentity);
    // At exactly 120 s the message is already too old. Leaving the loop ends in NoAttemptPending,
    // the same answer as for an unknown token.
    if (now.saturating_duration_since(e.first_queued) >= kPendingLifetime) break;
    return AckMatch{.key = key, .entry = e};
  }
  return std::unexpected(AckRefusal::NoAttemptPending);
}

std::set<std::string> PendingDeliveries::sender_identities() const {
  std::set<std::string> senders;
  std::lock_guard lock(mutex_);
  for (const auto& [key, e] : entries_) senders.insert(e.local_identity);
  return senders;
}

std::size_t PendingDeliveries::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<common::Instant> PendingDeliveries::next_due() const {
  std::lock_guard lock(mutex_);
  std::optional<common::Instant> earliest;
  for (const auto& [key, e] : entries_) {
    common::Instant due = e.first_queued.saturating_add(kPendingLifetime);
    // While an attempt runs, its `next_attempt` is one that `claim` found already due, so counting
    // it would name an instant in the past. For a message queued at 0 s with a next attempt at 8 s
    // the result is 8 s, or 120 s while it is in progress.
    if (e.next_attempt && !e.in_progress && *e.next_attempt < due) due = *e.next_attempt;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

std::optional<common::Instant> next_due(const network::DeliveryTables& manager) {
  std::optional<common::Instant> earliest = manager.pending_deliveries.next_due();
  for (auto expiry : {manager.attempt_ledger.next_expiry(), manager.evidence_ledger.next_expiry()}) {
    if (expiry && (!earliest || *expiry < *earliest)) earliest = expiry;
  }
  return earliest;
}

}  // namespace vantor_client_lib::delivery::pending
