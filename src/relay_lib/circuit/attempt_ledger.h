// AttemptLedger: the relay client's table of sent attempts that wait for an answer (the
// acknowledgement attempts, keyed by 16-byte receipt tokens, and the route evidence of peer
// sessions, keyed by (local, peer) identity pairs), bounded in count and in age. An attempt sent
// on a circuit is also filed with the circuit manager (its acknowledgement deadline), and
// withdrawn there when it leaves the ledger.
//
//   AttemptLedger<Token> acks(circuits, 256, common::Duration::from_secs(30));
//   if (auto refused = acks.track(token, record); !refused) report(refused.error().text());
//   auto stale = acks.take_stale(now);                     // expired or circuit gone
//   auto wake = acks.next_expiry();                        // earliest sent_at + retention
//
// The table is sharded; no operation holds a shard lock while it calls the circuit manager. The
// capacity check counts the shards one after another, so attempts tracked at the same moment may
// pass it together: the bound is the capacity plus the number of concurrent trackers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/sharded_map.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::attempt_ledger {

using common::Instant;

// `at` + `lifetime`, saturating at the clock's largest instant.
inline Instant expiry(Instant at, common::Duration lifetime) { return at.saturating_add(lifetime); }

// The smallest recorded instant plus `lifetime` over the entries (`recorded_at` maps an entry to
// its instant); on a tie the entry met first stays. None for no entries.
template <std::ranges::input_range Entries, typename Project = std::identity>
std::optional<Instant> next_expiry(const Entries& entries, common::Duration lifetime, Project recorded_at = {}) {
  std::optional<Instant> earliest;
  for (const auto& entry : entries) {
    Instant at = expiry(std::invoke(recorded_at, entry), lifetime);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

using Token = std::array<std::uint8_t, 16>;

// A (local identity, peer identity) key: both texts, hashed over an unambiguous encoding.
class IdentityPair {
 public:
  IdentityPair(std::string_view local, std::string_view peer);
  std::string_view local() const { return std::string_view(encoded_).substr(8, local_size_); }
  std::string_view peer() const { return std::string_view(encoded_).substr(8 + local_size_); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(encoded_.data()), encoded_.size()};
  }
  friend bool operator==(const IdentityPair& a, const IdentityPair& b) { return a.encoded_ == b.encoded_; }
  // The table's hasher finds this by argument-dependent lookup.
  friend std::span<const std::uint8_t> key_bytes(const IdentityPair& key) { return key.bytes(); }

 private:
  std::string encoded_;  // the local text's length (8 bytes, little-endian), the local text, the peer text
  std::size_t local_size_;
};

// One tracked attempt. The route evidence of a peer session has no circuit: it is never filed
// with the circuit manager and leaves only by age or removal.
struct AttemptRecord {
  std::string circuit_key{};  // empty: no circuit
  std::string local_identity{};
  std::string target{};
  std::string message_key{};
  Instant first_queued{};
  Instant sent_at{};
  bool first_attempt = false;
};

struct CapacityExhausted {
  std::string_view text() const { return "route attempt ledger capacity is exhausted"; }
};

// The circuit manager's side of a record (attempt_ledger.cc).
void file_attempt(CircuitManager& circuits, const AttemptRecord& record);
void withdraw_attempt(CircuitManager& circuits, const AttemptRecord& record);
// Whether the circuit still carries the record's route: present, not draining, verified for the
// sender. A record without a circuit counts as usable.
bool route_usable(const CircuitManager& circuits, const AttemptRecord& record);

template <typename Key>
class AttemptLedger {
 public:
  struct Stale {
    Key key;
    AttemptRecord record;
    bool route_usable;  // true: it aged out; false: its circuit is gone
  };

  AttemptLedger(std::shared_ptr<CircuitManager> circuits, std::size_t capacity, common::Duration retention)
      : circuits_(std::move(circuits)), capacity_(capacity), retention_(retention) {}
  AttemptLedger(const AttemptLedger&) = delete;
  AttemptLedger& operator=(const AttemptLedger&) = delete;

  std::size_t capacity() const { return capacity_; }
  common::Duration retention() const { return retention_; }
  std::size_t size() const { return entries_.size(); }
  std::optional<AttemptRecord> get(const Key& key) const { return entries_.get(key); }

  // Inserts or replaces the key's attempt. A key not yet tracked is refused (the record dropped)
  // while the ledger holds `capacity` entries; a tracked key is always replaced, its former
  // attempt withdrawn from the circuit manager before the new one is filed.
  common::Result<void, CapacityExhausted> track(const Key& key, AttemptRecord record) {
    if (!entries_.contains(key) && entries_.size() >= capacity_) return std::unexpected(CapacityExhausted{});
    AttemptRecord filed = record;
    std::optional<AttemptRecord> replaced = entries_.insert(key, std::move(record));
    if (replaced) withdraw_attempt(*circuits_, *replaced);
    file_attempt(*circuits_, filed);
    return {};
  }

  // The key's attempt, when it was sent at `sent_at`; a newer attempt under the key stays.
  std::optional<AttemptRecord> withdraw(const Key& key, Instant sent_at) {
    return settle(entries_.remove_if(key, [&](const AttemptRecord& r) { return r.sent_at == sent_at; }));
  }
  std::optional<AttemptRecord> remove(const Key& key) { return settle(entries_.remove(key)); }
  // Only while the attempt is at most `retention` old.
  std::optional<AttemptRecord> remove_if_fresh(const Key& key, Instant now) {
    return settle(entries_.remove_if(key, [&](const AttemptRecord& r) { return !aged_out(r, now); }));
  }

  // Removes and returns the attempts older than `retention` or whose circuit no longer carries
  // their route; an attempt replaced meanwhile under the same key stays.
  std::vector<Stale> take_stale(Instant now) {
    std::vector<Stale> selected;
    entries_.for_each([&](const Key& key, const AttemptRecord& record) {
      const bool usable = route_usable(*circuits_, record);
      if (usable && !aged_out(record, now)) return;
      selected.push_back(Stale{key, record, usable});
    });
    std::vector<Stale> removed;
    for (auto& s : selected) {
      const Instant sent_at = s.record.sent_at;
      if (auto gone = withdraw(s.key, sent_at)) removed.push_back(Stale{std::move(s.key), std::move(*gone), s.route_usable});
    }
    return removed;
  }

  // The earliest sent_at + retention over the attempts; none when empty.
  std::optional<Instant> next_expiry() const {
    std::optional<Instant> earliest;
    entries_.for_each([&](const Key&, const AttemptRecord& record) {
      const Instant at = expiry(record.sent_at, retention_);
      if (!earliest || at < *earliest) earliest = at;
    });
    return earliest;
  }

 private:
  bool aged_out(const AttemptRecord& r, Instant now) const { return now.saturating_duration_since(r.sent_at) > retention_; }
  std::optional<AttemptRecord> settle(std::optional<AttemptRecord> gone) {
    if (gone) withdraw_attempt(*circuits_, *gone);
    return gone;
  }

  std::shared_ptr<CircuitManager> circuits_;
  std::size_t capacity_;
  common::Duration retention_;
  common::ShardedMap<Key, AttemptRecord> entries_;
};

}  // namespace relay_lib::circuit::attempt_ledger
