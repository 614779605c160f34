// What the relays' membership notices and relayed traffic teach the relay client about the
// network: a node that joined, left or reconnected behind a relay (`apply_relay_event`), and a
// sender that evidently sits behind the relay whose connection delivered its message
// (`learn_gossip_route`). Both write the circuit manager's route graph, with learned links only.
//
// Neither overrides what the host knows first-hand: a notice whose node or home relay is one of
// our identities or a relay we hold a connection to (the signing relay aside, as a home relay: it
// speaks for its own links) is ignored, as is a LEFT about a relay we are connected to unless that
// relay says it of itself; a learned link never replaces one already there, and a notice's
// address never one usable already.
//
//   auto outcome = network::apply_relay_event(*manager->circuits, sender, event, *manager);
//   if (auto* left = std::get_if<network::RelayEventOutcome::Left>(&outcome.value)) ...
//   network::learn_gossip_route(*manager, connection_client, sender_identity);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "relay_lib/circuit/relay_error.h"
#include "relay_lib/schema/node_announcement.h"

namespace relay_lib::circuit {
class CircuitManager;
}
namespace vantor_client_lib::client {
struct RelayClient;
}

namespace vantor_client_lib::network {

class RelayTable;

// Who a notice came from, as the receive path knows it: the frame envelope's signer, the relay of
// the delivering connection once known, and whether it named a target or carried route fields.
using SenderContext = relay_lib::circuit::SenderContext;

enum class MembershipKind : std::uint8_t { Joined = 0, Left = 1, Reconnected = 2 };
std::string_view name(MembershipKind kind);  // "JOINED", "LEFT", "RECONNECTED"

struct RelayEventOutcome {
  struct Ignored {};
  struct OwnIdentityLeft {};
  struct Applied {
    bool routes_changed = false;
  };
  struct Left {
    bool node_gone = false;  // no link of the node is left in the route graph
    bool accepted = false;   // a relay's departure that was confirmed (its told links dropped)
    std::size_t quarantined = 0;  // circuits through the relay sent to verification again
  };
  std::variant<Ignored, OwnIdentityLeft, Applied, Left> value;
};

RelayEventOutcome apply_relay_event(relay_lib::circuit::CircuitManager& circuits, const SenderContext& sender,
                                    MembershipKind kind, const relay_lib::schema::node_announcement::Announcement& event,
                                    const RelayTable& manager);

void learn_gossip_route(RelayTable& manager, const client::RelayClient& connection, const std::string& sender);

}  // namespace vantor_client_lib::network
