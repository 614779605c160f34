/*
 * Turns message traffic into application callbacks and settles deliveries when their
 * acknowledgements arrive. Incoming payloads go to the target identity's handlers, while status
 * changes go to the first handler of the identity concerned. A received acknowledgement passes
 * three steps: its token is parsed, matched with a pending delivery, and the delivery is then
 * removed, which decides whether circuit and status are updated. An acknowledgement refused at one
 * of these steps ends in a diagnostic; the caller gets no error.
 */
#include "vantor_client_lib/network/application_messages.h"

#include <fmt/format.h>

#include "common/uuid.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network {

namespace pending = delivery::pending;

// False means that no handler is registered or that the event queue did not take the event;
// callers cannot tell the two apart.
bool queue_message_event(IdentityTable& manager, std::string_view target, std::string sender,
                         std::vector<std::uint8_t> payload, std::uint64_t value) {
  auto handlers = manager.handlers_for(target);
  if (handlers.empty()) return false;
  return manager.queue(events::callbacks::message(
      std::move(handlers), events::Message{.sender = std::move(sender), .payload = std::move(payload), .value = value}));
}

void queue_message_status(IdentityTable& manager, std::string_view local_identity, std::string message_key,
                          std::uint8_t code) {
  // With no local identity or no handler there is nobody to tell, and the status is dropped
  // silently.
  if (local_identity.empty()) return;
  auto handlers = manager.handlers_for(local_identity);
  if (handlers.empty()) return;
  // Only the first handler gets the status, unlike a message, which goes to the whole list. The
  // emptiness check above is what makes front() valid.
  manager.queue(events::callbacks::message_status(std::move(handlers.front()), std::move(message_key), code));
}

bool deliver_data(IdentityTable& manager, std::string_view target, std::vector<std::uint8_t> payload,
                  std::string sender, std::uint64_t value) {
  // Sender and payload are moved away here, so the diagnostic below can name only the target.
  if (queue_message_event(manager, target, std::move(sender), std::move(payload), value)) return true;
  manager.emit_diagnostic(fmt::format("RX: data callback dropped for target {}", short_shown(target)));
  return false;
}

void queue_ack(const std::shared_ptr<NetworkManager>& manager, AckQueue& acks, std::string_view sender, std::string_view message_id,
               std::string_view local_identity, const AckToken& token) {
  auto queued = acks.queue_ack(manager, sender, message_id, local_identity, token);
  if (!queued)
    tables_of(*manager).emit_diagnostic(fmt::format("ACK deferred for {} to {}: {}; sender will retry", short_shown(message_id),
                                                    short_shown(sender), queued.error()));
}

namespace {

// The matched delivery settled: gone from the table (else another acknowledgement or the expiry
// got there first), its tracked attempt credited to the circuit that carried it, status 2 to
// the identity that sent it.
void complete(DeliveryTables& manager, const pending::AckMatch& matched, const AckToken& token, std::string_view sender) {
  const std::string shown_key = short_shown(matched.key);
  // Matching and removing are separate calls, so the entry can vanish in between. Only the call
  // that removes it goes on, which keeps a duplicate acknowledgement from crediting a circuit or
  // reporting the status twice.
  auto removed = manager.pending_deliveries.remove_acknowledged(matched.key, matched.entry.first_queued, token);
  if (!removed) {
    manager.emit_diagnostic(
        fmt::format("Ignoring late ACK for terminal msg {} from {}", shown_key, short_shown(sender)));
    return;
  }
  // The attempt leaves the ledger even if it names no circuit. Without an attempt or a circuit key
  // the credit is skipped, but the delivery is still settled and its status sent.
  if (auto attempt = manager.attempt_ledger.remove(token); attempt && !attempt->circuit_key.empty()) {
    auto& circuits = *manager.circuits;
    relay_lib::circuit::record_ack(circuits, attempt->circuit_key, attempt->target, attempt->sent_at, manager.now(), attempt->first_attempt);
    circuits.add_verified_identity(attempt->circuit_key, sender);
    circuits.record_acknowledgement(attempt->circuit_key);
  }
  queue_message_status(manager, removed->local_identity, matched.key, 2);
  manager.emit_diagnostic(fmt::format("ACK received for msg {} from {}", shown_key, short_shown(sender)));
}

}  // namespace

void handle_received_ack(DeliveryTables& manager, std::optional<std::string_view> token, std::string_view sender,
                         std::string_view local_identity) {
  // A missing token becomes an error result with an empty text, so missing and malformed tokens
  // share the one refusal below.
  auto parsed = token ? common::uuid::parse(*token) : common::Result<common::uuid::Uuid, std::string>(std::unexpected(""));
  if (!parsed) {
    manager.emit_diagnostic("ACK DROP: receipt token is missing or invalid");
    return;
  }
  auto matched = manager.pending_deliveries.match_ack(*parsed, sender, local_identity, manager.now());
  if (!matched) {
    // The second text covers each refusal other than UnexpectedIdentity.
    manager.emit_diagnostic(matched.error() == pending::AckRefusal::UnexpectedIdentity
                                ? fmt::format("Ignoring ACK from unexpected identity {}", short_shown(sender))
                                : fmt::format("Ignoring late ACK from {}; no attempt is pending", short_shown(sender)));
    return;
  }
  complete(manager, *matched, *parsed, sender);
}

}  // namespace vantor_client_lib::network
