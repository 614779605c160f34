#include "relay_lib/circuit/pending_verification.h"

#include <openssl/mem.h>

namespace relay_lib::circuit {

bool PendingCircuitVerification::insert(const Digest& challenge, PendingVerification entry) {
  auto& s = shard(challenge);
  std::lock_guard lock(s.mutex);
  return s.entries.emplace(challenge, std::move(entry)).second;
}

std::optional<PendingVerification> PendingCircuitVerification::take_matching(const Digest& challenge, std::string_view endpoint,
                                                                            std::uint8_t phase, const Digest& block_hash) {
  auto& s = shard(challenge);
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(challenge);
  if (it == s.entries.end()) return std::nullopt;
  const auto& e = it->second;
  if (e.endpoint != endpoint || e.phase != phase || CRYPTO_memcmp(e.block_hash.data(), block_hash.data(), block_hash.size()) != 0)
    return std::nullopt;
  auto taken = std::move(it->second);
  s.entries.erase(it);
  return taken;
}

std::optional<PendingVerification> PendingCircuitVerification::remove(const Digest& challenge) {
  auto& s = shard(challenge);
  std::lock_guard lock(s.mutex);
  auto node = s.entries.extract(challenge);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t PendingCircuitVerification::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.entries.size();
  }
  return n;
}

}  // namespace relay_lib::circuit
