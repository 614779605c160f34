#include "relay_lib/circuit/route_graph.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <tuple>

#include "common/ip_network.h"

namespace relay_lib::circuit {
namespace {

bool is_placeholder(std::string_view address) { return address.empty() || address == dht::routing::kNoAddress; }
bool is_ip(std::string_view address) { return common::ip_network::parse_address(address).has_value(); }

}  // namespace

bool RouteGraph::has_usable_address(std::string_view name) const {
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return false;
  const auto& e = it->second;
  return !is_placeholder(e.address) && e.port != 0;
}

void RouteGraph::upsert_node_address(const RoutingEntry& incoming) {
  auto it = nodes_.find(incoming.identity);
  if (it == nodes_.end()) {
    nodes_.emplace(incoming.identity, incoming);
    if (nodes_.size() > kMaxUnconfirmedNodes) bound_unconfirmed(incoming.identity);
    return;
  }
  const RoutingEntry& stored = it->second;
  RoutingEntry merged = incoming;
  // An update without a secondary address does not erase the one known.
  if (!incoming.secondary_address) merged.secondary_address = stored.secondary_address;
  // A record that does not know the node is a relay (end-identity gossip) does not demote it.
  if (incoming.node_kind == 0 && stored.node_kind == dht::routing::kRelay) {
    merged.node_kind = stored.node_kind;
    merged.is_relay = stored.is_relay;
  }
  // An unusable address (a placeholder without port, or a text that is no IP address) does not
  // replace a stored IP address; the stored port goes with it.
  bool incoming_unusable =
      is_placeholder(incoming.address) ? incoming.port == 0 : !is_ip(incoming.address);
  bool stored_usable = !is_placeholder(stored.address) && is_ip(stored.address);
  if (incoming_unusable && stored_usable) {
    merged.address = stored.address;
    merged.port = stored.port;
  }
  it->second = std::move(merged);
}

void RouteGraph::add_link(std::string_view from, std::string_view to, std::uint64_t capacity, std::uint64_t cost) {
  auto it = links_.find(from);
  if (it == links_.end()) it = links_.emplace(std::string(from), std::vector<RouteLink>{}).first;
  for (auto& link : it->second) {
    if (link.peer == to) {
      link.capacity = capacity;
      link.cost = cost;
      return;
    }
  }
  it->second.push_back(RouteLink{.peer = std::string(to), .capacity = capacity, .cost = cost});
}

void RouteGraph::remove_link(std::string_view from, std::string_view to) {
  auto it = links_.find(from);
  if (it == links_.end()) return;
  std::erase_if(it->second, [&](const RouteLink& l) { return l.peer == to; });
}

void RouteGraph::remove_node(std::string_view name) {
  // The name may be a borrowed view of a key about to be erased.
  std::string owned(name);
  if (auto it = nodes_.find(owned); it != nodes_.end()) nodes_.erase(it);
  if (auto it = links_.find(owned); it != links_.end()) links_.erase(it);
  for (auto& [_, list] : links_) std::erase_if(list, [&](const RouteLink& l) { return l.peer == owned; });
}

const RoutingEntry* RouteGraph::node(std::string_view name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::vector<RouteLink>* RouteGraph::links_of(std::string_view name) const {
  auto it = links_.find(name);
  return it == links_.end() ? nullptr : &it->second;
}

bool RouteGraph::confirmed(std::string_view name) const {
  auto it = links_.find(name);
  return it != links_.end() &&
         std::ranges::any_of(it->second, [](const RouteLink& l) { return l.cost == kConfirmedCost; });
}

// Evicts the oldest unconfirmed nodes other than `keep` (the node just added) until at most
// kMaxUnconfirmedNodes remain; ties go to the smaller name, so the choice does not depend on the
// map's order.
void RouteGraph::bound_unconfirmed(std::string_view keep) {
  for (;;) {
    std::size_t unconfirmed = 0;
    const RoutingEntry* oldest = nullptr;
    for (const auto& [name, entry] : nodes_) {
      if (confirmed(name)) continue;
      ++unconfirmed;
      if (name == keep) continue;
      if (!oldest || std::tie(entry.built_at_secs, entry.identity) < std::tie(oldest->built_at_secs, oldest->identity))
        oldest = &entry;
    }
    if (unconfirmed <= kMaxUnconfirmedNodes || !oldest) return;
    remove_node(oldest->identity);
  }
}

std::optional<std::vector<std::string>> RouteGraph::find_path(std::string_view source, std::string_view destination,
                                                              std::uint64_t min_capacity, std::uint64_t max_links,
                                                              const NameSet* first_hops, const NameSet* avoid) const {
  if (max_links == 0 || source == destination) return std::nullopt;
  using Key = std::pair<std::string, std::uint64_t>;  // node, links taken from the source
  struct State {
    std::uint64_t cost = 0;
    std::optional<Key> from;
  };
  std::map<Key, State> best;
  struct Entry {
    std::uint64_t cost, links;
    std::string node;
  };
  // The queue's top: the smallest cost, then fewer links, then the greater name.
  auto later = [](const Entry& a, const Entry& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.links != b.links) return a.links > b.links;
    return a.node < b.node;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  best.emplace(Key{std::string(source), 0}, State{});
  queue.push({0, 0, std::string(source)});
  while (!queue.empty()) {
    Entry entry = queue.top();
    queue.pop();
    Key key{entry.node, entry.links};
    auto found = best.find(key);
    if (found == best.end() || found->second.cost != entry.cost) continue;  // stale
    if (entry.node == destination) {
      std::vector<std::string> names;
      for (std::optional<Key> at = key; at; at = best.at(*at).from) names.push_back(at->first);
      std::ranges::reverse(names);
      return names;
    }
    if (entry.links >= max_links) continue;
    const auto* links = links_of(entry.node);
    if (!links) continue;
    for (const RouteLink& link : *links) {
      const bool is_destination = link.peer == destination;
      if (entry.links == 0 && first_hops && !first_hops->contains(link.peer)) continue;
      if (entry.links > 0 && !is_destination && avoid && avoid->contains(link.peer)) continue;
      if (!has_usable_address(link.peer)) continue;
      if (!is_destination) {
        const RoutingEntry* peer = node(link.peer);
        if (!peer || peer->node_kind != 1) continue;
      }
      if (link.capacity < min_capacity) continue;
      if (link.cost > std::numeric_limits<std::uint64_t>::max() - entry.cost) continue;
      const std::uint64_t cost = entry.cost + link.cost;
      Key next{link.peer, entry.links + 1};
      auto it = best.find(next);
      if (it != best.end() && it->second.cost <= cost) continue;
      best.insert_or_assign(next, State{cost, key});
      queue.push({cost, entry.links + 1, link.peer});
    }
  }
  return std::nullopt;
}

}  // namespace relay_lib::circuit
