// The pending strict queries of one Home DNS-over-TCP resolver: at most 16, keyed by their
// question key (digest, message ID, opcode bits), each taken exactly once, by its answer, its
// datagram result, its deadline, an upstream failure or the end of the connection.
//
//   PendingQueryTable table;
//   auto added = table.register_query(std::move(query), now);      // or the refusal
//   table.mark_upstream(added->key);                               // sent to the home resolver
//   auto entry = table.take(key);                                  // from every index at once
//
// Pure state with no I/O; the caller passes `now`. The table is an ordered map rather than a hash
// table so that no device can steer its layout. The upstream set is ordered by message ID, then
// opcode bits, then digest: failing queries get their SERVFAILs lower ID first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::size_t kPendingQueryLimit = 16;
inline constexpr std::chrono::seconds kPendingQueryTimeout{5};

using Instant = common::rt::Clock::Instant;
using QueryBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A framed query from the device with the capacity it holds until its answer is written.
struct HomeDnsTcpQuery {
  home_budget::HomeFlowReservation reservation;
  std::vector<std::uint8_t> body;
};

struct PendingEntry {
  home_budget::HomeFlowReservation reservation;
  Instant deadline{};
  std::optional<HomeDnsObservation> observation;
  QueryBytes query;
  std::uint64_t generation = 0;
  std::optional<common::rt::CancellationToken> abort;  // of a datagram resolution
};

struct UpstreamOrder {
  bool operator()(const DnsQuestionKey& a, const DnsQuestionKey& b) const {
    return std::tie(a.id, a.opcode_bits, a.digest) < std::tie(b.id, b.opcode_bits, b.digest);
  }
};

struct Registered {
  std::uint64_t generation = 0;
  DnsQuestionKey key;
  QueryBytes query;
};

class PendingQueryTable {
 public:
  // The query must pass the strict check (its error unchanged) and give a key (`Protocol` "Home
  // DNS query correlation is invalid"); a full table or an equal key: `Protocol` "Home DNS pending
  // query is ambiguous or exceeds its bound"; `State` "Home DNS query generation exhausted". On a
  // refusal nothing is added and the query with its reservation is dropped.
  common::Result<Registered, VpnError> register_query(HomeDnsTcpQuery query, Instant now);
  // Out of the table, the deadline index and the upstream set.
  std::optional<PendingEntry> take(const DnsQuestionKey& key);

  void mark_upstream(const DnsQuestionKey& key) { upstream_.insert(key); }
  bool is_upstream(const DnsQuestionKey& key) const { return upstream_.contains(key); }
  std::optional<DnsQuestionKey> first_upstream() const;
  bool has_upstream() const { return !upstream_.empty(); }

  PendingEntry* find(const DnsQuestionKey& key);
  std::optional<Instant> earliest_deadline() const;
  // The key whose deadline comes first.
  std::optional<DnsQuestionKey> earliest() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void set_generation_for_test(std::uint64_t value) { generation_ = value; }

 private:
  std::map<DnsQuestionKey, PendingEntry, UpstreamOrder> entries_;
  std::set<std::pair<Instant, std::uint64_t>> deadlines_;  // (deadline, generation)
  std::map<std::uint64_t, DnsQuestionKey> by_generation_;
  std::set<DnsQuestionKey, UpstreamOrder> upstream_;
  std::uint64_t generation_ = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
