// The circuit verification requests sent and not yet answered, keyed by the request's 32-byte
// challenge: what the answer must match, and where its hop setup receipts go. Sharded, so that
// answers for different circuits do not wait on one lock; one answer completes an entry once.
//
//   registry.insert(challenge, {.endpoint = text, .phase = 1, .block_hash = hash, .deliver = send});
//   if (auto entry = registry.take_matching(challenge, text, 1, hash)) entry->deliver(std::move(receipts));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay_lib::circuit {

using Digest = std::array<std::uint8_t, 32>;

// A hop setup receipt of an answer: the hop's request identifier and its encrypted response.
struct HopSetupReceipt {
  Digest request_id{};
  std::vector<std::uint8_t> response;
  friend bool operator==(const HopSetupReceipt&, const HopSetupReceipt&) = default;
};

struct PendingVerification {
  std::string endpoint;
  std::uint8_t phase = 0;
  Digest block_hash{};  // BLAKE3 of the request block's bytes
  // The one-shot sender to the waiting setup.
  std::function<void(std::vector<HopSetupReceipt>)> deliver;
};

class PendingCircuitVerification {
 public:
  // False when an entry for the challenge is already waiting.
  bool insert(const Digest& challenge, PendingVerification entry);
  // Removes and returns the entry when it exists and matches the endpoint, the phase and the
  // block hash (compared in constant time); otherwise leaves it and returns none.
  std::optional<PendingVerification> take_matching(const Digest& challenge, std::string_view endpoint, std::uint8_t phase,
                                                   const Digest& block_hash);
  std::optional<PendingVerification> remove(const Digest& challenge);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::map<Digest, PendingVerification> entries;
  };
  Shard& shard(const Digest& challenge) { return shards_[challenge[0] % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace relay_lib::circuit
