// Route evidence of peer sessions: the record that a local identity sent a control that awaits
// a reply to a peer, one per (local, peer) pair in the network manager's evidence ledger, stamped
// with the instant it was made, so that a failed send withdraws its own record and never a newer
// one of another send.
//
//   auto evidence = peer_sessions::record_route_evidence(*manager, local, peer, circuit_id);
//   if (failed && evidence) peer_sessions::withdraw_route_evidence(*manager, local, peer, evidence->sent_at);
#pragma once

#include <optional>
#include <string_view>

#include "relay_lib/circuit/attempt_ledger.h"

namespace vantor_client_lib::network {
class DeliveryTables;
}

namespace vantor_client_lib::network::peer_sessions {

// The record kept, or none when the ledger is full: then the diagnostic "Peer session route
// evidence skipped: route attempt ledger capacity is exhausted" goes to the application. The
// record names no circuit of the circuit manager (evidence is never filed there); `circuit_id`
// is kept as its message key.
std::optional<relay_lib::circuit::attempt_ledger::AttemptRecord> record_route_evidence(DeliveryTables& manager,
                                                                                       std::string_view local,
                                                                                       std::string_view peer,
                                                                                       std::string_view circuit_id);
// Takes the pair's record out while it is at most the ledger's 10 s old; whether it did.
bool consume_route_evidence(DeliveryTables& manager, std::string_view local, std::string_view peer);
// Removes the pair's record only while it is the one made at `recorded_at`; whether it did.
bool withdraw_route_evidence(DeliveryTables& manager, std::string_view local, std::string_view peer,
                             common::Instant recorded_at);

}  // namespace vantor_client_lib::network::peer_sessions
