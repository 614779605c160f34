#include "relay_lib/circuit/pending_verification.h"

#include <openssl/mem.h>

namespace relay_lib::circuit {

void PendingCircuitVerification::insert(const Digest& challenge, PendingVerification entry) {
  // The replaced entry is dropped here, outside the shard lock: its sender may wake a waiter.
  auto replaced = entries_.insert(challenge, std::move(entry));
}

std::optional<PendingVerification> PendingCircuitVerification::take_matching(const Digest& challenge, std::string_view endpoint,
                                                                            SetupPhase phase, const Digest& block_hash) {
  return entries_.remove_if(challenge, [&](const PendingVerification& e) {
    return e.endpoint == endpoint && e.phase == phase &&
           CRYPTO_memcmp(e.block_hash.data(), block_hash.data(), block_hash.size()) == 0;
  });
}

std::optional<PendingVerification> PendingCircuitVerification::remove(const Digest& challenge) {
  return entries_.remove(challenge);
}

}  // namespace relay_lib::circuit
