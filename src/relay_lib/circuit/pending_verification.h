// The circuit verification requests sent and not yet answered, keyed by the request's 32-byte
// challenge: what the answer must match, and where its hop setup receipts go. Sharded, so that
// answers for different circuits do not wait on one lock; one answer completes an entry once.
//
//   registry.insert(challenge, {.endpoint = text, .phase = SetupPhase::Offer, .block_hash = hash, .deliver = send});
//   if (auto entry = registry.take_matching(challenge, text, SetupPhase::Offer, hash)) entry->deliver(std::move(receipts));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sharded_map.h"
#include "relay_lib/schema/circuit_verification.h"

namespace relay_lib::circuit {

using Digest = std::array<std::uint8_t, 32>;

using schema::circuit_verification::HopSetupReceipt;
using schema::circuit_verification::SetupPhase;

struct PendingVerification {
  std::string endpoint;
  SetupPhase phase = SetupPhase::None;
  Digest block_hash{};  // BLAKE3 of the request block's bytes
  // The one-shot sender to the waiting setup; dropping the entry unanswered closes it.
  std::function<void(std::vector<HopSetupReceipt>)> deliver;
};

class PendingCircuitVerification {
 public:
  // Inserts, or replaces and drops the entry already waiting under the challenge.
  void insert(const Digest& challenge, PendingVerification entry);
  // Removes and returns the entry when it exists and matches the endpoint, the phase and the
  // block hash (compared in constant time); otherwise leaves it and returns none.
  std::optional<PendingVerification> take_matching(const Digest& challenge, std::string_view endpoint, SetupPhase phase,
                                                   const Digest& block_hash);
  std::optional<PendingVerification> remove(const Digest& challenge);
  bool contains(const Digest& challenge) const { return entries_.contains(challenge); }
  std::size_t size() const { return entries_.size(); }

 private:
  common::ShardedMap<Digest, PendingVerification> entries_;
};

}  // namespace relay_lib::circuit
