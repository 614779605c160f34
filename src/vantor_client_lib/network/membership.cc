#include "vantor_client_lib/network/membership.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/relay_table.h"

namespace vantor_client_lib::network {
namespace dht_routing = relay_lib::dht::routing;

namespace {

// What this host knows first-hand: its own identities, and the relays it holds a connection to
// other than the one that signed the notice (that relay speaks for its own links).
bool first_hand(const RelayTable& manager, const SenderContext& sender, std::string_view name) {
  return manager.is_registered(name) || (name != sender.signer && manager.relay_is_open(name));
}

// Some circuit leaves through `relay` as its first relay and reaches `node` farther on.
bool has_circuit_via(const relay_lib::circuit::CircuitManager& circuits, std::string_view node, std::string_view relay) {
  return !circuits.circuits->for_each([&](const std::string&, const relay_lib::circuit::CircuitRecord& r) {
    if (r.path.size() < 3 || r.path[1].identity != relay) return true;
    return std::none_of(r.path.begin() + 2, r.path.end(),
                        [&](const dht_routing::RoutingEntry& e) { return e.identity == node; });
  });
}

}  // namespace

std::string_view name(MembershipKind kind) {
  switch (kind) {
    case MembershipKind::Joined:
      return "JOINED";
    case MembershipKind::Left:
      return "LEFT";
    case MembershipKind::Reconnected:
      return "RECONNECTED";
  }
  return "JOINED";
}

RelayEventOutcome apply_relay_event(relay_lib::circuit::CircuitManager& circuits, const SenderContext& sender,
                                    MembershipKind kind, const relay_lib::schema::node_announcement::Announcement& event,
                                    const RelayTable& manager) {
  if (!sender.connection_relay || *sender.connection_relay != sender.signer || sender.routed)
    return {RelayEventOutcome::Ignored{}};
  const bool local = manager.is_registered(event.pub_key);
  const std::string& home = event.home_relay ? *event.home_relay : sender.signer;
  auto& topology = *circuits.topology_graph;
  // A notice about the link node <-> home never touches a link of one of our identities or of a
  // relay we are connected to: a relay tells only of what it knows, we know those ourselves.
  const bool links_home = home != event.pub_key;
  const bool protected_link =
      links_home && (first_hand(manager, sender, home) || first_hand(manager, sender, event.pub_key));

  if (kind == MembershipKind::Left) {
    if (local) return {RelayEventOutcome::OwnIdentityLeft{}};
    // Our open connection to a relay says more about it than another relay's word that it left;
    // the relay's own word about itself comes over that very connection and counts.
    const bool own_word = event.pub_key == sender.signer;
    if (protected_link || (!own_word && manager.relay_is_open(event.pub_key))) return {RelayEventOutcome::Ignored{}};
    // A relay's departure is confirmed by its own word, by our connection to it having closed, or
    // by a circuit through the reporting relay that reaches it; a confirmed one loses the links
    // it was told to have (all of them once our connection to it is closed).
    const bool relay = event.node_type == dht_routing::kRelay;
    bool accepted = false, still_open = false;
    if (relay) {
      accepted = own_word || manager.has_stale_relay(event.pub_key) || has_circuit_via(circuits, event.pub_key, sender.signer);
      still_open = accepted && manager.relay_is_open(event.pub_key);
    }
    const auto registered = still_open ? manager.registered_identity_set() : std::set<std::string>{};
    bool gone = false;
    {
      std::unique_lock lock(topology.lock);
      auto& graph = topology.graph;
      graph.remove_link(event.pub_key, home);
      graph.remove_link(home, event.pub_key);
      if (accepted) {
        std::vector<std::string> dropped;
        if (const auto* links = graph.links_of(event.pub_key))
          for (const auto& link : *links)
            if (!still_open || !registered.contains(link.peer)) dropped.push_back(link.peer);
        for (const auto& peer : dropped) graph.remove_link(event.pub_key, peer);
      }
      const auto* links = graph.links_of(event.pub_key);
      gone = !links || links->empty();
      if (gone) graph.remove_node(event.pub_key);
    }
    circuits.forget_identity(event.pub_key);
    std::size_t marked = 0;
    if (relay) {
      // Unconfirmed, only the circuits through the reporting relay are in doubt.
      const auto through = accepted ? std::nullopt : std::optional<std::string_view>(sender.signer);
      marked = relay_lib::circuit::record_relay_departure(circuits, event.pub_key, through);
    }
    relay_lib::circuit::notify_state_change(circuits);
    return {RelayEventOutcome::Left{.node_gone = gone, .accepted = accepted, .quarantined = marked}};
  }

  if (local) return {RelayEventOutcome::Applied{.routes_changed = false}};
  if (protected_link) return {RelayEventOutcome::Ignored{}};
  std::string address(dht_routing::kNoAddress);
  std::uint16_t port = 0;
  std::optional<std::string> hostname;
  if (event.address) {
    if (auto parsed = dht_routing::parse_node_address(*event.address)) {
      address = std::move(parsed->host);
      port = parsed->port;
      hostname = std::move(parsed->hostname);
    }
  }
  bool changed = false;
  {
    std::unique_lock lock(topology.lock);
    auto& graph = topology.graph;
    std::optional<dht_routing::RoutingEntry> previous;
    if (const auto* stored = graph.node(event.pub_key)) previous = *stored;
    changed = !previous;
    auto entry = dht_routing::new_entry(event.pub_key, address, port, event.node_type);
    entry.secondary_address = hostname;
    // A usable address known stays whatever a relay tells.
    if (graph.has_usable_address(event.pub_key)) {
      const auto* stored = graph.node(event.pub_key);
      entry.address = stored->address;
      entry.port = stored->port;
      entry.secondary_address = stored->secondary_address;
    }
    graph.upsert_node_address(entry);
    if (const auto* stored = graph.node(event.pub_key); previous && stored) {
      changed = changed || stored->address != previous->address || stored->port != previous->port ||
                stored->secondary_address != previous->secondary_address ||
                stored->node_kind != previous->node_kind || stored->is_relay != previous->is_relay;
    }
    if (links_home) {
      if (!graph.node(home)) {
        graph.upsert_node_address(dht_routing::new_entry(home, std::string(dht_routing::kNoAddress), 0, dht_routing::kRelay));
        changed = true;
      }
      if (graph.learn_member_link(home, event.pub_key)) changed = true;
      if (graph.learn_link(event.pub_key, home)) changed = true;
    }
  }
  // A node that reconnected holds none of its earlier sessions: it is forgotten in every circuit
  // whatever else changed.
  if (kind == MembershipKind::Reconnected) changed = true;
  if (changed) {
    circuits.forget_identity(event.pub_key);
    relay_lib::circuit::notify_state_change(circuits);
  }
  return {RelayEventOutcome::Applied{.routes_changed = changed}};
}

void learn_gossip_route(RelayTable& manager, const client::RelayClient& connection, const std::string& sender) {
  auto& topology = *manager.circuits->topology_graph;
  {
    std::shared_lock lock(topology.lock);
    if (topology.graph.node(sender)) return;
  }
  auto relay = connection.relay_identity ? connection.relay_identity->read() : std::nullopt;
  if (!relay || relay->empty()) {
    manager.emit_diagnostic("RX: relay identity unavailable for gossip learning");
    return;
  }
  {
    std::unique_lock lock(topology.lock);
    topology.graph.upsert_node_address(dht_routing::new_entry(sender, std::string(dht_routing::kNoAddress), 0, 0));
    topology.graph.learn_link(*relay, sender);
    topology.graph.learn_link(sender, *relay);
  }
  relay_lib::circuit::notify_state_change(*manager.circuits);
  manager.identity_ready->notify_one();
  manager.emit_diagnostic(fmt::format("RX GOSSIP LEARN: {} now routable via relay {}", short_id(sender), short_id(*relay)));
}

}  // namespace vantor_client_lib::network
