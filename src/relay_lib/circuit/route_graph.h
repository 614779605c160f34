// The route graph: the known nodes of the relay network with their addresses, and the directed
// links between them (an identity attached to a relay, a relay to an identity). The relay client
// writes it after channel handshakes, gossip and membership events; path search, the topology
// checks and the candidate filters read it. It has no lock of its own: the circuit manager keeps
// it behind its topology lock, and one event's writes happen under one hold of the write side.
//
//   graph.upsert_node_address(dht::routing::new_entry(relay, "203.0.113.7", 4433, 1));
//   graph.add_link(identity, relay, 1'000'000, 1);   // and the reverse link
//   graph.learn_link(node, home);                    // what a relay told of
//   if (graph.has_usable_address(relay)) ...
//
// Links come first-hand (add_link: our own handshakes and connections) or learned (learn_link:
// relays' notices and relayed traffic). A learned link never changes one already there, and a
// node's list holds at most kMaxLinksPerNode links: a new one makes the oldest learned link go,
// with its learned reverse; a list holding no learned link takes no more learned ones. A list
// that becomes empty goes. The one exception is a relay's links to the members it announces
// (learn_member_link): each member is a name the unconfirmed bound below counts, so those links
// are bounded by it instead, and a relay can tell of as many members as the graph keeps.
//
// Names that no handshake confirmed (no link of cost 1 in their own list: gossip reports every
// sender of relayed traffic) are bounded: the nodes, and the owners of link lists that are no
// node (those count as older than every node). Beyond kMaxUnconfirmedNodes of them the oldest by
// `built_at_secs` leaves as remove_node would make it leave; among equal ages, the one whose
// record was stored first (a record stored again counts as new). So each write costs at most a few
// lists' worth of work whatever the size of the graph; link_visits() counts that work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/siphash.h"
#include "relay_lib/dht/routing.h"

namespace relay_lib::circuit {

using dht::routing::RoutingEntry;

struct RouteLink {
  std::string peer;
  std::uint64_t capacity = 0;
  std::uint64_t cost = 0;
  bool learned = false;  // told by a relay, not seen by this host
  friend bool operator==(const RouteLink&, const RouteLink&) = default;
};

class RouteGraph {
 public:
  static constexpr std::size_t kMaxUnconfirmedNodes = 4'096;
  static constexpr std::uint64_t kConfirmedCost = 1;  // a link a channel handshake confirmed
  static constexpr std::uint64_t kLinkCapacity = 1'000'000;
  static constexpr std::uint64_t kLearnedCost = 10;  // a link a relay told of
  static constexpr std::size_t kMaxLinksPerNode = 64;

  template <typename V>
  using Map = std::unordered_map<std::string, V, common::siphash::Hasher, std::equal_to<>>;

  // False for an unknown node; else whether its address is neither empty nor "0.0.0.0" and its
  // port not 0 (the text is not parsed).
  bool has_usable_address(std::string_view name) const;
  // Stores a new node as it comes; merges into a known one (see the .cc for the three rules).
  void upsert_node_address(const RoutingEntry& incoming);
  // A first-hand link: sets the capacity and cost of the link from→to (it is first-hand from
  // then on), or appends one.
  void add_link(std::string_view from, std::string_view to, std::uint64_t capacity, std::uint64_t cost);
  // A learned link from→to (capacity kLinkCapacity, cost kLearnedCost) when there is none yet;
  // a link there, learned or first-hand, keeps its numbers. True when it was added.
  bool learn_link(std::string_view from, std::string_view to);
  // The same for the link from a relay to a member it announced, without the per-list bound.
  bool learn_member_link(std::string_view relay, std::string_view member);
  bool has_link(std::string_view from, std::string_view to) const;
  // Removes the from→to link; a list left empty goes.
  void remove_link(std::string_view from, std::string_view to);
  // Removes the node's entry, its link list and every link that points to it.
  void remove_node(std::string_view name);

  // The writes so far, read without the topology lock: what a kept route compares to see that
  // the graph it was chosen on has not changed.
  std::uint64_t changes() const { return changes_.value.load(std::memory_order_acquire); }

  // The link entries (and the owners linking to a name) examined by the writes so far.
  std::uint64_t link_visits() const { return link_visits_; }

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
  using Sources = std::unordered_set<std::string, common::siphash::Hasher, std::equal_to<>>;

  // Appends a link not there yet; false when the per-list bound (when `bounded`) refused it.
  bool insert_link(const std::string& from, const std::string& to, RouteLink link, bool bounded = true);
  bool learn(std::string_view from, std::string_view to, bool bounded);
  // True when the graph held anything of the name.
  bool erase_node(const std::string& name);
  // Drops the from→to entry at `at` of from's list; the list goes when left empty.
  void erase_link(const std::string& from, std::size_t at);
  // Readers may share the graph, so only the writers count visits.
  std::optional<std::size_t> find_link(std::string_view from, std::string_view to);
  // Files the name in `unconfirmed_` by its present state; `restored` when its record was just
  // stored, which makes it the newest of its age.
  void track(const std::string& name, bool restored = false);
  void untrack(const std::string& name);
  bool confirmed(std::string_view name);
  // True when it evicted any.
  bool bound_unconfirmed(std::string_view keep, std::string_view also_keep = {});

  Map<std::vector<RouteLink>> links_{0, common::siphash::Hasher{}, std::equal_to<>()};
  Map<RoutingEntry> nodes_{0, common::siphash::Hasher{}, std::equal_to<>()};
  // For each name, the owners of the lists that hold a link to it.
  Map<Sources> linked_from_{0, common::siphash::Hasher{}, std::equal_to<>()};
  // The unconfirmed names by age (0 for a list owner that is no node), then by when their record
  // was stored; and the rank each was filed under.
  struct Rank {
    std::uint64_t age = 0;
    std::uint64_t stored = 0;
    auto operator<=>(const Rank&) const = default;
  };
  std::set<std::pair<Rank, std::string>> unconfirmed_;
  Map<Rank> unconfirmed_age_{0, common::siphash::Hasher{}, std::equal_to<>()};
  std::uint64_t stores_ = 0;
  std::uint64_t link_visits_ = 0;
  // Copied with the graph; an assignment counts as a write, so the count of a graph never goes back.
  struct ChangeCount {
    std::atomic<std::uint64_t> value{0};
    ChangeCount() = default;
    ChangeCount(const ChangeCount& other) : value(other.value.load()) {}
    ChangeCount& operator=(const ChangeCount&) {
      raise();
      return *this;
    }
    void raise() { value.fetch_add(1, std::memory_order_acq_rel); }
  } changes_;
};

}  // namespace relay_lib::circuit
