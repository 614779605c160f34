#include "vantor_client_lib/network/membership.h"

#include <fmt/format.h>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/network_manager.h"
#include "relay_lib/transport/quic_client/connect.h"

namespace vantor_client_lib::network {
namespace routing = relay_lib::dht::routing;
using relay_lib::circuit::RouteGraph;

namespace {

// The cost of a link that a relay told of, not one a handshake confirmed.
constexpr std::uint64_t kLearnedCost = 10;

bool has_link(const RouteGraph& graph, std::string_view from, std::string_view to) {
  const auto* links = graph.links_of(from);
  if (!links) return false;
  for (const auto& l : *links)
    if (l.peer == to) return true;
  return false;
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
                                    const NetworkManager& manager) {
  if (!sender.connection_relay || *sender.connection_relay != sender.signer || sender.routed)
    return {RelayEventOutcome::Ignored{}};
  const bool local = manager.is_registered(event.pub_key);
  const std::string& home = event.home_relay ? *event.home_relay : sender.signer;
  auto& topology = *circuits.topology_graph;

  if (kind == MembershipKind::Left) {
    if (local) return {RelayEventOutcome::OwnIdentityLeft{}};
    bool gone = false;
    {
      std::unique_lock lock(topology.lock);
      topology.graph.remove_link(event.pub_key, home);
      topology.graph.remove_link(home, event.pub_key);
      const auto* links = topology.graph.links_of(event.pub_key);
      gone = !links || links->empty();
      if (gone) topology.graph.remove_node(event.pub_key);
    }
    circuits.forget_identity(event.pub_key);
    std::size_t quarantined = 0;
    if (event.node_type == routing::kRelay) quarantined = circuits.record_relay_departure(event.pub_key, std::nullopt);
    relay_lib::circuit::notify_state_change(circuits);
    return {RelayEventOutcome::Left{.node_gone = gone, .quarantined = quarantined}};
  }

  if (local) return {RelayEventOutcome::Applied{.routes_changed = false}};
  std::string address(routing::kNoAddress);
  std::uint16_t port = 0;
  if (event.address) {
    if (auto parsed = relay_lib::transport::quic_client::address_literal(*event.address)) {
      address = parsed->ip.to_string();
      port = parsed->port;
    }
  }
  bool changed = false;
  {
    std::unique_lock lock(topology.lock);
    auto& graph = topology.graph;
    changed = graph.node(event.pub_key) == nullptr || !has_link(graph, home, event.pub_key) ||
              !has_link(graph, event.pub_key, home);
    graph.upsert_node_address(routing::new_entry(event.pub_key, address, port, event.node_type));
    graph.add_link(home, event.pub_key, RouteGraph::kLinkCapacity, kLearnedCost);
    graph.add_link(event.pub_key, home, RouteGraph::kLinkCapacity, kLearnedCost);
  }
  if (changed) relay_lib::circuit::notify_state_change(circuits);
  return {RelayEventOutcome::Applied{.routes_changed = changed}};
}

void learn_gossip_route(NetworkManager& manager, const client::RelayClient& connection, const std::string& sender) {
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
    topology.graph.upsert_node_address(routing::new_entry(sender, std::string(routing::kNoAddress), 0, 0));
    topology.graph.add_link(*relay, sender, RouteGraph::kLinkCapacity, kLearnedCost);
    topology.graph.add_link(sender, *relay, RouteGraph::kLinkCapacity, kLearnedCost);
  }
  relay_lib::circuit::notify_state_change(*manager.circuits);
  manager.identity_ready->notify_one();
  manager.emit_diagnostic(fmt::format("RX GOSSIP LEARN: {} now routable via relay {}", short_id(sender), short_id(*relay)));
}

}  // namespace vantor_client_lib::network
