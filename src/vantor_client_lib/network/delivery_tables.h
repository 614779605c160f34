// DeliveryTables: the network manager's bounded bookkeeping of deliveries: the attempt ledger of
// tracked sends and the evidence ledger of route proofs, the pending deliveries awaiting their
// acknowledgement, the receive deduplication ledger, the acknowledgement state with its tasks and
// the stream state of named records.
//
//   tables.pending_deliveries.insert(key, std::move(delivery));
//   auto reserved = tables.dedup_ledger->reserve(sender, message_id, kind, content);
//   for (const auto& [identity, handler] : tables.identities_by_pending()) retry(identity);
//
// Every table has its own bound and lock; none is held across a wait.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay_lib/circuit/attempt_ledger.h"
#include "vantor_client_lib/delivery/pending.h"
#include "vantor_client_lib/network/ack_state.h"
#include "vantor_client_lib/network/dedup_ledger.h"
#include "vantor_client_lib/network/relay_table.h"
#include "vantor_client_lib/network/stream_state.h"

namespace vantor_client_lib::network {

class DeliveryTables : public RelayTable {
 public:
  // The registered identities with their handlers: those with pending messages first, each
  // group in byte order.
  std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> identities_by_pending() const;

  relay_lib::circuit::attempt_ledger::AttemptLedger<relay_lib::circuit::attempt_ledger::Token> attempt_ledger;
  relay_lib::circuit::attempt_ledger::AttemptLedger<relay_lib::circuit::attempt_ledger::IdentityPair> evidence_ledger;
  const std::shared_ptr<StreamState> stream_state;
  AckState ack;
  delivery::pending::PendingDeliveries pending_deliveries;
  const std::shared_ptr<DedupLedger> dedup_ledger;

 protected:
  DeliveryTables(NetworkManagerConfig config, common::rt::Runtime& runtime,
                 std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                 std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
                 std::shared_ptr<relay_lib::circuit::CircuitManager> circuits);
  ~DeliveryTables();
};

class NetworkManager;

// The tables of a manager, for code that holds the manager only to hand it on and reads no more
// than its parts: such code needs the parts' definitions, not the manager's.
//
//   auto& tables = network::tables_of(*manager);
//   tables.emit_diagnostic("...");
//   co_await routing::send_managed_delivery(manager, ...);   // the whole manager handed on
DeliveryTables& tables_of(NetworkManager& manager);
const DeliveryTables& tables_of(const NetworkManager& manager);
// The same handle, sharing the manager's ownership.
std::shared_ptr<DeliveryTables> tables_of(const std::shared_ptr<NetworkManager>& manager);

}  // namespace vantor_client_lib::network
