// The topology checks: which circuit reaches a target, and an established circuit checked against
// a target with its required difficulty fixed by the first send.
#include "relay_lib/circuit/route/topology.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/pow/controller.h"

namespace route_topology_test {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
using relay_lib::dht::routing::new_entry;
using relay_lib::pow::difficulty::Difficulty;

struct Topology : pool_fixture::Pool {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string owner = key->identity().text();
  std::string target = asymmetric::generate_signing_key().second.text();
  Difficulty requested = relay_lib::pow::controller::default_difficulty();

  Topology() {
    for (auto r : {"r1", "r2", "t1", "t2"}) relay(r);
    attach("t1");
    attach("t2");
    manager->relay_difficulty_policies->insert("r1", {.work_quantum = 100, .difficulty = express(3)});
  }
  static Difficulty express(std::uint8_t bits) {
    auto d = relay_lib::pow::controller::default_difficulty();
    d.n_bits = bits;
    return d;
  }
  void relay(const std::string& name, const std::string& address = "203.0.113.9") {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(new_entry(name, address, 443, 1));
  }
  void attach(const std::string& relay) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.add_link(target, relay, 1'000'000, 1);
  }
  circuit::Path hops(std::vector<std::string> names) {
    names.insert(names.begin(), owner);
    return pool_fixture::path(names);
  }
  std::string add(std::vector<std::string> relays) {
    auto id = circuit::CircuitStorage::insert_circuit(*manager, hops(std::move(relays)), circuit::InsertMode::Add);
    EXPECT_TRUE(id);
    manager->add_verified_identity(*id, owner);
    return *id;
  }
  // Installs a fresh hop session over `path` for the circuit.
  void sessions(const std::string& id, const circuit::Path& path) {
    auto revision = manager->circuit_revision(id).value();
    std::vector<std::shared_ptr<pool_fixture::LiveSession>> live{
        pool_fixture::hop_session(clock.now.saturating_add(common::Duration::from_secs(600)))};
    EXPECT_TRUE(manager->install_session(id, std::make_shared<circuit::CircuitSession>(path, std::move(live), revision)));
  }
  common::Result<std::string, std::string> select(std::optional<std::string_view> circuit = std::nullopt) {
    return select_circuit(*manager, target, 500, requested, key, circuit);
  }
  // Selection toward any text, without the check that it is a key.
  common::Result<std::string, std::string> select_circuit_unchecked(std::string_view text) {
    return select_circuit(*manager, text, 500, requested, key, std::nullopt);
  }
};

TEST(CircuitTopology, TheCircuitForATarget) {
  Topology p;
  // The target text is parsed first, and its failure told by the parser's text alone.
  for (std::string bad : {"short", "!!!!"})
    EXPECT_EQ(circuit_for_target(*p.manager, bad, 1, p.requested, p.key, std::nullopt).error(),
              asymmetric::parse_verifying_key(bad).error());
  auto invalid = p.requested;
  invalid.hash_len_chars = 3;
  EXPECT_EQ(select_circuit(*p.manager, p.target, 1, invalid, p.key, std::nullopt).error(), invalid.validate().error());
  EXPECT_EQ(select_circuit(*p.manager, "unattached", 1, p.requested, p.key, std::nullopt).error(),
            "No authenticated target attachment");
  // Route selection's failure passes unprefixed.
  EXPECT_EQ(p.select().error(),
            "no verified circuit reaches the target's relays (0 awaiting verification, 0 quarantined or suspect)");

  auto id = p.add({"r1", "t1"});
  EXPECT_EQ(circuit_for_target(*p.manager, p.target, 500, p.requested, p.key, std::nullopt), id);
  EXPECT_EQ(p.manager->route_leases->get(circuit::route::route_key(p.owner, p.target))->circuit_id, id);
  // A requested circuit is only checked for its terminal: returned even while draining.
  auto other = p.add({"r2", "t2"});
  p.drain(other);
  EXPECT_EQ(p.select(other), other);
  auto elsewhere = p.add({"r1", "r2"});
  EXPECT_EQ(p.select(elsewhere).error(), "Circuit " + elsewhere + " does not terminate at a relay attached to the target");
  EXPECT_EQ(p.select("missing").error(), "Circuit missing is no longer active");
}

// A target text is judged as the lenient reading judges it, whatever text this thread judged
// before: near misses of a key's text, a non-canonical text and the other Base64 alphabet, each
// asked right after the key's own text and after one another.
TEST(CircuitTopology, ATargetTextIsJudgedByItsOwnReadingWhateverCameBefore) {
  Topology p;
  // A target whose text has a character that the two alphabets write differently.
  while (p.target.find_first_of("-_") == std::string::npos) p.target = asymmetric::generate_signing_key().second.text();
  p.attach("t1");
  std::string other_alphabet = p.target;
  for (char& c : other_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string last_off = p.target, first_off = p.target, trailing_bits = p.target;
  last_off.back() = last_off.back() == 'A' ? 'B' : 'A';
  first_off.front() = first_off.front() == 'A' ? 'B' : 'A';
  // The last character carries two bits past the key's 256: set, they make a non-canonical text.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  trailing_bits.back() = alphabet[alphabet.find(trailing_bits.back()) | 1];
  const std::vector<std::string> texts{p.target, last_off, first_off, trailing_bits, other_alphabet, p.target + "=",
                                       " " + p.target + "\n", p.target + "A", p.target.substr(1), "",
                                       std::string(43, '!')};
  const auto expected = [&](const std::string& text) -> common::Result<std::string, std::string> {
    auto key = asymmetric::parse_verifying_key(text);
    if (!key) return std::unexpected(key.error());
    return p.select_circuit_unchecked(text);
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& text : texts) {
      for (const auto& before : {p.target, text}) {
        (void)circuit_for_target(*p.manager, before, 500, p.requested, p.key, std::nullopt);
        EXPECT_EQ(circuit_for_target(*p.manager, text, 500, p.requested, p.key, std::nullopt), expected(text)) << text;
        circuit::route::KeptRoute kept;
        EXPECT_EQ(circuit::choose_kept_circuit(*p.manager, kept, text, 500, p.requested, p.key), expected(text)) << text;
      }
    }
  // The texts hold both kinds: no key at all, and keys read leniently from a text not their own.
  EXPECT_FALSE(asymmetric::parse_verifying_key(std::string(43, '!')));
  for (const auto& lenient : {other_alphabet, p.target + "="}) {
    auto key = asymmetric::parse_verifying_key(lenient);
    ASSERT_TRUE(key) << lenient;
    EXPECT_NE(asymmetric::IdentityText(*key).view(), lenient);
  }
}

// A sender's choice, made again while its own publication of a new lease moved the revision past
// the one it read first (as its next packet would make it): then kept.
common::Result<std::string, std::string> settle(Topology& p, circuit::route::KeptRoute& kept) {
  auto first = circuit::choose_kept_circuit(*p.manager, kept, p.target, 500, p.requested, p.key);
  if (!first || circuit::kept_circuit(*p.manager, kept)) return first;
  auto second = circuit::choose_kept_circuit(*p.manager, kept, p.target, 500, p.requested, p.key);
  EXPECT_EQ(second, first);
  return second;
}

// A sender keeps the circuit chosen for a session only while nothing it was chosen under has
// changed: after each event below the kept answer is gone, and the next choice never names a
// circuit the event made unfit.
TEST(CircuitTopology, AKeptRouteIsChosenAgainAfterEachEventThatCouldChangeIt) {
  struct Event {
    const char* name;
    bool leaves_it_unfit;
    std::function<void(Topology&, const std::string& kept)> apply;
  };
  const auto terminal = [](Topology& p, const std::string& id) { return p.manager->circuit_path(id)->back().identity; };
  const std::vector<Event> events{
      {"a failure quarantines it", true,
       [](Topology& p, const std::string& id) { circuit::record_failure(*p.manager, id, p.clock.now); }},
      {"the target is rerouted off it", true,
       [](Topology& p, const std::string& id) {
         // A circuit's first send makes its health record, which a reroute then changes.
         ASSERT_TRUE(circuit::health_entry(*p.manager, *p.manager->health, id, [](circuit::CircuitHealth&) {}));
         ASSERT_TRUE(circuit::reroute_target(*p.manager, id, p.target, p.clock.now));
       }},
      {"aged out, it is marked draining", true,
       [](Topology& p, const std::string& id) {
         p.manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.emitted_blocks = r.block_budget; });
         p.manager->retire_aged_circuits(p.manager->planning_generation.load() + 1);
       }},
      {"it is removed", true,
       [](Topology& p, const std::string& id) { circuit::CircuitStorage::remove_circuit(*p.manager, id); }},
      {"its first relay is lost", true,
       [](Topology& p, const std::string&) { circuit::CircuitStorage::remove_circuits_through_relay(*p.manager, "r1"); }},
      {"its hop session ends", true,
       [](Topology& p, const std::string& id) {
         p.sessions(id, *p.manager->circuit_path(id));
         p.manager->invalidate_session(id);
       }},
      {"the owner is forgotten by every circuit", true,
       [](Topology& p, const std::string&) { p.manager->forget_identity(p.owner); }},
      {"the target leaves its terminal relay", true,
       [&terminal](Topology& p, const std::string& id) {
         const auto relay = terminal(p, id);
         std::unique_lock lock(p.manager->topology_graph->lock);
         p.manager->topology_graph->graph.remove_link(p.target, relay);
       }},
      {"its first relay's policy changes", false,
       [](Topology& p, const std::string&) {
         ASSERT_TRUE(circuit::identity_difficulty::set_relay_difficulty(*p.manager, "r1", Topology::express(2), 7));
       }},
      {"a verification elsewhere raises the quality", false,
       [](Topology& p, const std::string&) { p.manager->quality_changed(); }},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event.name);
    Topology p;
    p.add({"r1", "t1"});
    p.add({"r1", "t2"});
    circuit::route::KeptRoute kept;
    auto chosen = settle(p, kept);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(circuit::kept_circuit(*p.manager, kept), *chosen);
    EXPECT_EQ(circuit::kept_circuit(*p.manager, kept), *chosen);
    event.apply(p, *chosen);
    EXPECT_EQ(circuit::kept_circuit(*p.manager, kept), std::nullopt);
    auto again = settle(p, kept);
    if (event.leaves_it_unfit) {
      EXPECT_NE(again.value_or(""), *chosen);
    } else {
      EXPECT_EQ(again, chosen);
    }
    // What is kept now is what selection gives at once.
    EXPECT_EQ(circuit::kept_circuit(*p.manager, kept), again ? std::optional(*again) : std::nullopt);
    EXPECT_EQ(again, p.select());
  }
}

// The lease of a kept route serves for as long as the route is in use, however far past the
// lease's idle span; unused, it lapses as any lease does.
TEST(CircuitTopology, AKeptRouteInUseKeepsItsLeaseFromLapsing) {
  Topology p;
  p.add({"r1", "t1"});
  circuit::route::KeptRoute kept, other;
  auto chosen = settle(p, kept);
  ASSERT_TRUE(chosen) << chosen.error();
  const auto key = circuit::route::route_key(p.owner, p.target);
  const auto step = common::Duration::from_secs(circuit::kRouteLeaseIdleSecs / 4);
  for (int i = 0; i < 12; ++i) {
    p.clock.advance(step);
    ASSERT_EQ(circuit::kept_circuit(*p.manager, kept), *chosen) << i;
  }
  EXPECT_TRUE(p.manager->route_leases->get(key));
  p.clock.advance(common::Duration::from_secs(circuit::kRouteLeaseIdleSecs));
  EXPECT_FALSE(p.manager->route_leases->get(key));
  // Nothing kept yet: a sender with an empty record always chooses.
  EXPECT_EQ(circuit::kept_circuit(*p.manager, other), std::nullopt);
}

// A sender's kept check of its circuit: the same findings packet after packet while nothing
// changed; after each event below the next packet's check is made afresh and answers as
// check_route does.
TEST(CircuitTopology, AKeptCheckIsMadeAgainOnceItsSessionsOrWhatItReadChange) {
  struct Event {
    const char* name;
    std::function<void(Topology&, const std::string& id, const circuit::route::RouteCheck& kept)> apply;
  };
  const std::vector<Event> events{
      {"the hop sessions are replaced",
       [](Topology& p, const std::string& id, const circuit::route::RouteCheck&) { p.sessions(id, p.hops({"r1", "t1"})); }},
      {"the hop sessions are retired",
       [](Topology& p, const std::string& id, const circuit::route::RouteCheck&) { (void)p.manager->retire_sessions(id); }},
      {"the hop sessions' deadline passes",
       [](Topology& p, const std::string&, const circuit::route::RouteCheck&) {
         p.clock.advance(common::Duration::from_secs(601));
       }},
      {"a hop session's sequence is used up",
       [](Topology&, const std::string&, const circuit::route::RouteCheck& kept) {
         kept.session->hops.front()->uses().store(relay_lib::crypto::asymmetric::session_authentication::kSequenceLimit);
       }},
      {"the circuit's sessions are invalidated",
       [](Topology& p, const std::string& id, const circuit::route::RouteCheck&) { p.manager->invalidate_session(id); }},
      {"the target leaves the terminal relay",
       [](Topology& p, const std::string&, const circuit::route::RouteCheck&) {
         std::unique_lock lock(p.manager->topology_graph->lock);
         p.manager->topology_graph->graph.remove_link(p.target, "t1");
       }},
      {"the first relay's policy changes",
       [](Topology& p, const std::string&, const circuit::route::RouteCheck&) {
         ASSERT_TRUE(circuit::identity_difficulty::set_relay_difficulty(*p.manager, "r1", Topology::express(2), 7));
       }},
      {"the circuit is marked draining",
       [](Topology& p, const std::string& id, const circuit::route::RouteCheck&) {
         p.manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.emitted_blocks = r.block_budget; });
         p.manager->retire_aged_circuits(p.manager->planning_generation.load() + 1);
       }},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event.name);
    Topology p;
    const auto id = p.add({"r1", "t1"});
    p.sessions(id, p.hops({"r1", "t1"}));
    circuit::route::KeptCheck kept;
    auto first = kept_check_route(*p.manager, kept, id, p.target, p.requested);
    ASSERT_TRUE(first) << first.error();
    auto second = kept_check_route(*p.manager, kept, id, p.target, p.requested);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->session, first->session);
    event.apply(p, id, *first);
    auto after = kept_check_route(*p.manager, kept, id, p.target, p.requested);
    auto plain = check_route(*p.manager, id, p.target, p.requested);
    EXPECT_EQ(after.has_value(), plain.has_value());
    if (after.has_value() != plain.has_value()) continue;
    if (!after) {
      EXPECT_EQ(after.error(), plain.error());
      continue;
    }
    EXPECT_EQ(after->session, plain->session);
    EXPECT_EQ(after->policy, plain->policy);
    EXPECT_EQ(after->work_quantum, plain->work_quantum);
    EXPECT_TRUE(after->session != first->session || after->policy != first->policy);
  }
  // The kept check holds its hop sessions weakly: retired, and let go by every send, they go.
  Topology p;
  const auto id = p.add({"r1", "t1"});
  p.sessions(id, p.hops({"r1", "t1"}));
  circuit::route::KeptCheck kept;
  std::weak_ptr<circuit::CircuitSession> observed;
  {
    auto checked = kept_check_route(*p.manager, kept, id, p.target, p.requested);
    ASSERT_TRUE(checked) << checked.error();
    observed = checked->session;
  }
  (void)p.manager->retire_sessions(id);
  EXPECT_TRUE(observed.expired());
}

TEST(CircuitTopology, AnEstablishedCircuitCheckedAgainstTheTarget) {
  Topology p;
  auto id = p.add({"r1", "t1"});
  auto invalid = p.requested;
  invalid.n_bits = 40;
  EXPECT_EQ(check_route_to_target(*p.manager, id, p.target, invalid).error(), invalid.validate().error());
  EXPECT_EQ(check_route_to_target(*p.manager, id, p.target, p.requested).error(), "Circuit sessions are not established");
  p.sessions(id, p.hops({"r1", "t1"}));
  auto checked = check_route_to_target(*p.manager, id, p.target, p.requested);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->circuit_id, id);
  EXPECT_EQ(checked->first_hop, "r1");
  EXPECT_EQ(std::string(checked->target.begin(), checked->target.end()), p.target);
  EXPECT_EQ(checked->work_quantum, 100u);
  EXPECT_EQ(checked->policy, Topology::express(3));
  EXPECT_TRUE(checked->session);

  // The first size asked for is kept; another size is priced for itself and leaves the cache
  // alone, so a larger later payload is never charged the first one's difficulty.
  using relay_lib::pow::controller::DifficultyController;
  const auto small = DifficultyController::target_for(p.requested, Topology::express(3), 100, 100);
  const auto large = DifficultyController::target_for(p.requested, Topology::express(3), 100, 10'000'000);
  ASSERT_NE(small, large);
  EXPECT_EQ(difficulty_for_size(*checked, 100), small);
  EXPECT_EQ(difficulty_for_size(*checked, 10'000'000), large);
  EXPECT_EQ(difficulty_for_size(*checked, 100), small);
  auto copy = *checked;
  EXPECT_EQ(copy.difficulty_cache->get()->first, 100u);
  EXPECT_EQ(difficulty_for_size(copy, 10'000'000), large);
  EXPECT_EQ(checked->difficulty_cache->get()->second, small);
  // Several first uses at once: the cache is filled once, with one of their sizes.
  auto fresh = check_route_to_target(*p.manager, id, p.target, p.requested).value();
  std::vector<Difficulty> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = difficulty_for_size(fresh, i == 0 ? 100 : 10'000'000); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], small);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], large);
  const auto* kept = fresh.difficulty_cache->get();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE((kept->first == 100 && kept->second == small) || (kept->first == 10'000'000 && kept->second == large));

  // A send's own form of the check finds the same session and policy and prices every size for
  // itself.
  auto plain = check_route(*p.manager, id, p.target, p.requested);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->session, checked->session);
  EXPECT_EQ(plain->work_quantum, 100u);
  EXPECT_EQ(plain->policy, Topology::express(3));
  EXPECT_EQ(difficulty_for_size(*plain, 10'000'000), large);
  EXPECT_EQ(difficulty_for_size(*plain, 100), small);
  EXPECT_EQ(check_route(*p.manager, id, p.target, invalid).error(), invalid.validate().error());

  // The terminal must be a usable relay linked to the target.
  auto unlinked = p.add({"r1", "r2"});
  p.sessions(unlinked, p.hops({"r1", "r2"}));
  EXPECT_EQ(check_route_to_target(*p.manager, unlinked, p.target, p.requested).error(),
            "Circuit does not terminate at a relay attached to the target");
  p.relay("t3", "0.0.0.0");
  p.attach("t3");
  auto unusable = p.add({"r1", "t3"});
  p.sessions(unusable, p.hops({"r1", "t3"}));
  EXPECT_EQ(check_route_to_target(*p.manager, unusable, p.target, p.requested).error(),
            "Circuit does not terminate at a relay attached to the target");
  auto unpoliced = p.add({"r2", "t1"});
  p.sessions(unpoliced, p.hops({"r2", "t1"}));
  EXPECT_EQ(check_route_to_target(*p.manager, unpoliced, p.target, p.requested).error(),
            "First hop difficulty policy is missing");
}

TEST(CircuitTopology, SessionPathsWithoutATerminalOrAFirstHop) {
  Topology p;
  auto empty = p.place({});
  p.sessions(empty, {});
  EXPECT_EQ(check_route_to_target(*p.manager, empty, p.target, p.requested).error(), "Circuit terminal is missing");
  // A path of the owner alone passes the terminal check only when the owner is a usable relay
  // attached to the target, and then has no first hop.
  const circuit::Path alone{new_entry(p.owner, "0.0.0.0", 0, 0)};
  auto single = p.place(alone);
  p.sessions(single, alone);
  EXPECT_EQ(check_route_to_target(*p.manager, single, p.target, p.requested).error(),
            "Circuit does not terminate at a relay attached to the target");
  p.relay(p.owner);
  p.attach(p.owner);
  EXPECT_EQ(check_route_to_target(*p.manager, single, p.target, p.requested).error(), "Circuit first hop is missing");
}

}  // namespace route_topology_test
