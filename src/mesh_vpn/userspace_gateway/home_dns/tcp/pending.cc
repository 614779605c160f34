/*
 * Registers strict DNS queries under their question key and takes them out again, keeping four
 * containers in step. Registration fills the entry, the deadline index and the generation lookup;
 * the upstream set is filled separately, by mark_upstream. Taking an entry clears all four, which
 * is why earliest can look a generation up without checking for it. Nothing here watches the
 * clock: the caller compares earliest_deadline with its own time and takes what is due.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/pending.h"

#include <limits>

#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

namespace dns = userspace_stack::dns_message;

common::Result<Registered, VpnError> PendingQueryTable::register_query(HomeDnsTcpQuery query, Instant now) {
  if (auto strict = dns::parse_strict_query(query.body); !strict) return std::unexpected(std::move(strict.error()));
  auto key = dns::question_key(query.body, false);
  if (!key) return std::unexpected(VpnError::protocol("Home DNS query correlation is invalid"));
  if (entries_.size() >= kPendingQueryLimit || entries_.contains(*key)) {
    return std::unexpected(VpnError::protocol("Home DNS pending query is ambiguous or exceeds its bound"));
  }
  // Refusing at the maximum keeps the counter from wrapping to a number that a late datagram
  // result may still carry.
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(VpnError::state("Home DNS query generation exhausted"));
  }
  const std::uint64_t generation = ++generation_;
  // Moved only after the key has been computed from it. The bytes are shared, so a datagram task
  // can go on reading them after the entry is gone.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(query.body));
  const Instant deadline = now + kPendingQueryTimeout;
  entries_.emplace(*key, PendingEntry{.reservation = std::move(query.reservation),
                                      .deadline = deadline,
                                      .observation = std::nullopt,
                                      .query = bytes,
                                      .generation = generation,
                                      .abort = std::nullopt});
  // Queries registered at the same instant share a deadline; the generation keeps their pairs
  // distinct and puts the older first, (105 s, 7) before (105 s, 8).
  deadlines_.emplace(deadline, generation);
  by_generation_.emplace(generation, *key);
  return Registered{.generation = generation, .key = *key, .query = std::move(bytes)};
}

std::optional<PendingEntry> PendingQueryTable::take(const DnsQuestionKey& key) {
  auto at = entries_.find(key);
  if (at == entries_.end()) return std::nullopt;
  // Moved out before the erase because its deadline and generation name the rows to remove from
  // the other indexes.
  PendingEntry entry = std::move(at->second);
  entries_.erase(at);
  deadlines_.erase({entry.deadline, entry.generation});
  by_generation_.erase(entry.generation);
  upstream_.erase(key);
  return entry;
}

std::optional<DnsQuestionKey> PendingQueryTable::first_upstream() const {
  if (upstream_.empty()) return std::nullopt;
  return *upstream_.begin();
}

PendingEntry* PendingQueryTable::find(const DnsQuestionKey& key) {
  auto at = entries_.find(key);
  return at == entries_.end() ? nullptr : &at->second;
}

std::optional<Instant> PendingQueryTable::earliest_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::optional<DnsQuestionKey> PendingQueryTable::earliest() const {
  if (deadlines_.empty()) return std::nullopt;
  return by_generation_.at(deadlines_.begin()->second);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
