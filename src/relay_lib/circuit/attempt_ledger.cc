#include "relay_lib/circuit/attempt_ledger.h"

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"

namespace relay_lib::circuit::attempt_ledger {

IdentityPair::IdentityPair(std::string_view local, std::string_view peer) : local_size_(local.size()) {
  encoded_.reserve(8 + local.size() + peer.size());
  std::uint64_t n = local.size();
  for (int i = 0; i < 8; ++i) encoded_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  encoded_.append(local);
  encoded_.append(peer);
}

void file_attempt(CircuitManager& circuits, const AttemptRecord& record) {
  if (!record.circuit_key.empty()) record_send(circuits, record.circuit_key, record.target, record.sent_at);
}

void withdraw_attempt(CircuitManager& circuits, const AttemptRecord& record) {
  if (!record.circuit_key.empty()) forget_send(circuits, record.circuit_key, record.target, record.sent_at);
}

bool route_usable(const CircuitManager& circuits, const AttemptRecord& record) {
  return record.circuit_key.empty() || circuits.circuit_has_key(record.circuit_key, record.local_identity);
}

}  // namespace relay_lib::circuit::attempt_ledger
