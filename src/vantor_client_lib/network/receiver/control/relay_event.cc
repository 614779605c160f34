/*
 * Applies a relay's notices that a peer joined, left, reconnected or cannot be reached to the
 * circuits, the peer sessions and the last-seen table. The notice number selects one of two paths.
 * Membership notices pass the sender check, block verification, decoding and the duplicate check,
 * in that order, before they change anything. Relay errors go through an apply function taken from
 * the context, and its outcome decides what follows. Both paths can drop peer sessions, and both
 * sweep pending deliveries when circuits were quarantined.
 */
#include "vantor_client_lib/network/receiver/control/relay_event.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/relay_error.h"
#include "relay_lib/schema/block.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/network/admin/announce_task.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/network/routing/identity_route.h"

namespace vantor_client_lib::network::receiver::control {
namespace block = relay_lib::schema::block;
namespace node_announcement = relay_lib::schema::node_announcement;

namespace {

constexpr std::uint16_t kJoined = 25, kLeft = 26, kReconnected = 27, kRelayError = 31;
constexpr std::uint64_t kLineIntervalSecs = 60;

std::string_view connection_name(const SenderContext& sender) {
  return sender.connection_relay ? short_id(*sender.connection_relay) : std::string_view("an unidentified relay");
}

// Text of a relay's (signer, node identity, address) as it may be shown in a line.
std::string shown(std::string_view text) { return common::utf8::escape_untrusted(text); }

void membership(const NoticeContext& context, MembershipKind kind, std::span<const std::uint8_t> payload,
                const SenderContext& sender) {
  auto& manager = tables_of(*context.manager);
  // Only the relay at the other end of this connection may report on peers, and only directly. On
  // a connection to relay A, a notice signed by B is ignored, as is one that was routed or one on
  // a connection whose relay is unknown. The first test also guards the dereference in the second.
  if (!sender.connection_relay || *sender.connection_relay != sender.signer || sender.routed) {
    manager.emit_diagnostic(fmt::format("SECURITY: ignored PEER_{} signed by {} on a connection to {} (routed={})",
                                        name(kind), shown(short_id(sender.signer)), shown(connection_name(sender)),
                                        sender.routed));
    return;
  }
  auto view = block::verify(payload);
  if (!view) return;
  auto data = view->data();
  if (!data) return;
  auto event = node_announcement::decode(static_cast<std::uint8_t>(kind), *data);
  if (!event) return;

  // The signer is part of the key, so the same event told by two relays is handled once for each.
  // A notice without a home relay counts the signer as the home.
  const std::string key = fmt::format("{}:{}:{}:{}:{}", name(kind), event->pub_key,
                                      event->home_relay.value_or(sender.signer), sender.signer, event->event_id);
  if (manager.seen_relay_events.contains(key)) return;
  manager.seen_relay_events.insert(key, {});

  bool worth_a_line = false;
  // Recorded before the event is applied, so the sighting counts whatever the outcome. A Left
  // notice is no sighting and leaves the time alone.
  if (kind != MembershipKind::Left) worth_a_line = record_peer_seen(manager, event->pub_key);

  const std::string_view node_type = event->node_type == 1 ? "Relay" : "Client";
  const std::string node = shown(short_id(event->pub_key));
  auto outcome = apply_relay_event(*manager.circuits, sender, kind, *event, manager);
  std::visit(
      [&]<typename T>(const T& o) {
        if constexpr (std::is_same_v<T, RelayEventOutcome::OwnIdentityLeft>) {
          manager.emit_diagnostic(fmt::format("Ignoring stale PEER_LEFT for own identity {}; re-announcing", node));
          (void)admin::reannounce(context.manager, event->pub_key);
        } else if constexpr (std::is_same_v<T, RelayEventOutcome::Applied>) {
          // A relay that repeats RECONNECTED for a peer must not keep tearing its sessions down.
          if (kind == MembershipKind::Reconnected && manager.recent_session_resets.try_insert(event->pub_key, {}))
            peer_sessions::invalidate_peer(manager, event->pub_key);
          if (o.routes_changed) manager.identity_ready->notify_one();
          if (worth_a_line) {
            manager.emit_diagnostic(fmt::format("Peer {}: {} {} addr={} relay={}", name(kind), node_type, node,
                                                event->address ? shown(*event->address) : std::string("no-addr"),
                                                shown(short_id(sender.signer))));
            manager.broadcast_event({events::NetworkEvent::RelayNotice{
                .kind = std::string(name(kind)), .node_type = std::string(node_type), .short_identity = node}});
          }
        } else if constexpr (std::is_same_v<T, RelayEventOutcome::Left>) {
          // Only a node that is gone loses its last-seen time and its sessions. The lock ends with
          // this block, so it is not held during invalidate_peer.
          if (o.node_gone) {
            std::lock_guard lock(manager.peer_last_seen_mutex);
            manager.peer_last_seen->remove(event->pub_key);
          }
          if (o.node_gone) peer_sessions::invalidate_peer(manager, event->pub_key);
          if (event->node_type == 1) {
            if (o.quarantined > 0) {
              manager.emit_diagnostic(fmt::format(
                  "Peer LEFT: quarantined {} circuit(s) routed through relay {} pending re-verification", o.quarantined,
                  node));
              manager.sweep_pending_deliveries();
            }
            // A departed relay wakes the waiter even when no circuit was quarantined; the sweep
            // above runs only when one was.
            manager.identity_ready->notify_one();
          }
          manager.emit_diagnostic(fmt::format("Peer {}: {} {}", name(kind), node_type, node));
        }
      },
      outcome.value);
}

void relay_error(const NoticeContext& context, std::span<const std::uint8_t> payload, const SenderContext& sender) {
  auto& manager = tables_of(*context.manager);
  // Without an apply function in the context, relay errors are ignored.
  if (!context.apply_relay_error) return;
  auto outcome = context.apply_relay_error(*manager.circuits, sender, payload);
  using Kind = RelayErrorOutcome::Kind;
  if (outcome.kind == Kind::Routed || outcome.kind == Kind::RelayMismatch || outcome.kind == Kind::Stale) {
    manager.emit_diagnostic(fmt::format("SECURITY: ignored RELAY_ERROR signed by {} on a connection to {} (routed={})",
                                        shown(short_id(sender.signer)), shown(connection_name(sender)), sender.routed));
    return;
  }
  // A malformed error ends here without a line, unlike the three refusals above.
  if (outcome.kind != Kind::Applied) return;
  // The relay of this very connection cannot reach one of our own identities: it lost that
  // identity's attachment, which is announced to it again on this connection.
  if (manager.is_registered(outcome.peer)) {
    // The dereference relies on an Applied outcome coming only with a known `connection_relay`. If
    // the connection has left the table meanwhile, no restore is started.
    if (auto connection = manager.relays->get(*sender.connection_relay))
      (void)routing::start_restore_identity_route(context.manager, *sender.connection_relay, std::move(*connection),
                                                  outcome.peer);
  }
  // Runs for one of our own identities too: the other local identities then lose their sessions
  // with it, while its own are left alone.
  peer_sessions::invalidate_peer(manager, outcome.peer);
  if (outcome.quarantined > 0) {
    manager.emit_diagnostic(
        fmt::format("RELAY_ERROR: relay {} cannot reach {}; quarantined {} adjacent circuit(s) pending re-verification",
                    shown(short_id(sender.signer)), shown(short_id(outcome.peer)), outcome.quarantined));
    manager.sweep_pending_deliveries();
    manager.identity_ready->notify_one();
  }
}

}  // namespace

RelayErrorOutcome apply_relay_error(relay_lib::circuit::CircuitManager& circuits, const SenderContext& sender,
                                    std::span<const std::uint8_t> payload) {
  using Refusal = relay_lib::circuit::RelayErrorRefusal;
  auto outcome = relay_lib::circuit::apply_relay_error(circuits, sender, payload);
  if (auto* applied = std::get_if<relay_lib::circuit::RelayErrorApplied>(&outcome))
    return {.kind = RelayErrorOutcome::Kind::Applied, .peer = std::move(applied->peer), .quarantined = applied->quarantined};
  // Malformed leaves the switch and takes the last return, as would a refusal value that has no
  // case here.
  switch (std::get<Refusal>(outcome)) {
    case Refusal::Routed:
      return {.kind = RelayErrorOutcome::Kind::Routed};
    case Refusal::NotFromRelay:
      return {.kind = RelayErrorOutcome::Kind::RelayMismatch};
    case Refusal::StaleTimestamp:
      return {.kind = RelayErrorOutcome::Kind::Stale};
    case Refusal::Malformed:
      break;
  }
  return {.kind = RelayErrorOutcome::Kind::Malformed};
}

bool record_peer_seen(RelayTable& manager, const std::string& node) {
  const common::Instant now = manager.now();
  std::lock_guard lock(manager.peer_last_seen_mutex);
  auto& table = *manager.peer_last_seen;
  auto previous = table.get(node);
  // Only a new node in a full table pushes one out, the one seen longest ago. Refreshing a known
  // node evicts nobody, so an insert here does not take the table past kMaxPeerLastSeen.
  if (!previous && table.size() >= kMaxPeerLastSeen) {
    std::optional<std::pair<std::string, common::Instant>> oldest;
    table.for_each([&](const std::string& id, const common::Instant& seen) {
      if (!oldest || seen < oldest->second) oldest.emplace(id, seen);
    });
    if (oldest) table.remove(oldest->first);
  }
  table.insert(node, now);
  // True for a first sighting or a gap of strictly more than 60 s: exactly 60 s gives false, 60 s
  // and 1 ns gives true. The stored time moves with each sighting, so a node seen at 0, 30, 70 and
  // 140 s is worth a line at 0 and at 140 only.
  return !previous || now.saturating_duration_since(*previous).secs() > kLineIntervalSecs ||
         (now.saturating_duration_since(*previous).secs() == kLineIntervalSecs &&
          now.saturating_duration_since(*previous).subsec_nanos() > 0);
}

void handle_relay_event(const NoticeContext& context, std::uint16_t kind, std::span<const std::uint8_t> payload,
                        const SenderContext& sender) {
  switch (kind) {
    case kJoined:
      membership(context, MembershipKind::Joined, payload, sender);
      break;
    case kLeft:
      membership(context, MembershipKind::Left, payload, sender);
      break;
    case kReconnected:
      membership(context, MembershipKind::Reconnected, payload, sender);
      break;
    case kRelayError:
      relay_error(context, payload, sender);
      break;
    default:
      break;
  }
  // Raised for ignored and unknown notices as well, and only after the handling. With release
  // order, a reader that loads the new count with acquire order also sees what the handler wrote
  // before it.
  tables_of(*context.manager).relay_notices_handled.fetch_add(1, std::memory_order_release);
}

}  // namespace vantor_client_lib::network::receiver::control
