/*
 * Sorts command envelopes from a relay connection by command number and carries out the control
 * ones. handle_session_control is the entry: peer session control goes to the target identity's
 * own registration and policy, while relay commands first pass the manager's access control and
 * then go to the bandwidth, verification or relay event handling. Refusals end in a diagnostic,
 * not an error to the caller. The handlers share the manager's tables and the connection's
 * identity views.
 */
#include "vantor_client_lib/network/receiver/session_control.h"

#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/verification.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network::receiver {
namespace {

namespace wire_envelope = relay_lib::schema::wire_envelope;
using relay_lib::access_control::AccessControl;

// Commands 25, 26, 27 and 31 match besides the two named ones; 28 does not, and
// handle_session_control then returns false for it.
bool is_relay_control(std::uint16_t cmd) {
  return cmd == kBandwidthUpdateCommand || (cmd >= 25 && cmd <= 27) || cmd == 31 ||
         cmd == kCircuitVerificationResponseCommand;
}

// A ttl that is present but 0 counts as absent.
bool has_ttl(const wire_envelope::EnvelopeView& e) { return e.has_ttl && e.ttl != 0; }

// The local identity registered for `target` whose view on this connection was made for its
// current registration: the entry as it was then.
std::optional<IdentityEntry> endpoint_for(const IdentityTable& manager, const ControlConnection& connection,
                                          std::string_view target) {
  if (!connection.views) return std::nullopt;
  auto entry = manager.identities.get(target);
  if (!entry) return std::nullopt;
  bool current = false;
  // The view has to hold a client and the very peer_sessions instance of the current entry. A view
  // left from an earlier registration of the same name fails this, and current also stays false if
  // the callback never runs.
  connection.views->with(target, [&](const IdentityView& v) { current = v.client && v.registry == entry->peer_sessions; });
  if (!current) return std::nullopt;
  return entry;
}

void peer_session_control(const std::shared_ptr<NetworkManager>& manager, const wire_envelope::EnvelopeView& envelope,
                          const ControlConnection& connection, const SessionControlCalls& calls) {
  if (!envelope.target) {
    tables_of(*manager).emit_diagnostic("SESSION DROP: control target is missing");
    return;
  }
  const std::string target(*envelope.target);
  auto endpoint = endpoint_for(tables_of(*manager), connection, target);
  if (!endpoint) {
    tables_of(*manager).emit_diagnostic("SESSION DROP: control target is not registered");
    return;
  }
  if (calls.after_endpoint_lookup) calls.after_endpoint_lookup();
  // The identity may have been registered again since the lookup: its registration is compared
  // by instance, never by text.
  auto now_registered = tables_of(*manager).identities.get(target);
  // The rest of the function works with the entry from the first lookup, so it must still be the
  // registered one. Registering the same name again gives a different active instance, and the
  // control is dropped.
  if (!now_registered || now_registered->active != endpoint->active) {
    tables_of(*manager).emit_diagnostic("SESSION DROP: control identity changed");
    return;
  }
  const std::string sender(envelope.pub_key);
  const peer_sessions::ReceivingEndpoint receiving{.identity = target,
                                                   .signing = endpoint->identity,
                                                   .difficulty = tables_of(*manager).circuits->command_difficulty,
                                                   .peer_sessions = endpoint->peer_sessions};
  // The target identity's own policy, not the manager's relay policy.
  static const AccessControl kDefaultPolicy = AccessControl::default_policy();
  // The static default stands in for an identity without a policy of its own; it outlives the
  // call, so the reference stays valid.
  const AccessControl& policy = endpoint->access_policy ? *endpoint->access_policy : kDefaultPolicy;
  auto opened = calls.open ? calls.open(receiving, envelope, policy) : peer_sessions::open_control(receiving, envelope, policy);
  if (!opened) {
    tables_of(*manager).emit_diagnostic("SESSION DROP: control rejected: " + opened.error().full_text());
    return;
  }
  // Success without a value means there is nothing to answer: the contact is recorded and no
  // response is spawned.
  if (!*opened) {
    tables_of(*manager).record_peer_contact(target, sender);
    return;
  }
  auto respond = calls.respond ? *calls.respond
                               : peer_sessions::reply_sender(peer_sessions::manager_routes(manager, circuit_probes()),
                                                             tables_of(*manager).clock());
  if (!peer_sessions::spawn_control_response(manager, target, *endpoint, sender, std::move(**opened), std::move(respond)))
    tables_of(*manager).emit_diagnostic("SESSION DROP: response capacity exhausted");
}

void bandwidth_update(IdentityTable& manager, const wire_envelope::EnvelopeView& envelope,
                      std::span<const std::uint8_t> raw, const ControlConnection& connection,
                      const std::optional<std::string>& relay) {
  std::optional<client::RelayClient> view;
  if (envelope.target && connection.views) view = manager.identity_view(*envelope.target, *connection.views);
  const bool from_relay = relay && *relay == envelope.pub_key;
  const bool routed = has_ttl(envelope) || envelope.circuit_hop || envelope.circuit_proof;
  // All three conditions must hold: signed by this connection's relay, not routed, and a view for
  // the target. An unknown relay identity makes from_relay false, so the update is refused. Past
  // this point the target is known to be present, as view is set only with one.
  if (!from_relay || routed || !view) {
    manager.emit_diagnostic("SECURITY: invalid relay bandwidth update origin or target");
    return;
  }
  const auto before = view->bandwidth_snapshot();
  if (auto applied = view->apply_bandwidth_update(raw); !applied) {
    manager.emit_diagnostic("SECURITY: rejected relay bandwidth update: " + applied.error());
    return;
  }
  // An update that leaves the snapshot as it was raises no event, so a repeated one stays silent.
  if (view->bandwidth_snapshot() == before) return;
  if (auto raised = manager.raise_bandwidth_event(*envelope.target, *view); !raised)
    manager.emit_diagnostic("Authenticated bandwidth state unavailable: " + raised.error());
}

void verification_response(DeliveryTables& manager, const wire_envelope::EnvelopeView& envelope) {
  // The proof's presence is tested first, because the second operand dereferences it. A response
  // without a proof is rejected like one that fails the check.
  if (envelope.circuit_proof &&
      relay_lib::circuit::verification::accept_response(*manager.circuits, envelope.data, *envelope.circuit_proof)) {
    manager.emit_diagnostic("Relay DISCOVERY: endpoint-authenticated circuit verification from " +
                            std::string(short_id(envelope.pub_key)));
    return;
  }
  manager.emit_diagnostic("SECURITY: rejected circuit verification response");
}

}  // namespace

// True means the envelope was taken, even if it was then refused with a diagnostic; false means it
// is no control command and is left to the caller. A missing command and command 0 are treated
// alike.
bool handle_session_control(const std::shared_ptr<NetworkManager>& manager, const wire_envelope::EnvelopeView& envelope,
                            std::span<const std::uint8_t> raw, const ControlConnection& connection,
                            const SessionControlCalls& calls) {
  if (!envelope.has_cmd || envelope.cmd == 0) return false;
  const std::uint16_t cmd = envelope.cmd;
  // Handled before the access control check below, because this command is judged by the target
  // identity's policy instead.
  if (cmd == peer_sessions::kPeerSessionControlCommand) {
    peer_session_control(manager, envelope, connection, calls);
    return true;
  }
  if (!is_relay_control(cmd)) return false;

  const std::string sender(envelope.pub_key);
  if (!tables_of(*manager).access_control->admits_pub_key(sender)) {
    tables_of(*manager).emit_diagnostic("SECURITY: sender denied by access policy");
    return true;
  }
  std::optional<std::string> relay;
  if (connection.client && connection.client->relay_identity) relay = connection.client->relay_identity->read();

  if (cmd == kBandwidthUpdateCommand) {
    bandwidth_update(tables_of(*manager), envelope, raw, connection, relay);
  } else if (cmd == kCircuitVerificationResponseCommand) {
    verification_response(tables_of(*manager), envelope);
  } else {
    // A target alone marks the event as routed here, unlike in bandwidth_update, where a target is
    // required. An envelope with a target and no ttl, hop or proof is therefore routed in this
    // branch but not in that one.
    const bool routed = envelope.target || has_ttl(envelope) || envelope.circuit_hop || envelope.circuit_proof;
    control::handle_relay_event({.manager = manager, .apply_relay_error = calls.apply_relay_error}, cmd, envelope.data,
                                {.signer = sender, .connection_relay = relay, .routed = routed});
  }
  return true;
}

}  // namespace vantor_client_lib::network::receiver
