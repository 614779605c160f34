// The pending-delivery table: the managed messages the local identities sent that are not settled
// yet (delivered, acknowledged or expired), keyed by message key, behind one mutex that each
// operation holds only for its table access. The retry path claims an entry for an attempt, and
// records the attempt's outcome, which sets when the entry may be tried again.
//
//   pending.insert(key, record);
//   if (auto claimed = pending.claim(key, now)) attempt(*claimed);     // in_progress, attempts + 1
//   pending.record_outcome(key, claimed->first_queued, 2, clock());   // back off 1, 2, 4 ... 30 s
//   pending.remove_acknowledged(key, first_queued, token);            // the stamp and token match
//   auto matched = pending.match_ack(token, peer, local, now);        // whose message an ack settles
//
// `first_queued` is an entry's stamp: the remove and outcome operations name it, so an entry
// replaced under the same key meanwhile is left alone.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/siphash.h"

namespace vantor_client_lib::delivery::pending {

using ReceiptToken = std::array<std::uint8_t, 16>;

struct PendingDelivery {
  // A chat text, or application bytes; the kind travels with the payload.
  std::variant<std::string, std::vector<std::uint8_t>> payload{};
  std::string target{};
  std::string local_identity{};
  common::Instant first_queued{};
  std::optional<common::Instant> next_attempt{};
  std::uint32_t attempts = 0;
  bool acknowledged = false;
  std::optional<ReceiptToken> receipt_token{};
  bool in_progress = false;
  std::uint8_t last_outcome = 0;
};

// The outcome codes of an attempt.
enum Outcome : std::uint8_t { kSent = 0, kNotAttempted = 1, kSendFailed = 2, kAckExpired = 3, kCircuitGone = 4 };

// A message this old (since `first_queued`) is expired, not retried.
inline constexpr common::Duration kPendingLifetime = common::Duration::from_secs(120);

// The entry an acknowledgement settles, as it was when matched.
struct AckMatch {
  std::string key;
  PendingDelivery entry;
};
enum class AckRefusal : std::uint8_t {
  UnexpectedIdentity,  // the token's message went to another peer than the one acknowledging it
  NoAttemptPending,    // no live message of the local identity carries the token
};

// The wait after outcomes 1 to 3: 1 s for 0 or 1 attempts, then 2, 4, 8, 16 and at most 30 s.
common::Duration retry_backoff(std::uint32_t attempts);

class PendingDeliveries {
 public:
  // Enters or replaces the key's entry (the send path's).
  void insert(std::string key, PendingDelivery entry);

  // When the entry is not in progress and due at `now`: marks it in progress, raises its attempts
  // (saturating) and returns a copy. Otherwise nothing changes.
  std::optional<PendingDelivery> claim(const std::string& key, common::Instant now);
  // Every entry, older stamps first, then by key bytes (sorted after the lock is released).
  std::vector<std::pair<std::string, PendingDelivery>> snapshot() const;
  std::optional<PendingDelivery> remove_completed(const std::string& key, common::Instant stamp);
  // Only when the stamp matches and the entry carries that receipt token.
  std::optional<PendingDelivery> remove_acknowledged(const std::string& key, common::Instant stamp,
                                                     const ReceiptToken& token);
  // With the stamp matching: clears in_progress, stores the outcome and, for outcomes 1 to 3,
  // sets the next attempt to now plus the back-off; any other non-zero outcome makes the entry
  // due now; 0 leaves the next attempt as it was. A missing entry or another stamp: nothing.
  void record_outcome(const std::string& key, common::Instant stamp, std::uint8_t outcome, common::Instant now);
  // The keys with the stamps they were copied with (a snapshot's): each entry that still has
  // that stamp, is not in progress, last recorded outcome 1 and waits past `now` becomes due at
  // `now`. All under one hold of the mutex; the number changed.
  std::size_t make_due_if_waiting(const std::vector<std::pair<std::string, common::Instant>>& copied, common::Instant now);
  // The entry of `local_identity` that carries `token`, when it is younger than the pending
  // lifetime at `now` and was sent to `sender`; nothing changes. A token that names another
  // peer's message is refused before its age is looked at, so a peer learns nothing from it.
  common::Result<AckMatch, AckRefusal> match_ack(const ReceiptToken& token, std::string_view sender,
                                                 std::string_view local_identity, common::Instant now) const;
  // The scheduler's next wake-up as the table sees it: for each entry its expiry (`first_queued`
  // plus the pending lifetime), or its next attempt when that is earlier and no attempt is in
  // progress; the earliest over all entries, none when the table is empty.
  std::optional<common::Instant> next_due() const;
  // The local identities that have pending entries.
  std::set<std::string> sender_identities() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingDelivery, common::siphash::Hasher, std::equal_to<>> entries_;
};

}  // namespace vantor_client_lib::delivery::pending

namespace vantor_client_lib::network {
class DeliveryTables;
}

namespace vantor_client_lib::delivery::pending {

// The network scheduler's next wake-up: the earliest of the pending table's next due instant and
// the next expiry of the manager's two attempt ledgers (acknowledgement attempts, peer-session
// route evidence); none when all three are empty.
std::optional<common::Instant> next_due(const network::DeliveryTables& manager);

}  // namespace vantor_client_lib::delivery::pending
