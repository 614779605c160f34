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
    track(incoming.identity, true);
    bound_unconfirmed(incoming.identity);
    changes_.raise();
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
  // A record stored again is the newest of its age even when it says what the graph knew; only
  // a node that reads differently is a change a kept route must see.
  const bool changed = merged != stored;
  if (changed) it->second = std::move(merged);
  track(incoming.identity, true);  // its age may have changed
  bound_unconfirmed(incoming.identity);
  if (changed) changes_.raise();
}

std::optional<std::size_t> RouteGraph::find_link(std::string_view from, std::string_view to) {
  auto it = links_.find(from);
  if (it == links_.end()) return std::nullopt;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    ++link_visits_;
    if (it->second[i].peer == to) return i;
  }
  return std::nullopt;
}

bool RouteGraph::has_link(std::string_view from, std::string_view to) const {
  const auto* links = links_of(from);
  return links && std::ranges::any_of(*links, [&](const RouteLink& l) { return l.peer == to; });
}

void RouteGraph::erase_link(const std::string& from, std::size_t at) {
  auto it = links_.find(from);
  const std::string peer = std::move(it->second[at].peer);
  it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(at));
  if (it->second.empty()) links_.erase(it);
  if (auto sources = linked_from_.find(peer); sources != linked_from_.end()) {
    sources->second.erase(from);
    if (sources->second.empty()) linked_from_.erase(sources);
  }
  track(from);
}

// Appends a link that is not there yet. At the bound the oldest learned link goes, and with it
// its learned reverse (the two were learned together); a full list of first-hand links takes
// first-hand links only.
bool RouteGraph::insert_link(const std::string& from, const std::string& to, RouteLink link, bool bounded) {
  auto it = links_.find(from);
  if (bounded && it != links_.end() && it->second.size() >= kMaxLinksPerNode) {
    auto& list = it->second;
    auto oldest = std::ranges::find_if(list, [&](const RouteLink& l) {
      ++link_visits_;
      return l.learned;
    });
    if (oldest == list.end()) {
      if (link.learned) return false;
    } else {
      const std::string peer = oldest->peer;
      erase_link(from, static_cast<std::size_t>(oldest - list.begin()));
      if (auto back = find_link(peer, from); back && links_.find(peer)->second[*back].learned) erase_link(peer, *back);
    }
  }
  it = links_.find(from);
  if (it == links_.end()) it = links_.emplace(from, std::vector<RouteLink>{}).first;
  it->second.push_back(std::move(link));
  linked_from_[to].insert(from);
  track(from);
  return true;
}

void RouteGraph::add_link(std::string_view from, std::string_view to, std::uint64_t capacity, std::uint64_t cost) {
  if (auto at = find_link(from, to)) {
    auto it = links_.find(from);
    auto& link = it->second[*at];
    // The same first-hand link again (every handshake with the relay writes it) changes nothing.
    if (link.capacity == capacity && link.cost == cost && !link.learned) return;
    link.capacity = capacity;
    link.cost = cost;
    link.learned = false;
    const std::string owner = it->first;
    track(owner);
    bound_unconfirmed(owner, to);
    changes_.raise();
    return;
  }
  const std::string owner(from), peer(to);
  insert_link(owner, peer, RouteLink{.peer = peer, .capacity = capacity, .cost = cost});
  bound_unconfirmed(owner, peer);
  changes_.raise();
}

bool RouteGraph::learn_link(std::string_view from, std::string_view to) { return learn(from, to, true); }

bool RouteGraph::learn_member_link(std::string_view relay, std::string_view member) {
  return learn(relay, member, false);
}

bool RouteGraph::learn(std::string_view from, std::string_view to, bool bounded) {
  // A link already there, or one a full list of first-hand links refuses, leaves the graph as it
  // was (a refused link is turned away before anything is removed).
  if (find_link(from, to)) return false;
  const std::string owner(from), peer(to);
  const bool added = insert_link(
      owner, peer, RouteLink{.peer = peer, .capacity = kLinkCapacity, .cost = kLearnedCost, .learned = true}, bounded);
  if (!added) return false;
  bound_unconfirmed(owner, peer);
  changes_.raise();
  return true;
}

// A removal of what is not there leaves the count, so a kept route is not dropped for nothing
// (a departure removes both directions of a link, whether or not each was known).
void RouteGraph::remove_link(std::string_view from, std::string_view to) {
  const auto at = find_link(from, to);
  if (!at) return;
  const std::string owner(from);
  erase_link(owner, *at);
  bound_unconfirmed(owner);
  changes_.raise();
}

void RouteGraph::remove_node(std::string_view name) {
  const bool erased = erase_node(std::string(name));
  if (bound_unconfirmed({}) || erased) changes_.raise();
}

bool RouteGraph::erase_node(const std::string& name) {
  // The name may be a key about to be erased.
  const std::string owned = name;
  bool erased = false;
  untrack(owned);
  if (auto it = nodes_.find(owned); it != nodes_.end()) {
    nodes_.erase(it);
    erased = true;
  }
  if (auto it = links_.find(owned); it != links_.end()) {
    erased = true;
    for (const RouteLink& link : it->second) {
      ++link_visits_;
      if (auto sources = linked_from_.find(link.peer); sources != linked_from_.end()) {
        sources->second.erase(owned);
        if (sources->second.empty()) linked_from_.erase(sources);
      }
    }
    links_.erase(it);
  }
  if (auto it = linked_from_.find(owned); it != linked_from_.end()) {
    erased = true;
    Sources sources = std::move(it->second);
    linked_from_.erase(it);
    for (const std::string& source : sources) {
      ++link_visits_;
      auto list = links_.find(source);
      if (list == links_.end()) continue;
      std::erase_if(list->second, [&](const RouteLink& l) {
        ++link_visits_;
        return l.peer == owned;
      });
      if (list->second.empty()) links_.erase(list);
      track(source);
    }
  }
  return erased;
}

const RoutingEntry* RouteGraph::node(std::string_view name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::vector<RouteLink>* RouteGraph::links_of(std::string_view name) const {
  auto it = links_.find(name);
  return it == links_.end() ? nullptr : &it->second;
}

bool RouteGraph::confirmed(std::string_view name) {
  auto it = links_.find(name);
  return it != links_.end() && std::ranges::any_of(it->second, [&](const RouteLink& l) {
           ++link_visits_;
           return l.cost == kConfirmedCost;
         });
}

void RouteGraph::untrack(const std::string& name) {
  auto it = unconfirmed_age_.find(name);
  if (it == unconfirmed_age_.end()) return;
  unconfirmed_.erase({it->second, name});
  unconfirmed_age_.erase(it);
}

void RouteGraph::track(const std::string& name, bool restored) {
  std::optional<std::uint64_t> stored;
  if (auto it = unconfirmed_age_.find(name); it != unconfirmed_age_.end() && !restored) stored = it->second.stored;
  untrack(name);
  auto node = nodes_.find(name);
  if (node == nodes_.end() && !links_.contains(name)) return;
  if (confirmed(name)) return;
  const Rank rank{.age = node == nodes_.end() ? 0 : node->second.built_at_secs, .stored = stored.value_or(++stores_)};
  unconfirmed_.emplace(rank, name);
  unconfirmed_age_.emplace(name, rank);
}

// Evicts the oldest unconfirmed names other than the ones just added until at most
// kMaxUnconfirmedNodes remain; among equal ages the record stored first goes, so the choice does
// not depend on the map's order.
bool RouteGraph::bound_unconfirmed(std::string_view keep, std::string_view also_keep) {
  const std::string kept(keep), also_kept(also_keep);
  bool evicted = false;
  while (unconfirmed_.size() > kMaxUnconfirmedNodes) {
    auto oldest = std::ranges::find_if(unconfirmed_, [&](const auto& entry) {
      return (kept.empty() || entry.second != kept) && (also_kept.empty() || entry.second != also_kept);
    });
    if (oldest == unconfirmed_.end()) break;
    erase_node(std::string(oldest->second));
    evicted = true;
  }
  return evicted;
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
