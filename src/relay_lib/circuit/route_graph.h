// The route graph: the known nodes of the relay network with their addresses, and the directed
// links between them (an identity attached to a relay, a relay to an identity). The relay client
// writes it after channel handshakes, gossip and membership events; path search, the topology
// checks and the candidate filters read it. It has no lock of its own: the circuit manager keeps
// it behind its topology lock, and one event's writes happen under one hold of the write side.
//
//   graph.upsert_node_address(dht::routing::new_entry(relay, "203.0.113.7", 4433, 1));
//   graph.add_link(identity, relay, 1'000'000, 1);   // and the reverse link
//   if (graph.has_usable_address(relay)) ...
//
// Nodes that no handshake confirmed (no link of cost 1 in their own list: gossip reports every
// sender of relayed traffic) are bounded: beyond kMaxUnconfirmedNodes the oldest of them by
// `built_at_secs` leaves as remove_node would make it leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/siphash.h"
#include "relay_lib/dht/routing.h"

namespace relay_lib::circuit {

using dht::routing::RoutingEntry;

struct RouteLink {
  std::string peer;
  std::uint64_t capacity = 0;
  std::uint64_t cost = 0;
  friend bool operator==(const RouteLink&, const RouteLink&) = default;
};

class RouteGraph {
 public:
  static constexpr std::size_t kMaxUnconfirmedNodes = 4'096;
  static constexpr std::uint64_t kConfirmedCost = 1;  // a link a channel handshake confirmed
  static constexpr std::uint64_t kLinkCapacity = 1'000'000;

  template <typename V>
  using Map = std::unordered_map<std::string, V, common::siphash::Hasher, std::equal_to<>>;

  // False for an unknown node; else whether its address is neither empty nor "0.0.0.0" and its
  // port not 0 (the text is not parsed).
  bool has_usable_address(std::string_view name) const;
  // Stores a new node as it comes; merges into a known one (see the .cc for the three rules).
  void upsert_node_address(const RoutingEntry& incoming);
  // Sets the capacity and cost of the first link from→to, or appends one.
  void add_link(std::string_view from, std::string_view to, std::uint64_t capacity, std::uint64_t cost);
  // Removes every from→to link; the list stays, possibly empty.
  void remove_link(std::string_view from, std::string_view to);
  // Removes the node's entry, its link list and every link that points to it.
  void remove_node(std::string_view name);

  using NameSet = std::set<std::string, std::less<>>;
  // The cheapest path from `source` to `destination` (names, both included), of at most
  // `max_links` links each of at least `min_capacity`; among equal costs the one with fewer links.
  // The first link must lead into `first_hops` when given; inner nodes must be known relays with a
  // usable address and outside `avoid` when given; the destination needs a usable address only.
  // None when source and destination are equal or no path qualifies.
  std::optional<std::vector<std::string>> find_path(std::string_view source, std::string_view destination,
                                                    std::uint64_t min_capacity, std::uint64_t max_links,
                                                    const NameSet* first_hops, const NameSet* avoid) const;

  const RoutingEntry* node(std::string_view name) const;
  const std::vector<RouteLink>* links_of(std::string_view name) const;
  const Map<RoutingEntry>& nodes() const { return nodes_; }
  const Map<std::vector<RouteLink>>& links() const { return links_; }

 private:
  bool confirmed(std::string_view name) const;
  void bound_unconfirmed(std::string_view keep);

  Map<std::vector<RouteLink>> links_{0, common::siphash::Hasher{}, std::equal_to<>()};
  Map<RoutingEntry> nodes_{0, common::siphash::Hasher{}, std::equal_to<>()};
};

}  // namespace relay_lib::circuit
