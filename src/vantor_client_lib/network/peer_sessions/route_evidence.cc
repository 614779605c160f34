#include "vantor_client_lib/network/peer_sessions/route_evidence.h"

#include "vantor_client_lib/network/delivery_tables.h"

namespace vantor_client_lib::network::peer_sessions {

namespace ledger = relay_lib::circuit::attempt_ledger;

std::optional<ledger::AttemptRecord> record_route_evidence(DeliveryTables& manager, std::string_view local,
                                                           std::string_view peer, std::string_view circuit_id) {
  const ledger::IdentityPair key(local, peer);
  const common::Instant now = manager.now();
  ledger::AttemptRecord record{.circuit_key = {},
                               .local_identity = std::string(local),
                               .target = std::string(peer),
                               .message_key = std::string(circuit_id),
                               .first_queued = now,
                               .sent_at = now,
                               .first_attempt = !manager.evidence_ledger.get(key).has_value()};
  if (auto refused = manager.evidence_ledger.track(key, record); !refused) {
    manager.emit_diagnostic("Peer session route evidence skipped: " + std::string(refused.error().text()));
    return std::nullopt;
  }
  return record;
}

bool consume_route_evidence(DeliveryTables& manager, std::string_view local, std::string_view peer) {
  return manager.evidence_ledger.remove_if_fresh(ledger::IdentityPair(local, peer), manager.now()).has_value();
}

bool withdraw_route_evidence(DeliveryTables& manager, std::string_view local, std::string_view peer,
                             common::Instant recorded_at) {
  return manager.evidence_ledger.withdraw(ledger::IdentityPair(local, peer), recorded_at).has_value();
}

}  // namespace vantor_client_lib::network::peer_sessions
